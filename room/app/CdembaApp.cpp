/*
 * Takes the room client from process start to the point where the room window could open.
 * InitInstance() reads the settings, claims the single-instance marker, opens the log, copies the
 * launch record out of shared memory and posts a room check built from it; the answer fills the
 * room, user and ticket members. A stage that fails sets its own Outcome and ends the start-up
 * there. A global pointer to the object lets appLog() find its log.
 */
#include "room/app/CdembaApp.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/CodePage.h"
#include "platform/MessageBox.h"
#include "platform/NamedSharedMemory.h"
#include "platform/UserFolders.h"

namespace parla::room {

namespace {

std::atomic<CdembaApp*> gApp{nullptr};

// Outside texts (records, answers) go into the log as one line each.
std::string oneLine(std::string text) {
    for (char& c : text) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return text;
}

}  // namespace

bool wantsUsage(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            return true;
        }
    }
    return false;
}

platform::Log& appLog() {
    // Serves callers that run before InitInstance() or after the destructor. A reference to the
    // application's own log is valid only while that object lives, so fetch it anew instead of
    // keeping it.
    static platform::Log fallback;
    CdembaApp* app = gApp.load();
    return app != nullptr ? app->log() : fallback;
}

CdembaApp::CdembaApp(AppConfig config) : config_(std::move(config)) {
    if (config_.launchBlockName.empty()) {
        config_.launchBlockName = platform::NamedSharedMemory::launchBlockName();
    }
}

CdembaApp::~CdembaApp() {
    CdembaApp* self = this;
    // Clears the pointer only if it still names this object; when another CdembaApp has registered
    // since, that registration stays.
    gApp.compare_exchange_strong(self, nullptr);
}

CdembaApp* CdembaApp::instance() {
    return gApp.load();
}

bool CdembaApp::InitInstance() {
    outcome_ = Outcome::kNotRun;
    // Registered before the other steps, so that appLog() calls made during start-up already reach
    // this object's log.
    gApp.store(this);

    readRoomSettings(config_.settingsPath.empty() ? defaultSettings()
                                                  : platform::SettingsFile(config_.settingsPath),
                     settings_);
    if (!settings_.codePage.empty() && !platform::setCodePage(settings_.codePage)) {
        log_.writef(platform::Log::kWarn, "Unknown code page %s, keeping %s",
                    settings_.codePage.c_str(), platform::codePage().c_str());
    }

    const auto marker = instance_.acquire(config_.instanceName, config_.runtimeDirectory);
    // Any result but kCreated counts as a client already running, though a nonzero MM lets the
    // start-up carry on. The check precedes openLog(), so a refused client does not open the log
    // file.
    if (marker != platform::SingleInstance::Result::kCreated && settings_.mm == 0) {
        instance_.release();
        platform::showMessageBox(kAlreadyInRoomText, kAlreadyInRoomCaption,
                                 platform::kMbOk | platform::kMbIconInformation);
        outcome_ = Outcome::kAlreadyRunning;
        return false;
    }

    openLog();

    if (!readLaunchParameters()) {
        return false;
    }
    outcome_ = Outcome::kReady;
    // Ready: main() runs the room window (runRoomWindow: the web views, the
    // session library's ClarvoLib_Initial, CdembaDlg, ClarvoLib_Uninitial).
    return false;
}

// Frees the marker that InitInstance() still holds when the launch record or the room check
// failed; only its already-running path releases the marker itself.
int CdembaApp::ExitInstance() {
    instance_.release();
    return 0;
}

void CdembaApp::openLog() {
    log_.open(config_.logPath.empty() ? platform::logFilePath(kLogFile) : config_.logPath);
    if (settings_.log >= platform::Log::kDebug && settings_.log <= platform::Log::kNone) {
        log_.setLevel(settings_.log);
    }
}

bool CdembaApp::readLaunchParameters() {
    std::string text;
    {
        platform::NamedSharedMemory block;
        if (!block.open(config_.launchBlockName, platform::NamedSharedMemory::kLaunchBlockSize,
                        false)) {
            const bool mapFailed = block.error() == platform::NamedSharedMemory::Error::kMapFailed;
            platform::showMessageBox(mapFailed ? "ERROR:2" : "ERROR:1", "DEMBA", platform::kMbOk);
            log_.write(platform::Log::kError, "ReadPara Failed.");
            outcome_ = Outcome::kReadParaFailed;
            return false;
        }
        // A private copy of the text, at most one byte short of the block.
        const char* view = static_cast<const char*>(block.data());
        text.assign(view, strnlen(view, block.size() - 1));
    }

    auto parsed = parseLaunchParameters(text);
    if (!parsed) {
        platform::showMessageBox(kBadLaunchRecordText, kAppCaption, platform::kMbOk);
        // The record can be a JSON object and still be refused: {"TOKEN":"abc","GID":"7"} fails
        // because GID is a string, tokenOf() still finds abc, and the log line reads
        // {"TOKEN":"","GID":"7"}.
        log_.write(platform::Log::kError, oneLine(redactToken(text, tokenOf(text))));
        outcome_ = Outcome::kLaunchRecordBad;
        return false;
    }
    launch_ = std::move(*parsed);
    log_.write(platform::Log::kInfo, "LoginPara " + oneLine(redactToken(text, launch_.token)));
    if (!roomCheck()) {
        outcome_ = Outcome::kRoomCheckFailed;
        return false;
    }
    return true;
}

bool CdembaApp::roomCheck() {
    const std::string body = buildRoomCheckBody(launch_);
    const auto answer = PostForm(launch_.checkUrl, body.data(), body.size(), config_.post);
    if (!answer) {
        log_.write(platform::Log::kError, PostFormLastError());
        return false;
    }
    auto checked = parseRoomCheckAnswer(*answer);
    if (!checked) {
        log_.write(platform::Log::kError,
                   oneLine(redactToken(redactToken(*answer, launch_.token), ticketOf(*answer))));
        return false;
    }
    // The members change only from here on, once the whole answer has parsed, so a failed check
    // leaves them as they were.
    roomPara_ = std::move(checked->room);
    // Each override works alone: with PORT 7000 and no IP set, an answer naming port 9000 gives
    // port 7000 on the answer's own host.
    if (!settings_.ip.empty()) {
        roomPara_.serverIp = settings_.ip;
    }
    if (settings_.port != 0) {
        roomPara_.serverPort = settings_.port;
    }
    userPara_ = checked->user;
    loginTicket_ = std::move(checked->ticket);
    log_.write(
        platform::Log::kInfo,
        "RoomPara " + oneLine(redactToken(redactToken(*answer, launch_.token), loginTicket_)));
    return true;
}

}  // namespace parla::room
