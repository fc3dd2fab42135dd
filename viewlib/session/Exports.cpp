// The ClarvoLib_* exports. One SessionClient per process; login and teardown
// are serialised by one lock, the other exports read the session pointer.
#include <algorithm>
#include <array>
#include <atomic>
#include <codecvt>
#include <cstring>
#include <locale>
#include <mutex>
#include <string>
#include <vector>

#include "media/Osmo.h"
#include "net/NetlaneLib.h"
#include "platform/CodePage.h"
#include "platform/UserFolders.h"
#include "protocol/Wire.h"
#include "viewlib/ClarvoLib.h"
#include "viewlib/ClarvoLibTools.h"
#include "viewlib/audio/AudioEngine.h"
#include "viewlib/audio/AudioSender.h"
#include "viewlib/audio/LatencyTrace.h"
#include "viewlib/audio/SpeakerJitterSet.h"
#include "viewlib/audio/ToolHooks.h"
#include "viewlib/session/SessionClient.h"
#include "viewlib/session/SessionSettings.h"
#include "viewlib/session/StreamReceiver.h"
#include "viewlib/session/ViewLog.h"
#include "viewlib/video/CaptureHub.h"
#include "viewlib/video/VideoSender.h"

using parla::viewlib::SessionClient;
using parla::viewlib::sessionSettings;
using parla::viewlib::viewlibLog;

