#include "platform/Clock.h"

#include <chrono>
#include <thread>

namespace platform {

std::int64_t SteadyClock::nowMs() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

const Clock& steadyClock() {
    static const SteadyClock clock;
    return clock;
}

std::int64_t WallClock::nowMs() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

const Clock& wallClock() {
    static const WallClock clock;
    return clock;
}

std::uint32_t tickCount() {
    return static_cast<std::uint32_t>(steadyClock().nowMs());
}

void sleepMs(std::int64_t ms) {
    if (ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

}  // namespace platform
