// The sound server client shared by the PulseAudio back end and the mixer
// volume library: which back end is wanted, a connection to the server, and
// the volumes of its default sink and source. No Qt, no settings of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

typedef struct pa_threaded_mainloop pa_threaded_mainloop;
typedef struct pa_context pa_context;
typedef struct pa_operation pa_operation;

namespace parla::media::pulse {

// The environment variable that forces a back end: "pulse", "alsa" or "auto".
inline constexpr const char* kBackendVariable = "PARLA_SOUND_BACKEND";
// How long a connection attempt may take before the server counts as absent.
inline constexpr int kConnectTimeoutMs = 1500;
// How long one request to the server may take.
inline constexpr int kRequestTimeoutMs = 2000;
// The server's full volume: 100 %.
inline constexpr std::uint32_t kVolumeNorm = 0x10000U;

enum class Choice { Auto, Alsa, Pulse };

// "auto", "alsa" or "pulse"; nothing for anything else.
std::optional<Choice> parseChoice(std::string_view name);
// kBackendVariable's value; Auto when unset or not understood.
Choice choiceFromEnvironment();

// A threaded main loop with a context that reached the ready state. The
// server is found the usual way (PULSE_SERVER, client.conf, the user's
// runtime socket); nothing is spawned.
class Connection {
  public:
    Connection() = default;
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // False when no server answers within timeoutMs.
    bool connect(const char* clientName, int timeoutMs = kConnectTimeoutMs);
    void close();
    // Still connected (the server may have gone since).
    bool ready();

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    // With the loop locked: waits (unlocking in between) until op is done,
    // then unrefs it. False on time-out (the operation is cancelled) or a null op.
    bool finish(pa_operation* op, int timeoutMs = kRequestTimeoutMs);
    // With the loop locked: gives the loop thread up to ms to run.
    void pauseLocked(int ms);

  private:
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

// Whether a sound server answers now.
bool serverAnswers(int timeoutMs = kConnectTimeoutMs);

// Volumes of the server's default sink (playback) or default source
// (recording), on the server's scale (kVolumeNorm = 100 %).
struct Volume {
    std::uint32_t channels = 0;
    std::uint32_t values[32] = {};
};
std::optional<Volume> defaultVolume(Connection& connection, bool capture);
// Sets every channel of the default sink or source to value.
bool setDefaultVolume(Connection& connection, bool capture, std::uint32_t value);

}  // namespace parla::media::pulse
