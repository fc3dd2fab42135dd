// The member menu as a popup and the insert-into-queue dialog.
#pragma once

#include <QDialog>
#include <QPoint>

#include <optional>
#include <vector>

#include "room/window/MemberMenu.h"

class QLineEdit;

namespace parla::room {

// Shows the entries at `at` and returns the chosen identifier (0: none).
int runMemberMenu(QWidget* parent, const std::vector<MenuEntry>& entries, const QPoint& at);

// "补麦": one position field (1030, "插入麦序位置"), 1 to 9; OK keeps an invalid value open.
class CDialog_AdjustMic : public QDialog {
    Q_OBJECT

  public:
    static constexpr int kIdPosition = 1030;

    CDialog_AdjustMic(QWidget* parent, std::int32_t sessionId);
    std::int32_t sessionId() const { return sessionId_; }
    // The position accepted by OK.
    std::optional<int> position() const { return position_; }
    QLineEdit* field() const { return field_; }
    // OK: validates; a valid value is kept and the dialog ends.
    void onOK();

  private:
    std::int32_t sessionId_;
    QLineEdit* field_ = nullptr;
    std::optional<int> position_;
};

}  // namespace parla::room
