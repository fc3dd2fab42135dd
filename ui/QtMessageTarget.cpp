/*
 * Carries platform messages across threads by wrapping each in a custom Qt event. A post checks
 * the shutdown flag and queues the event under one mutex; the owning thread later unwraps it,
 * checks the flag again and passes it to the handler.
 */
#include "ui/QtMessageTarget.h"

#include <QCoreApplication>

namespace parla::ui {

namespace {

class MessageEvent final : public QEvent {
  public:
    explicit MessageEvent(const platform::Message& m)
        : QEvent(QtMessageTarget::eventType()), message(m) {}
    platform::Message message;
};

}  // namespace

QtMessageTarget::QtMessageTarget(QObject* parent) : QObject(parent) {}

QtMessageTarget::QtMessageTarget(Handler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {}

QtMessageTarget::~QtMessageTarget() {
    // No post may be half-way through postEvent() while the object goes away.
    shutdown();
}

QEvent::Type QtMessageTarget::eventType() {
    // Registered once, on first use; static initialisation is thread-safe, so concurrent first
    // posts get the same type.
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

bool QtMessageTarget::post(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam) {
    std::lock_guard lock(mutex_);
    if (shutDown_) {
        return false;
    }
    // postEvent is thread-safe and keeps the order of events for one receiver.
    QCoreApplication::postEvent(this, new MessageEvent(platform::Message{msg, wParam, lParam}));
    return true;
}

void QtMessageTarget::shutdown() {
    std::lock_guard lock(mutex_);
    shutDown_ = true;
}

bool QtMessageTarget::isShutDown() const {
    std::lock_guard lock(mutex_);
    return shutDown_;
}

void QtMessageTarget::onMessage(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam) {
    if (handler_) {
        handler_(msg, wParam, lParam);
    }
}

bool QtMessageTarget::event(QEvent* e) {
    if (e->type() != eventType()) {
        return QObject::event(e);
    }
    // The event may have been queued before shutdown, hence the second check. The mutex is
    // released before the handler runs, so a handler can itself post or shut down without
    // deadlocking.
    if (!isShutDown()) {
        const auto& m = static_cast<MessageEvent*>(e)->message;
        onMessage(m.msg, m.wParam, m.lParam);
    }
    return true;
}

}  // namespace parla::ui
