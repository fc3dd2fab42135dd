/*
 * Draws two level meters with draggable volume markers and ties them and the panel's buttons to
 * the mixer and the session. A drag posts the marker position with the meter's control id to the
 * panel's message target, and the panel writes it to the mixer. In the other direction a
 * one-second timer reads the mixer back through setMarker, which posts nothing, so a read never
 * turns into a write. The mic button's picture and action both come from the shared own-mic state.
 * The duration dialog stands apart: it turns its text into a session command.
 */
#include "room/window/views/MicPanel.h"

#include <QIntValidator>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "mixer/sonivel.h"
#include "platform/MessageBox.h"
#include "room/app/CdembaApp.h"
#include "room/window/MicRules.h"
#include "room/window/views/MemberViews.h"
#include "room/window/views/Resources.h"

namespace parla::room {

namespace {
// These ids travel with the volume message and are how onVolume tells the two meters apart, so
// they must differ.
constexpr int kMicVolumeId = 32840;
constexpr int kSpeakerVolumeId = 32837;

// The callers build r from two corner points, which QRect counts as inside: (4, 4) to (52, 29) is
// 49 x 26 pixels. The parent owns the button.
QToolButton* bitmapButton(QWidget* parent, int id, int bitmap, QRect r) {
    auto* b = new QToolButton(parent);
    b->setObjectName(QString::number(id));
    b->setGeometry(r);
    b->setAutoRaise(true);
    b->setIcon(QIcon(resourceBitmap(bitmap)));
    b->setIconSize(r.size());
    return b;
}
}  // namespace

CIconProgress::CIconProgress(QWidget* parent, int controlId, QColor background)
    : QWidget(parent), id_(controlId), background_(background) {
    setObjectName(QString::number(controlId));
}

void CIconProgress::setLevel(int level) {
    level = std::clamp(level, 0, 100);
    if (level == level_) {
        return;
    }
    level_ = level;
    update();
}

// Clamps to 0..usableWidth() - 1, so a meter 76 wide takes 0 to 71. The inner max keeps the upper
// bound from falling below 0 on a very narrow widget, where std::clamp would be undefined. Posts
// nothing; moveTo does that for drags.
bool CIconProgress::setMarker(int position) {
    position = std::clamp(position, 0, std::max(0, usableWidth() - 1));
    if (position == marker_) {
        return false;
    }
    marker_ = position;
    update();
    return true;
}

// Sends the marker as clamped by setMarker, not the mouse position. Without a target the drag
// still moves the marker on screen.
void CIconProgress::notify() {
    if (target_) {
        target_->post(kMsgVolumeMarker, static_cast<std::uintptr_t>(marker_), id_);
    }
}

// Stops a drag two pixels before setMarker's own limit: with 72 usable pixels, x = 71 gives 69.
// The message goes out even when the marker did not move.
void CIconProgress::moveTo(int x) {
    // Near the right end the marker is kept inside.
    setMarker(std::min(x, usableWidth() - 3));
    notify();
}

void CIconProgress::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) {
        return;
    }
    const int x = static_cast<int>(e->position().x());
    // A press up to 5 pixels right of the marker, or anywhere left of it, starts a drag: with the
    // marker at 20, x = 25 captures and x = 26 does not. The press itself moves nothing.
    if (marker_ < x - 5) {
        return;
    }
    captured_ = true;
    grabMouse();
}

// Positions outside the usable width are dropped, not clamped, so a fast drag past an edge leaves
// the marker at the last position seen inside.
void CIconProgress::mouseMoveEvent(QMouseEvent* e) {
    const int x = static_cast<int>(e->position().x());
    if (captured_ && x >= 0 && x < usableWidth()) {
        moveTo(x);
    }
}

// The release of any button ends the drag. The grab from mousePressEvent must be given back even
// when the pointer is outside, hence before the range test.
void CIconProgress::mouseReleaseEvent(QMouseEvent* e) {
    if (!captured_) {
        return;
    }
    captured_ = false;
    releaseMouse();
    const int x = static_cast<int>(e->position().x());
    if (x >= 0 && x < usableWidth()) {
        moveTo(x);
    }
}

