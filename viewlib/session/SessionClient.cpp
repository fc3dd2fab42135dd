/*
 * Carries one room login from connection to teardown. start() launches the session thread, which
 * sets up camera and audio, sends the login and then loops over timeouts, level messages and
 * camera restarts. The rest of the set-up runs on the control receiver's thread when the first
 * SessionInfo arrives. Application commands become frames in the sender's ring, while received
 * messages pass through a handler table that updates state and raises events. objectsMutex_ guards
 * the channels and the objects that serve them; stop() ends the threads before it destroys what
 * they use.
 */
#include "viewlib/session/SessionClient.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "protocol/Codes.h"
#include "viewlib/audio/AudioEngine.h"
#include "viewlib/audio/AudioSender.h"
#include "viewlib/audio/SpeakerJitterSet.h"
#include "viewlib/audio/ToolHooks.h"
#include "viewlib/session/ControlReceiver.h"
#include "viewlib/session/ControlSender.h"
#include "viewlib/session/StreamReceiver.h"
#include "viewlib/video/CaptureHub.h"
#include "viewlib/video/VideoSender.h"

namespace parla::viewlib {

using namespace parla::protocol;

namespace {

constexpr int kKeepAliveCount = 10;
constexpr int kKeepAliveSpacingMs = 10;
constexpr int kTeardownStartMs = 60;
constexpr int kLeaveWaitMs = 200;
// The encoder's rate while the own session holds mic 2 or 3.
constexpr int kSmallMicKbps = 64;

// Copies the request and ends its two text arrays at their last byte, so that a host or room text
// that fills its array can still be used as a C string.
LoginRequest terminated(const LoginRequest& in) {
    LoginRequest r = in;
    r.serverHost[sizeof r.serverHost - 1] = '\0';
    r.roomPara[sizeof r.roomPara - 1] = '\0';
    return r;
}

// With another type login() keeps handle 0, sends nothing and reports ERR_CONNECT.
bool controlProxyTypeOpens(std::int32_t type) {
    return type == NET_PROXY_DIRECT || type == NET_PROXY_HTTP || type == NET_PROXY_SOCKS5;
}
// An HTTP proxy is not tried for the UDP stream channel. onSessionInfo() then makes a Channel on
// handle 0, which counts as closed and whose sends return false.
bool streamProxyTypeOpens(std::int32_t type) {
    return type == NET_PROXY_DIRECT || type == NET_PROXY_SOCKS5;
}

NetHandle openChannel(const char* host, int port, int protocol, const SettingsValues& s) {
    // The direct type passes a null proxy host, whatever host text the settings still hold.
    const bool direct = s.proxyType == NET_PROXY_DIRECT;
    return NetOpen(host, port, protocol, direct ? nullptr : s.proxyHost.c_str(), s.proxyPort,
                   s.proxyType, s.proxyUser.c_str(), s.proxyPassword.c_str(), s.proxyAuth, nullptr,
                   0);
}

// Writes text slot index of an event. The slots start at values[4], so an event with texts has
// room for three numbers after its kind; slot 2 starts 2 * SESSION_EVENT_TEXT bytes after
// values[4]. A longer text is cut to leave space for the terminator.
void putText(SessionEvent& event, int index, std::string_view text) {
    char* base = reinterpret_cast<char*>(&event.values[4]) + index * SESSION_EVENT_TEXT;
    const std::size_t n = std::min(text.size(), std::size_t{SESSION_EVENT_TEXT - 1});
    std::memcpy(base, text.data(), n);
    base[n] = '\0';
}

}  // namespace

// Clears the whole event, so it must run before putText(). The fields follow the kind: {7, 2}
// gives values[1] = 7 and values[2] = 2. Callers must not pass more fields than values can hold
// after the kind.
void fillEvent(SessionEvent& event, std::int32_t kind, std::initializer_list<std::int32_t> fields) {
    std::memset(&event, 0, sizeof event);
    event.values[0] = kind;
    int i = 1;
    for (std::int32_t f : fields) {
        event.values[i++] = f;
    }
}

SessionClient::SessionClient(const LoginRequest& request, SessionSettings& settings,
                             const platform::Clock& clock, platform::Log& log)
    : request_(terminated(request)),
      settings_(settings),
      clock_(clock),
      log_(log),
      ownLevel_(request.level) {}

SessionClient::~SessionClient() {
    // Returns at once when stop() has already been called, as closeSession() does before the
    // delete.
    stop();
}

// True says that the thread was launched; a failed connection shows up later as an EVT_ERROR
// event.
bool SessionClient::start() {
    sessionThread_.start("session", [this] { runSessionThread(); });
    return true;
}

// Runs the application's callback on the calling thread, which waits for it. Several threads raise
// events, so callbacks can overlap. The event belongs to the caller and is gone soon after the
// call, so the callback must copy what it wants to keep. Don't call this with objectsMutex_ held,
// because the callback may enter exports that take it.
void SessionClient::raise(SessionEvent& event, const void* data, std::int32_t length) {
    const auto [callback, user] = settings_.eventTarget();
    if (callback != nullptr) {
        callback(&event, data, length, user);
    }
}

void SessionClient::reportError(std::int32_t code) {
    // The exchange lets one thread win, so the first error is raised and later ones are dropped.
    // Once a teardown has begun nothing is reported, since channels are then closed on purpose.
    if (stopRequested_.load() || errorReported_.exchange(true)) {
        return;
    }
    auto event = std::make_unique<SessionEvent>();
    fillEvent(*event, EVT_ERROR, {code});
    raise(*event);
}

void SessionClient::noteActivity() {
    // The time is stored before the flag, so the session loop does not compare against an unset
    // time once it sees the flag.
    lastActivityMs_.store(clock_.nowMs());
    activitySeen_.store(true);
}

// Session thread: media set-up, login, then the 50 ms loop.
void SessionClient::runSessionThread() {
    const SettingsValues s = settings_.snapshot();
    if (s.video != 0) {
        if (s.videoCapture != 0) {
            auto hub = std::make_shared<CaptureHub>(clock_, log_);
            // The callback, the recorder and the sending flag are set before the camera starts, so
            // that the first picture already meets them.
            hub->setFrameCallback(s.videoCallback, s.videoUser);
            hub->setRecorder(&ownRecorder_);
            hub->setSendingEnabled(s.videoSend != 0);
            // Stored before startCamera(), which looks the hub up through hub_.
            hold(hub_, std::move(hub));
            startCamera();
        }
        // Both flags must stand before login(), because login() starts the receiver thread on
        // which createVideoObjects() reads them.
        videoReceiveAllowed_.store(true);
        videoSendPossible_.store(s.videoCapture != 0);
    }
    if (s.audio != 0 && s.audioSend != 0) {
        startAudioEngine(s);
    }

    // The result is not needed: a failed connection has been reported, and the loop below runs on
    // until stop() either way.
    login();

    while (!sessionThread_.stopRequested()) {
        // The check begins with the first received message, so a slow login does not trip it. The
        // condition can hold turn after turn, but reportError() lets one event through.
        if (activitySeen_.load() && clock_.nowMs() - lastActivityMs_.load() > kSilenceLimitMs) {
            reportError(ERR_SILENCE);
        }
        // All waiting messages: one per turn would fall behind the audio levels.
        platform::Message message;
        while (threadQueue_.peek(message)) {
            // Level messages go on to the application's window; other messages, or a session
            // without a window, are taken from the queue and discarded.
            if (message.msg == WM_SESSION_AUDIO_LEVEL && request_.window != nullptr) {
                request_.window->post(message.msg, message.wParam, message.lParam);
            }
        }
        // Without a hub, as when capture was off at login, the request stays pending and nothing
        // is restarted.
        if (restartCamera_.load() && held(hub_) != nullptr) {
            startCamera();
            restartCamera_.store(false);
            log_.writef(platform::Log::kInfo, "RestartVideoCapture:%d",
                        settings_.snapshot().videoDevice);
            // Announces the state after the restart, since the new camera may differ or may have
            // failed to start.
            queueFrame(ownVideoInfo(false));
        }
        loops_.fetch_add(1);
        sessionThread_.sleepFor(kLoopSleepMs);
    }
    if (const auto hub = held(hub_)) {
        hub->stopCamera();
    }
}

// Session thread: (re)starts the camera with the current settings.
void SessionClient::startCamera() {
    const auto hub = held(hub_);
    if (hub == nullptr) {
        return;
    }
    // A fresh snapshot, because the device or the picture size may have been changed since the
    // session was set up.
    const SettingsValues s = settings_.snapshot();
    CaptureHub::Camera c;
    c.device = s.videoDevice;
    c.width = s.videoWidth;
    c.height = s.videoHeight;
    c.depth = s.captureDepth;
    c.fps = s.videoFps;
    c.kbps = ownVideoKbps(s);
    c.codec = s.videoCodec;
    c.english = s.language == kLanguageEnglish;
    hub->startCamera(c);
}

// On mic 2 or 3 the rate is fixed whatever the setting: with videoBitrate 300, mic 1 or no mic
// gives 300 and mic 2 gives 64.
int SessionClient::ownVideoKbps(const SettingsValues& s) const {
    const int mic = ownMic_.load();
    return mic == 2 || mic == 3 ? kSmallMicKbps : s.videoBitrate;
}

bool SessionClient::haveVideo() const {
    const auto hub = held(hub_);
    return hub != nullptr && hub->running() && hub->sendingEnabled() && !hub->noCamera();
}

StreamReceiver* SessionClient::streamReceiver() {
    std::lock_guard lock(objectsMutex_);
    return streamReceiver_.get();
}

// Fragments are dropped while there is no player, that is, before createVideoObjects() has run or
// with video receiving off.
void SessionClient::playVideoFragment(std::span<const std::uint8_t> fragment) {
    if (const auto player = held(player_)) {
        player->input(fragment);
    }
}

void SessionClient::resendVideo(std::uint16_t sequence) {
    std::array<std::uint8_t, SendHistory::kPacketCapacity> packet;
    const std::size_t n = sendHistory_.find(sequence, packet);
    // The history no longer holds a packet with this number, so there is nothing to repeat.
    if (n == 0) {
        return;
    }
    Channel* stream = nullptr;
    {
        // The lock covers the read of the pointer and not the send, so a slow send does not hold
        // up commands. In return, the calling thread must be one that stop() joins before it
        // resets stream_.
        std::lock_guard lock(objectsMutex_);
        stream = stream_.get();
    }
    if (stream != nullptr) {
        stream->send({packet.data(), n});
        videoRepeats_.fetch_add(1);
    }
}

void SessionClient::videoGap() {
    SessionEvent e;
    fillEvent(e, EVT_VIDEO_GAP, {0});
    raise(e);
}

void SessionClient::videoRate(int position, std::int32_t bytesPerSecond) {
    SessionEvent e;
    fillEvent(e, EVT_VIDEO_RATE, {position, bytesPerSecond});
    raise(e);
}

void SessionClient::videoFrame(const void* pixels, std::int32_t bytes,
                               const BITMAPINFOHEADER& format, std::int32_t sid,
                               std::int32_t position) {
    // The fragment header names the sender by the low 16 bits of its id.
    std::int32_t sender = sid;
    // Looks for the full id among the current mic holders: with holder 74565 (0x12345) and sid
    // 9029 (0x2345) the callback gets 74565. The first match wins, and without one sid is passed
    // on as it came.
    for (const auto& h : holders_) {
        const std::int32_t holder = h.load();
        if (holder != 0 && (holder & 0xFFFF) == sid) {
            sender = holder;
            break;
        }
    }
    const auto [callback, user] = settings_.videoTarget();
    if (callback != nullptr) {
        callback(pixels, bytes, &format, user, sender, position);
    }
    // The room recorder takes pictures from one position; those of other positions go to the
    // callback alone.
    if (position == record::RoomVideoRecorder::kRecordedPosition && roomRecorder_.recording()) {
        roomRecorder_.onPicture(pixels, bytes, format, position);
    }
}

// Builds the engine on the session thread before login. It is started before hold() makes it
// visible to other threads, and it is connected to the sender and the speakers later, in
// onSessionInfo().
void SessionClient::startAudioEngine(const SettingsValues& s) {
    (void)s;
    const ToolAudio tool = toolAudio();
    AudioEngineOptions options;
    options.externalCapture = tool.externalCapture;
    if (tool.tap != nullptr) {
        // Copies the tap and its user value, since tool is a local that is gone when the engine
        // calls this.
        options.tap = [tap = tool.tap, user = tool.user](const std::int16_t* pcm, int bytes) {
            tap(pcm, bytes, user);
        };
    }
    auto engine = std::make_shared<AudioEngine>(settings_, clock_, &threadQueue_, options);
    engine->start(AudioEngine::storedDeviceIndex());
    hold(engine_, std::move(engine));
}

bool SessionClient::feedAudio(const void* pcm, int bytes) {
    const auto engine = held(engine_);
    return engine != nullptr && engine->feed(pcm, bytes);
}

void SessionClient::onAudioPacket(std::span<const std::uint8_t> payload) {
    if (const auto speakers = held(speakers_)) {
        speakers->putPacket(payload);
    }
}

// Brings all that depends on who holds a mic up to date: the audio sender, the playout slot, the
// holder table and the own mic number. The handler table calls it before it raises
// EVT_TOKEN_STATUS, so the application's callback already meets the new state.
void SessionClient::onTokenStatus(const TokenStatus& m) {
    const bool holding = m.tokenStatus == protocol::kTokenHeld;
    if (const auto sender = held(audioSender_)) {
        sender->tokenStatus(m.tokenId, m.sessionId, holding);
    }
    if (const auto speakers = held(speakers_)) {
        speakers->setActive(m.tokenId, holding);
    }
    if (m.tokenId >= 1 && m.tokenId <= kMicCount) {
        // Mics count from 1 and the array from 0: token 3 uses element 2.
        std::atomic<std::int32_t>& h = holders_[static_cast<std::size_t>(m.tokenId - 1)];
        if (holding) {
            h.store(m.sessionId);
        } else if (h.load() == m.sessionId) {
            // Cleared if the releasing session is still the recorded one. When session 9 has
            // already taken the mic, a late release by session 5 leaves 9 in place.
            h.store(0);
        }
        if (loggedIn_.load() && m.sessionId == ownSid_.load()) {
            // Stored before the setBitrate() call below, because ownVideoKbps() reads it to choose
            // the rate.
            ownMic_.store(holding ? m.tokenId : 0);
            if (const auto hub = held(hub_); hub != nullptr && holding) {
                hub->setBitrate(ownVideoKbps(settings_.snapshot()));
            }
        }
    }
}

// Runs on the session thread. The channel is opened before the lock is taken, since connecting can
// take long and commands from the application need the same lock.
bool SessionClient::login() {
    const SettingsValues s = settings_.snapshot();
    NetHandle handle = 0;
    if (controlProxyTypeOpens(s.proxyType)) {
        handle = openChannel(request_.serverHost, request_.serverPort, NET_PROTO_TCP, s);
    }
    Login login;
    login.roomId = request_.roomId;
    login.roomPara = request_.roomPara;
    login.gid = request_.gid;
    login.level = request_.level;
    login.ticket = s.loginTicket;
    std::memcpy(login.tail.user.data(), request_.userValues, sizeof request_.userValues);
    std::memcpy(login.tail.block.data(), request_.memberBlock, sizeof request_.memberBlock);
    Frame frame;
    buildFrame(login, frame);

    {
        std::unique_lock lock(objectsMutex_);
        if (handle != 0) {
            // Wrapped at once, so that from here on each way out leaves the closing of the handle
            // to the Channel.
            control_ = std::make_unique<Channel>(handle);
        }
        if (stopping_) {
            return false;
        }
        // The login goes out before the receiver starts and before a ControlSender exists, so it
        // is the first frame on the wire, ahead of any heartbeat.
        if (control_ != nullptr && control_->send(frame.view())) {
            receiver_ = std::make_unique<ControlReceiver>(*this, *control_);
            receiver_->start();
            return true;
        }
    }
    // Reported after the lock is released, because the application's callback may call exports
    // that take it.
    reportError(ERR_CONNECT);
    return false;
}
// Runs on the ControlReceiver thread.
void SessionClient::onSessionInfo(const SessionInfo& info) {
    if (loggedIn_.exchange(true)) {
        return;  // set up once per session
    }
    ownSid_.store(info.sessionId);
    groupId_.store(info.groupId);
    settings_.setVideoOnTcp(info.videoOnTcp);
    const SettingsValues s = settings_.snapshot();
    Channel* stream = nullptr;
    {
        std::lock_guard lock(objectsMutex_);
        // Teardown may have begun since the message was received; objects made after that point
        // would not be stopped by it.
        if (stopping_ || control_ == nullptr) {
            return;
        }
        // Started before the stream channel is opened, so that heartbeats and commands already
        // flow during the steps below.
        sender_ = std::make_unique<ControlSender>(*this, *control_, clock_);
        sender_->start();
    }
    // Opening the stream channel (a handshake with a SOCKS5 proxy) and the
    // keep-alives (100 ms) run without the lock, so that commands and fetches
    // of the application do not wait for them. The channel stays until stop()
    // has seen this thread end.
    NetHandle handle = 0;
    if (streamProxyTypeOpens(s.proxyType)) {
        handle = openChannel(request_.serverHost, info.streamPort, NET_PROTO_UDP, s);
    }
    {
        std::lock_guard lock(objectsMutex_);
        stream_ = std::make_unique<Channel>(handle);  // stop() destroys it, also when under way
        stream = stream_.get();
        if (stopping_) {
            return;
        }
    }
    for (int i = 0; i < kKeepAliveCount; ++i) {
        const auto packet = buildKeepAlive(static_cast<std::uint16_t>(i), platform::tickCount());
        stream->send(packet);
        platform::sleepMs(kKeepAliveSpacingMs);
    }
    {
        std::lock_guard lock(objectsMutex_);
        // Checked again because the lock was free during the keep-alives and stop() may have
        // passed through in the meantime.
        if (stopping_) {
            return;
        }
        if (s.audio != 0) {
            // The delay setting counts when the login asked for delayed playout; otherwise the
            // delay is 0.
            const std::int64_t delay = request_.delayedPlayout != 0 ? s.playoutDelayMs : 0;
            auto speakers = std::make_shared<SpeakerJitterSet>(clock_, &threadQueue_, delay);
            // Mutes that were set before the speakers existed were kept in slotMute_ and are
            // applied now; slot 1 is element 0.
            for (int slot = 1; slot <= kMicCount; ++slot) {
                speakers->setMute(slot, slotMute_[slot - 1].load());
            }
            auto audioSender = std::make_shared<AudioSender>(info.sessionId, *stream_, clock_,
                                                             [this] { reportError(ERR_CHANNEL); });
            audioSender->start();
            if (const auto engine = held(engine_)) {
                // stop() disconnects the engine before it lets go of these two.
                engine->connect(&AudioSender::hook, audioSender.get(), speakers.get());
            }
            // The moves come after connect(), which needs both pointers while the locals still own
            // the objects.
            hold(speakers_, std::move(speakers));
            hold(audioSender_, std::move(audioSender));
        }
        createVideoObjects(info, s);
        // Created last, so that the first packets from the stream find the player and the speakers
        // in place.
        streamReceiver_ = std::make_unique<StreamReceiver>(*this, *stream_, s.video != 0);
        streamReceiver_->start();
    }
    // Outside the locked block, since queueFrame() takes objectsMutex_ itself.
    queueFrame(ownVideoInfo(true));
    auto event = std::make_unique<SessionEvent>();
    // Raised when the set-up is complete, so the application can send commands from inside this
    // callback.
    fillEvent(*event, EVT_LOGGED_IN, {info.sessionId, info.groupId});
    raise(*event);
}

// ControlReceiver thread, objectsMutex_ held.
void SessionClient::createVideoObjects(const SessionInfo& info, const SettingsValues& s) {
    if (videoReceiveAllowed_.load()) {
        const std::uint32_t delay = request_.delayedPlayout != 0
                                        ? CVideoPacketQueue::kDelayedBaseDelayMs
                                        : CVideoPacketQueue::kBaseDelayMs;
        auto player = std::make_shared<VideoPlayer>(*this, clock_, delay);
        player->start();
        hold(player_, std::move(player));
    }
    const auto hub = held(hub_);
    if (videoSendPossible_.load() && hub != nullptr) {
        VideoSender::Output out;
        // The sender keeps plain pointers to the channel, the history and the queue inside
        // sender_. They must outlast its thread, which is why stop() joins that thread before it
        // resets any of them.
        Channel* stream = stream_.get();
        out.stream = [stream](std::span<const std::uint8_t> p) { return stream->send(p); };
        out.history = &sendHistory_;
        out.tcpQueue = &sender_->videoQueue();
        out.videoOnTcp = info.videoOnTcp != 0;
        auto sender = std::make_shared<VideoSender>(info.sessionId, s.videoFps, out, clock_);
        // The subscription, the slot and both sending flags are in place before start(), so the
        // thread works with them from its first pass.
        subscriber_ = hub->registerSubscriber();
        sender->setSlot(hub->slot(subscriber_));
        sender->setSendingEnabled(s.videoSend != 0);
        sender->setSendingPermitted(videoSendPermitted_.load());
        sender->start();
        hold(videoSender_, std::move(sender));
    }
}

// Describes the own video for the room. The announcement after login gives the bit rate in bits
// per second, later updates in the unit of the setting: videoBitrate 300 becomes 300000 or stays
// 300.
VideoInfo SessionClient::ownVideoInfo(bool bitsPerSecond) const {
    const SettingsValues s = settings_.snapshot();
    VideoInfo v;
    v.sessionId = ownSid_.load();
    v.haveVideo = haveVideo() ? 1 : 0;
    // Multiplied in 64 bits, so that a large setting does not overflow before the result is
    // narrowed.
    v.bitrate = bitsPerSecond ? static_cast<std::int32_t>(std::int64_t{s.videoBitrate} * 1000)
                              : s.videoBitrate;
    // Width in the high 16 bits and height in the low ones: 640 x 480 gives 640 * 65536 + 480 =
    // 41943520. onVideoInfo() splits it the same way.
    v.videoSize = static_cast<std::int32_t>((static_cast<std::uint32_t>(s.videoWidth) << 16) |
                                            (static_cast<std::uint32_t>(s.videoHeight) & 0xFFFF));
    v.videoFps = s.videoFps;
    v.videoCodec = s.videoCodecFlag();
    v.videoDevice = s.deviceName;
    return v;
}

// The one way for commands into the ring. The frame is built before the lock is taken. The result
// is false when the message cannot be encoded, before SessionInfo has created the sender, during
// teardown and when the ring has no room. Callers must not hold objectsMutex_.
bool SessionClient::queueFrame(const Message& message) {
    Frame frame;
    if (buildFrame(message, frame) != Error::kNone) {
        return false;
    }
    std::lock_guard lock(objectsMutex_);
    if (sender_ == nullptr || stopping_) {
        return false;
    }
    return sender_->ring().push(frame.view());
}

// Maps each command code to a function that builds a frame from a1 and a2 and queues it.
// queueCommand() searches by halves, so a new entry must go to its place in code order; the
// assertion below refuses to compile otherwise.
std::span<const SessionClient::Command> SessionClient::commandTable() {
    using S = SessionClient;
    using std::intptr_t;
    static constexpr Command kTable[] = {
        {CMD_LEAVE, [](S& s, int, intptr_t) { return s.queueFrame(Leave{}); }},
        {CMD_KICK, [](S& s, int a1, intptr_t) { return s.queueFrame(Kick{a1}); }},
        {CMD_SET_LEVEL,
         [](S& s, int a1, intptr_t a2) {
             return s.queueFrame(MemberLevel{a1, static_cast<std::int32_t>(a2)});
         }},
        {CMD_DISABLE_CHAT,
         [](S& s, int a1, intptr_t) {
             return s.queueFrame(ChatEnable{a1, kChatDisabled});
         }},
        {CMD_TOKEN_OP_1,
         [](S& s, int, intptr_t) {
             return s.queueFrame(TokenOp{s.ownSid(), kTokenOpRelease});
         }},
        {CMD_TOKEN_OP_2,
         [](S& s, int, intptr_t) {
             return s.queueFrame(TokenOp{s.ownSid(), kTokenOpJoinQueue});
         }},
        {CMD_TOKEN_OP_3,
         [](S& s, int, intptr_t) {
             return s.queueFrame(TokenOp{s.ownSid(), kTokenOpLeaveQueue});
         }},
        {CMD_TOKEN_OP_4,
         [](S& s, int, intptr_t) {
             return s.queueFrame(TokenOp{s.ownSid(), kTokenOpFourth});
         }},
        {CMD_TOKEN_ASSIGN,
         [](S& s, int a1, intptr_t a2) {
             // Refused here without sending anything unless the own level is above member. The
             // level starts as the one in the login request and follows MemberLevel messages.
             if (s.ownLevel() <= kLevelMember) {
                 return false;
             }
             return s.queueFrame(
                 TokenOpEx{s.ownSid(), kTokenOpExHandMic, a1, static_cast<std::int32_t>(a2)});
         }},
        {CMD_TOKEN_EX_1,
         [](S& s, int a1, intptr_t a2) {
             return s.queueFrame(
                 TokenOpEx{s.ownSid(), kTokenOpExMicMode, a1, static_cast<std::int32_t>(a2)});
         }},
        {CMD_TOKEN_EX_2,
         [](S& s, int a1, intptr_t a2) {
             return s.queueFrame(
                 TokenOpEx{s.ownSid(), kTokenOpExMicDuration, a1, static_cast<std::int32_t>(a2)});
         }},
        {CMD_TOKEN_EX_3,
         [](S& s, int a1, intptr_t a2) {
             return s.queueFrame(
                 TokenOpEx{s.ownSid(), kTokenOpExQueueMove, a1, static_cast<std::int32_t>(a2)});
         }},
        {CMD_TOKEN_OP_1_FOR,
         [](S& s, int a1, intptr_t) {
             // The same release as for CMD_TOKEN_OP_1, but naming session a1 instead of the own
             // one.
             return s.queueFrame(TokenOp{a1, kTokenOpRelease});
         }},
        {CMD_SET_MAX_VIDEO_FLUX,
         [](S& s, int, intptr_t a2) {
             return s.queueFrame(MaxVideoFlux{static_cast<std::int32_t>(a2)});
         }},
        {CMD_VIDEO_INFO,
         [](S& s, int, intptr_t a2) {
             // a2 is the address of the caller's structure. It is read before the command returns,
             // so it need not live longer.
             const auto* r = reinterpret_cast<const ClarvoVideoInfo*>(a2);
             if (r == nullptr) {
                 return false;
             }
             // strnlen() bounds the device name by its array, so a name that fills the array needs
             // no terminator.
             return s.queueFrame(VideoInfo{
                 r->sessionId, r->haveVideo, r->bitrate, r->videoSize, r->videoFps, r->videoCodec,
                 std::string(r->videoDevice, strnlen(r->videoDevice, sizeof r->videoDevice))});
         }},
        {CMD_SIGNAL, [](S& s, int, intptr_t) { return s.queueFrame(Signal{}); }},
        {CMD_VIDEO_RECV_SWITCH,
         [](S& s, int, intptr_t a2) {
             return s.queueFrame(VideoRecvSwitch{s.ownSid(), static_cast<std::int32_t>(a2)});
         }},
        {CMD_SESSION_PAIR,
         [](S& s, int, intptr_t a2) {
             // a2 must point to two 32-bit values; a null pointer is refused.
             const auto* pair = reinterpret_cast<const std::int32_t*>(a2);
             if (pair == nullptr) {
                 return false;
             }
             return s.queueFrame(SessionPair{pair[0], pair[1]});
         }},
    };
    static_assert(std::ranges::is_sorted(kTable, std::ranges::less{}, &Command::code) &&
                      std::ranges::adjacent_find(kTable, std::ranges::equal_to{}, &Command::code) ==
                          std::end(kTable),
                  "command codes in rising order, each once");
    return kTable;
}

bool SessionClient::queueCommand(int code, int a1, std::intptr_t a2) {
    const auto table = commandTable();
    const auto it = std::ranges::lower_bound(table, code, std::ranges::less{}, &Command::code);
    // The search gives the first entry that is not below the code. For a code that falls in a gap
    // this is the next higher command, hence the comparison.
    if (it == table.end() || it->code != code) {
        return false;  // any other code: nothing
    }
    return it->queue(*this, a1, a2);
}

bool SessionClient::queueData(std::string_view text, std::int32_t addressee, std::uint8_t kind) {
    return queueFrame(Data{ownSid_.load(), addressee, kind, std::string(text)});
}

std::size_t SessionClient::fetchData(char* buffer, std::size_t capacity, std::int32_t* from,
                                     std::int32_t* to, std::int32_t* kind) {
    // Held during the fetch, so that stop() cannot destroy the receiver and its queue in the
    // middle of it.
    std::lock_guard lock(objectsMutex_);
    if (receiver_ == nullptr) {
        return 0;
    }
    return receiver_->dataQueue().fetch(buffer, capacity, from, to, kind);
}

void SessionClient::applyParameter(int code, const void* value, int len) {
    (void)value;
    (void)len;
    // The settings already hold the new value. Going through ownVideoKbps() keeps the small rate
    // while the session is on mic 2 or 3, whatever bit rate was just set.
    if (code == PARAM_VIDEO_BITRATE) {
        if (const auto hub = held(hub_)) {
            hub->setBitrate(ownVideoKbps(settings_.snapshot()));
        }
    }
    if (code == PARAM_VIDEO_WIDTH || code == PARAM_VIDEO_BITRATE || code == PARAM_VIDEO_SEND) {
        const auto hub = held(hub_);
        const auto sender = held(videoSender_);
        if (hub != nullptr && sender != nullptr) {
            // Hub and sender get the same flag, so that encoding and sending are switched
            // together.
            const bool send = settings_.snapshot().videoSend != 0;
            hub->setSendingEnabled(send);
            sender->setSendingEnabled(send);
        }
        // The room is told after the switch, because haveVideo() looks at the hub's sending flag.
        queueFrame(ownVideoInfo(false));
    }
    if (code == PARAM_SLOT_MUTE && len == 2 && value != nullptr) {
        const auto* bytes = static_cast<const std::uint8_t*>(value);
        // The value is a slot counted from 0 and a flag: bytes {2, 1} mute slot 3, and {2, 0} open
        // it again.
        const int slot = bytes[0] + 1;
        if (slot >= 1 && slot <= kMicCount) {
            // Remembered even without speakers, so that a mute set before login takes effect when
            // onSessionInfo() creates them.
            slotMute_[slot - 1].store(bytes[1] != 0);
            if (const auto speakers = held(speakers_)) {
                speakers->setMute(slot, bytes[1] != 0);
            }
        }
    }
}

void SessionClient::raiseEvent(std::int32_t kind, std::initializer_list<std::int32_t> fields,
                               const void* data, std::int32_t length) {
    auto event = std::make_unique<SessionEvent>();
    fillEvent(*event, kind, fields);
    raise(*event, data, length);
}

void SessionClient::onMemberLevel(const MemberLevel& m) {
    if (loggedIn_.load() && m.sessionId == ownSid_.load()) {
        // Updated before the event goes out, so a command sent from the callback is checked
        // against the new level.
        ownLevel_.store(m.level);
    }
    raiseEvent(EVT_MEMBER_LEVEL, {m.sessionId, m.level});
}

void SessionClient::onVideoInfo(const VideoInfo& m) {
    auto event = std::make_unique<SessionEvent>();
    SessionEvent& e = *event;
    fillEvent(e, EVT_VIDEO_INFO, {m.sessionId, m.haveVideo, m.bitrate});
    char text[64];
    // Undoes the packing of ownVideoInfo(): 41943520 becomes "640*480".
    std::snprintf(text, sizeof text, "%d*%d", m.videoSize >> 16, m.videoSize & 0xFFFF);
    putText(e, 0, text);
    std::snprintf(text, sizeof text, "%d", m.videoFps);
    putText(e, 1, text);
    std::snprintf(text, sizeof text, "%d", m.videoCodec);
    putText(e, 2, text);
    putText(e, 3, m.videoDevice);
    raise(e);
}

void SessionClient::onVideoSend(const VideoSend& m) {
    // The message names the session it is meant for; those for other sessions are ignored.
    if (!loggedIn_.load() || m.sendSessionId != ownSid_.load()) {
        return;
    }
    const bool permitted = m.sendOp == kVideoSendOn;
    // Kept as well as passed on, since createVideoObjects() takes the initial permission of a new
    // sender from here.
    videoSendPermitted_.store(permitted);
    if (const auto sender = held(videoSender_)) {
        sender->setSendingPermitted(permitted);
    }
    if (const auto hub = held(hub_)) {
        hub->setSendingPermitted(permitted);
    }
}

const SessionClient::MessageTable& SessionClient::messageHandlers() {
    using S = SessionClient;
    // The handlers get the session as an argument and capture nothing, so one constant table
    // serves all sessions. They run on the control receiver's thread, so a slow handler or
    // callback delays the reading of the next frame.
    static constexpr MessageTable kTable =
        MessageTable{}
            .on<LoginAck>([](S& s, const LoginAck& m) {
                s.raiseEvent(EVT_LOGIN_ACK, {m.loginAck, m.reason});
            })
            .on<SessionInfo>([](S& s, const SessionInfo& m) { s.onSessionInfo(m); })
            .on<Kick>([](S& s, const Kick&) { s.raiseEvent(EVT_KICKED, {}); })
            .on<Signal>([](S& s, const Signal&) { s.raiseEvent(EVT_SIGNAL, {}); })
            .on<MemberJoin>([](S& s, const MemberJoin& m) {
                s.raiseEvent(EVT_MEMBER_JOIN,
                             {m.sessionId, m.level, m.gid, m.tail.user[0], m.tail.user[1],
                              m.tail.user[2], m.tail.user[3]},
                             m.tail.block.data(), static_cast<std::int32_t>(m.tail.block.size()));
            })
            .on<MemberLeave>(
                [](S& s, const MemberLeave& m) { s.raiseEvent(EVT_MEMBER_LEAVE, {m.sessionId}); })
            .on<MemberLevel>([](S& s, const MemberLevel& m) { s.onMemberLevel(m); })
            .on<ChatEnable>([](S& s, const ChatEnable& m) {
                s.raiseEvent(EVT_CHAT_ENABLE, {m.sessionId, m.chatEnable});
            })
            .on<MaxVideoFlux>([](S& s, const MaxVideoFlux& m) {
                s.raiseEvent(EVT_MAX_VIDEO_FLUX, {m.maxVideoFlux});
            })
            .on<VideoInfo>([](S& s, const VideoInfo& m) { s.onVideoInfo(m); })
            .on<VideoSend>([](S& s, const VideoSend& m) { s.onVideoSend(m); })
            .on<TokenCount>(
                [](S& s, const TokenCount& m) { s.raiseEvent(EVT_TOKEN_COUNT, {m.tokenNumber}); })
            .on<TokenStatus>([](S& s, const TokenStatus& m) {
                s.onTokenStatus(m);
                s.raiseEvent(EVT_TOKEN_STATUS,
                             {m.sessionId, m.tokenId, m.tokenStatus, m.commandSessionId});
            })
            .on<TokenOp>([](S& s, const TokenOp& m) {
                s.raiseEvent(EVT_TOKEN_OP, {m.tokenOp, m.sessionId});
            })
            .on<TokenOpEx>([](S& s, const TokenOpEx& m) {
                s.raiseEvent(EVT_TOKEN_OP_EX, {m.tokenOp, m.p0, m.p1});
            })
            .on<TokenConfig>([](S& s, const TokenConfig& m) {
                s.raiseEvent(EVT_TOKEN_CONFIG, {m.tokenId, m.tokenEnable, m.tokenDuration});
            })
            .on<VideoPacket>([](S& s, const VideoPacket& m) {
                // A video packet on the control channel still carries its stream header. It is cut
                // off here, and a packet with nothing behind it is dropped: kStreamHeaderSize +
                // 100 bytes hand 100 to the player.
                if (m.packet.size() > kStreamHeaderSize) {
                    s.playVideoFragment(std::span(m.packet).subspan(kStreamHeaderSize));
                }
            })
            .on<VideoGap>([](S& s, const VideoGap&) { s.raiseEvent(EVT_VIDEO_GAP, {0}); })
            .on<MemberStat>(
                [](S& s, const MemberStat& m) { s.raiseEvent(EVT_MEMBER_STAT, {m.memberStat}); })
            // These only count as activity. MSG_DATA is taken by the ControlReceiver,
            // which moves its text into the data queue.
            .ignore<Heartbeat, Login, Leave, VideoRoute, VideoRecvSwitch, SessionPair, Data,
                    Unknown>();
    return kTable;
}

void SessionClient::handleMessage(const Message& message) {
    messageHandlers().dispatch(*this, message);
}

// Takes the session down in a fixed order: end the session thread, send the leave message, stop
// the media sources, ask all threads to stop, close the channels, join, then destroy. It must not
// run on a thread of the session, since it would wait for itself. A second call returns at once.
void SessionClient::stop() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    platform::sleepMs(kTeardownStartMs);

