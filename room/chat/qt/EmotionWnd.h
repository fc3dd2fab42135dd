// The emoticon picker: a borderless tool window with a grid of emoticon buttons, always on top,
// with rounded corners; dragged by its body; hidden when the focus leaves it.
#pragma once

#include <QImage>
#include <QPoint>
#include <QString>
#include <QWidget>

#include <map>

class QToolButton;

namespace parla::room::chat {

// GUI thread only.
class CEmotionWnd : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kWidth = 334;
    static constexpr int kHeight = 219;
    static constexpr int kColumns = 12;
    static constexpr int kRows = 7;
    static constexpr int kButtonSize = 25;
    static constexpr int kSpacing = 2;
    static constexpr int kMargin = 5;
    static constexpr int kFirstCommand = 1000;
    static constexpr int kMaxButtons = 255;
    static constexpr int kEmoticonCount = 82;

    explicit CEmotionWnd(QWidget* parent = nullptr);

    // Where the button of emoticon n (1-based) sits.
    static QPoint buttonPosition(int n);
    // The picture file of emoticon n in folder ("<folder>/emotions/<n>.gif").
    static QString pictureFile(const QString& folder, int n);
    // Reads emoticon n's picture; a null image when the file is missing or unreadable.
    static QImage loadPicture(const QString& folder, int n);

    // Adds a button for every emoticon 1..82 whose picture can be read from folder.
    int loadEmoticons(const QString& folder);
    // Adds the button of emoticon n with its picture.
    bool addEmoticon(int n, const QImage& picture);
    // The button of emoticon n, or null when it is not offered.
    QToolButton* button(int n) const;
    int buttonCount() const { return static_cast<int>(buttons_.size()); }

    // Shows the picker with its left edge at x and its bottom edge at bottom (global).
    void showAt(int x, int bottom);

  signals:
    // A button was clicked; the picker has hidden itself.
    void chosen(int n);

  public slots:
    // The focus rule: a visible picker hides when the focus goes anywhere but to itself or
    // one of its buttons.
    void onFocusChanged(QWidget* old, QWidget* now);

  protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;

  private:
    std::map<int, QToolButton*> buttons_;
    QPoint dragOffset_;
};

}  // namespace parla::room::chat
