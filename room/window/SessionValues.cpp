/*
 * Keeps the process's one set of session values, built on first use, and can return it to the
 * state before login.
 */
#include "room/window/SessionValues.h"

namespace parla::room {

void SessionValues::reset() {
    ownSessionId = 0;
    ownMicState = kMicNone;
    ownLevel = 0;
    ownRole = 0;
    ownGroupId = 0;
    liveRoom = false;
}

SessionValues& sessionValues() {
    static SessionValues values;
    return values;
}

}  // namespace parla::room
