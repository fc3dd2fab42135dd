/*
 * Checks that platform::showMessageBox, once the Qt presenter is installed, shows a real
 * QMessageBox and returns the matching answer. The call blocks until the box is closed, so each
 * test first sets up a timer callback that runs while the box is open, inspects it and closes it.
 * One test calls from the GUI thread with several flag combinations; the other calls from a second
 * thread and checks that the box still appears on the GUI thread.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <thread>

#include "TestSupport.h"
#include "platform/MessageBox.h"
#include "ui/QtMessageBox.h"

namespace parla::ui::test {

namespace {

// The presenter is shared state behind a free function: each test installs it and hands over an
// empty one afterwards, so no later test inherits the Qt box.
class QtMessageBoxTest : public ::testing::Test {
  protected:
    void SetUp() override { ui::installQtMessageBoxPresenter(); }
    void TearDown() override { platform::setMessageBoxPresenter({}); }
};

QMessageBox* openBox() {
    return qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
}

TEST_F(QtMessageBoxTest, ShowsTheBoxOnTheGuiThreadWithItsButtonsAndAnswers) {
    struct Case {
        unsigned flags;
        QMessageBox::StandardButtons buttons;
        QMessageBox::Icon icon;
        QMessageBox::StandardButton click;  // NoButton: close with Escape
        int answer;
    };
    const Case cases[] = {
        {platform::kMbOk, QMessageBox::Ok, QMessageBox::NoIcon, QMessageBox::Ok, platform::kIdOk},
        {platform::kMbOk | platform::kMbIconError, QMessageBox::Ok, QMessageBox::Critical,
         QMessageBox::NoButton, platform::kIdOk},
        {platform::kMbOkCancel | platform::kMbIconWarning, QMessageBox::Ok | QMessageBox::Cancel,
         QMessageBox::Warning, QMessageBox::Cancel, platform::kIdCancel},
        {platform::kMbOkCancel, QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::NoIcon,
         QMessageBox::NoButton, platform::kIdCancel},
        {platform::kMbYesNo | platform::kMbIconQuestion, QMessageBox::Yes | QMessageBox::No,
         QMessageBox::Question, QMessageBox::Yes, platform::kIdYes},
        {platform::kMbYesNo | platform::kMbIconInformation, QMessageBox::Yes | QMessageBox::No,
         QMessageBox::Information, QMessageBox::NoButton, platform::kIdNo},
    };
    for (const auto& c : cases) {
        bool seen = false;
        // Queued first because showMessageBox below does not return until the box is closed; the
        // timer fires in the event loop that runs meanwhile.
        QTimer::singleShot(0, [&] {
            waitUntil([] { return openBox() != nullptr; });
            QMessageBox* box = openBox();
            ASSERT_NE(box, nullptr);
            seen = true;
            EXPECT_EQ(box->text(), QStringLiteral("软件需要的文件已损坏！"));
            EXPECT_EQ(box->windowTitle(), QStringLiteral("提示"));
            EXPECT_EQ(box->standardButtons(), c.buttons);
            EXPECT_EQ(box->icon(), c.icon);
            // Escape must give the answer of the rejecting button: Ok alone yields kIdOk, Ok with
            // Cancel kIdCancel, Yes with No kIdNo.
            if (c.click == QMessageBox::NoButton) {
                QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QCoreApplication::sendEvent(box, &escape);
                // Without this fallback a box that ignored the key would stay open and
                // showMessageBox would not return.
                if (box->isVisible()) {
                    box->reject();
                }
            } else {
                box->button(c.click)->click();
            }
        });
        EXPECT_EQ(platform::showMessageBox("软件需要的文件已损坏！", "提示", c.flags), c.answer)
            << c.flags;
        EXPECT_TRUE(seen) << c.flags;
    }
}

TEST_F(QtMessageBoxTest, OtherThreadsWaitForTheBoxShownOnTheGuiThread) {
    // 0 means no answer yet. It is atomic because the asking thread writes it while the GUI thread
    // reads it; checked is touched on the GUI thread alone.
    std::atomic<int> answer{0};
    bool checked = false;
    // The box runs its own event loop on the GUI thread; this timer answers it there.
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, [&] {
        QMessageBox* box = openBox();
        if (!box || checked) {
            return;
        }
        checked = true;
        EXPECT_EQ(QThread::currentThread(), qApp->thread());
        EXPECT_EQ(box->text(), QStringLiteral("错误"));
        EXPECT_EQ(answer.load(), 0);  // the asking thread is still waiting
        box->button(QMessageBox::No)->click();
    });
    answerer.start(10);

    std::thread asker(
        [&] { answer = platform::showMessageBox("错误", "Error", platform::kMbYesNo); });
    ASSERT_TRUE(waitUntil([&] { return answer.load() != 0; }));
    asker.join();
    EXPECT_TRUE(checked);
    EXPECT_EQ(answer.load(), platform::kIdNo);
}

}  // namespace

}  // namespace parla::ui::test
