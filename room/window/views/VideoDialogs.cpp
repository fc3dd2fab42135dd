/*
 * Holds a dialog for choosing camera and codec and a window that previews the own camera. The
 * dialog fills its lists from the choice object and writes the selected positions back on OK. In
 * the preview, draw() takes frames on the library's thread under lock_ and passes them to draw_;
 * present() queues a repaint, and paintEvent shows the stored frame on the GUI thread.
 */
#include "room/window/views/VideoDialogs.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace parla::room {

VideoDeviceDialog::VideoDeviceDialog(QWidget* parent, VideoDeviceChoice& choice,
                                     std::function<void()> openVolumeControl)
    : QDialog(parent), choice_(choice) {
    setObjectName("168");
    setWindowTitle(QString::fromUtf8(kVideoDeviceCaption));
    // Comes first, since the lists and selections below are read from choice_.
    choice_.open();
    cameras_ = new QComboBox(this);
    cameras_->setObjectName("1010");
    cameras_->setEditable(false);  // read-only text part
    for (const std::string& name : choice_.cameras()) {
        cameras_->addItem(QString::fromStdString(name));
    }
    // With no cameras the box has no current item, index -1.
    cameras_->setCurrentIndex(choice_.cameras().empty() ? -1 : choice_.cameraSelection());
    codecs_ = new QComboBox(this);
    codecs_->setObjectName("1032");
    codecs_->setEditable(false);
    for (const char* name : kCodecNames) {
        codecs_->addItem(QString::fromUtf8(name));
    }
    codecs_->setCurrentIndex(choice_.codecSelection());
    volume_ = new QPushButton(QString::fromUtf8(kVolumeButtonText), this);
    volume_->setObjectName("1003");
    connect(volume_, &QPushButton::clicked, this, [open = std::move(openVolumeControl)] {
        if (open) {
            open();
        }
    });
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(QString::fromUtf8(kCameraLabel), this), 0, 0);
    grid->addWidget(cameras_, 0, 1);
    grid->addWidget(new QLabel(QString::fromUtf8(kCodecLabel), this), 1, 0);
    grid->addWidget(codecs_, 1, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(volume_);
    layout->addWidget(buttons);
}

// Reached through OK only; Cancel goes to reject and applies nothing. An index of -1, as with no
// cameras, is passed as 0.
void VideoDeviceDialog::accept() {
    choice_.apply(std::max(0, cameras_->currentIndex()), std::max(0, codecs_->currentIndex()));
    QDialog::accept();
}

CDialog_VideoPreview::CDialog_VideoPreview(std::function<bool(int, int)> noCamera)
    : QWidget(nullptr), noCamera_(std::move(noCamera)) {
    setObjectName("180");
    setWindowTitle(QString::fromUtf8("视频预览"));
    resize(320, 252);
    // Set by hand because Qt holds back the resize event until the widget is shown, and a frame
    // may come earlier.
    areaWidth_ = width();
    areaHeight_ = height();
    draw_.prepare(kMaxWidth, kMaxHeight, this);
}

CDialog_VideoPreview::~CDialog_VideoPreview() {
    {
        // Waits for a draw() in progress and turns later ones away before draw_ is released.
        std::lock_guard lock(lock_);
        destroyed_ = true;
    }
    draw_.release();
}

void CDialog_VideoPreview::draw(const void* pixels, std::size_t bytes,
                                const BitmapInfoHeader* format) {
    std::lock_guard lock(lock_);
    if (destroyed_ || format == nullptr || pixels == nullptr) {
        return;
    }
    frameSeen_ = true;
    format_ = *format;
    // biHeight is negative for top-down bitmaps, hence abs: 352 x -288 is tested as 352 x 288.
    // noCamera_ runs with lock_ held, so it must not call frameSeen().
    stillPicture_.store(noCamera_ && noCamera_(format->biWidth, std::abs(format->biHeight)));
    draw_.draw(format, pixels, bytes, Rect{0, 0, areaWidth_, areaHeight_});
}

void CDialog_VideoPreview::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    std::lock_guard lock(lock_);
    areaWidth_ = width();
    areaHeight_ = height();
}

bool CDialog_VideoPreview::frameSeen() const {
    std::lock_guard lock(lock_);
    return frameSeen_;
}

void CDialog_VideoPreview::present(const Rect&) {
    if (!repaintPending_.exchange(true)) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Cleared before update(), so a frame arriving from now on queues its own repaint;
                // frames that came while this call was waiting share it.
                repaintPending_ = false;
                update();
            },
            Qt::QueuedConnection);
    }
}

void CDialog_VideoPreview::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    const QRect target = rect();
    draw_.paint([&](const FrameView& v) {
        // Wraps the frame's memory without copying it, so it is valid only inside this callback.
        const QImage frame(v.pixels, v.width, v.height, v.stride, QImage::Format_BGR888);
        p.save();
        if (v.bottomUp) {
            // Turns y into height - y: at a height of 252 the first stored row lands at the
            // bottom.
            p.translate(0, target.top() * 2 + target.height());
            p.scale(1, -1);
        }
        p.drawImage(target, frame);
        p.restore();
    });
    // Drawn after the frame so that the notice lies on top of it.
    if (stillPicture_.load()) {
        p.setPen(Qt::white);
        p.drawText(rect().adjusted(0, 0, 0, -12), Qt::AlignHCenter | Qt::AlignBottom,
                   QString::fromUtf8(kNoCameraNotice));
    }
}

}  // namespace parla::room
