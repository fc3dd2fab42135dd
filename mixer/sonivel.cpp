/*
 * Reads and sets the playback and capture volumes as percentages, through either a sound server or
 * ALSA simple mixers. SNDLLInit chooses the way: while g_server holds a connection the volume
 * calls go to it, otherwise to g_wave or g_mic. VolumeMath converts between percent and raw values
 * in both cases. The state is global and has no lock. Before SNDLLInit, or after SNDLLDeInit,
 * readings are 0 and settings are refused with 0.
 */
#include "mixer/sonivel.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "media/audio/PulseClient.h"
#include "mixer/VolumeMath.h"

namespace {

constexpr const char* kDevice = "default";
constexpr std::uint32_t kPresetMaximum = 65535;

// One volume control: the simple-mixer element stands for the control identifier.
struct Control {
    snd_mixer_elem_t* element = nullptr;
    std::uint32_t maximum = 0;
    std::uint32_t minimum = 0;
    std::uint32_t channels = 0;
};

// One opened mixer and the controls found on it.
struct Endpoint {
    snd_mixer_t* mixer = nullptr;
    Control waveOut;  // playback volume
    Control mic;      // capture volume
    Control synth;    // playback volume of the synthesizer; read by no export
};

// Owned by the calling thread (see sonivel.h).
Endpoint g_wave;  // used by the wave exports
// A mixer of its own, so a failure to open one endpoint leaves the other usable.
Endpoint g_mic;   // used by the microphone exports
// With a sound server: the connection both volumes go through, instead of the
// ALSA endpoints.
std::unique_ptr<parla::media::pulse::Connection> g_server;

enum class Direction { kPlayback, kCapture };

// The order of names is the order of preference, and a null pointer ends the list. An element that
// exists but has no volume in this direction is passed over: a "Master" with only a switch gives
// way to "PCM".
snd_mixer_elem_t* findElement(snd_mixer_t* mixer, const char* const* names, Direction direction) {
    for (const char* const* name = names; *name != nullptr; ++name) {
        snd_mixer_selem_id_t* id = nullptr;
        // Stack memory that lasts until the function returns, so there is nothing to free; each
        // name tried takes a little more of it.
        snd_mixer_selem_id_alloca(&id);
        snd_mixer_selem_id_set_index(id, 0);
        snd_mixer_selem_id_set_name(id, *name);
        snd_mixer_elem_t* element = snd_mixer_find_selem(mixer, id);
        if (element == nullptr) {
            continue;
        }
        const bool hasVolume = direction == Direction::kPlayback
                                   ? snd_mixer_selem_has_playback_volume(element)
                                   : snd_mixer_selem_has_capture_volume(element);
        if (hasVolume) {
            return element;
        }
    }
    return nullptr;
}

// Probes each channel position ALSA defines, as a control need not use consecutive ones. A stereo
// control gives 2.
std::uint32_t countChannels(snd_mixer_elem_t* element, Direction direction) {
    std::uint32_t count = 0;
    for (int c = 0; c <= SND_MIXER_SCHN_LAST; ++c) {
        const auto channel = static_cast<snd_mixer_selem_channel_id_t>(c);
        const bool has = direction == Direction::kPlayback
                             ? snd_mixer_selem_has_playback_channel(element, channel)
                             : snd_mixer_selem_has_capture_channel(element, channel);
        if (has) {
            ++count;
        }
    }
    return count;
}

// Takes the first element of names that has a volume of the direction. Without one the control
// keeps its element and the preset bounds.
void readControl(snd_mixer_t* mixer, const char* const* names, Direction direction,
                 Control& control) {
    // Set before the lookup, so that both early returns leave usable bounds. With no element,
    // getVolume then computes 0 percent and setVolume refuses.
    control.maximum = kPresetMaximum;
    control.minimum = 0;
    snd_mixer_elem_t* element = findElement(mixer, names, direction);
    if (element == nullptr) {
        return;
    }
    long minimum = 0;
    long maximum = 0;
    const int err = direction == Direction::kPlayback
                        ? snd_mixer_selem_get_playback_volume_range(element, &minimum, &maximum)
                        : snd_mixer_selem_get_capture_volume_range(element, &minimum, &maximum);
    // The percent arithmetic is unsigned and the fields have 32 bits, so a range that starts below
    // zero or is reversed is refused, and the control counts as absent.
    if (err < 0 || minimum < 0 || maximum < minimum || maximum > INT32_MAX) {
        return;
    }
    control.element = element;
    control.minimum = static_cast<std::uint32_t>(minimum);
    control.maximum = static_cast<std::uint32_t>(maximum);
    control.channels = countChannels(element, direction);
}

// Closing the mixer frees its elements, so the pointers kept in the controls are cleared along
// with it. An endpoint that is not open gives 0, which makes repeated calls harmless.
int closeEndpoint(Endpoint& endpoint) {
    int result = 0;
    if (endpoint.mixer != nullptr) {
        result = snd_mixer_close(endpoint.mixer);
    }
    endpoint = Endpoint{};
    return result;
}

// Returns 1 when the mixer is loaded, -1 when the device cannot be attached and 0 for the other
// failures. Missing controls do not count as a failure.
int initEndpoint(Endpoint& endpoint) {
    closeEndpoint(endpoint);
    snd_mixer_t* mixer = nullptr;
    if (snd_mixer_open(&mixer, 0) < 0) {
        return 0;
    }
    // Attaching makes the control handle non-blocking, so picking up changes never waits.
    if (snd_mixer_attach(mixer, kDevice) < 0) {
        snd_mixer_close(mixer);
        return -1;
    }
    if (snd_mixer_selem_register(mixer, nullptr, nullptr) < 0 || snd_mixer_load(mixer) < 0) {
        snd_mixer_close(mixer);
        return 0;
    }
    // Stored only after loading succeeded, so a non-null mixer in an endpoint is a loaded one.
    endpoint.mixer = mixer;
    static const char* const kWaveOut[] = {"Master", "PCM", nullptr};
    static const char* const kMic[] = {"Capture", "Mic", nullptr};
    static const char* const kSynth[] = {"Synth", nullptr};
    readControl(mixer, kWaveOut, Direction::kPlayback, endpoint.waveOut);
    readControl(mixer, kMic, Direction::kCapture, endpoint.mic);
    readControl(mixer, kSynth, Direction::kPlayback, endpoint.synth);
    return 1;
}

int getVolume(Endpoint& endpoint, const Control& control, Direction direction) {
    if (control.maximum == 0) {
        return 0;
    }
    long value = 0;
    if (endpoint.mixer != nullptr && control.element != nullptr) {
        // Without this the call below would return the value cached when the mixer was loaded.
        snd_mixer_handle_events(endpoint.mixer);  // take in changes made by others
        // The front left channel stands for the whole control, while setVolume writes the same
        // value to all channels.
        const int err = direction == Direction::kPlayback
                            ? snd_mixer_selem_get_playback_volume(control.element,
                                                                  SND_MIXER_SCHN_FRONT_LEFT, &value)
                            : snd_mixer_selem_get_capture_volume(control.element,
                                                                 SND_MIXER_SCHN_FRONT_LEFT, &value);
        if (err < 0 || value < 0) {
            value = 0;
        }
    }
    // With a maximum of 87, a raw 44 gives (4400 + 43) / 87 = 51.
    return parla::mixer::percentOfRaw(static_cast<std::uint64_t>(value), control.maximum);
}

int setVolume(Endpoint& endpoint, const Control& control, Direction direction, int percent) {
    if (endpoint.mixer == nullptr || control.element == nullptr) {
        return 0;
    }
    // ALSA ignores an out-of-range value but reports success: refuse it here.
    const std::optional<std::uint64_t> value =
        parla::mixer::rawForPercent(percent, control.minimum, control.maximum);
    // With bounds 0 and 65535, 50 percent becomes 32767, while 150 gives 98302 and is refused. A
    // negative percentage turns into a huge unsigned number and fails the same test.
    if (!value) {
        return 0;
    }
    const long v = static_cast<long>(*value);
    const int err = direction == Direction::kPlayback
                        ? snd_mixer_selem_set_playback_volume_all(control.element, v)
                        : snd_mixer_selem_set_capture_volume_all(control.element, v);
    return err < 0 ? 0 : 1;
}

// The server's default sink (playback) or source (capture) in percent; a volume
// raised above 100 % reads as 100.
int getServerVolume(Direction direction) {
    const auto v = parla::media::pulse::defaultVolume(*g_server, direction == Direction::kCapture);
    if (!v) {
        return 0;
    }
    // Only the first channel is read. A level at one and a half times the norm computes as 150 and
    // is returned as 100.
    return std::min(parla::mixer::percentOfRaw(v->values[0], parla::media::pulse::kVolumeNorm),
                    100);
}

int setServerVolume(Direction direction, int percent) {
    // The upper bound is the norm, so this call does not raise the server volume above 100
    // percent.
    const std::optional<std::uint64_t> value =
        parla::mixer::rawForPercent(percent, 0, parla::media::pulse::kVolumeNorm);
    if (!value) {
        return 0;
    }
    return parla::media::pulse::setDefaultVolume(*g_server, direction == Direction::kCapture,
                                                 static_cast<std::uint32_t>(*value))
               ? 1
               : 0;
}

}  // namespace

