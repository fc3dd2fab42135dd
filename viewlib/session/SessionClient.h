// One login to a room server: the session thread, the control channel's
// receiver and sender, the stream channel and its receiver, event delivery.
//
// Media objects (audio engine, capture hub, audio sender, jitter buffers, video
// sender and player) are each held once, as a shared_ptr guarded by mediaMutex_.
// Whoever uses one (the channel threads, the application's calls) takes a copy
// under the lock (held()) and calls it outside the lock: no caller sees a half-made
// object, and no object goes away under a call that uses it. Each is made once:
// the engine and the hub by the session thread before the login, the others by
// the ControlReceiver at SESSIONINFO before the stream receiver starts. stop()
// lets go of them only after it has stopped the engine and joined every thread
// of the session, so that the last reference and the destruction are normally its
// own. Lock order: objectsMutex_, then mediaMutex_; nothing is called with
// mediaMutex_ held.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/MessageTarget.h"
#include "protocol/Codes.h"
#include "protocol/MessageHandlers.h"
#include "protocol/Messages.h"
#include "viewlib/ClarvoLib.h"
#include "viewlib/record/OwnStreamRecorder.h"
#include "viewlib/record/RoomVideoRecorder.h"
#include "viewlib/session/Channel.h"
#include "viewlib/session/SessionSettings.h"
#include "viewlib/video/SendHistory.h"
#include "viewlib/video/VideoPlayer.h"

namespace parla::viewlib {

class AudioEngine;
class AudioSender;
class SpeakerJitterSet;
class ControlReceiver;
class ControlSender;
class StreamReceiver;
class CaptureHub;
class VideoSender;

class SessionClient final : public VideoPlayerEvents {
  public:
    // Silence of the control channel that ends a session.
    static constexpr std::int64_t kSilenceLimitMs = 300000;
    static constexpr int kLoopSleepMs = 50;

    SessionClient(const LoginRequest& request, SessionSettings& settings,
                  const platform::Clock& clock, platform::Log& log);
    ~SessionClient();
    SessionClient(const SessionClient&) = delete;
    SessionClient& operator=(const SessionClient&) = delete;

    // Starts the session thread (login runs there). Returns true.
    bool start();
    // Teardown: stops every thread, sends MSG_LEAVE when logged in, closes
    // the channels, destroys the objects. No event is delivered after it returns.
    void stop();

    // The exports' operations. False when nothing was queued.
    bool queueCommand(int code, int a1, std::intptr_t a2);
    // A ClarvoLib_Command code and what it queues; the table is in rising code order.
    struct Command {
        int code;
        bool (*queue)(SessionClient& session, int a1, std::intptr_t a2);
    };
    static std::span<const Command> commandTable();
    bool queueData(std::string_view text, std::int32_t addressee, std::uint8_t kind);
    std::size_t fetchData(char* buffer, std::size_t capacity, std::int32_t* from, std::int32_t* to,
                          std::int32_t* kind);
    void requestCameraRestart() { restartCamera_.store(true); }
    // Live part of ClarvoLib_SetParameters, after the value is stored.
    void applyParameter(int code, const void* value, int len);

    // State, readable from any thread.
    std::int32_t ownSid() const { return ownSid_.load(); }
    std::int32_t groupId() const { return groupId_.load(); }
    std::int32_t ownLevel() const { return ownLevel_.load(); }
    bool loggedIn() const { return loggedIn_.load(); }
    bool videoSendPermitted() const { return videoSendPermitted_.load(); }
    bool cameraRestartPending() const { return restartCamera_.load(); }
    std::uint64_t loopCount() const { return loops_.load(); }
    // The session thread's message queue (the audio engine posts levels here).
    platform::ThreadMessageQueue& threadQueue() { return threadQueue_; }

    // A PT_AUDIO payload from the StreamReceiver.
    void onAudioPacket(std::span<const std::uint8_t> payload);
    // A captured block from the tool feed; false without a running engine.
    bool feedAudio(const void* pcm, int bytes);
    // Video: a fragment payload released by the receive windows (StreamReceiver)
    // or carried in MSG_VIDEO_PACKET (ControlReceiver).
    void playVideoFragment(std::span<const std::uint8_t> fragment);
    // A PT_RESEND_REQUEST: the packet sent again from the SendHistory, when held.
    void resendVideo(std::uint16_t sequence);
    // Packets sent again from the SendHistory.
    std::uint64_t videoRepeats() const { return videoRepeats_.load(); }
    // Video objects (null when not created); for tests and tools.
    std::shared_ptr<CaptureHub> captureHub() const { return held(hub_); }
    std::shared_ptr<VideoSender> videoSender() const { return held(videoSender_); }
    std::shared_ptr<VideoPlayer> videoPlayer() const { return held(player_); }
    StreamReceiver* streamReceiver();
    const SendHistory& sendHistory() const { return sendHistory_; }
    // HAVEVIDEO: the own camera runs, sending is enabled and no still picture is shown.
    bool haveVideo() const;
    // Audio objects (null when not created); for tests and tools.
    std::shared_ptr<AudioEngine> audioEngine() const { return held(engine_); }
    std::shared_ptr<SpeakerJitterSet> speakers() const { return held(speakers_); }
    // The recorders live as long as the session (ClarvoLib_Record_Start / Stop).
    record::OwnStreamRecorder& ownStreamRecorder() { return ownRecorder_; }
    record::RoomVideoRecorder& roomVideoRecorder() { return roomRecorder_; }
    std::shared_ptr<AudioSender> audioSender() const { return held(audioSender_); }

