// parla-client: a headless room client. Logs into a room through the
// ClarvoLib_* exports, prints each event as one line on standard output and
// reads commands from standard input, one per line:
//   say TEXT            chat to everybody
//   to SID TEXT         chat addressed to one member
//   whisper SID TEXT    whisper to one member
//   data SID KIND TEXT  room data with any kind byte (TEXT sent as is)
//   queue / unqueue     join / leave the mic queue
//   release             give up the own mic
//   cmd CODE A1 A2      any ClarvoLib_Command (numbers in decimal or 0x hex)
//   param CODE VALUE    ClarvoLib_SetParameters with an int value
//   mute SLOT 0|1       PARAM_SLOT_MUTE for mic slot 1..3
//   speak FILE          with --feed: the WAV file becomes the microphone
//   quit                close the session and exit (also at end of input)
#include <CLI/CLI.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "VideoTap.h"
#include "Wav.h"
#include "media/Osmo.h"
#include "net/NetlaneLib.h"
#include "parla/Version.h"
#include "platform/CodePage.h"
#include "platform/PeriodicTimer.h"
#include "platform/Worker.h"
#include "viewlib/ClarvoLib.h"
#include "viewlib/ClarvoLibTools.h"

namespace {

// One event on its way from the session's callback to the printing thread. Both parts are copies,
// so what is printed later does not depend on the pointers the callback was given. data stays
// empty for an event without a payload.
struct Copied {
    SessionEvent event;
    std::string data;
};

// Hands events from the library's callback to a printing thread: onEvent() queues a copy, run()
// takes the copies in the order they were queued and print() turns each into at most one line.
// finish() belongs after the last event that should still appear in the output.
class Printer {
  public:
    // Events beyond this wait nowhere: they are counted and dropped, so that a server that
    // floods the session cannot grow the queue without bound (as the session's own data queue).
    static constexpr std::size_t kMaxQueued = 8192;

    // Runs on the library's thread, with the Printer that main() set as PARAM_EVENT_USER in user;
    // that object must outlive the session. It copies and queues but does not print, so slow
    // output does not hold up the caller.
    static void onEvent(const SessionEvent* event, const void* data, int32_t length, void* user) {
        auto* self = static_cast<Printer*>(user);
        {
            // The limit is tested before the payload is copied, so during a flood a refused event
            // costs a counter and no allocation. The lock is given up while the copy is made,
            // since run() needs the same mutex.
            std::lock_guard lock(self->mutex_);
            if (self->queue_.size() >= kMaxQueued) {
                ++self->dropped_;
                return;
            }
        }
        Copied c;
        c.event = *event;
        // A payload needs both a pointer and a positive length; a negative length would turn into
        // a huge size_t. The length is passed to assign(), so zero bytes inside the payload
        // survive.
        if (data != nullptr && length > 0) {
            c.data.assign(static_cast<const char*>(data), static_cast<std::size_t>(length));
        }
        {
            std::lock_guard lock(self->mutex_);
            self->queue_.push_back(std::move(c));
        }
        // Notified after the lock is released, so the woken thread can take mutex_ at once.
        self->thread_.notify();
    }

    // Prints the events on a thread of its own until finish().
    void start() {
        thread_.start("client-print", [this] { run(); });
    }
    // Prints what is still queued, then ends the thread.
    void finish() { thread_.stop(); }

  private:
    // Takes one event and the drop count under the lock, then formats and writes without it, so
    // that onEvent() does not wait for the output.
    void run() {
        while (true) {
            Copied c;
            std::uint64_t dropped = 0;
            {
                std::unique_lock lock(mutex_);
                // After finish() the wait still returns while events are queued.
                if (!thread_.wait(lock, [&] { return !queue_.empty(); })) {
                    // Events dropped since the last round have no later event to be reported with,
                    // so their count is written here before the thread ends.
                    std::swap(dropped, dropped_);
                    if (dropped > 0) {
                        line("EVENTS_DROPPED count=" + std::to_string(dropped));
                    }
                    return;
                }
                c = std::move(queue_.front());
                queue_.pop_front();
                // The swap reads the count and resets it under one lock, so a lost event is
                // reported once. After 5 losses the next round prints EVENTS_DROPPED count=5 ahead
                // of its own event and counting starts again from 0.
                std::swap(dropped, dropped_);
            }
            if (dropped > 0) {
                line("EVENTS_DROPPED count=" + std::to_string(dropped));
            }
            print(c);
        }
    }

