// The video device dialog (168) and the own camera's preview (180).
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QPushButton>
#include <QWidget>

#include <atomic>
#include <functional>
#include <mutex>

#include "room/window/SingleDrawObject.h"
#include "room/window/VideoDeviceChoice.h"

namespace parla::room {

class VideoDeviceDialog : public QDialog {
    Q_OBJECT

  public:
    // openVolumeControl: what the "打开录音调节窗口" button does.
    VideoDeviceDialog(QWidget* parent, VideoDeviceChoice& choice,
                      std::function<void()> openVolumeControl);
    QComboBox* cameras() const { return cameras_; }
    QComboBox* codecs() const { return codecs_; }
    QPushButton* volumeButton() const { return volume_; }
    void accept() override;

  private:
    VideoDeviceChoice& choice_;
    QComboBox* cameras_;
    QComboBox* codecs_;
    QPushButton* volume_;
};

// Own frames (display position -1) drawn into the client area; a notice when
// the session shows its still picture because no camera works.
class CDialog_VideoPreview : public QWidget, public FrameSurface {
    Q_OBJECT

  public:
    static constexpr int kMaxWidth = 400;
    static constexpr int kMaxHeight = 300;

    // noCamera: whether a frame of this size is the still picture.
    explicit CDialog_VideoPreview(std::function<bool(int width, int height)> noCamera);
    ~CDialog_VideoPreview() override;

    // From the frame callback (library thread).
    void draw(const void* pixels, std::size_t bytes, const BitmapInfoHeader* format);
    void present(const Rect& target) override;
    bool frameSeen() const;
    bool showsNoCameraNotice() const { return stillPicture_.load(); }

  protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

  private:
    std::function<bool(int, int)> noCamera_;
    CSingleDrawObject draw_;
    mutable std::mutex lock_;
    bool destroyed_ = false;     // guarded by lock_
    bool frameSeen_ = false;     // guarded by lock_
    BitmapInfoHeader format_{};  // guarded by lock_
    // The client area's size, kept by the GUI thread for the frame thread,
    // which may not ask the widget.
    int areaWidth_ = 0;   // guarded by lock_
    int areaHeight_ = 0;  // guarded by lock_
    std::atomic<bool> stillPicture_{false};
    std::atomic<bool> repaintPending_{false};
};

// The size of the session library's still picture.
inline constexpr int kStillPictureWidth = 352;
inline constexpr int kStillPictureHeight = 288;
// "未检测到摄像头"
inline constexpr const char* kNoCameraNotice = "未检测到摄像头";

}  // namespace parla::room
