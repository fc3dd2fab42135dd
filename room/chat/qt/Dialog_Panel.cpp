/*
 * Builds the chat input strip from child widgets and passes messages, flowers and target choices
 * to input_, which decides what goes out on the channel. The combo box only mirrors input_: a
 * target set from outside goes into input_ first and syncCombo() then refills the box, while a
 * choice made in the box goes straight to input_.selectEntry(). Fonts and emoticons go to edit_
 * instead, with format_ holding the chosen character format. sendChat() joins the edit's content
 * with the state of the whisper box.
 */
#include "room/chat/qt/Dialog_Panel.h"

#include <QBitmap>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDialog>
#include <QPainter>
#include <QPixmap>
#include <QTextCursor>
#include <QToolButton>

#include "platform/ProgramDirectory.h"

namespace parla::room::chat {

CDialog_Panel::CDialog_Panel(RoomDataChannel& channel, const platform::Clock& clock,
                             OwnIdentity own, QWidget* parent, QString resourceFolder)
    : QWidget(parent),
      input_(channel, clock, std::move(own)),
      resources_(resourceFolder.isEmpty() ? QString::fromStdString(platform::programDirectory())
                                          : std::move(resourceFolder)) {
    setObjectName(QStringLiteral("133"));
    input_.setGiftTargetListener(
        [this](std::int32_t gid, std::int32_t sid) { emit giftTargetChanged(gid, sid); });

    edit_ = new ChatEdit(this);
    edit_->setGeometry(5, 36, 480, 75);
    QFont font(QStringLiteral("宋体"));
    font.setPointSize(15);
    format_.setFont(font);
    format_.setFontWeight(QFont::Normal);
    format_.setFontItalic(false);
    format_.setFontUnderline(false);
    format_.setFontStrikeOut(false);
    format_.setForeground(QColor(0, 0, 0));
    edit_->document()->setDefaultFont(font);
    edit_->setCurrentCharFormat(format_);

    combo_ = new QComboBox(this);
    combo_->setObjectName(QString::number(kIdTarget));
    combo_->setEditable(false);
    combo_->setGeometry(5, 8, 120, 22);
    // Refilling the box changes its index as well: the first addItem() moves it from -1 to 0.
    // Without the syncing_ check that would select entry 0 in input_ and could lose the target
    // about to be shown.
    connect(combo_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (!syncing_) {
            input_.selectEntry(index);
        }
    });
    whisper_ = new QCheckBox(QStringLiteral("悄悄"), this);
    whisper_->setObjectName(QString::number(kIdWhisper));
    whisper_->setGeometry(132, 8, 60, 22);

    QToolButton* send = makeButton(kIdSend, 167, QRect(550, 60, 52, 50), QStringLiteral("发送"));
    connect(send, &QToolButton::clicked, this, [this] { sendChat(); });
    connect(makeButton(kIdGift, 150, QRect(208, 10, 48, 18), QStringLiteral("礼物")),
            &QToolButton::clicked, this, &CDialog_Panel::giftRequested);
    connect(makeButton(kIdFont, 139, QRect(256, 10, 48, 18), QStringLiteral("字体")),
            &QToolButton::clicked, this, [this] { chooseFont(); });
    connect(makeButton(kIdEmotion, 148, QRect(304, 10, 48, 18), QStringLiteral("表情")),
            &QToolButton::clicked, this, [this] { showEmotions(); });
    connect(makeButton(kIdFlower, 149, QRect(352, 10, 48, 18), QStringLiteral("献花")),
            &QToolButton::clicked, this, [this] { sendFlower(); });

    // Created without a parent, so the picker is a window of its own and belongs to the unique_ptr
    // alone, not to the panel's child list.
    emotions_ = std::make_unique<CEmotionWnd>(nullptr);
    emotions_->hide();
    emotions_->loadEmoticons(resources_);
    connect(emotions_.get(), &CEmotionWnd::chosen, this, [this](int n) { insertEmoticon(n); });

    syncCombo();
}

CDialog_Panel::~CDialog_Panel() = default;