  public:
    // Shared by the command loop, the printing thread, the feed timer and the frame callback. The
    // one static mutex keeps their lines from mixing, and the flush lets a program at the other
    // end of a pipe see a line at once. It needs no Printer object, so main() can still use it
    // after finish().
    static void line(const std::string& text) {
        static std::mutex out;
        std::lock_guard lock(out);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

  private:
    // Keeps an event on one line whatever its text holds. A line feed becomes \x0A; a backslash is
    // doubled, so that the four typed characters \x0A come out as \\x0A and stay distinct from it.
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 readable.
    static std::string escaped(std::string_view text) {
        std::string out;
        // With a signed char the bytes from 0x80 up would be negative, pass the test for control
        // bytes and break up UTF-8 text.
        for (unsigned char ch : text) {
            if (ch == '\\') {
                out += "\\\\";
            } else if (ch < 0x20 || ch == 0x7F) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", ch);
                out += hex;
            } else {
                out += static_cast<char>(ch);
            }
        }
        return out;
    }

    // Two digits per byte without separators, so a 128-byte block gives 256 digits. The unsigned
    // loop variable keeps a byte such as E9 from being widened to FFFFFFE9.
    static std::string hex(std::string_view bytes) {
        std::string out;
        char h[4];
        for (unsigned char ch : bytes) {
            std::snprintf(h, sizeof h, "%02X", ch);
            out += h;
        }
        return out;
    }

    // Runs on the printing thread. v[0] is the kind and decides what the other values mean. Text
    // taken from the session goes through escaped(), so one event cannot spill over several lines.
    void print(const Copied& c) {
        const int32_t* v = c.event.values;
        std::ostringstream s;
        switch (v[0]) {
            case EVT_LOGIN_ACK:
                s << "LOGIN_ACK ack=" << v[1] << " reason=" << v[2];
                break;
            case EVT_KICKED:
                s << "KICKED";
                break;
            case EVT_SIGNAL:
                s << "SIGNAL";
                break;
            case EVT_LOGGED_IN:
                s << "LOGGED_IN sid=" << v[1] << " group=" << v[2];
                break;
            case EVT_MEMBER_JOIN: {
                // The nickname is the 96-byte field at offset 32, the place where main() puts it
                // for the login. A block shorter than 32 + 96 = 128 bytes leaves nick empty, and
                // strnlen stops at the end of the field if it holds no zero byte.
                std::string nick;
                if (c.data.size() >= 128) {
                    nick.assign(c.data.data() + 32, strnlen(c.data.data() + 32, 96));
                }
                s << "MEMBER_JOIN sid=" << v[1] << " level=" << v[2] << " gid=" << v[3]
                  << " user=" << v[4] << "," << v[5] << "," << v[6] << "," << v[7]
                  << " block=" << hex(c.data) << " nick=" << escaped(nick);
                break;
            }
            case EVT_MEMBER_LEAVE:
                s << "MEMBER_LEAVE sid=" << v[1];
                break;
            case EVT_MEMBER_LEVEL:
                s << "MEMBER_LEVEL sid=" << v[1] << " level=" << v[2];
                break;
            case EVT_CHAT_ENABLE:
                s << "CHAT_ENABLE sid=" << v[1] << " enable=" << v[2];
                break;
            case EVT_MAX_VIDEO_FLUX:
                s << "MAX_VIDEO_FLUX value=" << v[1];
                break;
            case EVT_VIDEO_INFO: {
                // From v[4] on, the values hold text instead of numbers: four zero-terminated
                // strings 256 bytes apart. These offsets must follow the event's layout.
                const char* t = reinterpret_cast<const char*>(&v[4]);
                s << "VIDEO_INFO sid=" << v[1] << " have=" << v[2] << " bitrate=" << v[3]
                  << " size=" << escaped(t) << " fps=" << escaped(t + 256)
                  << " codec=" << escaped(t + 512) << " device=" << escaped(t + 768);
                break;
            }
            case EVT_TOKEN_COUNT:
                s << "TOKEN_COUNT count=" << v[1];
                break;
            case EVT_TOKEN_STATUS:
                s << "TOKEN_STATUS sid=" << v[1] << " token=" << v[2] << " status=" << v[3]
                  << " by=" << v[4];
                break;
            case EVT_TOKEN_OP:
                s << "TOKEN_OP op=" << v[1] << " sid=" << v[2];
                break;
            case EVT_TOKEN_OP_EX:
                s << "TOKEN_OP_EX op=" << v[1] << " p0=" << v[2] << " p1=" << v[3];
                break;
            case EVT_TOKEN_CONFIG:
                s << "TOKEN_CONFIG token=" << v[1] << " enable=" << v[2] << " duration=" << v[3];
                break;
            case EVT_VIDEO_GAP:
                s << "VIDEO_GAP";
                break;
            case EVT_VIDEO_RATE:
                s << "VIDEO_RATE position=" << v[1] << " rate=" << v[2];
                break;
            case EVT_MEMBER_STAT:
                s << "MEMBER_STAT value=" << v[1];
                break;
            case EVT_ERROR:
                s << "ERROR code=" << v[1];
                break;
            case EVT_DATA_READY: {
                // The event itself carries none of the bytes. They are fetched here, on the
                // printing thread, and not in the callback.
                char buffer[2048];
                int from = 0, to = 0, kind = 0;
                const int n = ClarvoLib_FetchData(buffer, sizeof buffer, &from, &to, &kind);
                // With nothing to fetch there is no line at all, not an empty DATA line.
                if (n <= 0) {
                    return;
                }
                // len= shows the length the library reported, text= at most what the buffer holds:
                // a reported 3000 would print len=3000 with the first 2048 bytes.
                const std::size_t kept = std::min<std::size_t>(n, sizeof buffer);
                s << "DATA from=" << from << " to=" << to << " kind=" << kind << " len=" << n
                  << " text=" << escaped({buffer, kept});
                break;
            }
            default:
                // A kind without a case still leaves a line with its number, so new events show up
                // in the output before they get a format of their own.
                s << "EVENT kind=" << v[0];
                break;
        }
        line(s.str());
    }

