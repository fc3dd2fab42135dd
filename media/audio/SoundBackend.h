// Which sound back end the devices open on: the sound server through libpulse
// when one answers, ALSA otherwise. The "SoundBackend" setting (default: the
// PARLA_SOUND_BACKEND environment variable, else "auto") forces either.
#pragma once

#include <memory>

#include "media/audio/PcmDevice.h"

namespace parla::media {

enum class SoundBackend { Alsa, Pulse };

// Decided anew at each call: a sound server may come and go.
SoundBackend chooseSoundBackend();
const char* soundBackendName(SoundBackend backend);

std::unique_ptr<PcmDevice> makePcmDevice(SoundBackend backend);
std::unique_ptr<MixerDevice> makeMixerDevice(SoundBackend backend);

// Whether playback can open at all on the chosen back end.
bool playbackAvailable();

}  // namespace parla::media
