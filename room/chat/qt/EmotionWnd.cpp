/*
 * Lays out emoticon buttons in a fixed grid and reports a click as chosen(n). loadEmoticons()
 * tries each picture in turn and addEmoticon() makes a button for a readable one, kept in buttons_
 * under its emoticon number, so a missing picture leaves a gap and does not shift the others.
 * showAt() takes the focus, and onFocusChanged() hides the window once the focus goes elsewhere.
 */
#include "room/chat/qt/EmotionWnd.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QToolButton>

namespace parla::room::chat {

namespace {

QRegion roundedRegion(const QRect& rect, int corner) {
    QPainterPath path;
    path.addRoundedRect(QRectF(rect), corner, corner);
    return QRegion(path.toFillPolygon().toPolygon());
}

}  // namespace

CEmotionWnd::CEmotionWnd(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("CEmotionWnd"));
    setFixedSize(kWidth, kHeight);
    setMask(roundedRegion(rect(), 3));
    setFocusPolicy(Qt::StrongFocus);
    connect(qApp, &QApplication::focusChanged, this, &CEmotionWnd::onFocusChanged);
}

QPoint CEmotionWnd::buttonPosition(int n) {
    // Emoticon 82 has i = 81, so column 9 and row 6, which puts it at 5 + 9 * 27 = 248, 5 + 6 * 27
    // = 167.
    const int i = n - 1;
    return {kMargin + (i % kColumns) * (kButtonSize + kSpacing),
            kMargin + (i / kColumns) * (kButtonSize + kSpacing)};
}

QString CEmotionWnd::pictureFile(const QString& folder, int n) {
    return QStringLiteral("%1/emotions/%2.gif").arg(folder).arg(n);
}

QImage CEmotionWnd::loadPicture(const QString& folder, int n) {
    QImage image;
    if (!image.load(pictureFile(folder, n))) {
        return {};
    }
    return image;
}

int CEmotionWnd::loadEmoticons(const QString& folder) {
    int added = 0;
    for (int n = 1; n <= kEmoticonCount; ++n) {
        if (addEmoticon(n, loadPicture(folder, n))) {
            ++added;
        }
    }
    return added;
}

bool CEmotionWnd::addEmoticon(int n, const QImage& picture) {
    // The grid has 12 * 7 = 84 places and is the tighter of the two upper limits. A number already
    // in buttons_ is refused, so the first button stays.
    if (picture.isNull() || n < 1 || n > kMaxButtons || n > kColumns * kRows ||
        buttons_.count(n) != 0) {
        return false;
    }
    auto* b = new QToolButton(this);
    b->setObjectName(QString::number(kFirstCommand + n - 1));
    b->setGeometry(QRect(buttonPosition(n), QSize(kButtonSize, kButtonSize)));
    b->setIcon(QIcon(QPixmap::fromImage(picture)));
    b->setIconSize(QSize(kButtonSize - 4, kButtonSize - 4));
    b->setAutoRaise(true);
    b->setFocusPolicy(Qt::StrongFocus);
    connect(b, &QToolButton::clicked, this, [this, n] {
        // Hidden before the signal, so receivers of chosen() find the picker already closed.
        hide();
        emit chosen(n);
    });
    buttons_[n] = b;
    return true;
}

QToolButton* CEmotionWnd::button(int n) const {
    const auto it = buttons_.find(n);
    return it == buttons_.end() ? nullptr : it->second;
}

void CEmotionWnd::showAt(int x, int bottom) {
    // The size is fixed, so height() is right even before the first show: a bottom of 650 gives a
    // top of 431.
    move(x, bottom - height());
    show();
    raise();
    activateWindow();
    setFocus(Qt::PopupFocusReason);
}

void CEmotionWnd::onFocusChanged(QWidget* old, QWidget* now) {
    (void)old;
    if (!isVisible()) {
        return;
    }
    // now is null when the focus leaves the application altogether, and the picker hides then too.
    if (now != nullptr && (now == this || isAncestorOf(now))) {
        return;
    }
    hide();
}

void CEmotionWnd::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(80, 109, 178));
    p.drawRoundedRect(rect(), 3, 3);
    p.setBrush(Qt::white);
    p.drawRoundedRect(rect().adjusted(1, 1, -1, -1), 1, 1);
}

// The body acts as a caption: it drags the window.
void CEmotionWnd::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) {
        // Remembers where in the window it was grabbed, so the same point stays under the cursor
        // while mouseMoveEvent() moves it.
        dragOffset_ = e->globalPosition().toPoint() - frameGeometry().topLeft();
        e->accept();
    }
}

void CEmotionWnd::mouseMoveEvent(QMouseEvent* e) {
    if (e->buttons() & Qt::LeftButton) {
        move(e->globalPosition().toPoint() - dragOffset_);
        e->accept();
    }
}

}  // namespace parla::room::chat
