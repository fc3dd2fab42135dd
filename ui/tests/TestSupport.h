// Shared by the ui tests: the application object and waiting on its event loop.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>

namespace uitest {

// Runs the event loop until pred() holds or timeoutMs passed; returns pred().
template <typename Pred>
bool waitUntil(Pred pred, int timeoutMs = 20000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

}  // namespace uitest
