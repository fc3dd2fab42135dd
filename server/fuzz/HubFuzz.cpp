// Frames from four sessions, as the fuzzer writes them, driven into the room
// logic with a manual clock; the room's mic and queue bookkeeping must stay
// consistent whatever arrives.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>

#include "platform/Clock.h"
#include "platform/Log.h"
#include "server/src/Hub.h"

namespace {

using namespace parla::server;

// Collects the hub's questions instead of answering them: verify and confirmConsume only append to
// pending and confirms, and the fuzz loop answers after dispatchMessage has returned. Sends and
// closes are dropped.
class NullOutput : public HubOutput {
  public:
    void send(std::span<const Sid>, const Message&) override {}
    void close(Sid) override {}
    // Gives each session its own port number, 40001 to 40004 for the four used here, without
    // opening a socket.
    int openStream(Sid sid) override { return 40000 + sid; }
    void verify(Sid sid, std::int32_t, std::int32_t, const std::string&,
                const std::string&) override {
        pending.push_back(sid);
    }
    void confirmConsume(Sid sid, const ConsumeQuery& query) override {
        confirms.emplace_back(sid, query.id);
    }
    std::vector<Sid> pending;
    std::vector<std::pair<Sid, std::uint64_t>> confirms;
};

void check(bool ok) {
    if (!ok) {
        // Aborting makes the fuzzer record the input as a crash; unlike assert, it still works in
        // a build with NDEBUG.
        std::abort();
    }
}

void checkRoom(const Room& room) {
    std::set<Sid> members(room.order().begin(), room.order().end());
    // The set drops repeats, so equal sizes mean that no member is listed twice.
    check(members.size() == room.order().size());
    std::set<Sid> holders;
    for (int t = 1; t <= kMicCount; ++t) {
        Sid h = room.mic(t).holder;
        // Holder 0 marks a free mic; session numbers start at 1, so they never collide with it.
        if (h != 0) {
            check(room.mic(t).exists);
            check(members.count(h) == 1);
            check(holders.insert(h).second);  // one mic per member
        }
    }
    std::set<Sid> queued;
    for (Sid q : room.queue()) {
        check(members.count(q) == 1);
        // A member who holds a mic may not wait in the queue as well, hence holders is filled
        // before this loop.
        check(holders.count(q) == 0);
        check(queued.insert(q).second);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Byte 0 is read as the seed, and size - 1 would wrap around on an empty input.
    if (size < 1) {
        return 0;
    }
    const std::uint8_t seed = data[0];
    parla::platform::ManualClock clock(0);
    parla::platform::Log log;
    log.setLevel(parla::platform::Log::kNone);
    NullOutput out;
    HubConfig config;
    config.trustClaimedLevel = (seed & 1) != 0;
    config.confirmConsumes = (seed & 2) != 0;
    // One fewer than the four sessions, so that the limit can be reached.
    config.maxRoomMembers = 3;
    config.allowTicketless = true;
    Hub hub(config, clock, out, log);
    for (Sid s = 1; s <= 4; ++s) {
        hub.connected(s, "127.0.0.1");
    }

    proto::FrameReader reader;
    reader.append(std::span<const std::uint8_t>(data + 1, size - 1));
    proto::ParsedFrame frame;
    int k = 0;
    while (reader.next(frame) == proto::FrameReader::Status::kFrame) {
        // Takes the sessions in turn from a start set by the seed: seed 5 gives 2, 3, 4, 1, then 2
        // again.
        Sid sid = 1 + (k++ + seed) % 4;
        hub.activity(sid);
        dispatchMessage(hub, sid, frame.message);
        for (Sid p : out.pending) {
            VerifyResult r;
            r.outcome = static_cast<VerifyResult::Outcome>((p + seed) % 3);
            // For session 4 and seed 5 this is 1205 % 1000 = 205.
            r.level = (p * 300 + seed) % 1000;
            hub.verified(p, r);
        }
        out.pending.clear();
        // Answers about held gift messages: some paid, some not, some late or repeated.
        auto confirms = std::move(out.confirms);
        out.confirms.clear();
        for (const auto& [sid, id] : confirms) {
            hub.consumeConfirmed(sid, id, ((sid + id + seed) & 1) != 0);
            if ((seed & 4) != 0) {
                // The repeat always says paid, even where the first answer said unpaid.
                hub.consumeConfirmed(sid, id, true);
            }
        }
        // The input drives time too: a length of 100 advances the clock by 9700 % 7000 = 2700, and
        // no step exceeds 6999.
        clock.advance(static_cast<std::int64_t>(frame.header.length) * 97 % 7000);
        hub.tick();
        for (std::int32_t roomId : {1001, 1002}) {
            if (const Room* r = hub.room(roomId)) {
                checkRoom(*r);
            }
        }
        // Sessions that went come back as new connections under their old numbers.
        for (Sid s = 1; s <= 4; ++s) {
            if (!hub.hasSession(s)) {
                hub.connected(s, "127.0.0.1");
            }
        }
    }
    return 0;
}
