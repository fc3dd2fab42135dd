/*
 * Shows members on three tabbed pages whose rows store just a session id; the delegate looks the
 * member up in the shared MemberList each time it paints. Row changes come in through CMyTabCtrl,
 * which passes them to the list of the page concerned. Clicks go the other way, as messages posted
 * to the target. The pages stay visible to Qt throughout, and those not in front are parked far
 * outside the window.
 */
#include "room/window/views/MemberViews.h"

#include <QMouseEvent>
#include <QPainter>

#include "room/app/CdembaApp.h"
#include "room/window/RoomWindowCore.h"
#include "room/window/views/MemberPictures.h"

namespace parla::room {

CMyListCtrl::CMyListCtrl(QWidget* parent, int id) : QListWidget(parent) {
    setObjectName(QString::number(id));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setUniformItemSizes(true);
    setFrameShape(QFrame::NoFrame);
    setItemDelegate(new MemberRowDelegate(this));
}

int CMyListCtrl::rowOf(std::int32_t sid) const {
    for (int i = 0; i < count(); ++i) {
        if (item(i)->data(Qt::UserRole).toInt() == sid) {
            return i;
        }
    }
    return -1;
}

// With rows 5, 7, 9, inserting 8 before 7 gives 5, 8, 7, 9; inserting it before an unlisted 4 puts
// it at the end.
void CMyListCtrl::insertSession(std::int32_t sid, std::int32_t beforeSid) {
    auto* it = new QListWidgetItem();
    it->setData(Qt::UserRole, sid);
    it->setSizeHint(QSize(MemberPicture::kWidth, MemberPicture::kHeight));
    const int before = beforeSid == 0 ? -1 : rowOf(beforeSid);
    insertItem(before < 0 ? count() : before, it);
}

void CMyListCtrl::deleteSession(std::int32_t sid) {
    const int row = rowOf(sid);
    if (row >= 0) {
        // takeItem only detaches the item and passes ownership to the caller, hence the delete.
        delete takeItem(row);
    }
    // Forgets a removed selection so that later menu requests don't carry its id. Moving a row by
    // deleting and reinserting it therefore loses the selection too.
    if (selected_ == sid) {
        selected_ = 0;
    }
}

std::vector<std::int32_t> CMyListCtrl::sessions() const {
    std::vector<std::int32_t> s;
    for (int i = 0; i < count(); ++i) {
        s.push_back(item(i)->data(Qt::UserRole).toInt());
    }
    return s;
}

// repaint draws at once instead of waiting for the event loop. file and line are the caller's, so
// the log shows who asked.
void CMyListCtrl::Refresh(const char* file, int line) {
    if (count() > 0) {
        viewport()->update();
        viewport()->repaint();
    }
    appLog().write(platform::Log::kDebug, "CMyListCtrl::Refresh", file, line);
}

// Keeps selected_, the list's own selection, which the frame and the messages use. A right click
// on empty space asks for the menu with the previous selection, possibly 0; other clicks there do
// nothing.
void CMyListCtrl::mousePressEvent(QMouseEvent* e) {
    QListWidgetItem* it = itemAt(e->position().toPoint());
    if (it == nullptr) {
        if (e->button() == Qt::RightButton && target_) {
            target_->post(kMsgMemberMenu, selected_, 0);
        }
        return;
    }
    QListWidget::mousePressEvent(e);
    selected_ = it->data(Qt::UserRole).toInt();
    viewport()->update();
    if (target_ == nullptr) {
        return;
    }
    if (e->button() == Qt::LeftButton) {
        target_->post(kMsgChooseMember, static_cast<std::uintptr_t>(selected_), 0);
    } else if (e->button() == Qt::RightButton) {
        // The choice is posted ahead of the menu request, so the member is already chosen when the
        // menu is handled.
        target_->post(kMsgChooseMember, static_cast<std::uintptr_t>(selected_), 0);
        target_->post(kMsgMemberMenu, static_cast<std::uintptr_t>(selected_), 0);
    }
}

void MemberRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    const std::int32_t sid = index.data(Qt::UserRole).toInt();
    User u;
    // A row whose member is no longer in the list stays blank until it is deleted.
    if (list_->members() == nullptr || !list_->members()->find(sid, u)) {
        return;
    }
    // The one column, 183 pixels wide.
    const QRect r(option.rect.left(), option.rect.top(), MemberPicture::kWidth,
                  option.rect.height());
    if (const QImage* img = pictureOf(u)) {
        p->drawImage(r, *img);
    }
    if (sid == list_->selectedSession()) {
        p->setPen(QColor(0, 0, 255));
        p->setBrush(Qt::NoBrush);
        // drawRect with a one-pixel pen reaches one pixel beyond the rectangle's right and bottom.
        // For a 183 x 34 row at 0,0 the rectangle runs from 33,1 to 181,32 and the frame ends at
        // 182,33, the row's last pixel.
        p->drawRect(
            QRect(QPoint(r.left() + 33, r.top() + 1), QPoint(r.right() - 1, r.bottom() - 1)));
    }
}

