// Voice through a room with real sound: a private PulseAudio daemon with
// null sinks reached by ALSA's pulse plugin (own HOME, XDG_RUNTIME_DIR and
// .asoundrc in a temporary folder), the room server and three headless
// clients: A speaks on mic 1 from the "micA" sink's monitor, B listens on
// sink "spkB", C listens on "spkC" with slot 1 muted. "micA" and "spkB" are
// the left and right channels of one null sink, "probe": recorded as one
// stream, what entered A's microphone and what left B's speaker share one
// clock, so their lag is exact (recorders of separate sinks start apart by an
// unknown amount). Used by the device test and the latency benchmark.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LossyRelay.h"
#include "Support.h"
#include "testsupport/SoundServer.h"

namespace parla::viewlib::test {

constexpr int kRate = 16000;

// A deterministic sequence of tone bursts and gaps, mono, 16 kHz.
std::vector<std::int16_t> burstSignal(unsigned seed, int bursts);
// Writes mono samples as a 16 kHz stereo WAV file.
bool writeStereoWav(const std::string& path, const std::vector<std::int16_t>& mono);

struct Lag {
    int ms = 0;
    double score = 0;  // normalised cross-correlation at the lag
};
// The lag (0..maxLagMs) at which heard best matches ref (both 16 kHz mono).
Lag bestLag(const std::vector<std::int16_t>& ref, const std::vector<std::int16_t>& heard,
            int maxLagMs);
double rms(const std::vector<std::int16_t>& v, std::size_t from = 0, std::size_t to = SIZE_MAX);

class VoiceRoom {
  public:
    ~VoiceRoom();
    // Everything up to A holding mic 1, heard as such by B and C, and C's mute.
    // Every sink plays silence from before the clients start, so that the
    // stall of a sink's first stream is over by then. clientArgs go to each
    // client's command line ("{nick}" in one stands for the client's nickname).
    bool setUp(std::string* why, const std::vector<std::string>& clientArgs = {});
    // Before setUp: B's stream comes through a relay that loses that share
    // of the datagrams to B and delays each by a random 0..jitterMs.
    void relayToB(double loss, int jitterMs) {
        relayLoss_ = loss;
        relayJitterMs_ = jitterMs;
        relayed_ = true;
    }
    // Datagrams the relay lost on their way to B (0 without a relay).
    std::uint64_t lostToB() const { return relay_ ? relay_->droppedToClient() : 0; }
    // Records the three monitors for seconds while the signal is played into
    // micA at each of the offsets (ms after the recording began). Fills the
    // three channels: mic, B, C.
    // started runs once the recorder records, before the first play. With
    // settleMs the recorder runs that long first (its own stream's start
    // disturbs the sinks) and the channels begin after it.
    bool record(const std::vector<std::int16_t>& signal, double seconds,
                const std::vector<int>& playOffsetsMs, std::string* why,
                const std::function<void()>& started = {}, int settleMs = 0);
    const std::vector<std::int16_t>& mic() const { return channels_[0]; }
    const std::vector<std::int16_t>& heardByB() const { return channels_[1]; }
    const std::vector<std::int16_t>& heardByC() const { return channels_[2]; }
    void tearDown();
    // C lifts its mute of slot 1.
    bool unmuteC();
    // Client i's VOICE_STATS line (the voice counters); empty when none came.
    std::string voiceStats(int i);

    // CPU seconds (user + system) used so far by the server and each client.
    double cpuSeconds(pid_t pid) const;
    pid_t serverPid() const { return server_.pid(); }
    pid_t clientPid(int i) const { return clients_[i]->pid(); }

  private:
    ClientProcess& client(const std::string& nick, int gid, const std::string& sink,
                          const std::string& source, int port = 0);
    testsupport::SoundServer pulse_{"viewlib-voice"};
    std::vector<std::string> clientArgs_;
    std::vector<pid_t> busy_;  // silence players keeping the sinks busy
    RoomdProcess server_;
    bool relayed_ = false;
    double relayLoss_ = 0;
    int relayJitterMs_ = 0;
    std::unique_ptr<LossyRelay> relay_;
    std::vector<std::unique_ptr<ClientProcess>> clients_;
    std::vector<std::int16_t> channels_[3];
};

}  // namespace parla::viewlib::test
