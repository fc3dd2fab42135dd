/*
 * Appends timed lines to one process-wide file that threads share under a mutex. An atomic flag
 * lets callers skip the lock while tracing is off.
 */
#include "viewlib/audio/LatencyTrace.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/Clock.h"

namespace parla::viewlib {
namespace {

struct TraceFile {
    std::mutex mutex;
    std::FILE* file = nullptr;  // guarded by mutex
    std::atomic<bool> on{false};
};

TraceFile& traceFile() {
    static TraceFile t;
    return t;
}

}  // namespace

bool LatencyTrace::open(const char* path) {
    TraceFile& t = traceFile();
    std::lock_guard lock(t.mutex);
    // Cleared before the file is closed, so new marks turn back without waiting for the mutex.
    t.on.store(false);
    if (t.file != nullptr) {
        std::fclose(t.file);
        t.file = nullptr;
    }
    if (path == nullptr || *path == '\0') {
        return true;
    }
    t.file = std::fopen(path, "w");
    t.on.store(t.file != nullptr);
    return t.file != nullptr;
}

bool LatencyTrace::on() {
    return traceFile().on.load(std::memory_order_relaxed);
}

void LatencyTrace::mark(const char* stage, std::uint32_t timestamp, int value) {
    TraceFile& t = traceFile();
    if (!t.on.load(std::memory_order_relaxed)) {
        return;
    }
    // Read before the lock, so waiting for another thread does not shift the stamp; lines may
    // therefore be slightly out of time order.
    const std::int64_t now = platform::steadyClock().nowMs();
    std::lock_guard lock(t.mutex);
    // open() may have closed the file since the flag was read.
    if (t.file != nullptr) {
        std::fprintf(t.file, "%s %u %lld %d\n", stage, timestamp, static_cast<long long>(now),
                     value);
        std::fflush(t.file);
    }
}

}  // namespace parla::viewlib