void CIconProgress::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect r = rect();
    p.fillRect(r, background_);
    const int steps = 100;
    const int length = r.width() - 2;
    // At a width of 76 the length is 74: 74 / 100 is 0, so 100 / 74 gives 1, and the grid lines
    // below then stand 3 pixels apart.
    int stepWidth = length / steps;
    if (stepWidth == 0) {
        stepWidth = steps / std::max(1, length);
    }
    stepWidth = std::max(1, stepWidth);
    const int green = steps / 2 + 1;
    const int yellow = steps / 4 + green + 1;
    // Maps a level to the first pixel after its bar; the fills subtract 1 because QRect includes
    // its right corner. With length 74, level 80 is green on 1 to 37, yellow on 38 to 56 and red
    // on 57 to 59.
    auto px = [&](int s) { return 1 + std::min(length, s * length / steps); };
    const int lv = level_;
    if (lv > 0) {
        p.fillRect(QRect(QPoint(1, 1), QPoint(px(std::min(lv, green)) - 1, r.height() - 2)),
                   QColor(0, 255, 0));
    }
    if (lv > green) {
        p.fillRect(
            QRect(QPoint(px(green), 1), QPoint(px(std::min(lv, yellow)) - 1, r.height() - 2)),
            QColor(255, 255, 0));
    }
    if (lv > yellow) {
        p.fillRect(QRect(QPoint(px(yellow), 1), QPoint(px(lv) - 1, r.height() - 2)),
                   QColor(255, 0, 0));
    }
    p.setPen(background_.darker(115));
    const int every = stepWidth == 1 ? 3 : stepWidth;
    for (int x = 1 + every; x < r.width() - 1; x += every) {
        p.drawLine(x, 2, x, r.height() - 3);
    }
    p.setPen(Qt::black);
    p.setBrush(Qt::NoBrush);
    p.drawRect(r.adjusted(0, 0, -1, -1));
    // The marker: a small raised rounded rectangle.
    const QRect m(marker_, 1, 4, r.height() - 2);
    p.setBrush(QColor(0xE0, 0xE0, 0xE0));
    p.setPen(QColor(0x60, 0x60, 0x60));
    p.drawRoundedRect(m, 1.5, 1.5);
    p.setPen(Qt::white);
    p.drawLine(m.left() + 1, m.top() + 1, m.left() + 1, m.bottom() - 1);
}

CMyIconProgress::CMyIconProgress(QWidget* parent, int controlId, int iconBitmap,
                                 QColor meterBackground)
    : QWidget(parent) {
    auto* icon = new QToolButton(this);
    icon->setAutoRaise(true);
    icon->setIcon(QIcon(resourceBitmap(iconBitmap)));
    icon->setGeometry(0, 0, 16, 16);
    meter_ = new CIconProgress(this, controlId, meterBackground);
    meter_->setGeometry(20, 0, 76, 16);  // 20, 0 to 96, 16
}

void CMyIconProgress::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), colorRef(0xF3B4FB));
}

// Keeps references to session and values, which must outlive the panel, but a copy of user, so
// later changes to the caller's user are not seen here.
CDialog_PanelMic::CDialog_PanelMic(QWidget* owner, SessionApi& session, SessionValues& values,
                                   const UserPara& user)
    : QWidget(owner),
      session_(session),
      values_(values),
      user_(user),
      target_([this](std::uint32_t msg, std::uintptr_t w, std::intptr_t l) {
          if (msg == kMsgVolumeMarker) {
              onVolume(w, l);
          }
      }) {
    setObjectName("177");
    resize(410, 35);
    micButton_ = bitmapButton(this, 1015, 231, QRect(QPoint(4, 4), QPoint(52, 29)));
    preview_ = bitmapButton(this, 2001, 181, QRect(QPoint(55, 5), QPoint(128, 30)));
    videoSettings_ = bitmapButton(this, 2000, 170, QRect(QPoint(129, 5), QPoint(204, 30)));
    mic_ = new CMyIconProgress(this, kMicVolumeId, 173, colorRef(0xFAFAFA));
    mic_->setGeometry(208, 10, 100, 16);
    speaker_ = new CMyIconProgress(this, kSpeakerVolumeId, 172, Qt::white);
    speaker_->setGeometry(306, 10, 100, 16);
    mic_->meter()->setTarget(&target_);
    speaker_->meter()->setTarget(&target_);
    connect(micButton_, &QToolButton::clicked, this, [this] { pressMicButton(); });
    connect(preview_, &QToolButton::clicked, this, [this] {
        // Looked up at click time, so the owner may set the callback after construction; an empty
        // one makes the click do nothing.
        if (showPreview) {
            showPreview();
        }
    });
    connect(videoSettings_, &QToolButton::clicked, this, [this] {
        if (runVideoSettings) {
            runVideoSettings();
        }
    });
    // Comes before readVolumes so that the markers start at the mixer's volumes instead of waiting
    // for the first tick. The result also decides whether the timer runs and whether the
    // destructor calls SNDLLDeInit.
    mixer_ = SNDLLInit() == 1;
    readVolumes();
    refresh();
    volumeTimer_.setInterval(1000);
    connect(&volumeTimer_, &QTimer::timeout, this, [this] { readVolumes(); });
    if (mixer_) {
        volumeTimer_.start();
    }
}