    std::mutex mutex_;
    std::deque<Copied> queue_;        // guarded by mutex_
    std::uint64_t dropped_ = 0;       // guarded by mutex_
    // Members are destroyed in reverse order, so the worker goes before the mutex and the queue
    // that run() uses.
    parla::platform::Worker thread_;  // last: started once the rest exists
};

// A counters line for the tests: "NAME key=value key=value ...".
void printStats(std::string_view name,
                std::initializer_list<std::pair<const char*, std::uint64_t>> counters) {
    std::string text(name);
    for (const auto& [key, value] : counters) {
        text.append(" ").append(key).append("=").append(std::to_string(value));
    }
    Printer::line(text);
}

// The microphone of --feed: one 2560-byte block every 40 ms, from the files
// given by "speak" and silence in between.
class Feeder {
  public:
    void start() {
        // The tick's argument is ignored: the place in the clip is kept in offset_ and not worked
        // out from the time.
        timer_.start({"client-feed", kBlockMs, parla::platform::ThreadPriority::kNormal,
                      parla::platform::PeriodicTimer::kDefaultMaxCatchUp, 0, true},
                     [this](std::int64_t) { feedOne(); });
    }
    void stop() { timer_.stop(); }
    // Reads and converts the whole file before taking the lock, so a long file does not delay the
    // 40 ms tick. True means queued, not played: clips play one after another, and the SPOKEN line
    // tells when one is through. On false, why holds the reason.
    bool speak(const std::string& path, std::string* why) {
        const auto wav = parla::tools::readWav(path, why);
        if (!wav) {
            return false;
        }
        auto pcm = parla::tools::toSessionFormat(*wav);
        std::lock_guard lock(mutex_);
        // A clip without samples is queued as well; feedOne() finishes it in one tick, with a
        // silent block and its SPOKEN line.
        pending_.push_back({path, std::move(pcm)});
        return true;
    }

  private:
    // path is kept for the SPOKEN line. pcm is interleaved 16 kHz stereo, ready to be cut into
    // blocks.
    struct Clip {
        std::string path;
        std::vector<int16_t> pcm;
    };
    // 40 ms at 16000 frames per second are 640 frames, times two channels 1280 samples. This
    // constant and kBlockMs have to change together, or the clips would be fed too fast or too
    // slowly.
    static constexpr std::size_t kBlockSamples = 1280;
    static constexpr std::int64_t kBlockMs = 40;