namespace {

// Held by login and close for their whole duration, including the joins in SessionClient::stop().
// It is not recursive, so code that holds it must call closeSession() and not
// ClarvoLib_CloseClient().
std::mutex g_lifecycle;
std::atomic<SessionClient*> g_session{nullptr};

// Camera names of the last enumeration; 32 until the first one.
constexpr int kMaxCameras = 32;
std::mutex g_camerasMutex;
std::array<std::string, kMaxCameras> g_cameraNames;
// Before the first enumeration the names are empty but indexes 0 to 31 are accepted: asking for
// index 5 then stores an empty string and returns 5.
int g_cameraCount = kMaxCameras;

// Expects g_lifecycle to be held. The caller must not be inside an event callback of the session,
// because stop() joins the threads that run those callbacks.
void closeSession() {
    SessionClient* session = g_session.load();
    if (session == nullptr) {
        return;
    }
    session->stop();
    // Cleared after stop(), so that exports called from an event callback while the threads wind
    // down still find the session.
    g_session.store(nullptr);
    delete session;
}

// Runs body and turns a C++ exception into the given failure value, so that none crosses the C
// interface. Locks taken inside body are released by the unwinding before the value is returned.
template <class F>
auto guarded(int failure, F&& body) noexcept -> int {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

}  // namespace

extern "C" {

int ClarvoLib_Initial(void) {
    return guarded(0, [] {
        parla::platform::Log& log = viewlibLog();
        // A repeated call keeps the log file that is already open and sets the level again.
        if (!log.isOpen()) {
            log.open(parla::platform::logFilePath(parla::viewlib::kLogFile));
        }
        log.setLevel(3);
        NetInitial();
        // The result tells how the media library started; a positive value from it becomes 1.
        return InitializeOsmoLib() > 0 ? 1 : 0;
    });
}

int ClarvoLib_Uninitial(void) {
    return guarded(0, [] {
        // The session goes first, since its threads use both libraries that are shut down next.
        // This call takes g_lifecycle itself, so the lock must not be held here.
        ClarvoLib_CloseClient();
        DeleteOsmoLib();
        return NetDeInitial();
    });
}

int ClarvoLib_GetVersion(void) {
    return 0;
}

// Works in two ways: with a null name it enumerates the cameras and returns their count, otherwise
// it copies the name at index from the last enumeration and returns index. The lock covers the
// whole call, so a lookup does not meet a half-filled table. An index outside the table, or an
// exception, gives -1.
int ClarvoLib_GetVideoDeviceName(char* name, int index) {
    return guarded(-1, [&] {
        std::lock_guard lock(g_camerasMutex);
        if (name == nullptr) {
            // A fresh enumeration of the cameras into the table.
            g_cameraNames = {};
            // The table is emptied before the library is asked, so a failure on the way leaves no
            // names of an earlier enumeration behind.
            g_cameraCount = 0;
            OsmoHandle capture = OsmoCreateVideo();
            if (capture == nullptr) {
                return 0;
            }
            constexpr int kEntry = 256;  // UTF-16 units per name
            // One flat array with a fixed stride: the name of camera 2 starts at unit 2 * 256 =
            // 512.
            std::vector<char16_t> names(static_cast<std::size_t>(kMaxCameras) * kEntry);
            std::int32_t count = kMaxCameras;
            if (OsmoRefreshVideoDeviceList(capture, names.data(), &count, 1) != 1) {
                count = 0;
            }
            OsmoDestroyVideo(capture);
            // The count comes back from the library and is used as an index below, so it is held
            // to the size of the table.
            count = std::clamp(count, 0, kMaxCameras);
            for (int i = 0; i < count; ++i) {
                const char16_t* entry = names.data() + static_cast<std::size_t>(i) * kEntry;
                std::size_t n = 0;
                // Stops after 255 units, so an entry without a terminator does not run into the
                // next name.
                while (n < kEntry - 1 && entry[n] != 0) {
                    ++n;
                }
                const std::u16string wide(entry, n);
                // The "?" given to the converter is what to_bytes() returns for a name that is not
                // valid UTF-16; without it the conversion would throw and the enumeration would
                // end with -1.
                g_cameraNames[static_cast<std::size_t>(i)] = parla::platform::utf8ToCodePage(
                    std::wstring_convert<std::codecvt_utf8_utf16<char16_t>, char16_t>("?", u"?")
                        .to_bytes(wide));
            }
            g_cameraCount = count;
            return g_cameraCount;
        }
        if (index < 0 || index >= g_cameraCount) {
            return -1;
        }
        const std::string& n = g_cameraNames[static_cast<std::size_t>(index)];
        constexpr std::size_t kNameBuffer = 1024;
        // The caller's buffer must hold 1024 bytes, as its size is not passed in. A longer name is
        // cut to 1023 bytes plus the terminator.
        const std::size_t len = std::min(n.size(), kNameBuffer - 1);
        std::memcpy(name, n.data(), len);
        name[len] = '\0';
        return index;
    });
}

// Replaces a running session with a new one. A result of 1 says that the session thread was
// started; whether the connection and the login succeed is told later through events.
int ClarvoLib_LoginServer(const LoginRequest* request) {
    if (request == nullptr) {
        return 0;
    }
    return guarded(0, [&] {
        std::lock_guard lock(g_lifecycle);
        closeSession();
        // Set before the new session starts, because its threads work from snapshots of these
        // settings.
        sessionSettings().setDelayedPlayout(request->delayedPlayout);
        auto* session = new SessionClient(*request, sessionSettings(),
                                          parla::platform::steadyClock(), viewlibLog());
        g_session.store(session);
        return session->start() ? 1 : 0;
    });
}

// Returns 1 when there was a session to close and 0 when there was none. It blocks until the
// threads of the session have ended.
int ClarvoLib_CloseClient(void) {
    return guarded(0, [] {
        std::lock_guard lock(g_lifecycle);
        const bool had = g_session.load() != nullptr;
        closeSession();
        return had ? 1 : 0;
    });
}

// A result of 1 means that the frame entered the command ring, not that it was sent. For some
// codes a2 carries a pointer, which is read during this call.
int ClarvoLib_Command(int code, int a1, intptr_t a2) {
    return guarded(0, [&] {
        SessionClient* s = g_session.load();
        return s != nullptr && s->queueCommand(code, a1, a2) ? 1 : 0;
    });
}

int ClarvoLib_SendData(const char* text, int length, int addressee, int kind) {
    (void)length;  // the text is NUL-terminated
    return guarded(0, [&] {
        SessionClient* s = g_session.load();
        if (s == nullptr || text == nullptr) {
            return 0;
        }
        // A longer text is cut at kMaxDataText bytes without an error, and the scan does not read
        // past that bound.
        const std::size_t n = strnlen(text, parla::protocol::kMaxDataText);
        // Just the low byte of kind travels: 0x101 is sent as 1.
        return s->queueData({text, n}, addressee, static_cast<std::uint8_t>(kind & 0xFF)) ? 1 : 0;
    });
}

int ClarvoLib_FetchData(char* buffer, int capacity, int* from, int* to, int* kind) {
    return guarded(0, [&] {
        SessionClient* s = g_session.load();
        if (s == nullptr) {
            return 0;
        }
        // A negative capacity counts as 0. The oldest entry is still removed then, and the result
        // is its text length.
        const std::size_t cap = capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
        return static_cast<int>(s->fetchData(buffer, cap, from, to, kind));
    });
}

int ClarvoLib_SetParameters(int code, const void* value, int len) {
    return guarded(0, [&] {
        // Stored first, because applyParameter() mostly rereads the settings instead of using
        // value. Without a session the value stays in the settings, on which the next login
        // builds.
        const bool known = sessionSettings().set(code, value, len);
        if (SessionClient* s = g_session.load()) {
            s->applyParameter(code, value, len);
        }
        return known ? 1 : 0;
    });
}

int ClarvoLib_RestartVideoCapture(void) {
    SessionClient* s = g_session.load();
    if (s == nullptr) {
        return 0;
    }
    // This is a request: the session thread restarts the camera in one of its next turns, so 1
    // does not tell whether the camera came up.
    s->requestCameraRestart();
    return 1;
}

int ClarvoLib_Record_Start(const char* fileName, int mode) {
    return guarded(0, [&] {
        SessionClient* s = g_session.load();
        if (s == nullptr || fileName == nullptr) {
            return 0;
        }
        // The mode picks one of two independent recorders, so both can run at the same time; an
        // unknown mode gives 0.
        switch (mode) {
            case parla::viewlib::record::kOwnStream:
                return static_cast<int>(s->ownStreamRecorder().start(fileName));
            case parla::viewlib::record::kRoomVideo:
                return static_cast<int>(s->roomVideoRecorder().start(fileName));
            default:
                return 0;
        }
    });
}

int ClarvoLib_Record_Stop(int mode) {
    return guarded(0, [&] {
        SessionClient* s = g_session.load();
        if (s == nullptr) {
            return 0;
        }
        switch (mode) {
            case parla::viewlib::record::kOwnStream:
                return s->ownStreamRecorder().stop();
            case parla::viewlib::record::kRoomVideo:
                return s->roomVideoRecorder().stop();
            default:
                return 0;
        }
    });
}

int ClarvoLib_DeleteMessage(int a, int b) {
    (void)a;
    (void)b;
    return 0;
}

// A session reads the tool settings once, when it sets up its audio, so this is to be called
// before the login it is meant for.
int ClarvoLibTool_SetCaptureFeed(int on) {
    return guarded(0, [&] {
        parla::viewlib::setToolCaptureFeed(on != 0);
        return 1;
    });
}

int ClarvoLibTool_FeedCapture(const void* pcm, int bytes) {
    return guarded(0, [&] {
        SessionClient* s = g_session.load();
        return s != nullptr && s->feedAudio(pcm, bytes) ? 1 : 0;
    });
}

int ClarvoLibTool_SetLatencyTrace(const char* path) {
    return guarded(0, [&] { return parla::viewlib::LatencyTrace::open(path) ? 1 : 0; });
}

// The tap and user are copied into the audio engine's options at set-up, so user must stay valid
// as long as that session plays.
int ClarvoLibTool_SetPlayoutTap(ClarvoPcmTap tap, void* user) {
    return guarded(0, [&] {
        parla::viewlib::setToolPlayoutTap(tap, user);
        return 1;
    });
}

// The result is zeroed first and each part of the session fills its own fields, so a part that
// does not exist leaves zeros. The return value is 1 whenever there is a session, even one without
// audio. The counters are read one after another while the threads run, so they need not fit each
// other exactly.
int ClarvoLibTool_GetVoiceStats(ClarvoVoiceStats* out) {
    return guarded(0, [&] {
        if (out == nullptr) {
            return 0;
        }
        *out = ClarvoVoiceStats{};
        SessionClient* s = g_session.load();
        if (s == nullptr) {
            return 0;
        }
        if (const auto engine = s->audioEngine()) {
            out->blocksCaptured = engine->blocksCaptured();
            out->blocksPlayed = engine->blocksPlayed();
            out->blocksRefused = engine->blocksRefused();
            out->deviceUnderruns = static_cast<std::uint64_t>(engine->deviceUnderruns());
            out->blocksCut = static_cast<std::uint64_t>(engine->deviceCuts());
        }
        if (const auto sender = s->audioSender()) {
            out->blocksSent = sender->sent();
        }
        if (const auto speakers = s->speakers()) {
            out->packetsStored = speakers->packetsStored();
            out->unitsTaken = speakers->unitsTaken();
            out->unitsConcealed = speakers->unitsConcealed();
            out->unitsLate = speakers->unitsLate();
        }
        return 1;
    });
}

// Works like the voice statistics: zeroed first, then filled by the parts that exist, with 0
// returned when there is no session.
int ClarvoLibTool_GetVideoStats(ClarvoVideoStats* out) {
    return guarded(0, [&] {
        if (out == nullptr) {
            return 0;
        }
        *out = ClarvoVideoStats{};
        SessionClient* s = g_session.load();
        if (s == nullptr) {
            return 0;
        }
        if (const auto hub = s->captureHub()) {
            out->unitsEncoded = hub->unitsEncoded();
        }
        out->repeats = s->videoRepeats();
        if (const auto sender = s->videoSender()) {
            out->unitsSent = sender->unitsSent();
            out->packetsSent = sender->packetsSent();
        }
        if (const auto player = s->videoPlayer()) {
            out->unitsQueued = player->unitsQueued();
            out->framesPlayed = player->framesDelivered();
            out->unitsUndecoded = player->unitsUndecoded();
        }
        if (auto* receiver = s->streamReceiver()) {
            out->resendRequests = receiver->video().requestsSent();
            out->resumes = receiver->video().resumesSent();
            out->repairs = receiver->video().repairs();
            out->repairMsTotal = receiver->video().repairMsTotal();
            out->repairMsMax = receiver->video().repairMsMax();
            out->duplicates = receiver->video().duplicates();
            out->outOfWindow = receiver->video().outOfWindow();
        }
        return 1;
    });
}

}  // extern "C"