CDialog_PanelMic::~CDialog_PanelMic() {
    // Goes before the mixer is released, since this target's handler writes to the mixer.
    target_.shutdown();
    if (mixer_) {
        SNDLLDeInit();
    }
}

// Shows bitmap 230 while the own mic is queued or holding, otherwise 231. micBitmap_ starts at 0,
// which matches neither, so the constructor's call sets the first icon.
void CDialog_PanelMic::refresh() {
    const int state = values_.ownMicState.load();
    const int bitmap = state == kMicQueued || state == kMicHolding ? 230 : 231;
    if (bitmap != micBitmap_) {
        micBitmap_ = bitmap;
        micButton_->setIcon(QIcon(resourceBitmap(bitmap)));
    }
}

// The product is cut to a whole pixel: a volume of 50 puts the marker at 30, and so does 51.
void CDialog_PanelMic::readVolumes() {
    speaker_->meter()->setMarker(static_cast<int>(GetWaveVolume() * 0.6));
    mic_->meter()->setMarker(static_cast<int>(GetMicVolume() * 0.6));
}

// A message box ends the press: neither the volume control nor a command follows it. Otherwise
// both can happen, the volume control first. Command 0 means nothing is sent.
void CDialog_PanelMic::pressMicButton() {
    const MicButtonAction a = micButtonAction(values_.ownMicState.load(), values_.liveRoom,
                                              user_.role, user_.levelInRoom);
    if (a.box != nullptr) {
        platform::showMessageBox(a.box, kAppCaption, platform::kMbOk);
        return;
    }
    if (a.openVolumeControl && openVolumeControl) {
        openVolumeControl();
    }
    if (a.command != 0) {
        session_.command(a.command, 0, 0);
    }
}

void CDialog_PanelMic::onVolume(std::uintptr_t position, std::intptr_t id) {
    const int value = static_cast<int>(position);
    if (id == kSpeakerVolumeId) {
        SetWaveAbsVolume(value);
    }
    if (id == kMicVolumeId) {
        SetMicAbsVolume(value);
    }
}

void CDialog_PanelMic::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), colorRef(0xF578FF));
    p.fillRect(rect().adjusted(2, 2, -2, -2), colorRef(0xF3B4FB));
}

CDialog_MicDuration::CDialog_MicDuration(QWidget* parent, SessionApi& session, int mic)
    : QDialog(parent), session_(session), mic_(mic) {
    setObjectName("163");
    setWindowTitle("修改麦序时长");
    auto* layout = new QVBoxLayout(this);
    field_ = new QLineEdit(this);
    field_->setObjectName("1020");
    layout->addWidget(field_);
    auto* ok = new QPushButton("确定", this);
    layout->addWidget(ok);
    connect(ok, &QPushButton::clicked, this, &CDialog_MicDuration::accept);
}

// Text that parseMicDuration refuses leaves the dialog open with nothing sent. Outer spaces are
// trimmed first, so " 120 " sends 120 for mic_.
void CDialog_MicDuration::accept() {
    int value = 0;
    if (!parseMicDuration(field_->text().trimmed().toStdString(), value)) {
        return;
    }
    session_.command(CMD_TOKEN_EX_2, mic_, value);
    QDialog::accept();
}

}  // namespace parla::room
