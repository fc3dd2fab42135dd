// The library as the tests start it: its events into an EventLog, no sound and no
// video devices. Inline, so that each test program uses the library it links.
#pragma once

#include "Support.h"
#include "viewlib/ClarvoLib.h"

namespace parla::viewlib::test {

// ClarvoLib_Initial and the parameters above; false when the library did not start.
inline bool initialiseLibrary(EventLog& events) {
    if (ClarvoLib_Initial() != 1) {
        return false;
    }
    ClarvoLib_SetParameters(PARAM_EVENT_CALLBACK,
                            reinterpret_cast<const void*>(&EventLog::callback), 4);
    ClarvoLib_SetParameters(PARAM_EVENT_USER, &events, 4);
    const int off = 0;
    ClarvoLib_SetParameters(PARAM_AUDIO, &off, 4);
    ClarvoLib_SetParameters(PARAM_VIDEO, &off, 4);
    return true;
}

}  // namespace parla::viewlib::test
