// The chat input box: formatted text with inline emoticons, at most 64 characters (an emoticon
// counts as one), streamed out as RTF for sending.
#pragma once

#include <QImage>
#include <QTextCharFormat>
#include <QTextEdit>

#include <vector>

#include "room/chat/ChatInput.h"
#include "room/chat/RtfWriter.h"

namespace parla::room::chat {

// GUI thread only.
class ChatEdit : public QTextEdit {
    Q_OBJECT

  public:
    static constexpr int kMaxCharacters = 64;
    // The emoticon number of a picture in the box.
    static constexpr int kEmoticonProperty = QTextFormat::UserProperty + 1;

    explicit ChatEdit(QWidget* parent = nullptr);

    // Characters in the box, an emoticon counting as one.
    int characterCount() const;
    int objectCount() const;
    // Characters of text (emoticons not counted).
    int textLength() const;

    // Inserts emoticon n with its picture at the cursor, unless the box is full.
    bool insertEmoticon(int n, const QImage& picture);

    // The format of new text and of the selection.
    void applyCharFormat(const QTextCharFormat& format);

    // The content as pieces, in the order of the box.
    std::vector<RtfPiece> pieces() const;
    // The emoticon numbers in the order of the box.
    std::vector<int> emoticons() const;
    // The content as the send step takes it (whisper not set); codePage as platform::codePage().
    ChatInputContent content() const;

  protected:
    void keyPressEvent(QKeyEvent* e) override;

  private:
    void enforceLimit(int position, int removed, int added);
    bool limiting_ = false;
};

}  // namespace parla::room::chat
