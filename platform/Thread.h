// Thread helpers.
#pragma once

namespace parla::platform {

// Raises the calling thread to the highest real-time priority the system
// grants (SCHED_FIFO, then SCHED_RR, then the lowest nice value). Returns
// false when every attempt was refused; the thread then keeps running at its
// old priority, which callers treat as good enough.
bool setCurrentThreadTimeCritical();

// Names the calling thread for debuggers and `top -H` (at most 15 characters are kept).
void setCurrentThreadName(const char* name);

}  // namespace parla::platform
