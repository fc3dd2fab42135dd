// Window messages for Qt objects: post() from any thread becomes a Qt event
// handled on the thread that owns the object (the GUI thread for widgets).
#pragma once

#include <QEvent>
#include <QObject>

#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/MessageTarget.h"

namespace parla::ui {

// Owned by the thread it lives on (normally the GUI thread). post() may be
// called from any thread; messages are handled in the order they were posted.
// After shutdown() (or destruction) posts are refused and messages still
// waiting are dropped unhandled.
class QtMessageTarget : public QObject, public platform::MessageTarget {
    Q_OBJECT

  public:
    using Handler =
        std::function<void(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam)>;

    explicit QtMessageTarget(QObject* parent = nullptr);
    explicit QtMessageTarget(Handler handler, QObject* parent = nullptr);
    ~QtMessageTarget() override;

    bool post(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam) override;

    // Refuses further posts; messages not yet handled are dropped.
    void shutdown();
    bool isShutDown() const;

    // The Qt event type that carries the messages.
    static QEvent::Type eventType();

  protected:
    // Called on the object's thread for each message. The default calls the handler.
    virtual void onMessage(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam);
    bool event(QEvent* e) override;

  private:
    Handler handler_;
    mutable std::mutex mutex_;
    bool shutDown_ = false;  // guarded by mutex_
};

}  // namespace parla::ui
