// One video sender and one receiver in a room of the real server, the
// receiver behind a LossyRelay: how many of the sent units it played.
#pragma once

#include <cstdint>
#include <string>

namespace parla::viewlib::test {

struct VideoRunOptions {
    double loss = 0.0;               // share of server-to-receiver datagrams lost
    bool repair = true;              // the server answers resend requests from its history
    bool onTcp = false;              // VIDEOONTCP: video in control frames (no relay loss applies)
    int seconds = 10;                // how long the sender holds the mic
    std::string source = "pattern";  // the sender's --video
    std::uint32_t seed = 1;
    int senderDelayMs = 0;       // the sender's stream link holds datagrams this long each way
    bool cleanReceiver = false;  // a second receiver, on a link without loss
};

struct VideoRunResult {
    bool ok = false;
    std::string error;
    std::uint64_t sent = 0;      // units the sender sent
    std::uint64_t packets = 0;   // their fragments
    std::uint64_t played = 0;    // pictures the receiver played
    std::uint64_t requests = 0;  // resend requests of the receiver
    std::uint64_t resumes = 0;   // unit groups it skipped
    std::uint64_t dropped = 0;   // datagrams the relay lost
    std::uint64_t repeats = 0;   // packets the sender's history sent again (its uplink)
    std::uint64_t repairs = 0;   // fragments the receiver got after asking
    double repairMeanMs = 0;     // from the first request to arrival
    std::uint64_t repairMaxMs = 0;
    std::uint64_t duplicates = 0;       // fragments the lossy receiver got twice or too late
    std::uint64_t cleanPlayed = 0;      // pictures the clean receiver played
    std::uint64_t cleanDuplicates = 0;  // fragments it got twice or too late (others' repairs)
    double share() const { return sent == 0 ? 0.0 : double(played) / double(sent); }
};

VideoRunResult runVideoThroughRoom(const VideoRunOptions& options);

}  // namespace parla::viewlib::test