    // One tick of the 40 ms grid: the next block of the clip in turn, or silence.
    void feedOne() {
        // Starting from silence means that a clip's end needs no padding: 3000 samples go out as
        // 1280, 1280 and 440, the last followed by 840 zeros. The next clip begins with the next
        // block, not inside this one.
        std::fill(block_.begin(), block_.end(), int16_t{0});
        std::string finished;
        {
            std::lock_guard lock(mutex_);
            if (!pending_.empty()) {
                const auto& clip = pending_.front().pcm;
                // offset_ goes back to 0 when a clip ends, so it cannot exceed the size of the
                // front clip and the subtraction cannot wrap.
                const std::size_t n = std::min(kBlockSamples, clip.size() - offset_);
                std::copy_n(clip.begin() + static_cast<std::ptrdiff_t>(offset_), n, block_.begin());
                offset_ += n;
                if (offset_ >= clip.size()) {
                    // The path is copied before pop_front(), which destroys the clip and
                    // everything that refers into it.
                    finished = pending_.front().path;
                    pending_.pop_front();
                    offset_ = 0;
                }
            }
        }
        // Called without the lock, so speak() does not wait for the library. The size is in bytes,
        // 1280 * 2 = 2560. Silent blocks are fed too, which keeps the microphone running between
        // clips. SPOKEN follows once the last block is handed over, not once it has been heard.
        ClarvoLibTool_FeedCapture(block_.data(), static_cast<int>(block_.size() * 2));
        if (!finished.empty()) {
            Printer::line("SPOKEN " + finished);
        }
    }

    std::mutex mutex_;
    std::deque<Clip> pending_;                                              // guarded by mutex_
    std::size_t offset_ = 0;                                                // guarded by mutex_
    std::vector<int16_t> block_ = std::vector<int16_t>(kBlockSamples);      // timer thread only
    parla::platform::PeriodicTimer timer_{parla::platform::steadyClock()};  // last: uses the rest
};

// --record: every block the session plays, into a 16 kHz stereo WAV file.
class Recorder {
  public:
    bool open(const std::string& path) { return writer_.open(path, 16000, 2); }
    // The play-out tap; user is the Recorder given to ClarvoLibTool_SetPlayoutTap. The lock keeps
    // close() from ending the file in the middle of a write, and a block that comes after close()
    // is ignored by the writer.
    static void tap(const void* pcm, int32_t bytes, void* user) {
        auto* self = static_cast<Recorder*>(user);
        std::lock_guard lock(self->mutex_);
        // Bytes become samples over both channels, and the writer divides by the channels itself:
        // 2560 bytes are 1280 samples or 640 frames.
        self->writer_.write(static_cast<const int16_t*>(pcm), static_cast<std::size_t>(bytes / 2));
    }
    void close() {
        std::lock_guard lock(mutex_);
        writer_.close();
    }

