/*
 * Plays or records interleaved PCM through one libpulse stream whose events arrive on the
 * connection's loop thread. open() connects, asks for a buffer in periods and waits for the stream
 * to be ready; read() and write() then poll it under the loop lock, releasing the lock between
 * tries so that the thread can work. Recorded data passes through captured_, because the server's
 * fragments need not match the caller's frame counts. close() takes the stream down before the
 * connection it runs on.
 */
#include "media/audio/PulsePcm.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace parla::media {

namespace {

// How often a stream that has nothing to give or take is asked again.
constexpr int kStreamPollMs = 4;
constexpr std::uint32_t kPrebufPeriods = 3;
constexpr const char* kClientName = "Parla";

using StreamClock = std::chrono::steady_clock;

}  // namespace

// Runs on the loop thread while xruns() may be called from another one, so the count is atomic.
void PulsePcm::onXrun(pa_stream*, void* user) {
    static_cast<PulsePcm*>(user)->xruns_.fetch_add(1);
}

bool PulsePcm::goodLocked() const {
    return pa_context_get_state(connection_.context()) == PA_CONTEXT_READY &&
           pa_stream_get_state(stream_) == PA_STREAM_READY;
}

bool PulsePcm::open(bool capture, const WAVEFORMATEX& format, int periodFrames, int periods) {
    close();
    if (format.wFormatTag != 1 || format.nChannels == 0 || format.nChannels > PA_CHANNELS_MAX ||
        format.nSamplesPerSec == 0 || format.nSamplesPerSec > PA_RATE_MAX ||
        (format.wBitsPerSample != 8 && format.wBitsPerSample != 16) || periodFrames <= 0 ||
        periods <= 0) {
        return false;
    }
    if (!connection_.connect(kClientName)) {
        return false;
    }
    capture_ = capture;
    frameBytes_ = format.nChannels * format.wBitsPerSample / 8;
    periodFrames_ = periodFrames;
    rate_ = static_cast<int>(format.nSamplesPerSec);
    // 8-bit samples are unsigned and rest at 0x80, 16-bit ones are signed and rest at 0.
    silence_ = format.wBitsPerSample == 8 ? 0x80 : 0;
    xruns_ = 0;
    captured_.clear();

    pa_sample_spec spec;
    spec.format = format.wBitsPerSample == 8 ? PA_SAMPLE_U8 : PA_SAMPLE_S16LE;
    spec.rate = format.nSamplesPerSec;
    spec.channels = static_cast<std::uint8_t>(format.nChannels);
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);

    const auto period = static_cast<std::uint32_t>(periodFrames * frameBytes_);
    const auto buffer = period * static_cast<std::uint32_t>(periods);
    pa_buffer_attr attr;
    attr.maxlength = buffer;
    attr.tlength = buffer;
    // With 160 mono 16-bit frames a period is 320 bytes; 8 periods make a buffer of 2560 and a
    // start level of 960. With 2 periods the level is held to the buffer's 640, as playback could
    // not start by itself at a level the buffer never reaches.
    attr.prebuf = std::min(buffer, period * kPrebufPeriods);
    attr.minreq = period;
    attr.fragsize = period;
    // The timing flags keep the latency estimate up to date, so delayFrames() needn't wait for an
    // answer from the server.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);

    pa_threaded_mainloop_lock(connection_.loop());
    stream_ = pa_stream_new(connection_.context(), capture ? "Capture" : "Playback", &spec, &map);
    bool ok = stream_ != nullptr;
    if (ok) {
        if (capture) {
            pa_stream_set_overflow_callback(stream_, onXrun, this);
            ok = pa_stream_connect_record(stream_, nullptr, &attr, flags) >= 0;
        } else {
            pa_stream_set_underflow_callback(stream_, onXrun, this);
            ok = pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) >= 0;
        }
    }
    const auto deadline = StreamClock::now() + std::chrono::milliseconds(pulse::kRequestTimeoutMs);
    while (ok && pa_stream_get_state(stream_) == PA_STREAM_CREATING &&
           StreamClock::now() < deadline) {
        connection_.pauseLocked(1);
    }
    ok = ok && goodLocked();
    pa_threaded_mainloop_unlock(connection_.loop());
    if (!ok) {
        close();
        return false;
    }
    return true;
}

void PulsePcm::close() {
    if (stream_ != nullptr) {
        pa_threaded_mainloop_lock(connection_.loop());
        // The callbacks carry a pointer to this object, so they are unhooked first, under the lock
        // that keeps the loop thread out.
        pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
        pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
        pa_threaded_mainloop_unlock(connection_.loop());
    }
    connection_.close();
    captured_.clear();
}

