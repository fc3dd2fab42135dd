// The mic panel under the first video window: the own mic button, preview and
// video-settings buttons, and the microphone and speaker volume controls.
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include <functional>

#include "room/app/LaunchParameters.h"
#include "room/window/RoomWindowCore.h"
#include "ui/QtMessageTarget.h"

namespace parla::room {

// A level meter with a draggable volume marker. Moving the marker posts
// 21539 (marker position, control id) to the target.
class CIconProgress : public QWidget {
    Q_OBJECT

  public:
    CIconProgress(QWidget* parent, int controlId, QColor background);
    void setTarget(platform::MessageTarget* target) { target_ = target; }
    void setLevel(int level);
    int level() const { return level_; }
    // Sets the marker; true when it moved.
    bool setMarker(int position);
    int marker() const { return marker_; }
    int usableWidth() const { return width() - 4; }

  protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

  private:
    void moveTo(int x);
    void notify();
    const int id_;
    const QColor background_;
    platform::MessageTarget* target_ = nullptr;
    int level_ = 0;
    int marker_ = 0;
    bool captured_ = false;
};

// Icon button and meter in a container (brush 0xF3B4FB).
class CMyIconProgress : public QWidget {
    Q_OBJECT

  public:
    CMyIconProgress(QWidget* parent, int controlId, int iconBitmap, QColor meterBackground);
    CIconProgress* meter() const { return meter_; }

  protected:
    void paintEvent(QPaintEvent* e) override;

  private:
    CIconProgress* meter_;
};

class CDialog_PanelMic : public QWidget {
    Q_OBJECT

  public:
    CDialog_PanelMic(QWidget* owner, SessionApi& session, SessionValues& values,
                     const UserPara& user);
    ~CDialog_PanelMic() override;

    std::function<void()> showPreview;
    std::function<void()> runVideoSettings;
    std::function<void()> openVolumeControl;

    void refresh();
    void setInputLevel(int level) { mic_->meter()->setLevel(level); }
    void setOutputLevel(int level) { speaker_->meter()->setLevel(level); }
    // Reads both mixer volumes into the markers (0.6 x the volume).
    void readVolumes();
    void pressMicButton();

    QToolButton* micButton() const { return micButton_; }
    QToolButton* previewButton() const { return preview_; }
    QToolButton* videoSettingsButton() const { return videoSettings_; }
    CIconProgress* micMeter() const { return mic_->meter(); }
    CIconProgress* speakerMeter() const { return speaker_->meter(); }
    // The bitmap the mic button shows now (231 or 230).
    int micBitmap() const { return micBitmap_; }

  protected:
    void paintEvent(QPaintEvent* e) override;

  private:
    void onVolume(std::uintptr_t position, std::intptr_t id);

    SessionApi& session_;
    SessionValues& values_;
    UserPara user_;
    QToolButton* micButton_;
    QToolButton* preview_;
    QToolButton* videoSettings_;
    CMyIconProgress* mic_;
    CMyIconProgress* speaker_;
    ui::QtMessageTarget target_;
    QTimer volumeTimer_;  // re-reads the mixer volumes
    int micBitmap_ = 0;
    bool mixer_ = false;
};

// The mic duration dialog (163): one number field (1020), 1 to 9999.
class CDialog_MicDuration : public QDialog {
    Q_OBJECT

  public:
    CDialog_MicDuration(QWidget* parent, SessionApi& session, int mic);
    QLineEdit* field() const { return field_; }
    void accept() override;

  private:
    SessionApi& session_;
    const int mic_;
    QLineEdit* field_;
};

}  // namespace parla::room
