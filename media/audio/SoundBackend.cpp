/*
 * Chooses between PulseAudio and ALSA and builds the matching stream and mixer objects. An
 * explicit choice is taken as it is; only Auto asks whether a server answers. Pcm::open() and
 * Mixer::open() each make the choice for themselves, so a stream and a mixer opened at different
 * moments can land on different back ends.
 */
#include "media/audio/SoundBackend.h"

#include <string>

#include "media/audio/AlsaMixer.h"
#include "media/audio/AlsaPcm.h"
#include "media/audio/PulseClient.h"
#include "media/audio/PulseMixer.h"
#include "media/audio/PulsePcm.h"
#include "media/core/Settings.h"
#include "platform/Debug.h"

namespace parla::media {

namespace {

pulse::Choice wanted() {
    const std::string setting = Settings::soundBackend();
    if (setting.empty()) {
        return pulse::choiceFromEnvironment();
    }
    // A setting that does not parse means Auto; the environment is consulted only when the setting
    // is empty.
    return pulse::parseChoice(setting).value_or(pulse::Choice::Auto);
}

}  // namespace

SoundBackend chooseSoundBackend() {
    switch (wanted()) {
        case pulse::Choice::Alsa:
            return SoundBackend::Alsa;
        case pulse::Choice::Pulse:
            return SoundBackend::Pulse;
        case pulse::Choice::Auto:
            break;
    }
    const SoundBackend chosen = pulse::serverAnswers() ? SoundBackend::Pulse : SoundBackend::Alsa;
    // Reached only for Auto; forced choices have returned above.
    if (platform::debugEnabled()) {
        platform::debugOutput(std::string("sound back end: ") + soundBackendName(chosen) + "\n");
    }
    return chosen;
}

const char* soundBackendName(SoundBackend backend) {
    return backend == SoundBackend::Pulse ? "pulse" : "alsa";
}

std::unique_ptr<PcmDevice> makePcmDevice(SoundBackend backend) {
    if (backend == SoundBackend::Pulse) {
        return std::make_unique<PulsePcm>();
    }
    return std::make_unique<AlsaPcm>();
}

std::unique_ptr<MixerDevice> makeMixerDevice(SoundBackend backend) {
    if (backend == SoundBackend::Pulse) {
        return std::make_unique<PulseMixer>();
    }
    return std::make_unique<AlsaMixer>();
}

// A forced back end has no fallback: with Pulse forced and no server answering, this is false even
// where ALSA could play.
bool playbackAvailable() {
    switch (wanted()) {
        case pulse::Choice::Alsa:
            return alsaPlaybackAvailable();
        case pulse::Choice::Pulse:
            return pulse::serverAnswers();
        case pulse::Choice::Auto:
            break;
    }
    return pulse::serverAnswers() || alsaPlaybackAvailable();
}

bool Pcm::open(bool capture, const WAVEFORMATEX& format, int periodFrames, int periods) {
    device_ = makePcmDevice(chooseSoundBackend());
    if (!device_->open(capture, format, periodFrames, periods)) {
        // A failed open leaves no device behind and does not try the other back end.
        device_.reset();
        return false;
    }
    return true;
}

bool Mixer::open(bool capture) {
    device_ = makeMixerDevice(chooseSoundBackend());
    if (!device_->open(capture)) {
        device_.reset();
        return false;
    }
    return true;
}

}  // namespace parla::media
