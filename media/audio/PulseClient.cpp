/*
 * Talks to the PulseAudio server through libpulse and turns its callbacks into blocking calls with
 * time-outs. Connection runs the traffic on a thread of its own; callers lock its loop, start an
 * operation and hand it to finish(), which keeps releasing the lock so that the thread can fill in
 * the reply. The volume functions work this way, while serverAnswers() turns a loop by hand on the
 * calling thread. The back end choice is parsed from a name or from the environment.
 */
#include "media/audio/PulseClient.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace parla::media::pulse {

namespace {

// The server resolves these two names at each request, so a changed default device is followed
// without reconnecting.
constexpr const char* kDefaultSink = "@DEFAULT_SINK@";
constexpr const char* kDefaultSource = "@DEFAULT_SOURCE@";
constexpr int kStepMs = 2;

using ServerClock = std::chrono::steady_clock;

}  // namespace

std::optional<Choice> parseChoice(std::string_view name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "auto") {
        return Choice::Auto;
    }
    if (lower == "alsa") {
        return Choice::Alsa;
    }
    if (lower == "pulse") {
        return Choice::Pulse;
    }
    return std::nullopt;
}

Choice choiceFromEnvironment() {
    const char* value = std::getenv(kBackendVariable);
    if (value == nullptr) {
        return Choice::Auto;
    }
    return parseChoice(value).value_or(Choice::Auto);
}

// The caller must hold the lock exactly once: the lock is recursive, and with a second hold the
// loop thread could not run during the sleep.
void Connection::pauseLocked(int ms) {
    pa_threaded_mainloop_unlock(loop_);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    pa_threaded_mainloop_lock(loop_);
}

bool Connection::connect(const char* clientName, int timeoutMs) {
    close();
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) {
        return false;
    }
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), clientName);
    // Connecting before the thread starts needs no lock, as nothing else touches the context yet.
    if (context_ == nullptr ||
        pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(loop_) < 0) {
        close();
        return false;
    }
    const auto deadline = ServerClock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    pa_threaded_mainloop_lock(loop_);
    pa_context_state_t state = pa_context_get_state(context_);
    // A failed or terminated context ends the wait early, without using up the time-out.
    while (state != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state) &&
           ServerClock::now() < deadline) {
        pauseLocked(kStepMs);
        state = pa_context_get_state(context_);
    }
    pa_threaded_mainloop_unlock(loop_);
    if (state != PA_CONTEXT_READY) {
        close();
        return false;
    }
    return true;
}

void Connection::close() {
    // The thread stops first, and with the lock not held, or the stop would wait for a thread that
    // itself waits for the lock. After that nothing else runs on the context, so it is released
    // without locking, and before the loop whose API it uses.
    if (loop_ != nullptr) {
        pa_threaded_mainloop_stop(loop_);
    }
    if (context_ != nullptr) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    if (loop_ != nullptr) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }
}

bool Connection::ready() {
    if (context_ == nullptr) {
        return false;
    }
    pa_threaded_mainloop_lock(loop_);
    const bool ok = pa_context_get_state(context_) == PA_CONTEXT_READY;
    pa_threaded_mainloop_unlock(loop_);
    return ok;
}

bool Connection::finish(pa_operation* op, int timeoutMs) {
    if (op == nullptr) {
        return false;
    }
    const auto deadline = ServerClock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    // A lost connection ends the wait too, since no reply can come then.
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && ServerClock::now() < deadline &&
           pa_context_get_state(context_) == PA_CONTEXT_READY) {
        pauseLocked(kStepMs);
    }
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (!done) {
        // After the cancel the callback is not called any more, so it can't write to a reply on
        // the stack of a caller that has returned.
        pa_operation_cancel(op);
    }
    pa_operation_unref(op);
    return done;
}

bool serverAnswers(int timeoutMs) {
    // On the calling thread with a plain main loop: without a server no
    // thread is started at all.
    pa_mainloop* loop = pa_mainloop_new();
    if (loop == nullptr) {
        return false;
    }
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Parla");
    bool ready = false;
    if (context != nullptr &&
        pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const auto deadline =
            ServerClock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) {
                ready = true;
                break;
            }
            // One round polls for at most 50 ms: with 1500 ms left it waits up to 50000 us, with
            // 20 ms left up to 20000 us, and then the state and the deadline are looked at again.
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - ServerClock::now());
            if (!PA_CONTEXT_IS_GOOD(state) || left.count() <= 0 ||
                pa_mainloop_prepare(
                    loop, static_cast<int>(std::min<long long>(left.count(), 50000))) < 0 ||
                pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
                break;
            }
        }
        pa_context_disconnect(context);
    }
    if (context != nullptr) {
        pa_context_unref(context);
    }
    pa_mainloop_free(loop);
    return ready;
}

namespace {

struct VolumeReply {
    bool found = false;
    Volume volume;
};

// The values are copied because the server's info is valid only during the callback; the count is
// held to the 32 entries that Volume has.
void copyVolume(VolumeReply* reply, const pa_cvolume& v) {
    reply->found = true;
    reply->volume.channels = std::min<std::uint32_t>(v.channels, 32);
    for (std::uint32_t c = 0; c < reply->volume.channels; ++c) {
        reply->volume.values[c] = v.values[c];
    }
}

// A non-zero eol marks the end of the list or an error and carries no entry. After an error found
// stays false, which is how defaultVolume() notices it.
void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* user) {
    if (eol == 0 && info != nullptr) {
        copyVolume(static_cast<VolumeReply*>(user), info->volume);
    }
}

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* user) {
    if (eol == 0 && info != nullptr) {
        copyVolume(static_cast<VolumeReply*>(user), info->volume);
    }
}

void onSuccess(pa_context*, int success, void* user) {
    *static_cast<bool*>(user) = success != 0;
}

}  // namespace

std::optional<Volume> defaultVolume(Connection& connection, bool capture) {
    if (connection.loop() == nullptr) {
        return std::nullopt;
    }
    VolumeReply reply;
    pa_threaded_mainloop_lock(connection.loop());
    pa_operation* op = capture ? pa_context_get_source_info_by_name(
                                     connection.context(), kDefaultSource, onSourceInfo, &reply)
                               : pa_context_get_sink_info_by_name(connection.context(),
                                                                  kDefaultSink, onSinkInfo, &reply);
    const bool done = connection.finish(op);
    pa_threaded_mainloop_unlock(connection.loop());
    if (!done || !reply.found || reply.volume.channels == 0) {
        return std::nullopt;
    }
    return reply.volume;
}

bool setDefaultVolume(Connection& connection, bool capture, std::uint32_t value) {
    // Reading first gives the channel count to write with, and fails early when there is no such
    // device.
    const auto current = defaultVolume(connection, capture);
    if (!current) {
        return false;
    }
    pa_cvolume v;
    pa_cvolume_set(&v, current->channels, std::min<pa_volume_t>(value, PA_VOLUME_MAX));
    bool ok = false;
    pa_threaded_mainloop_lock(connection.loop());
    pa_operation* op = capture ? pa_context_set_source_volume_by_name(
                                     connection.context(), kDefaultSource, &v, onSuccess, &ok)
                               : pa_context_set_sink_volume_by_name(
                                     connection.context(), kDefaultSink, &v, onSuccess, &ok);
    const bool done = connection.finish(op);
    pa_threaded_mainloop_unlock(connection.loop());
    // done says that a reply came, ok that the server accepted the change; both are needed.
    return done && ok;
}

}  // namespace parla::media::pulse
