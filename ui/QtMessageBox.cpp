/*
 * Turns a text, caption and flag word into a modal dialog and maps the button pressed back to a
 * platform answer code. The installed presenter picks the route on each call: directly on the
 * application's thread, through a blocking queued call from any other, or back to the platform's
 * own presenter once the application object is gone. Both dialog routes end in the same function,
 * so flags and answers mean the same on either.
 */
#include "ui/QtMessageBox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QThread>

#include "platform/MessageBox.h"

namespace parla::ui {

namespace {

int present(const std::string& text, const std::string& caption, unsigned flags) {
    QMessageBox box;
    box.setWindowTitle(QString::fromStdString(caption));
    box.setText(QString::fromStdString(text));
    // The flag word holds two independent fields: bits 4-7 choose the icon, bits 0-3 the buttons.
    // 0x24, for instance, splits into 0x20 here and 0x4 below. An unlisted icon value leaves the
    // box without one.
    switch (flags & 0xF0) {
        case platform::kMbIconError:
            box.setIcon(QMessageBox::Critical);
            break;
        case platform::kMbIconQuestion:
            box.setIcon(QMessageBox::Question);
            break;
        case platform::kMbIconWarning:
            box.setIcon(QMessageBox::Warning);
            break;
        case platform::kMbIconInformation:
            box.setIcon(QMessageBox::Information);
            break;
        default:
            break;
    }
    switch (flags & 0xF) {
        case platform::kMbOkCancel:
            box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
            box.setDefaultButton(QMessageBox::Ok);
            box.setEscapeButton(QMessageBox::Cancel);
            break;
        case platform::kMbYesNo:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            box.setDefaultButton(QMessageBox::Yes);
            box.setEscapeButton(QMessageBox::No);
            break;
        default:  // OK only; other button sets are not used
            box.setStandardButtons(QMessageBox::Ok);
            box.setEscapeButton(QMessageBox::Ok);
            break;
    }
    box.exec();
    // Closed without a button: the answer of the escape button.
    QAbstractButton* chosen = box.clickedButton() ? box.clickedButton() : box.escapeButton();
    switch (box.standardButton(chosen)) {
        case QMessageBox::Cancel:
            return platform::kIdCancel;
        case QMessageBox::Yes:
            return platform::kIdYes;
        case QMessageBox::No:
            return platform::kIdNo;
        default:
            return platform::kIdOk;
    }
}

}  // namespace

void installQtMessageBoxPresenter() {
    QCoreApplication* app = QCoreApplication::instance();
    // The presenter can outlive the application, so it holds a guarded pointer that reads null
    // after destruction.
    QPointer<QCoreApplication> guard(app);
    platform::setMessageBoxPresenter(
        [guard](const std::string& text, const std::string& caption, unsigned flags) {
            QCoreApplication* a = guard.data();
            if (!a) {
                // Too late for dialogs: back to standard error.
                platform::setMessageBoxPresenter({});
                return platform::showMessageBox(text, caption, flags);
            }
            // A blocking queued call to the current thread would deadlock, so this case must be
            // handled first.
            if (QThread::currentThread() == a->thread()) {
                return present(text, caption, flags);
            }
            int answer = platform::kIdOk;
            // Capturing by reference works because this thread's stack frame stays put until the
            // dialog has returned.
            QMetaObject::invokeMethod(
                a, [&] { return present(text, caption, flags); }, Qt::BlockingQueuedConnection,
                &answer);
            return answer;
        });
    QObject::connect(app, &QObject::destroyed, [] { platform::setMessageBoxPresenter({}); });
}

}  // namespace parla::ui
