// The three member pages and their tab control.
#pragma once

#include <QLabel>
#include <QListWidget>
#include <QStyledItemDelegate>
#include <QTabBar>
#include <QWidget>

#include <cstdint>

#include "platform/MessageTarget.h"
#include "room/window/MemberList.h"

namespace parla::room {

// A COLORREF (0x00BBGGRR) as a QColor.
inline QColor colorRef(std::uint32_t c) {
    return QColor(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF),
                  static_cast<int>((c >> 16) & 0xFF));
}

// One page's list: one 183-pixel column of member pictures, 34 pixels a row,
// each row carrying its member's session id. GUI thread only.
class CMyListCtrl : public QListWidget {
    Q_OBJECT

  public:
    CMyListCtrl(QWidget* parent, int id);

    void setMembers(const MemberList* members) { members_ = members; }
    void setTarget(platform::MessageTarget* target) { target_ = target; }

    // A row for sid before the row of beforeSid (at the end when 0 or absent).
    void insertSession(std::int32_t sid, std::int32_t beforeSid);
    void deleteSession(std::int32_t sid);
    std::vector<std::int32_t> sessions() const;
    std::int32_t selectedSession() const { return selected_; }
    void Refresh(const char* file, int line);

    const MemberList* members() const { return members_; }

  protected:
    void mousePressEvent(QMouseEvent* e) override;

  private:
    int rowOf(std::int32_t sid) const;
    const MemberList* members_ = nullptr;
    platform::MessageTarget* target_ = nullptr;
    std::int32_t selected_ = 0;
};

// Paints a row: the member's picture, and a blue frame around all but the
// face when the row is the list's selected one.
class MemberRowDelegate : public QStyledItemDelegate {
  public:
    explicit MemberRowDelegate(CMyListCtrl* list) : QStyledItemDelegate(list), list_(list) {}
    void paint(QPainter* p, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override;

  private:
    CMyListCtrl* list_;
};

// A member page: background 0xF578FF, the list filling it with a 1-pixel margin.
class MemberPage : public QWidget {
    Q_OBJECT

  public:
    MemberPage(QWidget* parent, const char* name, int listId);
    CMyListCtrl* list() const { return list_; }

  protected:
    void resizeEvent(QResizeEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    CMyListCtrl* list_;
};

// The mic-queue page (dialog 130): caption 1027 and list 1006 on white.
class CDialog_MicSeq : public MemberPage {
    Q_OBJECT

  public:
    explicit CDialog_MicSeq(QWidget* parent);
    void setCaption(const QString& text) { caption_->setText(text); }
    QString caption() const { return caption_->text(); }

  protected:
    void resizeEvent(QResizeEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

  private:
    QLabel* caption_;
};

// The tab control (1001) with the three pages, which are children of the
// main window and moved into the page rectangle when shown.
class CMyTabCtrl : public QTabBar, public MemberListView {
    Q_OBJECT

  public:
    CMyTabCtrl(QWidget* mainWindow, const MemberList* members, platform::MessageTarget* target);

    void setPageRect(const QRect& r);
    void showPage(int index);
    int shownPage() const { return shown_; }
    MemberPage* page(int i) const { return pages_[i]; }
    CDialog_MicSeq* micSeq() const { return micSeq_; }

    // MemberListView
    void insertRow(int page, std::int32_t sid, std::int32_t beforeSid) override;
    void deleteRow(int page, std::int32_t sid) override;
    void setTabTitle(int tab, const std::string& text) override;
    void setMicQueueCaption(const std::string& text) override;
    void refresh() override;

  private:
    MemberPage* pages_[3];
    CDialog_MicSeq* micSeq_;
    QRect pageRect_;
    int shown_ = -1;
};

}  // namespace parla::room
