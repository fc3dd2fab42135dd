/*
 * Controls the volume of one ALSA simple-mixer element, as a percentage or on a 0..65535 scale.
 * open finds the element and remembers the direction in capture_, which then picks the capture or
 * playback variant of each volume call. Getters and setters go through range first, which refuses
 * when no element is held, and then map linearly to or from the device's raw range. mixer_ owns
 * the ALSA handle and element_ only points into it, so close clears both.
 */
#include "media/audio/AlsaMixer.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <string>

#include "media/core/Settings.h"

namespace parla::media {

bool AlsaMixer::open(bool capture) {
    close();
    capture_ = capture;
    const std::string device = Settings::alsaDevice();
    if (snd_mixer_open(&mixer_, 0) < 0) {
        mixer_ = nullptr;
        return false;
    }
    if (snd_mixer_attach(mixer_, device.c_str()) < 0 ||
        snd_mixer_selem_register(mixer_, nullptr, nullptr) < 0 || snd_mixer_load(mixer_) < 0) {
        close();
        return false;
    }
    const char* wanted = capture ? "Capture" : "Master";
    for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer_); e != nullptr;
         e = snd_mixer_elem_next(e)) {
        // The name alone is not enough: an element may carry only a switch, so it must also have a
        // volume in the wanted direction.
        if (std::string(snd_mixer_selem_get_name(e)) == wanted &&
            (capture ? snd_mixer_selem_has_capture_volume(e)
                     : snd_mixer_selem_has_playback_volume(e))) {
            element_ = e;
            break;
        }
    }
    if (element_ == nullptr) {
        close();
        return false;
    }
    return true;
}

void AlsaMixer::close() {
    element_ = nullptr;
    if (mixer_ != nullptr) {
        snd_mixer_close(mixer_);
        mixer_ = nullptr;
    }
}

bool AlsaMixer::range(long* min, long* max) {
    if (element_ == nullptr) {
        return false;
    }
    // Takes in pending events, so that a volume changed by another program is seen by the reads
    // that follow.
    snd_mixer_handle_events(mixer_);
    const int r = capture_ ? snd_mixer_selem_get_capture_volume_range(element_, min, max)
                           : snd_mixer_selem_get_playback_volume_range(element_, min, max);
    return r >= 0;
}

// Callers must have passed range first, because element_ is used here unchecked. An absent channel
// gives -1.
long AlsaMixer::channelValue(int channel) {
    long value = 0;
    const auto ch = static_cast<snd_mixer_selem_channel_id_t>(channel);
    if (capture_) {
        if (!snd_mixer_selem_has_capture_channel(element_, ch)) {
            return -1;
        }
        snd_mixer_selem_get_capture_volume(element_, ch, &value);
    } else {
        if (!snd_mixer_selem_has_playback_channel(element_, ch)) {
            return -1;
        }
        snd_mixer_selem_get_playback_volume(element_, ch, &value);
    }
    return value;
}

int AlsaMixer::getPercent() {
    long min = 0, max = 0;
    if (!range(&min, &max) || max <= min) {
        return 0;
    }
    const long value = std::max(0L, channelValue(0) - min);
    return static_cast<int>(static_cast<unsigned long>(value) * 100UL /
                            static_cast<unsigned long>(max - min));
}

bool AlsaMixer::setPercent(int pct) {
    long min = 0, max = 0;
    if (!range(&min, &max)) {
        return false;
    }
    pct = std::clamp(pct, 0, 100);
    // The division rounds down: in a range of 0..87, 50 percent becomes 43, which getPercent reads
    // back as 49.
    const long value = min + static_cast<long>(static_cast<unsigned long>(pct) *
                                               static_cast<unsigned long>(max - min) / 100UL);
    const int r = capture_ ? snd_mixer_selem_set_capture_volume_all(element_, value)
                           : snd_mixer_selem_set_playback_volume_all(element_, value);
    return r >= 0;
}

int AlsaMixer::getWord() {
    long min = 0, max = 0;
    if (!range(&min, &max) || max <= min) {
        return 0;
    }
    // On a mono element channel 1 gives -1, so with a range that starts at 0 channel 0 decides.
    long best = std::max(channelValue(0), channelValue(1));
    best = std::clamp(best - min, 0L, max - min);
    return static_cast<int>(best * 65535L / (max - min));
}

bool AlsaMixer::setWord(int value) {
    long min = 0, max = 0;
    if (!range(&min, &max)) {
        return false;
    }
    value = std::clamp(value, 0, 65535);
    // Rounds down as well: 32767 in a range of 0..100 gives 3276700 / 65535 = 49.
    const long v = min + static_cast<long>(value) * (max - min) / 65535L;
    const int r = capture_ ? snd_mixer_selem_set_capture_volume_all(element_, v)
                           : snd_mixer_selem_set_playback_volume_all(element_, v);
    return r >= 0;
}

}  // namespace parla::media
