// The room server's logic: connections, rooms, members, mics and the mic
// queue, rights and routing. Plain C++ without sockets or threads: the network
// layer feeds it what arrives and carries out what it asks through HubOutput.
// Owned and called by one thread (the server's I/O thread).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.h"
#include "platform/Log.h"
#include "protocol/Codes.h"
#include "protocol/MessageHandlers.h"
#include "protocol/Messages.h"
#include "server/src/ConsumeGate.h"
#include "server/src/Limits.h"

namespace parla::server {

namespace proto = parla::protocol;
using Message = proto::Message;
using Sid = std::int32_t;

// LOGINACK 0 reasons, and the mics of a room.
using enum proto::LoginRefusal;
using proto::kMicCount;

// First letters of room data the server looks at.
constexpr char kDataChat = 'A';
constexpr char kDataSmallGift = 'B';
constexpr char kDataBigGift = 'C';
constexpr char kDataHorn = 'D';
constexpr char kDataBigGiftBanner = 'E';
constexpr char kDataFlower = 'F';
constexpr char kDataNotice = 'Y';

// What a muted member may still send: the chat input stops his chat and flowers only.
constexpr bool mutedMayRelay(char letter) {
    return letter == kDataSmallGift || letter == kDataBigGift || letter == kDataHorn ||
           letter == kDataBigGiftBanner || letter == kDataNotice;
}

struct HubConfig {
    int maxSessions = 1000;    // logged-in and verifying sessions on the whole server
    int maxRoomMembers = 500;  // members of one room
    bool replaceDuplicate =
        true;  // second login of a GID: close the older (5) or refuse the newer (4)
    bool trustClaimedLevel = false;
    // Gift and horn room data waits for the back end's word that the sender paid for it.
    bool confirmConsumes = false;
    int videoOnTcp = 0;
    std::int64_t idleTimeoutMs = 120000;  // silence after which a session is dropped
    std::int64_t heartbeatMs = 25000;     // period of the server's heartbeat frames
    std::int64_t chatMuteMs = 300000;     // how long CMD_DISABLE_CHAT mutes
    std::string defaultRoomPara =
        "300;300;300";  // mics of a room the back end names none for (and with trusted levels)
    std::int64_t loginTimeoutMs = 10000;   // a connection must have logged in by then
    bool allowTicketless = false;          // logins without a room-check ticket are verified too
    TrafficLimit dataLimit{10, 8192};      // room data of one member
    TrafficLimit controlLimit{50, 32768};  // other control frames of one member
    // Dropped messages within a minute after which a member is disconnected.
    std::int64_t floodDropLimit = 600;
};

struct LoginRequest {
    int protocolVersion = 0;
    std::int32_t roomId = 0;
    std::string roomPara;
    std::int32_t gid = 0;
    int level = 0;     // claimed; used only with trustClaimedLevel
    std::string tail;  // MemberTail as received
};

struct VerifyResult {
    enum Outcome { kOk, kDenied, kFailed } outcome = kFailed;
    int level = 0;
    int role = 0;
    std::string hint;
    // The room's mic durations V1;V2;V3 from the back end's room record, when it names them.
    std::optional<std::array<int, kMicCount>> mics;
};

enum class LeaveCause {
    kLeft,
    kClosed,
    kTimedOut,
    kKicked,
    kReplaced,
    kBadInput,
    kRefused,
    kFlooding,
    kNoLogin,
    kMoved,
};
const char* leaveCauseText(LeaveCause cause);

class HubOutput {
  public:
    virtual ~HubOutput() = default;
    // Queue a message to each of the sessions named.
    virtual void send(std::span<const Sid> to, const Message& msg) = 0;
    // Opens the session's stream socket once its login is accepted; its port, 0 on failure.
    virtual int openStream(Sid sid) = 0;
    // Close a session once what is queued for it has been sent. The hub has
    // already forgotten it; later input for it is to be dropped.
    virtual void close(Sid sid) = 0;
    // Ask the web back end about a login (ticket: the room check's, may be empty); answer
    // with Hub::verified().
    virtual void verify(Sid sid, std::int32_t gid, std::int32_t roomId, const std::string& addr,
                        const std::string& ticket) = 0;
    // Ask the web back end whether a held gift or horn message was paid for; answer with
    // Hub::consumeConfirmed().
    virtual void confirmConsume(Sid sid, const ConsumeQuery& query) = 0;
};

// Mic modes (TOKENENABLE).
using proto::kMicFree;
using proto::kMicLocked;
using proto::kMicOff;

struct Mic {
    bool exists = false;
    int mode = kMicFree;
    int durationS = 0;  // 0: no limit
    Sid holder = 0;
    std::int64_t sinceMs = 0;
};

struct Member {
    Sid sid = 0;
    std::int32_t gid = 0;
    int level = 0;
    int role = 0;
    proto::MemberTail tail;
    std::optional<proto::VideoInfo> video;
    std::int64_t chatMutedUntilMs = -1;  // -1: chat allowed
};

class Room;

// One room of the member count report.
struct RoomSize {
    std::int32_t roomId = 0;
    std::int32_t members = 0;
    std::int32_t mic1Gid = 0;  // 0: mic 1 is free
    bool operator==(const RoomSize&) const = default;
};

class Hub {
  public:
    Hub(HubConfig config, const platform::Clock& clock, HubOutput& out, platform::Log& log);
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // Connection life.
    void connected(Sid sid, std::string addr);
    void disconnected(Sid sid, LeaveCause cause);
    // Every good frame.
    void activity(Sid sid);
    // A control frame other than room data and video: false when it is over the member's
    // limit and is to be dropped (a flooding member is disconnected).
    bool admitControl(Sid sid, std::size_t bytes);
    // Connections that have not logged in yet (waiting for their login or its verification).
    std::size_t pendingCount() const;
    std::size_t pendingFrom(const std::string& addr) const;
    // Closes the connection that has waited longest without sending a login; false when
    // there is none (every pending one is being verified).
    bool dropOldestSilent();

