/*
 * Writes trace text to standard error under a lock, ending each call's output with a line break,
 * but only while tracing is on.
 */
#include "platform/Debug.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace parla::platform {

bool debugEnabled() {
    // Evaluated once, on the first call; later changes to the variable have no effect.
    static const bool enabled = [] {
        const char* v = std::getenv("PARLA_DEBUG");
        return v != nullptr && *v != '\0' && std::string_view(v) != "0";
    }();
    return enabled;
}

void debugOutput(std::string_view text) {
    if (!debugEnabled()) {
        return;
    }
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
    if (text.empty() || text.back() != '\n') {
        std::fputc('\n', stderr);
    }
    std::fflush(stderr);
}

}  // namespace parla::platform
