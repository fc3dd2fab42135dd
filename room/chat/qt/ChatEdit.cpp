/*
 * Keeps a rich text box within its character limit and turns its document into pieces, RTF and a
 * list of emoticon numbers. Each document change passes through enforceLimit, which cuts back what
 * was just added. An emoticon is an image whose format carries its number as a property, and
 * pieces() is the one walk over the document that reads it back. The counts, the emoticon list and
 * content() all rest on that walk, so a change to it changes what is sent.
 */
#include "room/chat/qt/ChatEdit.h"

#include <QKeyEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextImageFormat>
#include <QUrl>

#include <cmath>

#include "platform/CodePage.h"

namespace parla::room::chat {

namespace {

// The Unicode object replacement character, which QTextDocument stores in its text where an inline
// image stands.
constexpr char16_t kObjectChar = 0xFFFC;

// Attributes the fragment does not set itself come from base. The colour is 0xRRGGBB with alpha
// masked off, and black when no foreground is set.
RtfFormat rtfFormat(const QTextCharFormat& f, const QFont& base) {
    RtfFormat out;
    const QFont font = f.font().resolve(base);
    out.bold = font.bold();
    out.italic = font.italic();
    out.underline = font.underline();
    out.strikeOut = font.strikeOut();
    out.colour = f.hasProperty(QTextFormat::ForegroundBrush)
                     ? (f.foreground().color().rgb() & 0xFFFFFFu)
                     : 0u;
    // pointSizeF() is not positive for a font sized in pixels, so 15 points stand in. Half points
    // keep sizes such as 10.5, which becomes 21.
    const double points = font.pointSizeF() > 0 ? font.pointSizeF() : 15.0;
    out.halfPoints = static_cast<int>(std::lround(points * 2));
    const QStringList families = font.families();
    out.face = (families.isEmpty() ? font.family() : families.front()).toStdString();
    return out;
}

}  // namespace

ChatEdit::ChatEdit(QWidget* parent) : QTextEdit(parent) {
    setAcceptRichText(false);
    setObjectName(QStringLiteral("1007"));
    connect(
        document(), &QTextDocument::contentsChange, this,
        [this](int position, int removed, int added) { enforceLimit(position, removed, added); });
}

int ChatEdit::characterCount() const {
    // Qt counts the final paragraph separator too: an empty document reports 1, which gives 0
    // here.
    return document()->characterCount() - 1;
}

int ChatEdit::objectCount() const {
    return static_cast<int>(emoticons().size());
}

int ChatEdit::textLength() const {
    // Paragraph breaks remain in this count, since characterCount() includes them.
    return characterCount() - objectCount();
}

// Input beyond the limit is taken back from the end of what was just added.
void ChatEdit::enforceLimit(int position, int removed, int added) {
    (void)removed;
    // Removing the excess changes the document and so calls this method again; the flag ends that
    // inner call.
    if (limiting_) {
        return;
    }
    const int excess = characterCount() - kMaxCharacters;
    if (excess <= 0 || added <= 0) {
        return;
    }
    limiting_ = true;
    QTextCursor cursor(document());
    const int end = position + added;
    // With 60 characters in the box and 10 pasted at position 5, the excess is 6 and end is 15, so
    // 9 to 15 go and four pasted characters stay. The max keeps the cut from reaching text before
    // the insertion.
    cursor.setPosition(std::max(position, end - excess));
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    limiting_ = false;
}

bool ChatEdit::insertEmoticon(int n, const QImage& picture) {
    // Tested before inserting, as enforceLimit would otherwise take the picture out again while
    // this returned true.
    if (picture.isNull() || characterCount() >= kMaxCharacters) {
        return false;
    }
    const QUrl name(QStringLiteral("emotion:%1").arg(n));
    document()->addResource(QTextDocument::ImageResource, name, picture);
    QTextImageFormat format;
    format.setName(name.toString());
    format.setWidth(picture.width());
    format.setHeight(picture.height());
    // pieces() knows an emoticon by this property alone; without it the picture is left out of
    // what is sent.
    format.setProperty(kEmoticonProperty, n);
    textCursor().insertImage(format);
    return true;
}

void ChatEdit::applyCharFormat(const QTextCharFormat& format) {
    QTextCursor cursor = textCursor();
    // With no selection the word under the cursor takes the format. Merging leaves attributes that
    // the given format does not set as they are.
    if (!cursor.hasSelection()) {
        cursor.select(QTextCursor::WordUnderCursor);
    }
    cursor.mergeCharFormat(format);
    mergeCurrentCharFormat(format);
}

std::vector<RtfPiece> ChatEdit::pieces() const {
    std::vector<RtfPiece> out;
    const QFont base = document()->defaultFont();
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        // The break is written before each block but the first, so three blocks give two breaks
        // and none trails at the end.
        if (block != document()->begin()) {
            out.push_back(
                {RtfPiece::kParagraphEnd, "", 0, out.empty() ? RtfFormat{} : out.back().format});
        }
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid()) {
                continue;
            }
            const QTextCharFormat format = fragment.charFormat();
            const RtfFormat rtf = rtfFormat(format, base);
            const QString text = fragment.text();
            if (format.isImageFormat()) {
                // Only emoticons are pictures of the box; any other image is left out.
                if (!format.hasProperty(kEmoticonProperty)) {
                    continue;
                }
                const int n = format.property(kEmoticonProperty).toInt();
                // Qt joins neighbouring images of equal format into one fragment. Two copies of
                // the same emoticon side by side arrive as a text of length 2 and must give two
                // pieces.
                for (int i = 0; i < text.size(); ++i) {
                    out.push_back({RtfPiece::kEmoticon, "", n, rtf});
                }
                continue;
            }
            QString run;
            auto flush = [&] {
                if (!run.isEmpty()) {
                    out.push_back({RtfPiece::kText, run.toStdString(), 0, rtf});
                    run.clear();
                }
            };
            for (QChar c : text) {
                if (c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
                    // The text gathered so far goes out first, or the break would land ahead of
                    // it.
                    flush();
                    out.push_back({RtfPiece::kParagraphEnd, "", 0, rtf});
                } else if (c.unicode() != kObjectChar) {
                    run += c;
                }
            }
            flush();
        }
    }
    return out;
}

