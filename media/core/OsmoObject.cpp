/*
 * Keeps the set of live handles that decides whether a caller's pointer may be used at all.
 * publish adds an object, liveObject looks it up and retire removes it; lookups share the lock,
 * while changes hold it alone.
 */
#include "media/core/OsmoObject.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

namespace parla::media {
namespace {

struct LiveHandles {
    std::shared_mutex mutex;
    std::unordered_set<const void*> handles;  // guarded by mutex
};

LiveHandles& liveHandles() {
    static LiveHandles* live = new LiveHandles();  // never destroyed: exports may run at exit
    return *live;
}

}  // namespace

void* publish(OsmoObject* object, Family family) noexcept {
    if (object == nullptr) {
        return nullptr;
    }
    // Set before the insert, because from then on another thread can find the object and read its
    // family.
    object->family_ = family;
    auto& live = liveHandles();
    try {
        std::unique_lock lock(live.mutex);
        live.handles.insert(object);
    } catch (...) {
        // publish owns the object it is given, so a failed insert deletes it rather than leaking
        // it.
        delete object;
        return nullptr;
    }
    return object;
}

OsmoObject* liveObject(void* handle, std::initializer_list<Family> families) noexcept {
    if (handle == nullptr) {
        return nullptr;
    }
    auto& live = liveHandles();
    std::shared_lock lock(live.mutex);
    if (live.handles.count(handle) == 0) {
        return nullptr;
    }
    auto* object = static_cast<OsmoObject*>(handle);
    return std::find(families.begin(), families.end(), object->family()) != families.end()
               ? object
               : nullptr;
}

OsmoObject* retire(void* handle, Family excluded) noexcept {
    if (handle == nullptr) {
        return nullptr;
    }
    auto& live = liveHandles();
    std::unique_lock lock(live.mutex);
    auto it = live.handles.find(handle);
    if (it == live.handles.end()) {
        return nullptr;
    }
    auto* object = static_cast<OsmoObject*>(handle);
    // An excluded object stays registered, and its handle remains usable.
    if (object->family() == excluded) {
        return nullptr;
    }
    // Found and erased under one exclusive lock, so of two threads retiring the same handle just
    // one gets the object.
    live.handles.erase(it);
    return object;
}

}  // namespace parla::media
