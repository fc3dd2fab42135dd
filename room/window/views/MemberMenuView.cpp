/*
 * Turns menu entries into a modal popup and asks for a queue position in a small dialog. The popup
 * returns its choice directly, while the dialog keeps its answer in position_, which only onOK
 * sets. A caller therefore reads position() after the dialog has ended by OK.
 */
#include "room/window/views/MemberMenuView.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

namespace parla::room {

int runMemberMenu(QWidget* parent, const std::vector<MenuEntry>& entries, const QPoint& at) {
    QMenu menu(parent);
    menu.setObjectName(QStringLiteral("memberMenu"));
    menu.setStyleSheet(
        QStringLiteral("QMenu { background: #%1; }").arg(kMenuBackground, 6, 16, QLatin1Char('0')));
    for (const MenuEntry& e : entries) {
        // Identifier 0 marks a separator, so 0 is free to mean that nothing was chosen.
        if (e.id == 0) {
            menu.addSeparator();
            continue;
        }
        QAction* a = menu.addAction(QString::fromStdString(e.text));
        a->setData(e.id);
        a->setEnabled(!e.greyed);
    }
    // exec blocks until the menu closes and gives null when it is dismissed.
    QAction* chosen = menu.exec(at);
    return chosen != nullptr ? chosen->data().toInt() : 0;
}

CDialog_AdjustMic::CDialog_AdjustMic(QWidget* parent, std::int32_t sessionId)
    : QDialog(parent), sessionId_(sessionId) {
    setObjectName(QStringLiteral("159"));
    setWindowTitle(QStringLiteral("补麦"));
    resize(240, 100);
    auto* label = new QLabel(QStringLiteral("插入麦序位置"), this);
    label->setGeometry(10, 14, 100, 22);
    field_ = new QLineEdit(QStringLiteral("1"), this);
    field_->setObjectName(QString::number(kIdPosition));
    field_->setGeometry(116, 14, 110, 22);
    auto* ok = new QPushButton(QStringLiteral("确定"), this);
    ok->setObjectName(QStringLiteral("1"));
    ok->setGeometry(60, 60, 80, 26);
    auto* cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setObjectName(QStringLiteral("2"));
    cancel->setGeometry(146, 60, 80, 26);
    connect(ok, &QPushButton::clicked, this, [this] { onOK(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Parses the field without its surrounding blanks. A rejected value also clears position_, and the
// dialog stays open for another try.
void CDialog_AdjustMic::onOK() {
    position_ = parseQueuePosition(field_->text().trimmed().toStdString());
    if (position_) {
        accept();
    }
}

}  // namespace parla::room