std::vector<int> ChatEdit::emoticons() const {
    std::vector<int> out;
    for (const RtfPiece& piece : pieces()) {
        if (piece.kind == RtfPiece::kEmoticon) {
            out.push_back(piece.emoticon);
        }
    }
    return out;
}

ChatInputContent ChatEdit::content() const {
    ChatInputContent c;
    const std::vector<RtfPiece> all = pieces();
    c.rtf = writeRtf(all, platform::codePage());
    std::vector<int> numbers;
    for (const RtfPiece& piece : all) {
        if (piece.kind == RtfPiece::kEmoticon) {
            numbers.push_back(piece.emoticon);
        }
    }
    c.objectCount = static_cast<int>(numbers.size());
    c.textLength = textLength();
    // The numbers are captured by value, so the content stays usable after the box changes or is
    // gone. With emoticons 7 and 3, k = 1 gives 3 and k = 2 gives nothing.
    c.objectValue = [numbers](int k) -> std::optional<int> {
        if (k < 0 || static_cast<std::size_t>(k) >= numbers.size()) {
            return std::nullopt;
        }
        return numbers[static_cast<std::size_t>(k)];
    };
    return c;
}

void ChatEdit::keyPressEvent(QKeyEvent* e) {
    // Enter never reaches the box's default handling (no line breaks, no send).
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        e->accept();
        return;
    }
    QTextEdit::keyPressEvent(e);
}

}  // namespace parla::room::chat