QToolButton* CDialog_Panel::makeButton(int id, int bitmap, const QRect& rect, const QString& tip) {
    auto* b = new QToolButton(this);
    b->setObjectName(QString::number(id));
    b->setGeometry(rect);
    b->setToolTip(tip);
    QPixmap picture(QStringLiteral("%1/res/%2.bmp").arg(resources_).arg(bitmap));
    if (!picture.isNull()) {
        picture.setMask(picture.createMaskFromColor(QColor(255, 0, 255)));
        b->setIcon(QIcon(picture));
        b->setIconSize(rect.size());
    } else {
        b->setText(tip);
    }
    b->setAutoRaise(true);
    return b;
}

// Null for an id that no tool button bears. kIdTarget gives null too, since the widget with that
// name is a combo box.
QToolButton* CDialog_Panel::button(int id) const {
    return findChild<QToolButton*>(QString::number(id), Qt::FindDirectChildrenOnly);
}

void CDialog_Panel::syncCombo() {
    syncing_ = true;
    combo_->clear();
    for (const std::string& entry : input_.entries()) {
        combo_->addItem(QString::fromStdString(entry));
    }
    combo_->setCurrentIndex(input_.selectedEntry());
    syncing_ = false;
}

void CDialog_Panel::SetChatTarget(const QString& nickname, std::int32_t gid, std::int32_t nickGid,
                                  std::int32_t sessionId) {
    input_.SetChatTarget(nickname.toStdString(), gid, nickGid, sessionId);
    syncCombo();
}

void CDialog_Panel::ClearChatTarget() {
    input_.ClearChatTarget();
    syncCombo();
}

ChatInput::Outcome CDialog_Panel::sendChat() {
    ChatInputContent content = edit_->content();
    content.whisper = whisper_->isChecked();
    const ChatInput::Outcome outcome = input_.sendChat(content);
    // Any other outcome leaves the text in place, so the user can change it and try again.
    if (outcome == ChatInput::Outcome::kSent) {
        edit_->selectAll();
        edit_->textCursor().removeSelectedText();
        edit_->clear();
        // Clearing can leave the insertion point with another format; setting format_ again keeps
        // the chosen font for the next message.
        edit_->setCurrentCharFormat(format_);
    }
    return outcome;
}

ChatInput::Outcome CDialog_Panel::sendFlower() {
    return input_.sendFlower();
}

void CDialog_Panel::showEmotions() {
    // pos() is relative to the parent and has to be mapped; without a parent it is already a
    // screen position.
    const QPoint origin = parentWidget() ? parentWidget()->mapToGlobal(pos()) : pos();
    emotions_->showAt(origin.x() + 200, origin.y() + 50);
}

bool CDialog_Panel::insertEmoticon(int n) {
    const QImage picture = CEmotionWnd::loadPicture(resources_, n);
    if (picture.isNull()) {
        return false;
    }
    return edit_->insertEmoticon(n, picture);
}

void CDialog_Panel::chooseFont() {
    bool ok = false;
    const QFont chosen = QFontDialog::getFont(&ok, format_.font(), this, QStringLiteral("字体"));
    if (ok) {
        applyFont(chosen);
    }
}

void CDialog_Panel::applyFont(const QFont& font) {
    QFont f = font;
    // pointSizeF() is -1 for a font sized in pixels, which then gets the minimum. Otherwise 30
    // becomes 20, 6 becomes 10 and 12 stays.
    const double points = f.pointSizeF() > 0 ? f.pointSizeF() : kMinFontPoints;
    f.setPointSizeF(std::clamp(points, double(kMinFontPoints), double(kMaxFontPoints)));
    format_.setFont(f);
    edit_->applyCharFormat(format_);
}

void CDialog_Panel::resizeEvent(QResizeEvent*) {
    const QRect e = edit_->geometry();
    // At a width of 600 the edit gets 600 - 60 - 5 = 535 pixels and ends where the send button
    // begins; below 65 its width is held at 0.
    edit_->setGeometry(e.left(), e.top(), std::max(0, width() - 60 - e.left()), e.height());
    if (QToolButton* send = button(kIdSend)) {
        send->move(width() - 60, 50);
    }
}

void CDialog_Panel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(255, 120, 245));
    p.fillRect(rect().adjusted(1, 1, -1, -1), Qt::white);
    // Both corner points belong to the rectangle, so the strip ends at row 34, just above the edit
    // at 36.
    p.fillRect(QRect(QPoint(2, 2), QPoint(width() - 2, 34)), QColor(251, 180, 243));
}

}  // namespace parla::room::chat
