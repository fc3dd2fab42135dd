/*
 * Keeps the connections and rooms of the server and turns each client message into state changes
 * and messages to others. A connection moves from connected through verifying to member: login
 * checks it, verified brings the back end's answer, and admit finds or opens the room and joins
 * it. Later messages go from dispatchMessage to a Hub method, which looks up the sender's Room and
 * lets it apply the rules on mics, queue, levels and muting. A connection ends in drop, or in
 * refuse before membership; both erase its entry, so no reference to it may be used afterwards.
 */
#include "server/src/Hub.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "server/src/Rights.h"

namespace parla::server {

namespace {

// atoi-like: leading blanks, optional sign, digits; no digits gives nothing.
std::optional<int> leadingInt(std::string_view s) {
    std::size_t i = 0;
    // The cast matters: passing a negative char to isspace or isdigit is undefined, and text from
    // outside may hold bytes above 127.
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
        negative = s[i] == '-';
        ++i;
    }
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) {
        return std::nullopt;
    }
    long long v = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        // Clamping at every digit keeps v at INT_MAX or below, so the next v * 10 can't overflow a
        // long long however many digits follow. "99999999999" gives INT_MAX, and with a minus sign
        // -INT_MAX.
        v = std::min<long long>(v * 10 + (s[i] - '0'), INT_MAX);
        ++i;
    }
    // Text after the digits is ignored, so " -12x" gives -12.
    return static_cast<int>(negative ? -v : v);
}

}  // namespace

