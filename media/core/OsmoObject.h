// Base of every object handed out by the media library's factories.
#pragma once

#include <exception>
#include <new>

namespace osmo {

class OsmoObject {
  public:
    virtual ~OsmoObject() = default;
    OsmoObject() = default;
    OsmoObject(const OsmoObject&) = delete;
    OsmoObject& operator=(const OsmoObject&) = delete;
};

// Handles are the OsmoObject pointer itself, so every family converts the
// same way in both directions.
template <typename T>
void* toHandle(T* object) {
    return static_cast<OsmoObject*>(object);
}

template <typename T>
T* fromHandle(void* handle) {
    return handle == nullptr ? nullptr : static_cast<T*>(static_cast<OsmoObject*>(handle));
}

// Runs body and turns any exception into the failure value, so that nothing
// escapes through the C interface.
template <typename R, typename F>
R guarded(R failure, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

template <typename F>
void guardedVoid(F&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

template <typename T>
void* create() noexcept {
    try {
        return toHandle(new (std::nothrow) T());
    } catch (...) {
        return nullptr;
    }
}

}  // namespace osmo
