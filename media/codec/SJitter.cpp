/*
 * Feeds time-stamped packets into a Speex jitter buffer and decodes one step of audio per get(),
 * asking the decoder for concealment when no packet is due. initial() must succeed before put() or
 * get() do anything, and close() or another initial() ends the session. One mutex covers the
 * buffer, the decoder and the counters, so putting and getting may happen on different threads,
 * though a put() waits while a unit is decoded.
 */
#include "media/codec/SJitter.h"

#include <cstring>

#include "media/Osmo.h"
#include "media/core/Settings.h"

namespace parla::media {

SJitter::~SJitter() {
    close();
}

// Any earlier session is closed first, so a call that fails on bad arguments still leaves the
// object uninitialised.
int SJitter::initial(int sampleRate, int samplesPerUnit, int channels) {
    std::lock_guard lock(lock_);
    closeLocked();
    if (sampleRate <= 0 || samplesPerUnit <= 0 || channels <= 0 || channels > 2) {
        return 0;
    }
    WAVEFORMATEX pcm{};
    pcm.wFormatTag = 1;
    pcm.nChannels = static_cast<std::uint16_t>(channels);
    pcm.nSamplesPerSec = static_cast<std::uint32_t>(sampleRate);
    pcm.nAvgBytesPerSec = static_cast<std::uint32_t>(sampleRate * channels * 2);
    // Two bytes per sample frame and channel: the decoder's frame arithmetic
    // needs the full frame width, so the alignment follows the channel count.
    pcm.nBlockAlign = static_cast<std::uint16_t>(channels * 2);
    pcm.wBitsPerSample = 16;
    // A separate copy, because the decoder writes its own block alignment into the coded record.
    WAVEFORMATEX coded = pcm;
    // The decoder accepts 8000, 16000 and 32000 Hz only, so other rates fail here.
    if (decoder_.Initialize(Codec::kDecoder, &pcm, sizeof pcm, &coded, sizeof coded) != 1) {
        return 0;
    }
    sampleRate_ = sampleRate;
    bytesPerUnit_ = samplesPerUnit * channels * 2;
    // Milliseconds per unit: 320 samples at 16000 Hz give 20, and 640 bytes per unit in mono.
    step_ = samplesPerUnit * 1000 / sampleRate;
    jitter_ = jitter_buffer_init(step_);
    if (jitter_ == nullptr) {
        // closeLocked() would do nothing yet, since initialized_ is still false, so the decoder is
        // released by hand.
        decoder_.Deinitialize();
        return 0;
    }
    // Margin and late rate as set for the media library (Settings).
    spx_int32_t margin = Settings::jitterMarginMs();
    jitter_buffer_ctl(jitter_, JITTER_BUFFER_SET_MARGIN, &margin);
    spx_int32_t lateRate = Settings::jitterMaxLateRate();
    jitter_buffer_ctl(jitter_, JITTER_BUFFER_SET_MAX_LATE_RATE, &lateRate);
    counts_ = {};
    initialized_ = true;
    return 1;
}

void SJitter::close() {
    std::lock_guard lock(lock_);
    closeLocked();
}

// The caller must hold lock_. The mutex is not recursive, which is why initial() uses this and not
// close().
void SJitter::closeLocked() {
    if (!initialized_) {
        return;
    }
    decoder_.Deinitialize();
    jitter_buffer_destroy(jitter_);
    jitter_ = nullptr;
    initialized_ = false;
}

// Empties the buffer but leaves the decoder's state and the counts as they are.
void SJitter::reset() {
    std::lock_guard lock(lock_);
    if (initialized_) {
        jitter_buffer_reset(jitter_);
    }
}

int SJitter::put(const void* data, int length, int timestamp) {
    std::lock_guard lock(lock_);
    if (!initialized_ || data == nullptr || length < 0) {
        return 0;
    }
    JitterBufferPacket packet{};
    // The cast only satisfies the Speex struct. With no destroy callback set, the buffer copies
    // the bytes, so the caller may reuse its memory on return.
    packet.data = const_cast<char*>(static_cast<const char*>(data));
    packet.len = static_cast<spx_uint32_t>(length);
    packet.timestamp = static_cast<spx_uint32_t>(timestamp);
    packet.span = static_cast<spx_uint32_t>(step_);
    jitter_buffer_put(jitter_, &packet);
    return 1;
}

int SJitter::get(void* pcm, int* pcmLength) {
    std::lock_guard lock(lock_);
    if (!initialized_ || pcm == nullptr || pcmLength == nullptr) {
        return 0;
    }
    // Never write past what the caller offers.
    const int capacity = *pcmLength;
    if (capacity < 0) {
        return 0;
    }
    // Silence goes in first, so the part of a unit that decoding does not fill holds zeros and not
    // old data.
    std::memset(pcm, 0, std::min(capacity, bytesPerUnit_));
    JitterBufferPacket packet{};
    packet.data = work_.data();
    // On entry this is the room in work_; jitter_buffer_get replaces it with the packet's size.
    packet.len = work_.size();
    spx_int32_t offset = 0;
    const int got = jitter_buffer_get(jitter_, &packet, step_, &offset);
    int length = capacity;
    // Counted before the outcome is known, so units includes the concealed ones.
    ++counts_.units;
    if (got == JITTER_BUFFER_OK) {
        decoder_.Decode(packet.data, static_cast<int>(packet.len), pcm, &length);
    } else {
        ++counts_.concealed;
        decoder_.Decode(nullptr, 0, pcm, &length);
    }
    jitter_buffer_get_pointer_timestamp(jitter_);
    jitter_buffer_update_delay(jitter_, &packet, nullptr);
    // Tells the buffer that one step of playback time has passed, so get() should be called once
    // per step.
    jitter_buffer_tick(jitter_);
    *pcmLength = length;
    return 1;
}

// On failure out is left untouched.
int SJitter::counts(Counts& out) {
    std::lock_guard lock(lock_);
    if (!initialized_) {
        return 0;
    }
    out = counts_;
    return 1;
}

int SJitter::nowTimestamp() {
    std::lock_guard lock(lock_);
    return initialized_ ? jitter_buffer_get_pointer_timestamp(jitter_) : 0;
}

}  // namespace parla::media
