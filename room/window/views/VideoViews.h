// The video windows: the picture of a mic's holder (frames drawn from the
// session library's thread through the drawing object), its placeholder, and
// the bottom strip with caption, level bar, mute and picture buttons.
#pragma once

#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include <atomic>

#include "room/window/RoomWindowCore.h"

namespace parla::room {

// The holder's speaking level, 0 to 100.
class CVolumeIndicator : public QWidget {
    Q_OBJECT

  public:
    explicit CVolumeIndicator(QWidget* parent) : QWidget(parent) {}
    void setLevel(int level);
    int level() const { return level_; }

  protected:
    void paintEvent(QPaintEvent* e) override;

  private:
    int level_ = 0;
};

class CVideoWnd;

// The 15-pixel strip at the bottom of a video window.
class CVideoPanel : public QWidget {
    Q_OBJECT

  public:
    CVideoPanel(CVideoWnd* window, SessionApi& session, VideoWindowModel& model);
    void setCaption(const QString& text);
    QString caption() const { return caption_; }
    CVolumeIndicator* indicator() const { return indicator_; }
    QToolButton* muteButton() const { return mute_; }
    QToolButton* pictureButton() const { return picture_; }
    void toggleMute();
    void togglePicture();
    void layoutChildren();

  protected:
    void resizeEvent(QResizeEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

  private:
    CVideoWnd* window_;
    SessionApi& session_;
    VideoWindowModel& model_;
    CVolumeIndicator* indicator_;
    QToolButton* mute_;
    QToolButton* picture_;
    QString caption_;
};

class CVideoWnd : public QWidget, public FrameSurface {
    Q_OBJECT

  public:
    static constexpr int kStripHeight = 15;

    CVideoWnd(QWidget* owner, RoomWindowCore& core, int index);
    ~CVideoWnd() override;

    VideoWindowModel& model() { return model_; }
    CVideoPanel* panel() const { return panel_; }
    // After a change of holder, mode or level: caption and level to the strip, repaint.
    void refreshFromModel();
    // Places the strip (also before the window is first shown).
    void layoutChildren();

    // FrameSurface, called on the frame thread.
    void present(const Rect& target) override;

  protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

  private:
    void openMicMenu(const QPoint& global);

    RoomWindowCore& core_;
    VideoWindowModel& model_;
    CVideoPanel* panel_;
    QPixmap placeholders_[3];
    QTimer timer_;  // 29202
    std::atomic<bool> repaintPending_{false};
};

}  // namespace parla::room