  private:
    std::mutex mutex_;
    parla::tools::WavWriter writer_;  // guarded by mutex_
};

// Null without --feed, which "speak" reports as a failure. It points to a local of main() and owns
// nothing. It is set and read on the main thread, so it needs no lock.
Feeder* g_feeder = nullptr;

// Base 0 lets the prefix decide: "16" and "0x10" both give 16, and a leading zero means octal, so
// "010" is 8. Text that is no number gives 0, and so does an empty string, which is how a missing
// argument is read.
long number(const std::string& text) {
    return std::strtol(text.c_str(), nullptr, 0);
}

// Runs one command line; false for quit.
bool command(const std::string& input) {
    std::istringstream in(input);
    std::string verb;
    in >> verb;
    std::string rest;
    // Blanks between the verb and its argument are skipped, but those inside and at the end stay,
    // as they may belong to the text.
    std::getline(in >> std::ws, rest);
    // Chat goes out with an "A" before the text, so "say hi" sends the three bytes "Ahi". "data"
    // bypasses this and sends its text unchanged.
    auto chat = [](int to, int kind, const std::string& text) {
        const std::string body = "A" + text;
        return ClarvoLib_SendData(body.c_str(), static_cast<int>(body.size()), to, kind);
    };
    int result = 0;
    if (verb.empty()) {
        return true;
    } else if (verb == "quit") {
        return false;
    } else if (verb == "say") {
        // Member -1 addresses everybody.
        result = chat(-1, 0, rest);
    } else if (verb == "to" || verb == "whisper") {
        std::istringstream r(rest);
        std::string sid, text;
        // The member id is one word and the text is the remainder, spaces included. The two verbs
        // differ just in the kind, 1 for whisper and 0 for to.
        r >> sid;
        std::getline(r >> std::ws, text);
        result = chat(static_cast<int>(number(sid)), verb == "whisper" ? 1 : 0, text);
    } else if (verb == "data") {
        std::istringstream r(rest);
        std::string sid, kind, text;
        // For example, "data 12 0x10 abc" sends three bytes with kind 16 to member 12.
        r >> sid >> kind;
        std::getline(r >> std::ws, text);
        result = ClarvoLib_SendData(text.c_str(), static_cast<int>(text.size()),
                                    static_cast<int>(number(sid)), static_cast<int>(number(kind)));
    } else if (verb == "queue") {
        result = ClarvoLib_Command(CMD_TOKEN_OP_2, 0, 0);
    } else if (verb == "unqueue") {
        result = ClarvoLib_Command(CMD_TOKEN_OP_3, 0, 0);
    } else if (verb == "release") {
        result = ClarvoLib_Command(CMD_TOKEN_OP_1, 0, 0);
    } else if (verb == "cmd") {
        std::istringstream r(rest);
        // An extraction at the end of the line leaves its string as it was, so "cmd 5" runs with
        // both arguments 0.
        std::string code, a1 = "0", a2 = "0";
        r >> code >> a1 >> a2;
        result = ClarvoLib_Command(static_cast<int>(number(code)), static_cast<int>(number(a1)),
                                   static_cast<intptr_t>(number(a2)));
    } else if (verb == "param") {
        std::istringstream r(rest);
        std::string code, value;
        r >> code >> value;
        const int32_t v = static_cast<int32_t>(number(value));
        result = ClarvoLib_SetParameters(static_cast<int>(number(code)), &v, 4);
    } else if (verb == "mute") {
        std::istringstream r(rest);
        std::string slot, flag;
        r >> slot >> flag;
        // Slots are typed from 1 and sent from 0: "mute 2 1" sends the bytes 1 and 1. A flag other
        // than 0 counts as 1.
        const uint8_t value[2] = {static_cast<uint8_t>(number(slot) - 1),
                                  static_cast<uint8_t>(number(flag) != 0)};
        result = ClarvoLib_SetParameters(PARAM_SLOT_MUTE, value, 2);
    } else if (verb == "record") {
        // record MODE FILE: ClarvoLib_Record_Start (0 own stream, 1 room video)
        std::istringstream r(rest);
        std::string mode, file;
        // The mode comes first as one word, so that the file name can be the rest of the line and
        // contain spaces.
        r >> mode;
        std::getline(r >> std::ws, file);
        // Commands are taken as UTF-8, while the library is given the path in the code page.
        const std::string ansi = parla::platform::utf8ToCodePage(file);
        result = ClarvoLib_Record_Start(ansi.c_str(), static_cast<int>(number(mode)));
    } else if (verb == "stoprecord") {
        // Takes the mode number the recording was started with, as main() pairs a start with mode
        // 1 and a stop with 1.
        result = ClarvoLib_Record_Stop(static_cast<int>(number(rest)));
    } else if (verb == "voicestats") {
        ClarvoVoiceStats v;
        result = ClarvoLibTool_GetVoiceStats(&v);
        // The counters are printed ahead of the OK line, so a script can read up to OK to have the
        // whole answer.
        printStats("VOICE_STATS", {{"captured", v.blocksCaptured},
                                   {"sent", v.blocksSent},
                                   {"stored", v.packetsStored},
                                   {"taken", v.unitsTaken},
                                   {"concealed", v.unitsConcealed},
                                   {"played", v.blocksPlayed},
                                   {"refused", v.blocksRefused},
                                   {"underruns", v.deviceUnderruns},
                                   {"cut", v.blocksCut},
                                   {"late", v.unitsLate}});
    } else if (verb == "videostats") {
        ClarvoVideoStats v;
        result = ClarvoLibTool_GetVideoStats(&v);
        printStats("VIDEO_STATS", {{"encoded", v.unitsEncoded},
                                   {"sent", v.unitsSent},
                                   {"packets", v.packetsSent},
                                   {"queued", v.unitsQueued},
                                   {"played", v.framesPlayed},
                                   {"undecoded", v.unitsUndecoded},
                                   {"requests", v.resendRequests},
                                   {"resumes", v.resumes},
                                   {"repeats", v.repeats},
                                   {"repairs", v.repairs},
                                   {"repair_ms_total", v.repairMsTotal},
                                   {"repair_ms_max", v.repairMsMax},
                                   {"duplicates", v.duplicates},
                                   {"outside", v.outOfWindow}});
    } else if (verb == "speak") {
        // This text stands when there is no feeder; otherwise a failing speak() replaces it with
        // its own reason.
        std::string why = "start with --feed";
        result = g_feeder != nullptr && g_feeder->speak(rest, &why) ? 1 : 0;
        if (result == 0) {
            Printer::line("SPEAK_FAILED " + why);
        }
    } else {
        // An unknown verb returns true, so a typing mistake does not end the session.
        Printer::line("UNKNOWN " + verb);
        return true;
    }
    // OK means that the verb was known and carried out; the number is the call's own result. A
    // failed speak therefore prints SPEAK_FAILED and then "OK speak 0". Blank lines, quit and
    // unknown verbs get no such line.
    Printer::line("OK " + verb + " " + std::to_string(result));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"parla-client: a headless room client"};
    app.set_version_flag("--version", std::string("parla-client ") + parla::kVersion);
    std::string server = "127.0.0.1", roomPara = "300;300;300", nick = "guest";
    std::string proxyHost, proxyUser, proxyPassword;
    int port = 0, gid = 0, room = 0, level = 0, nickGid = 0, icon = 0, vip = 0, badge = 0,
        title = 0, role = 0;
    int proxyType = NET_PROXY_DIRECT, proxyPort = 0, proxyAuth = 0, audio = 0, delayed = 0;
    std::string videoArg = "0", saveVideo;
    // -1 and 0 stand for "not given": codec and width are passed on below just when they are >= 0
    // and > 0, so the library otherwise keeps its own choice.
    int capture = 1, codec = -1, videoWidth = 0;
    app.add_option("--server", server, "room server address")->capture_default_str();
    app.add_option("--port", port, "room server port")->required();
    app.add_option("--gid", gid, "user id")->required();
    app.add_option("--room", room, "room id")->required();
    app.add_option("--nick", nick, "nickname (at most 95 bytes)")->capture_default_str();
    app.add_option("--level", level, "level claimed in the login")->capture_default_str();
    app.add_option("--room-para", roomPara, "ROOMPARA text, mic durations \"V1;V2;V3\"")
        ->capture_default_str();
    app.add_option("--nick-gid", nickGid, "display id in the member block");
    app.add_option("--icon", icon, "member block byte 0");
    app.add_option("--vip", vip, "member block byte 1");
    app.add_option("--badge", badge, "member block byte 2");
    app.add_option("--title", title, "member block byte 3");
    app.add_option("--role", role, "member block byte 8");
    app.add_option("--proxy-type", proxyType, "128 direct, 133 HTTP CONNECT, 144 SOCKS5")
        ->capture_default_str();
    app.add_option("--proxy-host", proxyHost, "proxy address");
    app.add_option("--proxy-port", proxyPort, "proxy port");
    app.add_option("--proxy-user", proxyUser, "proxy user name");
    app.add_option("--proxy-password", proxyPassword, "proxy password");
    app.add_option("--proxy-auth", proxyAuth, "1: send user name and password to the proxy");
    app.add_option("--audio", audio, "PARAM_AUDIO (headless default 0)")->capture_default_str();
    app.add_option("--video", videoArg,
                   "0 no video (default), 1 video with the first camera, \"pattern\" the test "
                   "pattern, or a Y4M file as the camera")
        ->capture_default_str();
    app.add_option("--save-video", saveVideo,
                   "write every received picture to this folder as NNNNNN-sidS-posP.ppm");
    bool frameTimes = false;
    app.add_flag("--frame-times", frameTimes,
                 "print FRAME_TIME sid= pos= counter= ms= for every own and received picture");
    app.add_option("--capture", capture, "PARAM_VIDEO_CAPTURE: 0 receive-only video")
        ->capture_default_str();
    app.add_option("--codec", codec, "PARAM_VIDEO_CODEC: 0 WMV3, 1 MP42, 2 XVID");
    app.add_option("--width", videoWidth, "PARAM_VIDEO_WIDTH (height = width * 3 / 4)");
    app.add_option("--delayed", delayed, "delayed play-out flag of the login");
    std::string ticket;
    app.add_option("--ticket", ticket, "the room check's login ticket (its TICKET)");
    bool feed = false;
    std::string recordPath;
    app.add_flag("--feed", feed, "microphone from files given by \"speak FILE\" (silence between)");
    app.add_option("--record", recordPath, "write what the session plays to a 16 kHz stereo WAV");
    std::string videoRecordPath;
    app.add_option("--record-video", videoRecordPath,
                   "record the room's video (display position 0) into an ASF file until quit");
    std::vector<std::string> mediaSettings;
    app.add_option(
        "--media-setting", mediaSettings,
        "KEY=VALUE given to the media library (OsmoSetSetting), e.g. PlayoutCeilingMs=0");
    std::string latencyTrace;
    app.add_option("--latency-trace", latencyTrace,
                   "write the voice path's latency trace (stage, block timestamp, time) to FILE");
    // The macro returns from main() itself on a bad option and after --help or --version, before
    // the library is touched.
    CLI11_PARSE(app, argc, argv);
    // Done ahead of ClarvoLib_Initial(), so a file that cannot be written ends the program before
    // there is a session.
    if (!latencyTrace.empty() && ClarvoLibTool_SetLatencyTrace(latencyTrace.c_str()) != 1) {
        std::fprintf(stderr, "cannot write %s\n", latencyTrace.c_str());
        return 1;
    }
    for (const std::string& kv : mediaSettings) {
        // Split at the first '=', so "A=b=c" sets A to "b=c". A setting without '=' or one the
        // media library refuses exits with 2, unlike the 1 for files that cannot be written.
        const auto eq = kv.find('=');
        if (eq == std::string::npos ||
            OsmoSetSetting(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str()) != 1) {
            std::fprintf(stderr, "media setting not taken: %s\n", kv.c_str());
            return 2;
        }
    }