int PulsePcm::read(void* buffer, int frames, int timeoutMs) {
    if (stream_ == nullptr || !capture_ || frames <= 0) {
        // A closed stream is a failure; a playout stream or an empty request just moves nothing.
        return stream_ == nullptr ? -1 : 0;
    }
    const std::size_t wanted = static_cast<std::size_t>(frames) * frameBytes_;
    const auto deadline = StreamClock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    pa_threaded_mainloop_lock(connection_.loop());
    for (;;) {
        if (!goodLocked()) {
            pa_threaded_mainloop_unlock(connection_.loop());
            return -1;
        }
        // Take in what the server has, until enough for the caller is here.
        while (captured_.size() < wanted && pa_stream_readable_size(stream_) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            // An empty peek holds no fragment, so it must not be followed by a drop.
            if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) {
                break;
            }
            if (data != nullptr) {
                const auto* p = static_cast<const std::uint8_t*>(data);
                captured_.insert(captured_.end(), p, p + bytes);
            } else {
                // A hole in the recording: silence in its place.
                captured_.insert(captured_.end(), bytes, silence_);
            }
            // Only now may the fragment go: data points into the stream's own memory until the
            // drop.
            pa_stream_drop(stream_);
        }
        // Only whole frames leave: with 4-byte frames and 322 bytes held, 320 go out and 2 stay
        // for the next call. Fewer frames than asked for are handed over at once, without waiting
        // for the rest.
        const std::size_t whole = std::min(wanted, captured_.size() / frameBytes_ * frameBytes_);
        if (whole > 0) {
            std::memcpy(buffer, captured_.data(), whole);
            captured_.erase(captured_.begin(), captured_.begin() + static_cast<long>(whole));
            pa_threaded_mainloop_unlock(connection_.loop());
            return static_cast<int>(whole / frameBytes_);
        }
        // Tested after a try, so a time-out of 0 still moves what is ready.
        if (StreamClock::now() >= deadline) {
            pa_threaded_mainloop_unlock(connection_.loop());
            return 0;
        }
        connection_.pauseLocked(kStreamPollMs);
    }
}

int PulsePcm::write(const void* buffer, int frames, int timeoutMs) {
    if (stream_ == nullptr || capture_) {
        return -1;
    }
    if (frames <= 0) {
        return 0;
    }
    const auto deadline = StreamClock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    pa_threaded_mainloop_lock(connection_.loop());
    for (;;) {
        if (!goodLocked()) {
            pa_threaded_mainloop_unlock(connection_.loop());
            return -1;
        }
        const std::size_t room = pa_stream_writable_size(stream_);
        // Room for 1000 bytes at 2 bytes a frame takes 500 of 800 frames; the caller has to offer
        // the other 300 again.
        const std::size_t fit = std::min<std::size_t>(room / frameBytes_, frames);
        if (fit > 0) {
            // No free callback is given, so libpulse copies the data and the caller may reuse
            // buffer at once.
            const int r =
                pa_stream_write(stream_, buffer, fit * frameBytes_, nullptr, 0, PA_SEEK_RELATIVE);
            pa_threaded_mainloop_unlock(connection_.loop());
            return r < 0 ? -1 : static_cast<int>(fit);
        }
        if (StreamClock::now() >= deadline) {
            pa_threaded_mainloop_unlock(connection_.loop());
            return 0;
        }
        connection_.pauseLocked(kStreamPollMs);
    }
}

int PulsePcm::delayFrames() {
    if (stream_ == nullptr) {
        return 0;
    }
    pa_usec_t usec = 0;
    int negative = 0;
    long long frames = 0;
    pa_threaded_mainloop_lock(connection_.loop());
    if (goodLocked()) {
        if (pa_stream_get_latency(stream_, &usec, &negative) >= 0 && negative == 0) {
            // 20000 us at 8000 Hz are 160 frames. The product is formed in 64 bits, as one second
            // at 48000 Hz already exceeds an int.
            frames = static_cast<long long>(usec) * rate_ / 1000000;
        }
        if (capture_) {
            // These frames have left the server's count but have not reached the caller yet.
            frames += static_cast<long long>(captured_.size() / frameBytes_);
        } else if (const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_)) {
            // Before the first timing update (a stream the server has not
            // started yet) the latency is unknown: what waits in the buffer
            // is the least the device holds.
            const std::size_t writable = pa_stream_writable_size(stream_);
            if (writable != static_cast<std::size_t>(-1) && writable < attr->tlength) {
                // With a tlength of 2560, 1600 bytes writable and 2-byte frames, 960 bytes are
                // waiting, so the result is at least 480 frames.
                frames = std::max<long long>(frames, (attr->tlength - writable) / frameBytes_);
            }
        }
    }
    pa_threaded_mainloop_unlock(connection_.loop());
    return static_cast<int>(std::min<long long>(frames, 1 << 30));
}

void PulsePcm::drop() {
    if (stream_ == nullptr) {
        return;
    }
    pa_threaded_mainloop_lock(connection_.loop());
    if (goodLocked()) {
        connection_.finish(pa_stream_flush(stream_, nullptr, nullptr));
    }
    // Emptied even when the flush failed or timed out, or the next read() would return sound from
    // before the drop.
    captured_.clear();
    pa_threaded_mainloop_unlock(connection_.loop());
}

}  // namespace parla::media
