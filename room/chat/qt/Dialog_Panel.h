// The chat input panel: rich edit with emoticons, addressee combo box, whisper box, font,
// emoticon, gift, flower and send buttons. The sending rules live in room::chat::ChatInput.
#pragma once

#include <QString>
#include <QTextCharFormat>
#include <QWidget>

#include <cstdint>
#include <memory>

#include "platform/Clock.h"
#include "room/chat/ChatInput.h"
#include "room/chat/RoomDataChannel.h"
#include "room/chat/qt/ChatEdit.h"
#include "room/chat/qt/EmotionWnd.h"

class QCheckBox;
class QComboBox;
class QToolButton;

namespace parla::room::chat {

// GUI thread only. Lives as long as the room window.
class CDialog_Panel : public QWidget {
    Q_OBJECT

  public:
    // Control ids, kept as object names.
    static constexpr int kIdEdit = 1007;
    static constexpr int kIdEmotion = 1008;
    static constexpr int kIdSend = 1009;
    static constexpr int kIdTarget = 1010;
    static constexpr int kIdWhisper = 1011;
    static constexpr int kIdGift = 1013;
    static constexpr int kIdFlower = 1014;
    static constexpr int kIdFont = 1021;

    // channel and clock must outlive the panel. resourceFolder holds "emotions/" and "res/"
    // (empty: the program's directory).
    CDialog_Panel(RoomDataChannel& channel, const platform::Clock& clock, OwnIdentity own,
                  QWidget* parent = nullptr, QString resourceFolder = {});
    ~CDialog_Panel() override;

    // Called by the room window.
    void SetChatTarget(const QString& nickname, std::int32_t gid, std::int32_t nickGid,
                       std::int32_t sessionId);
    void ClearChatTarget();
    void setChatEnabled(bool enabled) { input_.setChatEnabled(enabled); }
    bool chatEnabled() const { return input_.chatEnabled(); }
    // The session id of the chosen member (0 when none).
    std::int32_t chatTargetSessionId() const { return input_.target().sessionId; }

    // The panel's commands.
    ChatInput::Outcome sendChat();
    ChatInput::Outcome sendFlower();
    void showEmotions();
    bool insertEmoticon(int n);
    void chooseFont();
    // Takes a font chosen in the font dialog (size kept within 10-20 points) into the character
    // format and applies it to the current word or selection and the insertion point.
    void applyFont(const QFont& font);

    const QTextCharFormat& characterFormat() const { return format_; }
    ChatEdit* edit() const { return edit_; }
    QComboBox* targetBox() const { return combo_; }
    QCheckBox* whisperBox() const { return whisper_; }
    CEmotionWnd* emotionWnd() const { return emotions_.get(); }
    QToolButton* button(int id) const;
    const ChatInput& logic() const { return input_; }

    static constexpr int kMinFontPoints = 10;
    static constexpr int kMaxFontPoints = 20;

  signals:
    // The gift button: the room window shows its gift dialog.
    void giftRequested();
    // The gift dialog's target follows the combo box (0, 0: none).
    void giftTargetChanged(std::int32_t gid, std::int32_t sessionId);

  protected:
    void resizeEvent(QResizeEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

  private:
    QToolButton* makeButton(int id, int bitmap, const QRect& rect, const QString& tip);
    void syncCombo();

    ChatInput input_;
    QString resources_;
    QTextCharFormat format_;
    ChatEdit* edit_ = nullptr;
    QComboBox* combo_ = nullptr;
    QCheckBox* whisper_ = nullptr;
    std::unique_ptr<CEmotionWnd> emotions_;
    bool syncing_ = false;
};

}  // namespace parla::room::chat
