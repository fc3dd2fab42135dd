/*
 * Shows a mic's video with a strip of controls along the bottom edge. Two paths feed it: a timer
 * polls the model and copies caption and level into the strip, and present() queues a repaint for
 * new frames. Painting picks placeholder, frame or name card by the model's paint kind. The
 * strip's buttons change the model, and muting is also sent to the session. Mouse clicks go to the
 * mic menu, whose items send session commands, or to the room core.
 */
#include "room/window/views/VideoViews.h"

#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <algorithm>

#include "room/window/MicRules.h"
#include "room/window/views/MemberPictures.h"
#include "room/window/views/MemberViews.h"
#include "room/window/views/MicPanel.h"
#include "room/window/views/Resources.h"

namespace parla::room {

// Runs on each tick of the video window, so an unchanged level must not cause a repaint.
void CVolumeIndicator::setLevel(int level) {
    level = std::clamp(level, 0, 100);
    if (level == level_) {
        return;
    }
    level_ = level;
    update();
}

void CVolumeIndicator::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawRoundedRect(rect(), 2, 2);
    p.fillRect(rect().adjusted(1, 1, -1, -1), colorRef(0xF0F0F0));
    if (level_ > 0) {
        // The bar lies inside a margin of 2 pixels on each side: at width 40, level 50 fills 36 *
        // 50 / 100 = 18 pixels.
        const int w = (width() - 4) * level_ / 100;
        p.fillRect(QRect(2, 2, w, height() - 4), colorRef(0x1881FA));
    }
}

CVideoPanel::CVideoPanel(CVideoWnd* window, SessionApi& session, VideoWindowModel& model)
    : QWidget(window), window_(window), session_(session), model_(model) {
    indicator_ = new CVolumeIndicator(this);
    mute_ = new QToolButton(this);
    mute_->setObjectName("2100");
    mute_->setAutoRaise(true);
    mute_->setIcon(QIcon(resourceBitmap(270)));
    picture_ = new QToolButton(this);
    picture_->setObjectName("2101");
    picture_->setAutoRaise(true);
    picture_->setIcon(QIcon(resourceBitmap(280)));
    connect(mute_, &QToolButton::clicked, this, [this] { toggleMute(); });
    connect(picture_, &QToolButton::clicked, this, [this] { togglePicture(); });
}

void CVideoPanel::setCaption(const QString& text) {
    if (text == caption_) {
        return;
    }
    caption_ = text;
    update(QRect(0, 0, narrowStrip(width()) ? 110 : 200, height()));
}

// The model changes first, and icon, indicator and session value are then taken from it. The
// indicator drops to 0 at once instead of at the next tick, and refreshFromModel holds it there
// while muted.
void CVideoPanel::toggleMute() {
    model_.setMuted(!model_.muted());
    mute_->setIcon(QIcon(resourceBitmap(model_.muted() ? 271 : 270)));
    if (model_.muted()) {
        indicator_->setLevel(0);
    }
    unsigned char value[2];
    slotMuteValue(model_.index(), model_.muted(), value);
    session_.setParameter(PARAM_SLOT_MUTE, value, 2);
}

// Affects this window only; nothing goes to the session. The window is repainted, not the strip,
// because the window paints the picture.
void CVideoPanel::togglePicture() {
    model_.setPictureHidden(!model_.pictureHidden());
    picture_->setIcon(QIcon(resourceBitmap(model_.pictureHidden() ? 281 : 280)));
    window_->update();
}

void CVideoPanel::resizeEvent(QResizeEvent*) {
    layoutChildren();
}

// In a narrow strip of width w the picture button starts at w - 80 and the mute button at w - 62,
// ending 2 pixels before the indicator at w - 44. A wide strip keeps that gap with fixed places:
// 264, 282 and 300, and there the indicator takes the remaining width less 8.
void CVideoPanel::layoutChildren() {
    const int w = width();
    int x;
    if (narrowStrip(w)) {
        indicator_->setGeometry(w - 44, 4, 40, 8);
        x = w - 80;
    } else {
        indicator_->setGeometry(300, 4, w - 308, 8);
        x = 264;
    }
    picture_->setGeometry(x, 0, 16, 16);
    mute_->setGeometry(x + 18, 0, 16, 16);
}

void CVideoPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), colorRef(0xF3B4FB));
    QFont f("宋体");
    f.setPointSize(9);
    p.setFont(f);
    p.setPen(Qt::black);
    // Both corners count as inside, so the text gets 110 pixels in a narrow strip and 200 in a
    // wide one; longer captions end in an ellipsis.
    const QRect r(QPoint(12, 1), QPoint(narrowStrip(width()) ? 121 : 211, 14));
    p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               p.fontMetrics().elidedText(caption_, Qt::ElideRight, r.width()));
}

// model_ refers to an object held by core, so core must outlive the window. The window starts
// hidden, yet its timer already runs and keeps the model polled.
CVideoWnd::CVideoWnd(QWidget* owner, RoomWindowCore& core, int index)
    : QWidget(owner), core_(core), model_(core.video(index)) {
    setObjectName(QString("video%1").arg(index));
    setMouseTracking(false);
    panel_ = new CVideoPanel(this, core.session(), model_);
    // Window 0 has its own placeholders, 200 to 202; the other windows share 210 to 212. They are
    // loaded without the magenta mask.
    const int base = index == 0 ? 200 : 210;
    for (int i = 0; i < 3; ++i) {
        placeholders_[i] = resourceBitmap(base + i, false);
    }
    QSize screen(1024, 768);
    if (QScreen* s = QGuiApplication::primaryScreen()) {
        screen = s->size();
    }
    // Sizes the frame buffer from the screen, not from the window's present size: 1920 x 1080
    // gives 1880 x 930. The 64 is a floor for tiny screens, and 1024 x 768 stands in when there is
    // no screen.
    model_.drawObject().prepare(std::max(64, screen.width() - 40),
                                std::max(64, screen.height() - 150), this);
    timer_.setInterval(VideoWindowModel::kTickMs);
    connect(&timer_, &QTimer::timeout, this, [this] {
        model_.poll();
        refreshFromModel();
    });
    timer_.start();
    hide();
}

// The timer stops first so that no tick polls a destroyed model.
CVideoWnd::~CVideoWnd() {
    timer_.stop();
    model_.destroy();
}

// Repaints on every tick, so a change of paint kind shows even when no frame arrives.
void CVideoWnd::refreshFromModel() {
    panel_->setCaption(QString::fromStdString(model_.caption()));
    panel_->indicator()->setLevel(model_.muted() ? 0 : model_.level());
    update();
}

void CVideoWnd::present(const Rect&) {
    // One queued repaint at a time; the paint reads the frame buffer.
    if (!repaintPending_.exchange(true)) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Cleared before update(); the other way round, a frame arriving in between would
                // find the flag set and queue nothing.
                repaintPending_ = false;
                update();
            },
            Qt::QueuedConnection);
    }
}

void CVideoWnd::resizeEvent(QResizeEvent*) {
    layoutChildren();
}

// The model needs the new size as well as the widgets. The strip is laid out directly, because
// setGeometry alone sends it no resize event while it is hidden or its size is unchanged.
void CVideoWnd::layoutChildren() {
    model_.setClientSize(width(), height());
    panel_->setGeometry(0, height() - kStripHeight, width(), kStripHeight);
    panel_->layoutChildren();
}