QSize MemberRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return QSize(MemberPicture::kWidth, MemberPicture::kHeight);
}

MemberPage::MemberPage(QWidget* parent, const char* name, int listId) : QWidget(parent) {
    setObjectName(name);
    list_ = new CMyListCtrl(this, listId);
}

void MemberPage::resizeEvent(QResizeEvent*) {
    list_->setGeometry(rect().adjusted(1, 1, -1, -1));
}

void MemberPage::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // COLORREF order: 0xF578FF is red 255, green 120, blue 245.
    p.fillRect(rect(), colorRef(0xF578FF));
}

CDialog_MicSeq::CDialog_MicSeq(QWidget* parent) : MemberPage(parent, "130", 1006) {
    caption_ = new QLabel("麦序", this);
    caption_->setObjectName("1027");
}

void CDialog_MicSeq::resizeEvent(QResizeEvent*) {
    caption_->setGeometry(4, 2, width() - 8, 18);
    // The list starts below the caption and ends one pixel above the bottom edge: 21 + (height -
    // 22) = height - 1.
    list_->setGeometry(1, 21, width() - 2, height() - 22);
}

void CDialog_MicSeq::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), colorRef(0xF578FF));
    p.fillRect(rect().adjusted(1, 1, -1, -1), Qt::white);
}

CMyTabCtrl::CMyTabCtrl(QWidget* mainWindow, const MemberList* members,
                       platform::MessageTarget* target)
    : QTabBar(mainWindow) {
    setObjectName("1001");
    QFont f("Arial");
    f.setPixelSize(15);
    setFont(f);
    addTab("所有人");
    addTab("管理");
    addTab("麦序");
    setStyleSheet(
        "QTabBar::tab { background: #FBB4F3; padding: 2px 6px; }"
        "QTabBar::tab:selected { background: white; }");
    pages_[0] = new MemberPage(mainWindow, "129", 1000);
    pages_[1] = new MemberPage(mainWindow, "144", 1028);
    micSeq_ = new CDialog_MicSeq(mainWindow);
    pages_[2] = micSeq_;
    for (MemberPage* p : pages_) {
        p->list()->setMembers(members);
        p->list()->setTarget(target);
        p->setGeometry(5000, 5000, 1, 1);
        p->show();
    }
    // Connected only once pages_ is filled, because showPage uses it. Adding the first tab has
    // already made it current, so page 0 must be shown explicitly; it has an empty rectangle until
    // setPageRect is called.
    connect(this, &QTabBar::currentChanged, this, [this](int i) { showPage(i); });
    showPage(0);
}

void CMyTabCtrl::setPageRect(const QRect& r) {
    pageRect_ = r;
    const int shown = shown_;
    // Without this reset showPage would return early for the page already shown, and it would keep
    // its old rectangle.
    shown_ = -1;
    showPage(shown < 0 ? 0 : shown);
}

// Places one page in the page rectangle and parks the others. A direct call doesn't move the
// highlighted tab; that is the tab bar's current index.
void CMyTabCtrl::showPage(int index) {
    if (index < 0 || index > 2 || index == shown_) {
        return;
    }
    shown_ = index;
    for (int i = 0; i < 3; ++i) {
        if (i == index) {
            pages_[i]->setGeometry(pageRect_);
            pages_[i]->raise();
        } else {
            pages_[i]->setGeometry(5000, 5000, 1, 1);
        }
    }
}

void CMyTabCtrl::insertRow(int page, std::int32_t sid, std::int32_t beforeSid) {
    if (page >= 0 && page < 3) {
        pages_[page]->list()->insertSession(sid, beforeSid);
    }
}

void CMyTabCtrl::deleteRow(int page, std::int32_t sid) {
    if (page >= 0 && page < 3) {
        pages_[page]->list()->deleteSession(sid);
    }
}

void CMyTabCtrl::setTabTitle(int tab, const std::string& text) {
    if (tab >= 0 && tab < 3) {
        setTabText(tab, QString::fromStdString(text));
    }
}

void CMyTabCtrl::setMicQueueCaption(const std::string& text) {
    micSeq_->setCaption(QString::fromStdString(text));
}

void CMyTabCtrl::refresh() {
    for (MemberPage* p : pages_) {
        p->list()->Refresh(__FILE__, __LINE__);
    }
}

}  // namespace parla::room