    // Zeroed as a whole, so the member block's bytes that are not set below go out as 0.
    LoginRequest request{};
    // snprintf cuts a name that is too long and still ends it with a zero byte.
    std::snprintf(request.serverHost, sizeof request.serverHost, "%s", server.c_str());
    request.serverPort = port;
    request.gid = gid;
    request.roomId = room;
    std::snprintf(request.roomPara, sizeof request.roomPara, "%s", roomPara.c_str());
    request.level = level;
    // The casts keep the low byte: --icon 300 is sent as 44.
    request.memberBlock[0] = static_cast<uint8_t>(icon);
    request.memberBlock[1] = static_cast<uint8_t>(vip);
    request.memberBlock[2] = static_cast<uint8_t>(badge);
    request.memberBlock[3] = static_cast<uint8_t>(title);
    // Bytes 4 to 7 hold the number in the machine's byte order; memcpy avoids writing an int
    // through a byte pointer.
    std::memcpy(request.memberBlock + 4, &nickGid, 4);
    request.memberBlock[8] = static_cast<uint8_t>(role);
    // Fills bytes 32 to 127 of the block, at most 95 bytes of name and a zero. print() reads the
    // nickname of a joining member from the same place.
    std::snprintf(reinterpret_cast<char*>(request.memberBlock + 32), 96, "%s", nick.c_str());
    request.delayedPlayout = static_cast<uint8_t>(delayed);