void CVideoWnd::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), colorRef(0xF578FF));
    const Rect pr = VideoWindowModel::pictureRect(width(), height());
    const QRect target(pr.left, pr.top, pr.width(), pr.height());
    switch (model_.paintKind()) {
        case VideoWindowModel::Paint::kPlaceholder:
            // The black stays visible when the placeholder's file is missing, since its pixmap is
            // then null and draws nothing.
            p.fillRect(target, Qt::black);
            p.drawPixmap(target, placeholders_[model_.placeholderIndex()]);
            break;
        case VideoWindowModel::Paint::kFrame: {
            p.fillRect(target, Qt::black);
            model_.drawObject().paint([&](const FrameView& v) {
                const QImage frame(v.pixels, v.width, v.height, v.stride, QImage::Format_BGR888);
                p.save();
                if (v.bottomUp) {
                    // Bottom-up rows: flip while drawing instead of copying.
                    p.translate(0, target.top() * 2 + target.height());
                    // With a target top of 10 and a height of 240 the shift is 260, so y = 10
                    // lands on 250 and y = 250 on 10; the picture is mirrored within its own
                    // rectangle.
                    p.scale(1, -1);
                }
                p.drawImage(target, frame);
                p.restore();
            });
            break;
        }
        case VideoWindowModel::Paint::kBlack: {
            // No picture from the holder yet: who holds the mic instead of plain black.
            p.fillRect(target, Qt::black);
            User holder;
            // A holder who is not in the member list leaves the picture plain black.
            if (core_.members().find(model_.holder(), holder)) {
                const QImage* picture = pictureOf(holder);
                const int pictureHeight = picture != nullptr ? picture->height() : 0;
                QRect text = target;
                if (picture != nullptr) {
                    // Puts the picture's lower edge at the centre and the name 4 pixels below it:
                    // with the centre at y = 120 and a height of 40, the picture starts at 80 and
                    // the text at 124. Without a picture the name is centred vertically.
                    const QPoint at(target.center().x() - picture->width() / 2,
                                    target.center().y() - pictureHeight);
                    p.drawImage(at, *picture);
                    text.setTop(at.y() + pictureHeight + 4);
                }
                p.setPen(Qt::white);
                p.drawText(text, Qt::AlignHCenter | (picture ? Qt::AlignTop : Qt::AlignVCenter),
                           QString::fromStdString(holder.nickName));
            }
            break;
        }
    }
}

void CVideoWnd::mouseReleaseEvent(QMouseEvent* e) {
    const QPoint pt = e->position().toPoint();
    if (e->button() == Qt::LeftButton) {
        const SessionValues& v = core_.values();
        if (clickOpensMicMenu(pt.x(), pt.y(), height(), v.ownLevel, v.liveRoom)) {
            openMicMenu(e->globalPosition().toPoint());
        }
        // Sent for every left click, also after the mic menu. That menu blocks until it closes, so
        // the holder is read afterwards and may differ from the one the menu was built for; it may
        // also be 0.
        core_.handleMessage(kMsgChooseMember, static_cast<std::uintptr_t>(model_.holder()), 0);
    } else if (e->button() == Qt::RightButton && model_.index() < 3 && model_.holder() != 0) {
        // The holder's member menu, without administrator items.
        core_.openMemberMenu(model_.holder(), false);
    }
}

void CVideoWnd::openMicMenu(const QPoint& global) {
    QMenu menu(this);
    menu.setStyleSheet("QMenu { background: #E0E0E0; }");
    // Mic and holder are fixed when the menu opens and copied into the handlers, so a command goes
    // to those shown at that moment even if the model changes while the menu is up.
    const int mic = model_.micNumber();
    const std::int32_t holder = model_.holder();
    SessionApi& session = core_.session();
    for (const MicMenuItem& item : micMenuItems(model_.mode(), holder)) {
        if (item.kind == MicMenuItem::kSeparator) {
            menu.addSeparator();
            continue;
        }
        QAction* a = menu.addAction(QString::fromStdString(item.text));
        a->setEnabled(item.enabled);
        switch (item.kind) {
            case MicMenuItem::kSwitch:
                connect(a, &QAction::triggered, this, [&session, mic, mode = item.mode] {
                    session.command(CMD_TOKEN_EX_1, mic, mode);
                });
                break;
            case MicMenuItem::kDuration:
                connect(a, &QAction::triggered, this, [this, &session, mic] {
                    CDialog_MicDuration dlg(this, session, mic);
                    dlg.exec();
                });
                break;
            // Addresses the holder's id, unlike the switch and duration items, which address the
            // mic number.
            case MicMenuItem::kTakeAway:
                connect(a, &QAction::triggered, this,
                        [&session, holder] { session.command(CMD_TOKEN_OP_1_FOR, holder, 0); });
                break;
            default:
                break;
        }
    }
    // Blocks until the menu closes, which is why the menu can live on the stack.
    menu.exec(global);
}

}  // namespace parla::room