    // Control messages of a connection.
    void login(Sid sid, const proto::Login& req);
    void verified(Sid sid, const VerifyResult& result);
    void leave(Sid sid) { disconnected(sid, LeaveCause::kLeft); }
    void tokenOp(Sid sid, Sid named, int op);
    void tokenOpEx(Sid sid, int op, std::int32_t p0, std::int32_t p1);
    void kick(Sid sid, Sid target);
    void setLevel(Sid sid, Sid target, int level);
    void chatEnable(Sid sid, Sid target, int enable);
    void videoInfo(Sid sid, const proto::VideoInfo& info);
    void maxVideoFlux(Sid sid, std::int32_t flux);
    void data(Sid sid, Sid to, std::uint8_t kind, std::string_view text);
    // The back end's answer about the held message `id` of a session.
    void consumeConfirmed(Sid sid, std::uint64_t id, bool paid);
    std::size_t heldRoomData() const { return gate_.heldCount(); }
    // A video packet over the control channel (VIDEOONTCP): relayed from mic holders only.
    void videoPacket(Sid sid, const proto::VideoPacket& packet);

    // A horn was published somewhere in the service: every room hears a "D" room data message
    // from nobody (session 0), on which the room clients refresh their horn pages.
    void hornPublished();
    // Another room server serves the room now (this one was taken for gone a while): its
    // members here are let go, so that their clients take a new room check.
    void roomMoved(std::int32_t roomId);

    // Timers: mic durations, chat mutes, heartbeats, silent sessions. Call often (e.g. every 100
    // ms).
    void tick();

    // Where a mic holder's stream packets go: the other members of its room.
    // Empty unless the session holds a mic.
    std::vector<Sid> streamReceivers(Sid sid) const;

    // Inspection.
    bool isMember(Sid sid) const;
    bool hasSession(Sid sid) const { return conns_.count(sid) != 0; }
    std::size_t sessionCount() const { return conns_.size(); }
    const Room* roomOf(Sid sid) const;
    const Room* room(std::int32_t roomId) const;
    const Member* member(Sid sid) const;
    // Every room that has members, by room id: how many, and who holds mic 1.
    std::vector<RoomSize> roomSizes() const;

  private:
    struct Conn {
        std::string addr;
        enum State { kConnected, kVerifying, kMember } state = kConnected;
        std::int64_t connectedMs = 0;
        std::int64_t lastActivityMs = 0;
        std::optional<proto::Login> login;
        std::int32_t roomId = 0;
        RateLimiter data;
        RateLimiter control;
    };