extern "C" {

// Drops whatever an earlier call opened, so it can be called again to choose anew. Returns 1 once
// a server is connected, otherwise the result of opening the wave endpoint.
int SNDLLInit(void) {
    closeEndpoint(g_mic);
    closeEndpoint(g_wave);
    g_server.reset();
    const parla::media::pulse::Choice choice = parla::media::pulse::choiceFromEnvironment();
    if (choice != parla::media::pulse::Choice::Alsa) {
        auto server = std::make_unique<parla::media::pulse::Connection>();
        // The connection moves into g_server only after it succeeded, because a non-null g_server
        // sends the volume calls there.
        if (server->connect("Parla mixer")) {
            g_server = std::move(server);
            return 1;
        }
        // An explicit request for the server does not fall back to ALSA; other choices that reach
        // this point do.
        if (choice == parla::media::pulse::Choice::Pulse) {
            return -1;
        }
    }
    // This result is dropped: without a microphone endpoint the call can still succeed, and the
    // microphone exports then read 0 and refuse changes.
    initEndpoint(g_mic);
    return initEndpoint(g_wave);
}

// Reports only the closing of the wave mixer, which is 0 when the server was in use and no mixer
// was open.
int SNDLLDeInit(void) {
    g_server.reset();
    closeEndpoint(g_mic);
    return closeEndpoint(g_wave);
}

int GetWaveVolume(void) {
    if (g_server) {
        return getServerVolume(Direction::kPlayback);
    }
    return getVolume(g_wave, g_wave.waveOut, Direction::kPlayback);
}

int GetMicVolume(void) {
    if (g_server) {
        return getServerVolume(Direction::kCapture);
    }
    return getVolume(g_mic, g_mic.mic, Direction::kCapture);
}

// Gives 1 when the volume was set and 0 when it was refused, with either backend. A percentage
// outside the range is refused and not clamped.
int SetWaveAbsVolume(int percent) {
    if (g_server) {
        return setServerVolume(Direction::kPlayback, percent);
    }
    return setVolume(g_wave, g_wave.waveOut, Direction::kPlayback, percent);
}

int SetMicAbsVolume(int percent) {
    if (g_server) {
        return setServerVolume(Direction::kCapture, percent);
    }
    return setVolume(g_mic, g_mic.mic, Direction::kCapture, percent);
}

void SetWaveDeltaVolume(int) {}
void SetMicDeltaVolume(int) {}
void SetMasterDeltaVolume(int) {}
void SetMIDIDeltaVolume(int) {}

// A constant, whatever backend is in use, so a 0 from here says nothing about the actual level.
int GetMasterVolume(void) {
    return 0;
}
int GetMIDIVolume(void) {
    return 0;
}

}  // extern "C"
