/*
 * Runs a complete video session between child processes and condenses their printed counters into
 * one result. The server comes up first, then the relays that need its port, then the clients that
 * need the relay ports. Once everyone is in the room the sender takes the mic for the set time,
 * releases it, and the counters are read after a pause for the play-out. A failed step returns
 * early with ok still false and the reason in error.
 */
#include "VideoRun.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "LossyRelay.h"
#include "Support.h"

namespace parla::viewlib::test {

namespace {

// The counter of a VIDEO_STATS line asked for now.
std::optional<std::string> stats(ClientProcess& c) {
    // The client's collected lines still hold earlier answers, so a plain wait for VIDEO_STATS
    // could match an old one. Only a count above this one proves a new answer: with 2 lines
    // before, the third ends the wait.
    const std::size_t before = c.countLines({"VIDEO_STATS"});
    c.send("videostats");
    if (!eventually([&] { return c.countLines({"VIDEO_STATS"}) > before; })) {
        return std::nullopt;
    }
    std::optional<std::string> last;
    for (const std::string& l : c.lines()) {
        if (l.find("VIDEO_STATS") != std::string::npos) {
            last = l;
        }
    }
    return last;
}

// A name that is absent from the line reads as 0, the same as a counter that stands at 0.
std::uint64_t number(const std::string& line, const std::string& name) {
    return static_cast<std::uint64_t>(field(line, name));
}

}  // namespace

VideoRunResult runVideoThroughRoom(const VideoRunOptions& o) {
    VideoRunResult r;
    RoomdProcess server;
    if (!server.start({"trust-claimed-level = true",
                       std::string("video-on-tcp = ") + (o.onTcp ? "1" : "0"),
                       std::string("video-repair = ") + (o.repair ? "1" : "0")})) {
        r.error = "the room server did not start";
        return r;
    }
    // Declared before the clients, so that on every return the clients are destroyed first, then
    // the relays, then the server.
    LossyRelay relay(server.port(), o.loss, o.seed);
    std::optional<LossyRelay> senderLink;
    if (o.senderDelayMs > 0) {
        senderLink.emplace(server.port(), 0.0, o.seed, o.senderDelayMs);
    }
    if (relay.port() == 0 || (senderLink && senderLink->port() == 0)) {
        r.error = "the relay did not start";
        return r;
    }
    auto args = [](int port, const std::string& nick, int gid) {
        return std::vector<std::string>{"--port",  std::to_string(port),
                                        "--gid",   std::to_string(gid),
                                        "--room",  "1001",
                                        "--nick",  nick,
                                        "--level", "100"};
    };
    ClientProcess sender, receiver, clean;
    auto a = args(senderLink ? senderLink->port() : server.port(), "sender", 20001);
    a.insert(a.end(), {"--video", o.source, "--codec", "2"});
    auto b = args(relay.port(), "receiver", 20002);
    b.insert(b.end(), {"--video", "1", "--capture", "0"});
    auto c = args(server.port(), "clean", 20003);
    c.insert(c.end(), {"--video", "1", "--capture", "0"});
    if (!sender.start(a) || !receiver.start(b) || (o.cleanReceiver && !clean.start(c))) {
        r.error = "parla-client did not start";
        return r;
    }
    // The sender must see the others join before it queues; otherwise units sent before they
    // arrive would count as sent but could not be played.
    const auto la = sender.waitLine({"LOGGED_IN"});
    if (!la || !receiver.waitLine({"LOGGED_IN"}) ||
        !sender.waitLine({"MEMBER_JOIN", "nick=receiver"}) ||
        (o.cleanReceiver && !sender.waitLine({"MEMBER_JOIN", "nick=clean"}))) {
        r.error = "the clients did not log in";
        return r;
    }
    const std::string sid = "sid=" + std::to_string(field(*la, "sid"));
    sender.send("queue");
    if (!receiver.waitLine({"TOKEN_STATUS", sid, "status=1"})) {
        r.error = "the sender got no mic";
        return r;
    }
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    sender.send("release");
    // The result is ignored on purpose: on a time-out the counters are still read.
    receiver.waitLine({"TOKEN_STATUS", sid, "status=0"});
    // What is still queued plays within the play-out delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto sa = stats(sender);
    const auto sb = stats(receiver);
    // Without a clean receiver the optional still holds a value, so the check below fails only for
    // counters that were really asked for.
    const auto sc = o.cleanReceiver ? stats(clean) : std::optional<std::string>("");
    if (!sa || !sb || !sc) {
        r.error = "no video counters";
        return r;
    }
    r.packets = number(*sa, "packets");
    r.repeats = number(*sa, "repeats");
    r.repairs = number(*sb, "repairs");
    // The mean is total time over repairs, 120 ms over 4 giving 30.0; no repairs gives 0.0 instead
    // of a division by zero.
    r.repairMeanMs = r.repairs == 0 ? 0.0
                                    : static_cast<double>(number(*sb, "repair_ms_total")) /
                                          static_cast<double>(r.repairs);
    r.repairMaxMs = number(*sb, "repair_ms_max");
    r.duplicates = number(*sb, "duplicates") + number(*sb, "outside");
    r.cleanPlayed = number(*sc, "played");
    r.cleanDuplicates = number(*sc, "duplicates") + number(*sc, "outside");
    r.sent = number(*sa, "sent");
    r.played = number(*sb, "played");
    r.requests = number(*sb, "requests");
    r.resumes = number(*sb, "resumes");
    r.dropped = relay.droppedToClient();
    r.ok = r.sent > 0;
    if (!r.ok) {
        r.error = "nothing was sent";
    }
    return r;
}

}  // namespace parla::viewlib::test
