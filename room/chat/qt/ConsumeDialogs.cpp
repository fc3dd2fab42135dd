/*
 * Shows the gift, horn, broadcast and member details windows, and moves text between their boxes
 * and the logic objects that do the sending. In the gift dialog the shop page posts a message, the
 * chosen item goes through the logic into the boxes, and the count is read back just before
 * sending. The horn dialog rebuilds its preview on each change of input and passes its texts on
 * when sending. Both close on a done or refused outcome and stay open otherwise. Child widgets are
 * placed by fixed numbers, in the constructors or in resizeEvent.
 */
#include "room/chat/qt/ConsumeDialogs.h"

#include <QCheckBox>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QResizeEvent>
#include <QTextEdit>
#include <QToolButton>
#include <QUrl>

#include <cstdio>

namespace parla::room::chat {

namespace {

// Query values travel percent-encoded.
std::string queryValue(const std::string& text) {
    // Works on the UTF-8 bytes, not on characters: letters, digits and "-_.~" stay, and each other
    // byte becomes "%" and two hex digits. "a b&" gives "a%20b%26".
    std::string out;
    // The unsigned type matters for bytes from 0x80 up: as negative values they would print as
    // more than two hex digits.
    for (unsigned char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace

std::string memberDetailsUrl(const std::string& userDetailUrl, std::int32_t memberGid,
                             std::int32_t ownGid, const std::string& token) {
    // The base address must not have a query of its own, since "?" is added here. Base "u", member
    // 7, own 9 and token "a+b" give "u?vgid=7&gid=9&t=a%2Bb". The ids are plain numbers and need
    // no encoding.
    return userDetailUrl + "?vgid=" + std::to_string(memberGid) + "&gid=" + std::to_string(ownGid) +
           "&t=" + queryValue(token);
}

// ---------------------------------------------------------------- Dialog_Gift

Dialog_Gift::Dialog_Gift(ConsumeContext& ctx, const QString& giftUrl, QWidget* parent,
                         QWebEngineProfile* profile)
    : QWidget(parent, Qt::Dialog),
      logic_(ctx),
      target_([this](std::uint32_t msg, std::uintptr_t, std::intptr_t) {
          // The shop view posts here instead of calling the dialog, so the choice is handled apart
          // from the navigation hook that found it.
          if (msg == kMsgConsumeAnswer) {
              onGiftChosen();
          }
      }) {
    setObjectName(QStringLiteral("158"));
    setWindowTitle(QStringLiteral("送出礼物"));
    // resizeEvent uses the child widgets without a null check. Qt holds the resize event of a
    // hidden widget back until it is shown, and by then they exist.
    resize(420, 320);
    view_ = new CConsumeHtmlView(this, profile);
    view_->setOwner(&target_);
    // Places given here are provisional: resizeEvent finds the labels by object name and lays them
    // out, so the names must match there.
    auto label = [this](const QString& text, int x) {
        auto* l = new QLabel(text, this);
        l->setGeometry(x, 0, 40, 22);
        return l;
    };
    auto box = [this](int id, bool readOnly) {
        auto* e = new QLineEdit(this);
        e->setObjectName(QString::number(id));
        e->setReadOnly(readOnly);
        return e;
    };
    label(QStringLiteral("名称："), 0)->setObjectName(QStringLiteral("nameLabel"));
    label(QStringLiteral("价格："), 0)->setObjectName(QStringLiteral("priceLabel"));
    label(QStringLiteral("数量："), 0)->setObjectName(QStringLiteral("countLabel"));
    name_ = box(kIdName, true);
    price_ = box(kIdPrice, true);
    count_ = box(kIdCount, false);
    // Accepts up to four digits, 0 to 9999, and also an empty box, so the logic must cope with an
    // empty count.
    count_->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,4}")), count_));
    send_ = new QPushButton(QStringLiteral("送出"), this);
    send_->setObjectName(QString::number(kIdSend));
    connect(send_, &QPushButton::clicked, this, [this] { onSend(); });
    if (!giftUrl.isEmpty()) {
        view_->navigate(QUrl(giftUrl));
    }
    hide();
}

Dialog_Gift::~Dialog_Gift() {
    // The target's handler captures this and uses the view and the logic, so it is shut down
    // before the members go away.
    target_.shutdown();
}

void Dialog_Gift::resizeEvent(QResizeEvent* e) {
    const int w = e->size().width();
    const int h = e->size().height();
    view_->setGeometry(0, 0, w, std::max(0, h - kBottomStrip));
    const int y = h - kBottomStrip + 9;
    // Three labels of 40 and 70 for the button and margins come off the width, and the rest is
    // split in three. At width 420 that is 230 / 3 = 76: the boxes start at 44, 160 and 276, the
    // last ends at 348, and the button starts at 356. Narrow windows keep 40 per field, so the
    // parts may overlap there.
    const int field = std::max(40, (w - 3 * 40 - 70) / 3);
    int x = 4;
    for (auto [labelName, edit] : {std::pair{"nameLabel", name_}, std::pair{"priceLabel", price_},
                                   std::pair{"countLabel", count_}}) {
        if (auto* l = findChild<QLabel*>(QString::fromLatin1(labelName))) {
            l->setGeometry(x, y, 40, 22);
        }
        edit->setGeometry(x + 40, y, field - 4, 22);
        x += 40 + field;
    }
    send_->setGeometry(w - 64, y - 1, 60, 24);
}

void Dialog_Gift::onGiftChosen() {
    chooseGift(view_->receivedText());
}

bool Dialog_Gift::chooseGift(std::string_view itemText) {
    // An unreadable item leaves the boxes showing the earlier gift.
    if (!logic_.chooseGift(itemText)) {
        return false;
    }
    // The boxes are filled from the logic, not from the item text, so they show what the logic
    // took in.
    name_->setText(QString::fromStdString(logic_.nameText()));
    price_->setText(QString::fromStdString(logic_.priceText()));
    count_->setText(QString::fromStdString(logic_.countText()));
    return true;
}

ConsumeOutcome Dialog_Gift::onSend() {
    // The count is the one box the user can edit, and the logic does not see typing, so it must be
    // handed over before send().
    logic_.setCountText(count_->text().toStdString());
    const ConsumeOutcome outcome = logic_.send();
    if (outcome == ConsumeOutcome::kDone || outcome == ConsumeOutcome::kRefused) {
        hide();
    }
    return outcome;
}

// ---------------------------------------------------------------- CDialog_Horn

CDialog_Horn::CDialog_Horn(ConsumeContext& ctx, QWidget* parent) : QDialog(parent), logic_(ctx) {
    setObjectName(QStringLiteral("137"));
    setWindowTitle(QStringLiteral("小喇叭"));
    setModal(true);
    resize(400, 220);
    message_ = new QLineEdit(this);
    message_->setObjectName(QString::number(kIdMessage));
    // QLineEdit counts UTF-16 units, so a character outside the basic plane uses two of the
    // allowed length.
    message_->setMaxLength(kHornMaxChars);
    message_->setGeometry(10, 10, 380, 24);
    roomLink_ = new QCheckBox(QStringLiteral("房间链接"), this);
    roomLink_->setObjectName(QString::number(kIdRoomLink));
    roomLink_->setGeometry(10, 40, 120, 22);
    auto* label = new QLabel(QStringLiteral("预览效果"), this);
    label->setGeometry(10, 66, 120, 20);
    preview_ = new QTextEdit(this);
    preview_->setObjectName(QString::number(kIdPreview));
    preview_->setReadOnly(true);
    preview_->setGeometry(10, 88, 380, 80);
    auto* send = new QPushButton(QStringLiteral("发送"), this);
    send->setObjectName(QStringLiteral("1"));
    send->setGeometry(230, 180, 76, 28);
    auto* cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setObjectName(QStringLiteral("2"));
    cancel->setGeometry(314, 180, 76, 28);
    connect(send, &QPushButton::clicked, this, [this] { onSend(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(message_, &QLineEdit::textChanged, this, [this] { updatePreview(); });
    connect(roomLink_, &QCheckBox::toggled, this, [this] { updatePreview(); });
}

void CDialog_Horn::setSenderText(const QString& text) {
    // The sender is part of the preview, so a new one is drawn at once, as the message and the
    // check box are through their signals.
    sender_ = text;
    updatePreview();
}

void CDialog_Horn::updatePreview() {
    // The preview is rebuilt from nothing. The cursor starts in the emptied document and moves
    // past each inserted piece, so the pieces follow one another in order, each in its own colour.
    preview_->clear();
    QTextCursor cursor(preview_->document());
    QFont font(QStringLiteral("宋体"));
    font.setPointSize(10);  // 200 twips
    font.setBold(false);
    for (const PreviewPiece& p : hornPreview(sender_.toStdString(), message_->text().toStdString(),
                                             roomLink_->isChecked())) {
        QTextCharFormat f;
        f.setFont(font);
        // QColor built from a QRgb ignores the alpha byte, so a plain 0xRRGGBB value is drawn
        // fully opaque.
        f.setForeground(QColor(QRgb(p.rgb)));
        cursor.insertText(QString::fromStdString(p.text), f);
    }
}

ConsumeOutcome CDialog_Horn::onSend() {
    // The room id is passed whether or not the box is ticked; the flag beside it carries that
    // choice.
    const ConsumeOutcome outcome = logic_.publish(message_->text().toStdString(),
                                                  roomLink_->isChecked(), roomId_.toStdString());
    if (outcome == ConsumeOutcome::kDone || outcome == ConsumeOutcome::kRefused) {
        // A refusal also ends the dialog as accepted, so the dialog code alone does not tell
        // success from refusal; the returned outcome does.
        accept();
    }
    return outcome;
}

// ---------------------------------------------------------------- CDialog_SysBroadcast

CDialog_SysBroadcast::CDialog_SysBroadcast(const QString& hornUrl, const QPixmap& button,
                                           QWidget* parent, QWebEngineProfile* profile)
    : QWidget(parent) {
    setObjectName(QStringLiteral("131"));
    button_ = new QToolButton(this);
    button_->setObjectName(QString::number(kIdPublish));
    button_->setToolTip(QStringLiteral("发布小喇叭"));
    // Without a picture the button shows its caption as text, so it never comes up blank.
    if (!button.isNull()) {
        button_->setIcon(QIcon(button));
        button_->setIconSize(button.size());
        button_->setAutoRaise(true);
    } else {
        button_->setText(QStringLiteral("发布小喇叭"));
    }
    // The callback is looked up at the click, so setPublish may be called after construction;
    // until then a click does nothing.
    connect(button_, &QToolButton::clicked, this, [this] {
        if (publish_) {
            publish_();
        }
    });
    horn_ = new CHornHtmlView(this, profile);
    horn_->setGeometry(5, 2, 155, 116);
    if (!hornUrl.isEmpty()) {
        horn_->navigate(QUrl(hornUrl));
    }
}

void CDialog_SysBroadcast::resizeEvent(QResizeEvent* e) {
    const int w = e->size().width();
    const int h = e->size().height();
    button_->setGeometry(0, 1, w, 26);
    // The page starts below the button and leaves a margin of 2 at the sides and the bottom, which
    // keeps the painted border visible. A panel of 165 x 120 gives a page of 161 x 92. The max
    // avoids negative sizes in a very small panel.
    horn_->setGeometry(2, 26, std::max(0, w - 4), std::max(0, h - 28));
}

void CDialog_SysBroadcast::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Filling the whole panel and then a white area one pixel smaller on each side leaves a
    // one-pixel border.
    p.fillRect(rect(), QColor(255, 120, 245));
    p.fillRect(rect().adjusted(1, 1, -1, -1), Qt::white);
}

// ---------------------------------------------------------------- CDialog_ViewUser

CDialog_ViewUser::CDialog_ViewUser(QWidget* parent, QWebEngineProfile* profile)
    : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("160"));
    setWindowTitle(QStringLiteral("查看用户信息"));
    view_ = new ui::CMyHtmlView(this, false, profile);
    resize(640, 480);
    hide();
}

void CDialog_ViewUser::ShowMemberDetails(const std::string& userDetailUrl, std::int32_t memberGid,
                                         std::int32_t ownGid, const std::string& token) {
    // With no address nothing is loaded or shown, and a window that is already open keeps its
    // page.
    if (userDetailUrl.empty()) {
        return;
    }
    view_->navigate(
        QUrl(QString::fromStdString(memberDetailsUrl(userDetailUrl, memberGid, ownGid, token))));
    show();
    // show() does nothing for a window that is already visible, so raise() brings it up from
    // behind others.
    raise();
}

void CDialog_ViewUser::resizeEvent(QResizeEvent* e) {
    // The page fills the window; without this the view would keep its old size.
    view_->setGeometry(0, 0, e->size().width(), e->size().height());
}

}  // namespace parla::room::chat