    // Set before anything is closed, so that the failures this causes are not reported as errors.
    stopRequested_.store(true);
    // Comes first, because this thread could otherwise still log in or restart the camera. When
    // login() is under way, this waits until it returns.
    sessionThread_.stop();  // wakes its turn's sleep and joins

    ControlSender* sender = nullptr;
    {
        std::lock_guard lock(objectsMutex_);
        sender = sender_.get();
        if (sender != nullptr) {
            Frame leave;
            buildFrame(Leave{}, leave);
            // Pushed directly, since queueFrame() would ask for the lock held here. With stopping_
            // set below under the same lock, no command can follow the leave message into the
            // ring.
            sender->ring().push(leave.view());
            sender->wake();
        }
        stopping_ = true;  // the receiver thread creates nothing from now on
    }
    if (sender != nullptr) {
        // Give the sender up to 200 ms to put MSG_LEAVE on the wire.
        sender->waitDrained(kLeaveWaitMs);
        sender->requestStop();
    }
    // The session thread has ended and the receiver makes nothing from now on: these are
    // all the media objects there are.
    auto engine = held(engine_);
    auto hub = held(hub_);
    auto audioSender = held(audioSender_);
    auto speakers = held(speakers_);
    auto videoSender = held(videoSender_);
    auto player = held(player_);
    if (hub) {
        hub->stopCamera();
    }
    {
        // onSessionInfo() connects the engine under the same lock, so connecting and disconnecting
        // cannot overlap.
        std::lock_guard lock(objectsMutex_);
        if (engine) {
            engine->stop();
            // The engine holds plain pointers to the audio sender and the speakers, so it must let
            // go of them before they are destroyed.
            engine->disconnect();
        }
    }