    // Used by the channel threads.
    void raise(SessionEvent& event, const void* data = nullptr, std::int32_t length = 0);
    // Raises EVT_ERROR once per session, never after a stop was requested.
    void reportError(std::int32_t code);
    void noteActivity();
    // A frame parsed without error: the client behaviour of the catalogue,
    // dispatched from messageHandlers().
    void handleMessage(const protocol::Message& message);
    using MessageTable = protocol::MessageHandlers<SessionClient&>;
    // What the session does with each kind it receives (ControlReceiver thread).
    static const MessageTable& messageHandlers();
    platform::Log& log() { return log_; }
    const platform::Clock& clock() const { return clock_; }

  private:
    void runSessionThread();
    void startCamera();
    void createVideoObjects(const protocol::SessionInfo& info, const SettingsValues& s);
    // The encoder's rate for the own mic: PARAM_VIDEO_BITRATE on mic 1, 64 on mics 2 and 3.
    int ownVideoKbps(const SettingsValues& s) const;
    // VideoPlayerEvents (receiving and player threads).
    void videoGap() override;
    void videoRate(int position, std::int32_t bytesPerSecond) override;
    void videoFrame(const void* pixels, std::int32_t bytes, const BITMAPINFOHEADER& format,
                    std::int32_t sid, std::int32_t position) override;
    void startAudioEngine(const SettingsValues& s);
    void onTokenStatus(const protocol::TokenStatus& m);
    void onMemberLevel(const protocol::MemberLevel& m);
    void onVideoInfo(const protocol::VideoInfo& m);
    void onVideoSend(const protocol::VideoSend& m);
    // Raises an event of `kind` with the fields given, from a fresh record.
    void raiseEvent(std::int32_t kind, std::initializer_list<std::int32_t> fields,
                    const void* data = nullptr, std::int32_t length = 0);
    bool login();
    void onSessionInfo(const protocol::SessionInfo& info);
    bool queueFrame(const protocol::Message& message);
    protocol::VideoInfo ownVideoInfo(bool bitsPerSecond) const;

    const LoginRequest request_;
    SessionSettings& settings_;
    const platform::Clock& clock_;
    platform::Log& log_;
    record::OwnStreamRecorder ownRecorder_{clock_, log_};
    record::RoomVideoRecorder roomRecorder_{clock_, log_};

    std::atomic<std::int32_t> ownLevel_;
    std::atomic<std::int32_t> ownSid_{0};
    std::atomic<std::int32_t> groupId_{0};

    std::atomic<std::uint64_t> videoRepeats_{0};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> errorReported_{false};
    std::atomic<bool> restartCamera_{false};
    std::atomic<bool> videoReceiveAllowed_{false};
    std::atomic<bool> videoSendPossible_{false};
    std::atomic<bool> videoSendPermitted_{false};
    std::atomic<bool> loggedIn_{false};
    std::atomic<bool> activitySeen_{false};
    std::atomic<std::int64_t> lastActivityMs_{0};
    std::atomic<std::uint64_t> loops_{0};

    platform::ThreadMessageQueue threadQueue_;
    platform::Worker sessionThread_;

    // Objects created by the session and receiver threads, destroyed by stop().
    std::mutex objectsMutex_;
    bool stopping_ = false;                           // guarded by objectsMutex_
    std::unique_ptr<Channel> control_;                // guarded by objectsMutex_
    std::unique_ptr<Channel> stream_;                 // guarded by objectsMutex_
    std::unique_ptr<ControlReceiver> receiver_;       // guarded by objectsMutex_
    std::unique_ptr<ControlSender> sender_;           // guarded by objectsMutex_
    std::unique_ptr<StreamReceiver> streamReceiver_;  // guarded by objectsMutex_
    // Media objects, each held once (see the head of this file).
    mutable std::mutex mediaMutex_;
    std::shared_ptr<AudioEngine> engine_;  // guarded by mediaMutex_; made by the session thread
    std::shared_ptr<CaptureHub> hub_;      // guarded by mediaMutex_; made by the session thread
    std::shared_ptr<AudioSender>
        audioSender_;  // guarded by mediaMutex_; made by the ControlReceiver
    std::shared_ptr<SpeakerJitterSet>
        speakers_;  // guarded by mediaMutex_; made by the ControlReceiver
    std::shared_ptr<VideoSender>
        videoSender_;                      // guarded by mediaMutex_; made by the ControlReceiver
    std::shared_ptr<VideoPlayer> player_;  // guarded by mediaMutex_; made by the ControlReceiver
    // A copy of a media object's pointer (null when not made, or after stop()).
    template <class T>
    std::shared_ptr<T> held(const std::shared_ptr<T>& object) const {
        std::lock_guard lock(mediaMutex_);
        return object;
    }
    // Makes a media object available to the other threads.
    template <class T>
    void hold(std::shared_ptr<T>& slot, std::shared_ptr<T> object) {
        std::lock_guard lock(mediaMutex_);
        slot = std::move(object);
    }
    int subscriber_ = -1;  // the VideoSender's slot of the hub
    SendHistory sendHistory_;
    // Holders of mics 1-3 (0: none), to name a frame's sender by its full id.
    std::array<std::atomic<std::int32_t>, protocol::kMicCount> holders_{};
    std::atomic<int> ownMic_{0};
    // PARAM_SLOT_MUTE values given before the jitter set exists.
    std::array<std::atomic<bool>, protocol::kMicCount> slotMute_{};
    bool stopped_ = false;
};

// Fills a zeroed event record.
void fillEvent(SessionEvent& event, std::int32_t kind, std::initializer_list<std::int32_t> fields);

}  // namespace parla::viewlib