    void refuse(Sid sid, int reason);
    void admit(Sid sid, Conn& conn, int level, int role,
               const std::optional<std::array<int, kMicCount>>& mics);
    // Counts a dropped message; true when the member is to be disconnected for flooding.
    bool overLimit(Sid sid, const Conn& conn, const RateLimiter& limiter,
                   RateLimiter::Verdict verdict, const char* what);
    void drop(Sid sid, LeaveCause cause);
    void askConsume(Sid sid);
    Room* memberRoom(Sid sid);
    std::size_t activeLogins() const;

    HubConfig config_;
    const platform::Clock& clock_;
    HubOutput& out_;
    platform::Log& log_;
    std::map<Sid, Conn> conns_;
    std::map<std::int32_t, std::unique_ptr<Room>> rooms_;
    ConsumeGate gate_;
    std::int64_t lastHeartbeatMs_;
};

// One room: its members in order of arrival, three mics and the mic queue.
class Room {
  public:
    Room(std::int32_t id, const std::array<int, kMicCount>& micDurations, const HubConfig& config,
         const platform::Clock& clock, HubOutput& out, platform::Log& log);

    std::int32_t id() const { return id_; }
    const std::vector<Sid>& order() const { return order_; }
    const std::deque<Sid>& queue() const { return queue_; }
    const Mic& mic(int tokenId) const { return mics_.at(tokenId - 1); }
    const Member* member(Sid sid) const;
    Member* member(Sid sid);
    Sid memberByGid(std::int32_t gid) const;
    std::size_t size() const { return order_.size(); }
    int micOf(Sid sid) const;  // 0 when holding none

    // Adds a member and tells the room and the newcomer everything.
    void join(Member m);
    // Removes a member: releases its mic, tells the others.
    void remove(Sid sid);

    void tokenOp(Sid sid, Sid named, int op);
    void tokenOpEx(Sid sid, int op, std::int32_t p0, std::int32_t p1);
    bool kick(Sid sid, Sid target);  // true: the target is to be dropped
    void setLevel(Sid sid, Sid target, int level);
    void chatEnable(Sid sid, Sid target, int enable);
    void videoInfo(Sid sid, const proto::VideoInfo& info);
    void maxVideoFlux(Sid sid, std::int32_t flux);
    // False when the message passed every check but must wait for a confirmed consume.
    bool data(Sid sid, Sid to, std::uint8_t kind, std::string_view text);
    // Passes room data on to its receivers (the addressee must still be here).
    void relay(Sid sid, Sid to, std::uint8_t kind, std::string_view text);
    // Room data from the server itself (session 0) to every member.
    void announce(std::string_view text);
    void tick();

  private:
    void broadcast(const Message& msg);
    void sendTo(Sid sid, const Message& msg);
    proto::TokenConfig tokenConfigMsg(int tokenId) const;
    void giveMic(int tokenId, Sid sid, Sid actor);
    void releaseMic(int tokenId, Sid actor);
    void fillFreeMics();
    bool dequeue(Sid sid);
    void denied(const char* what, Sid sid, Sid target);

    std::int32_t id_;
    const HubConfig& config_;
    const platform::Clock& clock_;
    HubOutput& out_;
    platform::Log& log_;
    std::vector<Sid> order_;
    std::map<Sid, Member> members_;
    std::array<Mic, kMicCount> mics_;
    std::deque<Sid> queue_;
};

// Marks a mic holder's stream packet for its receivers: the slot bits of a
// PT_AUDIO prefix, the receive slot and display position of a PT_VIDEO
// fragment header, all from the mic the sender holds. False for packets that
// are not relayed (other types, too short).
bool stampStreamPacket(std::span<std::uint8_t> packet, int tokenId);

// What the hub does with each kind a session sends: the hub and the sender's id, then
// the message.
using HubMessageTable = proto::MessageHandlers<Hub&, Sid>;
const HubMessageTable& hubMessageHandlers();

// Hands one parsed control message of a session to the hub, through hubMessageHandlers().
void dispatchMessage(Hub& hub, Sid sid, const Message& msg);

// Parses "V1;V2;V3" (atoi-like per part). Nothing when no number is found at all.
std::optional<std::array<int, kMicCount>> parseRoomPara(std::string_view text);

}  // namespace parla::server