    ClarvoLib_Initial();
    Feeder feeder;
    Recorder recorder;
    if (!recordPath.empty()) {
        if (!recorder.open(recordPath)) {
            std::fprintf(stderr, "cannot write %s\n", recordPath.c_str());
            return 1;
        }
        ClarvoLibTool_SetPlayoutTap(&Recorder::tap, &recorder);
    }
    ClarvoLibTool_SetCaptureFeed(feed ? 1 : 0);
    Printer printer;
    printer.start();
    // Set before the login, so that the login's own events are printed. The function's address is
    // passed as the pointer argument itself, while a number such as audio is passed by the address
    // of its variable.
    ClarvoLib_SetParameters(PARAM_EVENT_CALLBACK, reinterpret_cast<void*>(&Printer::onEvent), 4);
    ClarvoLib_SetParameters(PARAM_EVENT_USER, &printer, 4);
    ClarvoLib_SetParameters(PARAM_AUDIO, &audio, 4);
    const parla::tools::VideoChoice choice = parla::tools::parseVideoChoice(videoArg);
    ClarvoLib_SetParameters(PARAM_VIDEO, &choice.enabled, 4);
    ClarvoLib_SetParameters(PARAM_VIDEO_CAPTURE, &capture, 4);
    if (!choice.testSource.empty()) {
        // The test camera is listed after the real ones: it becomes the camera.
        OsmoSetSetting("VideoTestSource", choice.testSource.c_str());
        // Asked after VideoTestSource is set, so that the count includes the test camera. With two
        // real cameras it returns 3 and index 2 is chosen; with none reported, index 0.
        const int cameras = ClarvoLib_GetVideoDeviceName(nullptr, 0);
        const int device = cameras > 0 ? cameras - 1 : 0;
        ClarvoLib_SetParameters(PARAM_VIDEO_DEVICE, &device, 4);
    }
    if (codec >= 0) {
        ClarvoLib_SetParameters(PARAM_VIDEO_CODEC, &codec, 4);
    }
    if (videoWidth > 0) {
        ClarvoLib_SetParameters(PARAM_VIDEO_WIDTH, &videoWidth, 4);
    }
    parla::tools::VideoSaver saver;
    saver.setFrameTimes(frameTimes);
    saver.print = [](const std::string& line) { Printer::line(line); };
    // Either option needs the frame callback. With --frame-times alone no folder is opened, and
    // the saver prints the times without writing files.
    if (!saveVideo.empty() || frameTimes) {
        if (!saveVideo.empty() && !saver.open(saveVideo)) {
            std::fprintf(stderr, "cannot write pictures to %s\n", saveVideo.c_str());
            return 1;
        }
        // The typed variable makes the compiler check the callback's signature before the cast
        // drops its type.
        const ClarvoFrameCallback frames = &parla::tools::VideoSaver::callback;
        ClarvoLib_SetParameters(PARAM_VIDEO_CALLBACK, reinterpret_cast<const void*>(frames), 4);
        ClarvoLib_SetParameters(PARAM_VIDEO_USER, &saver, 4);
    }
    ClarvoLib_SetParameters(PARAM_PROXY_TYPE, &proxyType, 4);
    // Texts are passed with their length, without the final zero, so an option that was not given
    // arrives as length 0.
    ClarvoLib_SetParameters(PARAM_PROXY_HOST, proxyHost.c_str(),
                            static_cast<int>(proxyHost.size()));
    ClarvoLib_SetParameters(PARAM_PROXY_PORT, &proxyPort, 4);
    ClarvoLib_SetParameters(PARAM_PROXY_USER, proxyUser.c_str(),
                            static_cast<int>(proxyUser.size()));
    ClarvoLib_SetParameters(PARAM_PROXY_PASSWORD, proxyPassword.c_str(),
                            static_cast<int>(proxyPassword.size()));
    ClarvoLib_SetParameters(PARAM_PROXY_AUTH, &proxyAuth, 4);
    ClarvoLib_SetParameters(PARAM_LOGIN_TICKET, ticket.c_str(), static_cast<int>(ticket.size()));
    // Comes after the settings above, so the session starts with them. The returned value is not
    // used; the outcome shows in events such as LOGIN_ACK and LOGGED_IN.
    ClarvoLib_LoginServer(&request);
    if (!videoRecordPath.empty()) {
        const std::string ansi = parla::platform::utf8ToCodePage(videoRecordPath);
        // Mode 1 records the room's video. The library gets the converted path, while the line
        // below shows the path as it was typed.
        const int tick = ClarvoLib_Record_Start(ansi.c_str(), 1);
        Printer::line("RECORDING tick=" + std::to_string(tick) + " file=" + videoRecordPath);
    }
    if (feed) {
        // The timer runs before g_feeder is set, so a clip accepted by "speak" is sure to have
        // ticks to play it.
        feeder.start();
        g_feeder = &feeder;
    }

    std::string input;
    // Ends at end of input or when command() returns false for quit. The body is empty because the
    // condition does the work.
    while (std::getline(std::cin, input) && command(input)) {
    }
    if (feed) {
        feeder.stop();  // no feed may run into the teardown
    }
    if (!videoRecordPath.empty()) {
        Printer::line("RECORD_STOPPED result=" + std::to_string(ClarvoLib_Record_Stop(1)));
    }
    // The order matters. Closing the session first lets its last blocks reach the recorder and its
    // last events the queue. The printer is finished before ClarvoLib_Uninitial(), because a
    // queued data event still calls ClarvoLib_FetchData. CLOSED comes last and tells a reader that
    // no more lines follow.
    ClarvoLib_CloseClient();
    recorder.close();
    printer.finish();
    ClarvoLib_Uninitial();
    Printer::line("CLOSED");
    return 0;
}