    std::unique_lock lock(objectsMutex_);
    // All threads are asked to stop before a channel is closed; a read or send that then fails is
    // taken as part of the teardown.
    if (sender_) {
        sender_->requestStop();
    }
    if (receiver_) {
        receiver_->requestStop();
    }
    if (audioSender) {
        audioSender->requestStop();
    }
    if (videoSender) {
        videoSender->requestStop();
    }
    if (player) {
        player->requestStop();
    }
    if (streamReceiver_) {
        streamReceiver_->requestStop();
    }
    if (control_) {
        // Wakes the receiver if it is blocked in recv(); otherwise the join below might not
        // return.
        control_->close();
    }
    if (stream_) {
        stream_->close();
    }
    // Join without the lock: a receiver may be inside the event callback, which
    // can call back into the exports. Only this function resets the objects.
    ControlSender* const controlSender = sender_.get();
    ControlReceiver* const controlReceiver = receiver_.get();
    StreamReceiver* const streamReceiver = streamReceiver_.get();
    lock.unlock();
    if (controlSender != nullptr) {
        controlSender->join();
    }
    if (controlReceiver != nullptr) {
        controlReceiver->join();
    }
    if (streamReceiver != nullptr) {
        streamReceiver->join();
    }
    if (audioSender) {
        audioSender->join();
    }
    if (videoSender) {
        videoSender->join();
    }
    if (player) {
        player->join();
    }
    lock.lock();
    // Every thread that used the media objects has ended: let go of them, in this order.
    {
        // Taken while objectsMutex_ is held; code that needs both locks must keep this order.
        std::lock_guard media(mediaMutex_);
        engine_.reset();
        hub_.reset();
        audioSender_.reset();
        speakers_.reset();
        videoSender_.reset();
        player_.reset();
    }
    // With the members empty, the local copies keep the objects alive up to here, and this
    // sequence sets when this function gives each one up.
    audioSender.reset();
    speakers.reset();
    sender_.reset();
    receiver_.reset();
    hub.reset();
    engine.reset();
    videoSender.reset();
    player.reset();
    streamReceiver_.reset();
    // The channels go last, because the senders and receivers destroyed above refer to them.
    control_.reset();
    stream_.reset();
    // Nothing writes to the recorders any more: finish what they record.
    if (ownRecorder_.recording()) {
        ownRecorder_.stop();
    }
    roomRecorder_.stop();
}

}  // namespace parla::viewlib