// Wording for the log lines that drop writes.
const char* leaveCauseText(LeaveCause cause) {
    switch (cause) {
        case LeaveCause::kLeft:
            return "left";
        case LeaveCause::kClosed:
            return "connection closed";
        case LeaveCause::kTimedOut:
            return "silent for too long";
        case LeaveCause::kKicked:
            return "kicked";
        case LeaveCause::kReplaced:
            return "replaced by a new login of the same account";
        case LeaveCause::kBadInput:
            return "bad input";
        case LeaveCause::kRefused:
            return "login refused";
        case LeaveCause::kFlooding:
            return "sending far over its limits";
        case LeaveCause::kNoLogin:
            return "no login in time";
        case LeaveCause::kMoved:
            return "the room is served by another server now";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // that checks switches can point out a cause added without a text.
    return "?";
}

// Reads up to kMicCount durations separated by semicolons. A field without a number stays -1,
// which the Room constructor takes as "no such mic", while 0 means a mic without a time limit.
// "300;;60" gives 300, -1, 60, and "300" gives 300, -1, -1. Nothing is returned when no field has
// a number, so the caller can fall back to other durations.
std::optional<std::array<int, kMicCount>> parseRoomPara(std::string_view text) {
    std::array<int, kMicCount> v{-1, -1, -1};
    bool any = false;
    for (int i = 0; i < kMicCount; ++i) {
        std::size_t semi = text.find(';');
        // Without a semicolon semi is npos, and substr then takes the whole rest as the last
        // field.
        std::string_view part = text.substr(0, semi);
        if (auto n = leadingInt(part)) {
            v[i] = *n;
            any = true;
        }
        if (semi == std::string_view::npos) {
            break;
        }
        text.remove_prefix(semi + 1);
    }
    if (!any) {
        return std::nullopt;
    }
    return v;
}

// Writes the sender's mic into a stream packet in place, so that receivers learn it from the
// server and not from the sender. Returns false, with the packet untouched, for a mic number
// outside 1 to kMicCount, a header that doesn't decode, another payload type or a packet too short
// for the bytes to be written.
bool stampStreamPacket(std::span<std::uint8_t> packet, int tokenId) {
    constexpr std::size_t kAudioPrefix = 4;
    constexpr std::size_t kFragmentHeader = 17;
    proto::StreamHeader h;
    if (tokenId < 1 || tokenId > kMicCount ||
        proto::StreamHeader::decode(packet, h) != proto::Error::kNone) {
        return false;
    }
    std::uint8_t* p = packet.data() + proto::kStreamHeaderSize;
    // Mics count from 1 in messages but from 0 in packets.
    const auto index = static_cast<std::uint8_t>(tokenId - 1);
    if (h.payloadType == proto::PT_AUDIO &&
        packet.size() >= proto::kStreamHeaderSize + kAudioPrefix) {
        // The mic index goes into the top three bits and the low five keep what the sender put
        // there. For mic 2 the index is 1, so a first byte of 0x45 becomes 0x05 | 0x20 = 0x25.
        p[0] = static_cast<std::uint8_t>((p[0] & 0x1F) | (index << 5));
        return true;
    }
    if (h.payloadType == proto::PT_VIDEO &&
        packet.size() >= proto::kStreamHeaderSize + kFragmentHeader) {
        p[0] = index;  // receive slot
        p[1] = index;  // display position: the mic's video window
        return true;
    }
    return false;
}

// Maps each message type to the Hub method that acts on it. The lambdas capture nothing and get
// the hub as an argument, so one constant table serves any Hub. The sid passed on is that of the
// connection; a sessionId inside a message names a target or is a mere claim.
const HubMessageTable& hubMessageHandlers() {
    static constexpr HubMessageTable kTable =
        HubMessageTable{}
            .on<proto::Login>([](Hub& hub, Sid sid, const proto::Login& m) { hub.login(sid, m); })
            .on<proto::Leave>([](Hub& hub, Sid sid, const proto::Leave&) { hub.leave(sid); })
            .on<proto::TokenOp>([](Hub& hub, Sid sid, const proto::TokenOp& m) {
                hub.tokenOp(sid, m.sessionId, m.tokenOp);
            })
            .on<proto::TokenOpEx>([](Hub& hub, Sid sid, const proto::TokenOpEx& m) {
                hub.tokenOpEx(sid, m.tokenOp, m.p0, m.p1);
            })
            .on<proto::Data>([](Hub& hub, Sid sid, const proto::Data& m) {
                hub.data(sid, m.to, m.kind, m.text);
            })
            .on<proto::Kick>(
                [](Hub& hub, Sid sid, const proto::Kick& m) { hub.kick(sid, m.sessionId); })
            .on<proto::MemberLevel>([](Hub& hub, Sid sid, const proto::MemberLevel& m) {
                hub.setLevel(sid, m.sessionId, m.level);
            })
            .on<proto::ChatEnable>([](Hub& hub, Sid sid, const proto::ChatEnable& m) {
                hub.chatEnable(sid, m.sessionId, m.chatEnable);
            })
            .on<proto::VideoInfo>(
                [](Hub& hub, Sid sid, const proto::VideoInfo& m) { hub.videoInfo(sid, m); })
            .on<proto::MaxVideoFlux>([](Hub& hub, Sid sid, const proto::MaxVideoFlux& m) {
                hub.maxVideoFlux(sid, m.maxVideoFlux);
            })
            .on<proto::VideoPacket>(
                [](Hub& hub, Sid sid, const proto::VideoPacket& m) { hub.videoPacket(sid, m); })
            // Heartbeats count as activity only; the rest is not acted on: what only a server
            // sends, and what a client may send that needs nothing from this one.
            .ignore<proto::Heartbeat, proto::LoginAck, proto::SessionInfo, proto::Signal,
                    proto::MemberJoin, proto::MemberLeave, proto::VideoRoute, proto::VideoSend,
                    proto::TokenCount, proto::TokenStatus, proto::TokenConfig,
                    proto::VideoRecvSwitch, proto::SessionPair, proto::VideoGap, proto::MemberStat,
                    proto::Unknown>();
    return kTable;
}

// A handler may drop the sender, for flooding for example, so the caller must not assume that sid
// is still connected afterwards.
void dispatchMessage(Hub& hub, Sid sid, const Message& msg) {
    hubMessageHandlers().dispatch(hub, sid, msg);
}

// ---------------------------------------------------------------- Room

Room::Room(std::int32_t id, const std::array<int, kMicCount>& micDurations, const HubConfig& config,
           const platform::Clock& clock, HubOutput& out, platform::Log& log)
    : id_(id), config_(config), clock_(clock), out_(out), log_(log) {
    for (int i = 0; i < kMicCount; ++i) {
        int d = micDurations[i];
        // A negative duration marks a mic the room doesn't have. Its slot stays in the array so
        // that mic numbers don't shift: with 300, -1, 60 the last mic is still number 3.
        mics_[i].exists = d >= 0;
        // A missing mic gets 0 instead of its negative value; for an existing one 0 means that
        // tick never ends its turn.
        mics_[i].durationS = std::max(d, 0);
        mics_[i].mode = kMicFree;
    }
}

const Member* Room::member(Sid sid) const {
    auto it = members_.find(sid);
    return it == members_.end() ? nullptr : &it->second;
}

Member* Room::member(Sid sid) {
    auto it = members_.find(sid);
    return it == members_.end() ? nullptr : &it->second;
}

// Finds a member by account in order of joining. 0 means nobody, as it does for sids throughout
// this code, so no real session may have the number 0.
Sid Room::memberByGid(std::int32_t gid) const {
    for (Sid s : order_) {
        if (members_.at(s).gid == gid) {
            return s;
        }
    }
    return 0;
}

// Returns the mic number from 1, or 0 when the member holds none. The sid must not be 0: a free
// mic has holder 0 and would match. giveMic releases a member's old mic before it hands over a new
// one, so there is at most one match.
int Room::micOf(Sid sid) const {
    for (int i = 0; i < kMicCount; ++i) {
        if (mics_[i].exists && mics_[i].holder == sid) {
            return i + 1;
        }
    }
    return 0;
}

// Goes to order_, so whoever is to be left out must not be in it yet, or not any more, at the time
// of the call.
void Room::broadcast(const Message& msg) {
    out_.send(order_, msg);
}

void Room::sendTo(Sid sid, const Message& msg) {
    out_.send(std::span<const Sid>(&sid, 1), msg);
}

// The mic number must be from 1 to kMicCount; it isn't checked here.
proto::TokenConfig Room::tokenConfigMsg(int tokenId) const {
    const Mic& m = mics_[tokenId - 1];
    return proto::TokenConfig{tokenId, m.mode, m.durationS};
}

static proto::MemberJoin memberJoinMsg(const Member& m) {
    return proto::MemberJoin{m.sid, m.level, m.gid, m.tail};
}

// The actor is the member who ordered the change. It is 0 when the holder released the mic itself
// or left, when its time ran out, when the queue moved up, and when join reports the present
// state.
static proto::TokenStatus tokenStatusMsg(int tokenId, Sid sid, int status, Sid actor) {
    return proto::TokenStatus{tokenId, sid, status, actor};
}

static proto::VideoSend videoSendMsg(Sid sid, int op) {
    return proto::VideoSend{sid, op};
}

// Adds an admitted member and sends it the whole state of the room. Two containers must stay in
// step: members_ holds the data, order_ the sequence of joining, and code that walks order_ looks
// each sid up with at(), which throws if the entry is missing.
void Room::join(Member m) {
    const Sid sid = m.sid;
    // Tell the others first, then bring the newcomer up to date: mics,
    // members (its own entry last), video, holders, queue.
    broadcast(memberJoinMsg(m));
    order_.push_back(sid);
    // m is empty after this move, which is why its sid was copied first.
    members_[sid] = std::move(m);

    // Counts the mics that exist, not kMicCount: 300, -1, 60 is announced as two mics, followed by
    // the settings of mics 1 and 3.
    int count = 0;
    for (const Mic& mic : mics_) {
        count += mic.exists ? 1 : 0;
    }
    sendTo(sid, proto::TokenCount{count});
    for (int t = 1; t <= kMicCount; ++t) {
        if (mics_[t - 1].exists) {
            sendTo(sid, tokenConfigMsg(t));
        }
    }
    for (Sid other : order_) {
        if (other != sid) {
            sendTo(sid, memberJoinMsg(members_.at(other)));
        }
    }
    sendTo(sid, memberJoinMsg(members_.at(sid)));
    for (Sid other : order_) {
        const Member& o = members_.at(other);
        if (other != sid && o.video) {
            // Sent from a copy, so the stored description stays as it is.
            proto::VideoInfo v = *o.video;
            v.sessionId = other;
            sendTo(sid, v);
        }
    }
    for (int t = 1; t <= kMicCount; ++t) {
        if (mics_[t - 1].exists && mics_[t - 1].holder != 0) {
            sendTo(sid, tokenStatusMsg(t, mics_[t - 1].holder, proto::kTokenHeld, 0));
        }
    }
    // Replayed from front to back, so a client that appends each entry ends up with the same order
    // as the server.
    for (Sid q : queue_) {
        sendTo(sid, proto::TokenOp{q, proto::kTokenOpJoinQueue});
    }
}

// Takes a member out and passes its mic on. It doesn't close the connection or delete an empty
// room; Hub::drop does both. An unknown sid changes nothing.
void Room::remove(Sid sid) {
    if (members_.find(sid) == members_.end()) {
        return;
    }
    // Done by hand and not with releaseMic, which would also tell the holder to stop its video;
    // this member is leaving anyway.
    if (int t = micOf(sid)) {
        Mic& mic = mics_[t - 1];
        broadcast(tokenStatusMsg(t, sid, proto::kTokenFree, 0));
        mic.holder = 0;
    }
    // Must come before fillFreeMics, which would otherwise give the mic to somebody who is gone.
    // Others hear of the lost queue place only through MemberLeave.
    dequeue(sid);
    members_.erase(sid);
    order_.erase(std::remove(order_.begin(), order_.end(), sid), order_.end());
    broadcast(proto::MemberLeave{sid});
    // Comes last, so that clients have seen the mic freed and the member gone before the next
    // holder is named.
    fillFreeMics();
}

// Says whether the member was waiting, so that callers can announce a change only when there was
// one. It sends nothing itself.
bool Room::dequeue(Sid sid) {
    auto it = std::find(queue_.begin(), queue_.end(), sid);
    if (it == queue_.end()) {
        return false;
    }
    queue_.erase(it);
    return true;
}

// Logs a refused request; the sender isn't told. Callers pass 0 as target when the request names a
// mic or the room and not a member.
void Room::denied(const char* what, Sid sid, Sid target) {
    const Member* m = member(sid);
    log_.writef(platform::Log::kWarn, "room %d: refused %s by session %d (level %d) for session %d",
                id_, what, sid, m ? m->level : -1, target);
}

// Frees a mic, tells the room and switches off the holder's video. Nobody is moved up here:
// callers either call fillFreeMics afterwards or hand the mic to somebody at once.
void Room::releaseMic(int tokenId, Sid actor) {
    Mic& mic = mics_[tokenId - 1];
    if (mic.holder == 0) {
        return;
    }
    // Kept because both messages name the former holder after the field is cleared.
    Sid holder = mic.holder;
    mic.holder = 0;
    broadcast(tokenStatusMsg(tokenId, holder, proto::kTokenFree, actor));
    sendTo(holder, videoSendMsg(holder, proto::kVideoSendOff));
}

// Gives a mic to a member whatever the mic's mode; callers check the mode and the rights. If A
// holds mic 1 and gets mic 2 from B, the room sees mic 1 freed, mic 2 freed, then mic 2 held by A.
// B doesn't return to the queue, and mic 1 stays free until the caller runs fillFreeMics.
void Room::giveMic(int tokenId, Sid sid, Sid actor) {
    Mic& mic = mics_[tokenId - 1];
    // The present holder keeps its start time, so handing it the same mic again doesn't lengthen
    // its turn.
    if (mic.holder == sid) {
        return;
    }
    if (int u = micOf(sid)) {
        releaseMic(u, actor);
    }
    releaseMic(tokenId, actor);
    dequeue(sid);  // clients drop a member from their queue when it takes a mic
    mic.holder = sid;
    mic.sinceMs = clock_.nowMs();
    broadcast(tokenStatusMsg(tokenId, sid, proto::kTokenHeld, actor));
    sendTo(sid, videoSendMsg(sid, proto::kVideoSendOn));
}

// Hands free mics to the waiting members, lowest mic number and longest wait first. Only mode
// kMicFree takes from the queue; a mic in another mode stays empty. It must run after every change
// that can free a mic, open one or add to the queue.
void Room::fillFreeMics() {
    for (int t = 1; t <= kMicCount && !queue_.empty(); ++t) {
        const Mic& mic = mics_[t - 1];
        if (mic.exists && mic.mode == kMicFree && mic.holder == 0) {
            // giveMic removes this member from the queue, so front() is the next one on the
            // following round.
            giveMic(t, queue_.front(), 0);
        }
    }
}

// Handles a member's own release and its joining or leaving of the queue, and lets an
// administrator take a mic away. For the queue operations the named session is ignored: a member
// can only move itself.
void Room::tokenOp(Sid sid, Sid named, int op) {
    const Member* self = member(sid);
    if (self == nullptr) {
        return;
    }
    switch (op) {
        case proto::kTokenOpRelease:
            // 0 stands for the sender and must be caught here, because micOf(0) would match a free
            // mic.
            if (named == sid || named == 0) {
                if (int t = micOf(sid)) {
                    releaseMic(t, 0);
                    fillFreeMics();
                }
            } else {
                int t = micOf(named);
                // Tested before the right, so naming somebody without a mic does nothing and
                // leaves no refusal in the log.
                if (t == 0) {
                    return;
                }
                if (!mayAdministerMics(self->level)) {
                    denied("taking a mic away", sid, named);
                    return;
                }
                releaseMic(t, sid);
                fillFreeMics();
            }
            break;
        case proto::kTokenOpJoinQueue:
            // Keeps two rules: no member waits twice, and nobody waits while holding a mic.
            if (micOf(sid) != 0 || std::find(queue_.begin(), queue_.end(), sid) != queue_.end()) {
                return;
            }
            queue_.push_back(sid);
            // Announced even when a mic is free, since fillFreeMics may take the member out again
            // at once and clients should see the join before the mic status.
            broadcast(proto::TokenOp{sid, proto::kTokenOpJoinQueue});
            fillFreeMics();
            break;
        case proto::kTokenOpLeaveQueue:
            if (dequeue(sid)) {
                broadcast(proto::TokenOp{sid, proto::kTokenOpLeaveQueue});
            }
            break;
        default:
            break;
    }
}

// Mic and queue orders that need rights. p0 and p1 change meaning with op: a member and a mic, a
// mic and its new value, or a member and a position.
void Room::tokenOpEx(Sid sid, int op, std::int32_t p0, std::int32_t p1) {
    const Member* self = member(sid);
    if (self == nullptr) {
        return;
    }
    // Range first, then existence, since the index comes straight from the client and is used on
    // the array.
    auto micIndexOk = [this](std::int32_t t) {
        return t >= 1 && t <= kMicCount && mics_[t - 1].exists;
    };
    switch (op) {
        case proto::kTokenOpExHandMic: {  // hand mic p1 to member p0
            Sid target = p0;
            if (!mayAdministerMics(self->level)) {
                denied("handing out a mic", sid, target);
                return;
            }
            // A locked mic may be handed out, though the queue never fills it; a mic that is off
            // may not.
            if (member(target) == nullptr || !micIndexOk(p1) || mics_[p1 - 1].mode == kMicOff) {
                return;
            }
            giveMic(p1, target, sid);
            // The target may have given up another mic for this one, and that mic can now go to
            // the queue.
            fillFreeMics();
            break;
        }
        case proto::kTokenOpExMicMode: {  // mic p0 to mode p1
            if (!mayAdministerMics(self->level)) {
                denied("switching a mic", sid, 0);
                return;
            }
            if (!micIndexOk(p0) || p1 < kMicOff || p1 > kMicLocked) {
                return;
            }
            int t = p0;
            mics_[t - 1].mode = p1;
            broadcast(tokenConfigMsg(t));
            // Only switching off ends the present turn. Locking a held mic lets its holder stay
            // and merely keeps the queue from following.
            if (p1 == kMicOff) {
                releaseMic(t, sid);
            }
            // Needed when the mode becomes free and members are already waiting.
            fillFreeMics();
            break;
        }
        case proto::kTokenOpExMicDuration: {  // mic p0 to duration p1 seconds
            if (!mayAdministerMics(self->level)) {
                denied("setting a mic duration", sid, 0);
                return;
            }
            // The smallest value is 1, so a mic can't be made unlimited here; a 0 can come only
            // from the durations the room was opened with.
            if (!micIndexOk(p0) || p1 < 1 || p1 > 9999) {
                return;
            }
            int t = p0;
            // The start time stays, so the new limit counts from when the holder got the mic:
            // after 200 seconds a change to 100 ends the turn on the next tick.
            mics_[t - 1].durationS = p1;
            broadcast(tokenConfigMsg(t));
            break;
        }
        case proto::kTokenOpExQueueMove: {  // put member p0 at queue position p1 (from 1)
            Sid target = p0;
            const Member* t = member(target);
            if (t == nullptr) {
                return;
            }
            // A member has no higher level than itself, so moving oneself has its own rule:
            // administrators and above may do it.
            bool allowed = target == sid ? self->level >= proto::kLevelAdmin
                                         : mayModerate(self->level, t->level);
            if (!allowed) {
                denied("moving in the mic queue", sid, target);
                return;
            }
            // A mic holder must not be in the queue. Somebody who isn't waiting yet may be put
            // there, as dequeue then simply removes nothing.
            if (p1 < 1 || micOf(target) != 0) {
                return;
            }
            dequeue(target);
            // Counted after the member is taken out. In a queue of A, B, C, moving A to 9 leaves
            // two waiting, so pos = min(9, 3) = 3 and the result is B, C, A. The real position is
            // what gets broadcast.
            std::int32_t pos =
                std::min<std::int32_t>(p1, static_cast<std::int32_t>(queue_.size()) + 1);
            queue_.insert(queue_.begin() + (pos - 1), target);
            broadcast(proto::TokenOpEx{sid, proto::kTokenOpExQueueMove, target, pos});
            fillFreeMics();
            break;
        }
        default:
            break;
    }
}

// Checks the right and notifies the target, but removes nobody: true tells Hub::kick to drop the
// target. Nobody can kick himself, so the kicker remains and the room outlives the drop.
bool Room::kick(Sid sid, Sid target) {
    const Member* self = member(sid);
    const Member* t = member(target);
    if (self == nullptr || t == nullptr || target == sid) {
        return false;
    }
    if (!mayModerate(self->level, t->level)) {
        denied("kick", sid, target);
        return false;
    }
    log_.writef(platform::Log::kInfo, "room %d: session %d kicked session %d (GID %d)", id_, sid,
                target, t->gid);
    sendTo(target, proto::Kick{target});
    return true;
}

// maySetLevel gets the sender's level, the target's present level and the wanted one, so the
// answer can depend on all three. The room hears of the level only after it is stored.
void Room::setLevel(Sid sid, Sid target, int level) {
    const Member* self = member(sid);
    Member* t = member(target);
    if (self == nullptr || t == nullptr) {
        return;
    }
    if (!maySetLevel(self->level, t->level, level)) {
        denied("setting a level", sid, target);
        return;
    }
    t->level = level;
    broadcast(proto::MemberLevel{target, level});
}

// A mute is an end time in chatMutedUntilMs, and -1 means none. tick ends it when the time has
// passed.
void Room::chatEnable(Sid sid, Sid target, int enable) {
    const Member* self = member(sid);
    Member* t = member(target);
    if (self == nullptr || t == nullptr || target == sid) {
        return;
    }
    if (!mayModerate(self->level, t->level)) {
        denied("muting", sid, target);
        return;
    }
    if (enable == proto::kChatDisabled) {
        // Muting again restarts the full time from now, even if an earlier mute is still running.
        t->chatMutedUntilMs = clock_.nowMs() + config_.chatMuteMs;
        broadcast(proto::ChatEnable{target, proto::kChatDisabled});
    } else if (t->chatMutedUntilMs >= 0) {
        t->chatMutedUntilMs = -1;
        broadcast(proto::ChatEnable{target, proto::kChatEnabled});
    }
}

// Keeps the member's latest video description, which join sends to those who come later, and
// passes it to the others now.
void Room::videoInfo(Sid sid, const proto::VideoInfo& info) {
    Member* self = member(sid);
    if (self == nullptr) {
        return;
    }
    proto::VideoInfo v = info;
    v.sessionId = sid;  // whatever the client claims
    self->video = v;
    Message msg = v;
    std::vector<Sid> others;
    others.reserve(order_.size());
    for (Sid s : order_) {
        if (s != sid) {
            others.push_back(s);
        }
    }
    out_.send(others, msg);
}

void Room::maxVideoFlux(Sid sid, std::int32_t flux) {
    const Member* self = member(sid);
    if (self == nullptr) {
        return;
    }
    if (!mayAdministerMics(self->level)) {
        denied("setting the video flux", sid, 0);
        return;
    }
    broadcast(proto::MaxVideoFlux{flux});
}

// True means the message is dealt with, whether relayed or dropped. False means that it passed the
// checks but must wait for the back end; the hub then holds it and calls relay once it is
// confirmed.
bool Room::data(Sid sid, Sid to, std::uint8_t kind, std::string_view text) {
    const Member* self = member(sid);
    if (self == nullptr) {
        return true;
    }
    const char letter = text.empty() ? '\0' : text[0];
    // A muted member keeps only what the chat input leaves him: gifts, horns and notices.
    if (self->chatMutedUntilMs >= 0 && !mutedMayRelay(letter)) {
        return true;
    }
    const Member* addressee = to > 0 ? member(to) : nullptr;
    // A target above 0 must be in the room, or the message is dropped. 0 and below address
    // everybody.
    if (to > 0 && addressee == nullptr) {
        return true;
    }
    // An administrator's notice names the member it was about; it passes only from a member
    // whose own level lets him act on that member.
    if (letter == kDataNotice &&
        (addressee == nullptr || to == sid || !mayModerate(self->level, addressee->level))) {
        denied("an administrator's notice", sid, to);
        return true;
    }
    // Tested last, so the back end isn't asked about a message that would be dropped anyway.
    if (config_.confirmConsumes && needsConsume(letter)) {
        return false;
    }
    relay(sid, to, kind, text);
    return true;
}

// Delivers a message without checking mute or rights. Sender and addressee are looked up again
// because a held message arrives here later, when the addressee may have left.
void Room::relay(Sid sid, Sid to, std::uint8_t kind, std::string_view text) {
    const Member* addressee = to > 0 ? member(to) : nullptr;
    if (member(sid) == nullptr || (to > 0 && addressee == nullptr)) {
        return;
    }
    Message msg = proto::Data{sid, to, kind, std::string(text)};
    // Only a whisper stays between the two; everything else is the whole room's.
    if (kind == proto::kDataKindPublic || addressee == nullptr) {
        broadcast(msg);
        return;
    }
    // A whisper to oneself goes out once; the pair below would name the same session twice.
    if (to == sid) {
        sendTo(sid, msg);
        return;
    }
    const Sid pair[2] = {to, sid};
    out_.send(pair, msg);
}

// A message from the server itself: sender 0, to everybody.
void Room::announce(std::string_view text) {
    broadcast(proto::Data{0, -1, 0, std::string(text)});
}

// Ends turns and mutes whose time is up. They end on the first tick after the limit, so their
// precision is that of the calls.
void Room::tick() {
    const std::int64_t now = clock_.nowMs();
    bool released = false;
    for (int t = 1; t <= kMicCount; ++t) {
        Mic& mic = mics_[t - 1];
        // A duration of 0 is no limit. With 300 the turn ends once 300000 ms have passed; the cast
        // makes the multiplication 64-bit.
        if (mic.exists && mic.holder != 0 && mic.durationS > 0 &&
            now - mic.sinceMs >= static_cast<std::int64_t>(mic.durationS) * 1000) {
            releaseMic(t, 0);
            released = true;
        }
    }
    if (released) {
        fillFreeMics();
    }
    for (Sid s : order_) {
        Member& m = members_.at(s);
        if (m.chatMutedUntilMs >= 0 && now >= m.chatMutedUntilMs) {
            m.chatMutedUntilMs = -1;
            broadcast(proto::ChatEnable{s, proto::kChatEnabled});
        }
    }
}

// ---------------------------------------------------------------- Hub

Hub::Hub(HubConfig config, const platform::Clock& clock, HubOutput& out, platform::Log& log)
    : config_(std::move(config)),
      clock_(clock),
      out_(out),
      log_(log),
      lastHeartbeatMs_(clock.nowMs()) {}

Hub::~Hub() = default;

// Must come before any other call for this sid, as the rest looks the connection up and mostly
// ignores unknown ones. One clock reading serves the connection's times and both limiters.
void Hub::connected(Sid sid, std::string addr) {
    Conn c;
    c.addr = std::move(addr);
    c.connectedMs = c.lastActivityMs = clock_.nowMs();
    c.data = RateLimiter(config_.dataLimit, c.connectedMs);
    c.control = RateLimiter(config_.controlLimit, c.connectedMs);
    conns_[sid] = std::move(c);
}

// Counts connections that aren't members yet, including those waiting for verification.
std::size_t Hub::pendingCount() const {
    std::size_t n = 0;
    for (const auto& [sid, c] : conns_) {
        n += c.state != Conn::kMember ? 1 : 0;
    }
    return n;
}

std::size_t Hub::pendingFrom(const std::string& addr) const {
    std::size_t n = 0;
    for (const auto& [sid, c] : conns_) {
        n += c.state != Conn::kMember && c.addr == addr ? 1 : 0;
    }
    return n;
}

// Makes room by dropping the connection that has gone longest without a login. One whose login is
// being verified isn't a candidate. False means there was none to drop.
bool Hub::dropOldestSilent() {
    Sid oldest = 0;
    std::int64_t since = 0;
    for (const auto& [sid, c] : conns_) {
        if (c.state == Conn::kConnected && (oldest == 0 || c.connectedMs < since)) {
            oldest = sid;
            since = c.connectedMs;
        }
    }
    if (oldest == 0) {
        return false;
    }
    drop(oldest, LeaveCause::kNoLogin);
    return true;
}

// Logs a rejected message and decides whether the sender has to go. It only returns true for that;
// the caller must do the drop, which destroys the conn and limiter passed in here.
bool Hub::overLimit(Sid sid, const Conn& conn, const RateLimiter& limiter,
                    RateLimiter::Verdict verdict, const char* what) {
    if (verdict == RateLimiter::kDropAndLog) {
        log_.writef(platform::Log::kWarn,
                    "session %d (GID %d) from %s: %s over its limit, dropped (said once a minute)",
                    sid, conn.login ? conn.login->gid : 0, conn.addr.c_str(), what);
    }
    if (limiter.droppedInWindow() >= config_.floodDropLimit) {
        log_.writef(platform::Log::kWarn,
                    "session %d from %s: %lld of its %s dropped within a "
                    "minute, disconnected",
                    sid, conn.addr.c_str(), static_cast<long long>(limiter.droppedInWindow()),
                    what);
        return true;
    }
    return false;
}

// Says whether a control frame may be handled. False covers an unknown session, a frame over the
// limit and a sender just dropped, so the caller should stop with this frame in each case.
bool Hub::admitControl(Sid sid, std::size_t bytes) {
    auto it = conns_.find(sid);
    if (it == conns_.end()) {
        return false;
    }
    auto verdict = it->second.control.admit(bytes, clock_.nowMs());
    if (verdict == RateLimiter::kPass) {
        return true;
    }
    if (overLimit(sid, it->second, it->second.control, verdict, "control frames")) {
        drop(sid, LeaveCause::kFlooding);
    }
    return false;
}

void Hub::activity(Sid sid) {
    auto it = conns_.find(sid);
    if (it != conns_.end()) {
        it->second.lastActivityMs = clock_.nowMs();
    }
}

// Verifying connections count too, so that many logins waiting at once can't pass maxSessions
// together. The one calling login is still kConnected and isn't counted: with a limit of 100 it
// passes at 99 and is refused at 100.
std::size_t Hub::activeLogins() const {
    std::size_t n = 0;
    for (const auto& [sid, c] : conns_) {
        n += c.state != Conn::kConnected ? 1 : 0;
    }
    return n;
}

// Takes a connection's first login through the checks that need no back end, then asks for
// verification. After each refuse the function returns at once, since c no longer exists.
void Hub::login(Sid sid, const proto::Login& req) {
    auto it = conns_.find(sid);
    if (it == conns_.end()) {
        return;
    }
    Conn& c = it->second;
    if (c.state != Conn::kConnected) {
        log_.writef(platform::Log::kWarn, "session %d: second login on one connection ignored",
                    sid);
        return;
    }
    if (req.protocolVersion != proto::kProtocolVersion) {
        log_.writef(platform::Log::kInfo, "session %d: protocol version %d refused", sid,
                    req.protocolVersion);
        refuse(sid, kRefuseProtocol);
        return;
    }
    if (activeLogins() >= static_cast<std::size_t>(config_.maxSessions)) {
        refuse(sid, kRefuseServerFull);
        return;
    }
    // Stored before anything else happens, because admit and verified read the request from the
    // connection.
    c.login = req;
    c.roomId = req.roomId;
    if (config_.trustClaimedLevel) {
        c.state = Conn::kVerifying;
        // In this mode the client's own level is used, with role 0, and the missing mic record
        // makes a new room use the default.
        admit(sid, c, req.level, 0, std::nullopt);
        return;
    }
    if (req.ticket.empty() && !config_.allowTicketless) {
        log_.writef(platform::Log::kInfo, "session %d: GID %d from %s has no login ticket", sid,
                    req.gid, c.addr.c_str());
        refuse(sid, kRefuseNotVerified);
        return;
    }
    // Set before the question goes out, since verified accepts an answer only in this state.
    c.state = Conn::kVerifying;
    out_.verify(sid, req.gid, req.roomId, c.addr, req.ticket);
}

// An answer for a connection that has gone, or isn't waiting, is ignored. A denial and a failed
// check get different reasons, so the client can tell them apart.
void Hub::verified(Sid sid, const VerifyResult& result) {
    auto it = conns_.find(sid);
    if (it == conns_.end() || it->second.state != Conn::kVerifying) {
        return;
    }
    Conn& c = it->second;
    if (result.outcome == VerifyResult::kDenied) {
        log_.writef(platform::Log::kInfo, "session %d: GID %d not verified for room %d from %s",
                    sid, c.login->gid, c.roomId, c.addr.c_str());
        refuse(sid, kRefuseNotVerified);
        return;
    }
    if (result.outcome != VerifyResult::kOk) {
        log_.writef(platform::Log::kWarn, "session %d: verification of GID %d failed: %s", sid,
                    c.login->gid, result.hint.c_str());
        refuse(sid, kRefuseVerifyFailed);
        return;
    }
    admit(sid, c, result.level, result.role, result.mics);
}

// Makes a verified connection a member. The order matters: replace an older login, check for
// space, get a stream port, and only then open a room, so a refusal never leaves an empty room
// behind.
void Hub::admit(Sid sid, Conn& conn, int level, int role,
                const std::optional<std::array<int, kMicCount>>& mics) {
    const proto::Login& req = *conn.login;
    auto rit = rooms_.find(req.roomId);
    if (rit != rooms_.end()) {
        Room& room = *rit->second;
        // Looked for only in the requested room. The older session is told why before drop closes
        // it.
        if (Sid older = room.memberByGid(req.gid)) {
            if (!config_.replaceDuplicate) {
                refuse(sid, kRefuseAlreadyIn);
                return;
            }
            out_.send(std::span<const Sid>(&older, 1),
                      proto::LoginAck{proto::kLoginRefused, kRefuseReplaced});
            drop(older, LeaveCause::kReplaced);
            rit = rooms_.find(req.roomId);  // the room may be gone with its last member
        }
    }
    // Checked after the replacement, so the account's older session no longer takes up a place in
    // a full room.
    if (rit != rooms_.end() &&
        rit->second->size() >= static_cast<std::size_t>(config_.maxRoomMembers)) {
        refuse(sid, kRefuseRoomFull);
        return;
    }
    const int streamPort = out_.openStream(sid);
    if (streamPort == 0) {
        refuse(sid, kRefuseServerFull);
        return;
    }
    if (rit == rooms_.end()) {
        // The mics are the back end's record of the room, never what a client says.
        auto durations = mics ? mics : parseRoomPara(config_.defaultRoomPara);
        if (!durations) {
            durations = std::array<int, kMicCount>{300, 300, 300};
        }
        rit = rooms_
                  .emplace(req.roomId, std::make_unique<Room>(req.roomId, *durations, config_,
                                                              clock_, out_, log_))
                  .first;
        log_.writef(platform::Log::kInfo, "room %d opened (mics %d;%d;%d%s)", req.roomId,
                    (*durations)[0], (*durations)[1], (*durations)[2], mics ? "" : ", the default");
    }
    // From here on drop also removes the session from its room.
    conn.state = Conn::kMember;
    // Sent before join, so the client knows its own session number before the member and mic
    // messages that refer to it.
    out_.send(std::span<const Sid>(&sid, 1),
              proto::SessionInfo{req.roomId, sid, streamPort, config_.videoOnTcp});
    Member m;
    m.sid = sid;
    m.gid = req.gid;
    m.level = level;
    m.role = role;
    m.tail = req.tail;
    log_.writef(platform::Log::kInfo, "session %d: GID %d joined room %d from %s (level %d)", sid,
                req.gid, req.roomId, conn.addr.c_str(), level);
    rit->second->join(std::move(m));
}

// Ends a connection that isn't a member yet, so no room has to be cleaned up. The reason is sent
// before the connection is closed.
void Hub::refuse(Sid sid, int reason) {
    out_.send(std::span<const Sid>(&sid, 1), proto::LoginAck{proto::kLoginRefused, reason});
    log_.writef(platform::Log::kInfo, "session %d: login refused (REASON %d)", sid, reason);
    conns_.erase(sid);
    out_.close(sid);
}

// The one way out for members, and for others dropped without a login answer. Repeated calls do
// nothing, because the entry is gone after the first.
void Hub::drop(Sid sid, LeaveCause cause) {
    auto it = conns_.find(sid);
    if (it == conns_.end()) {
        return;
    }
    if (it->second.state == Conn::kMember) {
        auto rit = rooms_.find(it->second.roomId);
        if (rit != rooms_.end()) {
            rit->second->remove(sid);
            log_.writef(platform::Log::kInfo, "session %d left room %d: %s", sid, rit->first,
                        leaveCauseText(cause));
            // The last member's leaving deletes the room, so a Room pointer fetched before this
            // call may be dangling afterwards.
            if (rit->second->size() == 0) {
                log_.writef(platform::Log::kInfo, "room %d closed", rit->first);
                rooms_.erase(rit);
            }
        }
    } else if (cause != LeaveCause::kClosed) {
        log_.writef(platform::Log::kInfo, "session %d dropped before login: %s", sid,
                    leaveCauseText(cause));
    }
    // Held messages go with their sender; a late answer from the back end then finds nothing to
    // take.
    gate_.forget(sid);
    // Erased before the close, so if closing leads back to disconnected, the second drop returns
    // at once.
    conns_.erase(sid);
    out_.close(sid);
}

void Hub::disconnected(Sid sid, LeaveCause cause) {
    drop(sid, cause);
}

// Null until the login is complete, which makes every request from a connection that isn't a
// member yet end silently.
Room* Hub::memberRoom(Sid sid) {
    auto it = conns_.find(sid);
    if (it == conns_.end() || it->second.state != Conn::kMember) {
        return nullptr;
    }
    auto rit = rooms_.find(it->second.roomId);
    return rit == rooms_.end() ? nullptr : rit->second.get();
}

const Room* Hub::roomOf(Sid sid) const {
    // memberRoom only looks things up, so casting const away changes nothing.
    return const_cast<Hub*>(this)->memberRoom(sid);
}

const Room* Hub::room(std::int32_t roomId) const {
    auto it = rooms_.find(roomId);
    return it == rooms_.end() ? nullptr : it->second.get();
}

const Member* Hub::member(Sid sid) const {
    const Room* r = roomOf(sid);
    return r ? r->member(sid) : nullptr;
}

bool Hub::isMember(Sid sid) const {
    return member(sid) != nullptr;
}

void Hub::tokenOp(Sid sid, Sid named, int op) {
    if (Room* r = memberRoom(sid)) {
        r->tokenOp(sid, named, op);
    }
}

void Hub::tokenOpEx(Sid sid, int op, std::int32_t p0, std::int32_t p1) {
    if (Room* r = memberRoom(sid)) {
        r->tokenOpEx(sid, op, p0, p1);
    }
}

void Hub::kick(Sid sid, Sid target) {
    if (Room* r = memberRoom(sid)) {
        if (r->kick(sid, target)) {
            drop(target, LeaveCause::kKicked);
        }
    }
}

void Hub::setLevel(Sid sid, Sid target, int level) {
    if (Room* r = memberRoom(sid)) {
        r->setLevel(sid, target, level);
    }
}

void Hub::chatEnable(Sid sid, Sid target, int enable) {
    if (Room* r = memberRoom(sid)) {
        r->chatEnable(sid, target, enable);
    }
}

void Hub::videoInfo(Sid sid, const proto::VideoInfo& info) {
    if (Room* r = memberRoom(sid)) {
        r->videoInfo(sid, info);
    }
}

void Hub::maxVideoFlux(Sid sid, std::int32_t flux) {
    if (Room* r = memberRoom(sid)) {
        r->maxVideoFlux(sid, flux);
    }
}

// Room data passes the rate limit, then the room's rules, then possibly the gate. Messages the
// room drops have already counted towards the limit.
void Hub::data(Sid sid, Sid to, std::uint8_t kind, std::string_view text) {
    Room* r = memberRoom(sid);
    if (r == nullptr) {
        return;
    }
    Conn& c = conns_.at(sid);
    auto verdict = c.data.admit(proto::kDataFixedSize + text.size(), clock_.nowMs());
    if (verdict != RateLimiter::kPass) {
        if (overLimit(sid, c, c.data, verdict, "room data")) {
            drop(sid, LeaveCause::kFlooding);
        }
        return;
    }
    if (r->data(sid, to, kind, text)) {
        return;
    }
    // If a sender's "C" and "E" arrive together, the first gives kAskNow and is asked about; the
    // second gives kQueued and waits until consumeConfirmed has dealt with the first.
    switch (gate_.hold(sid, to, kind, std::string(text))) {
        case ConsumeGate::Hold::kAskNow:
            askConsume(sid);
            break;
        case ConsumeGate::Hold::kQueued:
            break;
        case ConsumeGate::Hold::kFull:
            log_.writef(platform::Log::kWarn,
                        "room %d: session %d: too many gift messages waiting, \"%c\" dropped",
                        r->id(), sid, text[0]);
            break;
    }
}

// Sends the bare horn letter, without a body, to every room that has members.
void Hub::hornPublished() {
    static constexpr char kHornNotice[] = {kDataHorn, '\0'};
    for (auto& [id, room] : rooms_) {
        if (room->size() > 0) {
            room->announce(kHornNotice);
        }
    }
}

void Hub::roomMoved(std::int32_t roomId) {
    // Collected first, because drop erases from conns_ and would upset a loop over it.
    std::vector<Sid> members;
    for (const auto& [sid, c] : conns_) {
        if (c.state == Conn::kMember && c.roomId == roomId) {
            members.push_back(sid);
        }
    }
    for (Sid sid : members) {
        drop(sid, LeaveCause::kMoved);
    }
}

// Asks about the sender's oldest held message. It does nothing when none is left or the sender has
// gone, so it can be called after each answer.
void Hub::askConsume(Sid sid) {
    const HeldData* held = gate_.front(sid);
    const Room* r = roomOf(sid);
    const Member* self = r ? r->member(sid) : nullptr;
    if (held == nullptr || self == nullptr) {
        return;
    }
    const Member* addressee = held->to > 0 ? r->member(held->to) : nullptr;
    ConsumeQuery q;
    q.id = held->id;
    q.gid = self->gid;
    q.roomId = r->id();
    // Looked up now, not when the message was held: an addressee who has left since then gives 0.
    q.toGid = addressee ? addressee->gid : 0;
    // The text has at least its letter, since an empty one never reaches the gate.
    q.kind = held->text[0];
    q.body = held->text.substr(1);
    out_.confirmConsume(sid, q);
}

// Takes the message that was asked about, relays it if paid, and asks about the next. If messages
// 5 and 6 are held, the answer for 5 removes it and sends the question for 6. A repeated answer
// for 5 finds 6 in front and is ignored.
void Hub::consumeConfirmed(Sid sid, std::uint64_t id, bool paid) {
    HeldData held;
    if (!gate_.take(sid, id, held)) {
        return;
    }
    if (Room* r = memberRoom(sid)) {
        if (paid) {
            r->relay(sid, held.to, held.flag, held.text);
        } else {
            log_.writef(platform::Log::kWarn,
                        "room %d: session %d sent \"%c\" without a matching consume; dropped",
                        r->id(), sid, held.text[0]);
        }
    }
    // Also done after an unpaid message, or those behind it would wait forever.
    askConsume(sid);
}

// Relays video that came over the control connection. Only a mic holder may send it, and packets
// of another payload type are dropped.
void Hub::videoPacket(Sid sid, const proto::VideoPacket& packet) {
    const Room* r = roomOf(sid);
    int tokenId = r ? r->micOf(sid) : 0;
    if (tokenId == 0) {
        return;
    }
    // Stamping changes bytes, and the message passed in is const.
    proto::VideoPacket out = packet;
    proto::StreamHeader h;
    if (proto::StreamHeader::decode(out.packet, h) != proto::Error::kNone ||
        h.payloadType != proto::PT_VIDEO || !stampStreamPacket(out.packet, tokenId)) {
        return;
    }
    std::vector<Sid> to = streamReceivers(sid);
    out_.send(to, out);
}

// Everybody in the sender's room but the sender, or nobody when the sender holds no mic.
std::vector<Sid> Hub::streamReceivers(Sid sid) const {
    std::vector<Sid> out;
    const Room* r = roomOf(sid);
    if (r == nullptr || r->micOf(sid) == 0) {
        return out;
    }
    for (Sid s : r->order()) {
        if (s != sid) {
            out.push_back(s);
        }
    }
    return out;
}

// Drops silent connections, sends heartbeats, then runs each room's timers. It has to be called
// regularly, as nothing else here enforces these times.
void Hub::tick() {
    const std::int64_t now = clock_.nowMs();
    // Listed first and dropped afterwards, since drop erases from the map being walked.
    std::vector<std::pair<Sid, LeaveCause>> gone;
    for (const auto& [sid, c] : conns_) {
        if (now - c.lastActivityMs > config_.idleTimeoutMs) {
            gone.emplace_back(sid, LeaveCause::kTimedOut);
        } else if (c.state == Conn::kConnected && now - c.connectedMs > config_.loginTimeoutMs) {
            gone.emplace_back(sid, LeaveCause::kNoLogin);
        }
    }
    for (auto [sid, cause] : gone) {
        drop(sid, cause);
    }
    if (now - lastHeartbeatMs_ >= config_.heartbeatMs) {
        lastHeartbeatMs_ = now;
        std::vector<Sid> all;
        for (const auto& [sid, c] : conns_) {
            if (c.state == Conn::kMember) {
                all.push_back(sid);
            }
        }
        if (!all.empty()) {
            out_.send(all, proto::Heartbeat{});
        }
    }
    for (auto& [id, room] : rooms_) {
        room->tick();
    }
}

// Reports each room's size and the GID of the holder of mic 1. A free mic has holder 0, which
// matches no member, so the GID is then 0.
std::vector<RoomSize> Hub::roomSizes() const {
    std::vector<RoomSize> out;
    out.reserve(rooms_.size());
    for (const auto& [id, room] : rooms_) {
        if (room->size() > 0) {
            const Member* holder = room->member(room->mic(1).holder);
            out.push_back({id, static_cast<std::int32_t>(room->size()), holder ? holder->gid : 0});
        }
    }
    return out;
}

}  // namespace parla::server
