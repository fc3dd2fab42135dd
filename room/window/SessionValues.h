// Session-wide values of the room client, read by the member list, the mic
// queue, the video windows and the user actions.
#pragma once

#include <atomic>
#include <cstdint>

namespace parla::room {

// Own mic state: 0 before login, 1 logged in, 2 queued, 3 holding a mic.
enum MicState : int { kMicNone = 0, kMicIdle = 1, kMicQueued = 2, kMicHolding = 3 };

// Written on the GUI thread; own session id and mic state are also read by
// the frame callback on the session library's threads, hence atomic.
struct SessionValues {
    std::atomic<std::int32_t> ownSessionId{0};
    std::atomic<int> ownMicState{kMicNone};
    std::int32_t ownLevel = 0;
    std::int32_t ownRole = 0;
    std::int32_t ownGroupId = 0;
    bool liveRoom = false;

    void reset();
};

// The process's values.
SessionValues& sessionValues();

// A room is a live room when mic setting V2 or V3 is negative.
inline bool isLiveRoom(std::int32_t v2, std::int32_t v3) {
    return v2 < 0 || v3 < 0;
}

}  // namespace parla::room
