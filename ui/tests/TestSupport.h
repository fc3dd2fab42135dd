// Shared by the Qt tests (ui, lobby, room chat): waiting on the event loop and
// running scripts in pages.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QVariant>
#include <QWebEnginePage>

#include <optional>

namespace parla::ui::test {

// Runs the event loop until pred() holds or timeoutMs passed; returns pred().
template <typename Pred>
bool waitUntil(Pred pred, int timeoutMs = 30000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Runs script in page and waits for its value; nothing when none came in time.
inline std::optional<QVariant> runScript(QWebEnginePage* page, const QString& script,
                                         int timeoutMs = 30000) {
    std::optional<QVariant> result;
    page->runJavaScript(script, [&](const QVariant& v) { result = v; });
    waitUntil([&] { return result.has_value(); }, timeoutMs);
    return result;
}

// The value of script in page (an empty value when none came in time).
inline QVariant evaluate(QWebEnginePage* page, const QString& script) {
    return runScript(page, script).value_or(QVariant());
}

}  // namespace parla::ui::test
