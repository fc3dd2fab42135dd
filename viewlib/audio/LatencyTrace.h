// The voice path's latency trace: off unless a file is named
// (ClarvoLibTool_SetLatencyTrace). One line per stage and block, from any
// thread: "<stage> <block timestamp> <steady ms> <value>", where the block
// timestamp is the AudioPrefix one (the same on the sender and the
// receivers) and the steady clock is the system's monotonic clock (the same
// for every process of the machine). Stages: "cap" capture block ready,
// "enc" encoded, "send" sent, "recv" received, "out" taken from the jitter
// buffer (slot 1), "dev" written to the device (value: the device's delay in
// ms). The voice latency benchmark reads it for its budget by stage.
#pragma once

#include <cstdint>

namespace parla::viewlib {

namespace trace {
constexpr const char* kCapture = "cap";
constexpr const char* kEncoded = "enc";
constexpr const char* kSent = "send";
constexpr const char* kReceived = "recv";
constexpr const char* kJitterOut = "out";
constexpr const char* kDevice = "dev";
}  // namespace trace

class LatencyTrace {
  public:
    // Null or empty: off. False when the file cannot be written (then off).
    static bool open(const char* path);
    static bool on();
    static void mark(const char* stage, std::uint32_t timestamp, int value = 0);
};

}  // namespace parla::viewlib
