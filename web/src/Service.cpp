/*
 * Answers what clients and room servers ask, turning a request body into a status and a JSON
 * reply. login stores a session and returns its token; launch, check, consume and persist demand
 * that token. check hands out a one-time ticket that a room server gives back to verify, and a
 * purchase in consume leaves grants that consumed later takes up. Lasting state lives in store_,
 * while cluster_ is an optional registry of room servers, so its use depends on a null test. Texts
 * shown to users travel in Base64, while the hints written here for room servers are plain.
 */
#include "web/src/Service.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "platform/Base64.h"
#include "platform/CodePage.h"
#include "platform/Html.h"
#include "web/src/RequestBody.h"
#include "web/src/Secrets.h"

namespace parla::web {

namespace {

using nlohmann::json;
namespace protocol = parla::protocol;

// These limits count bytes, for readText. A token from newToken has 64 digits, so 128 leaves room;
// tickets are read with the same limit.
constexpr std::size_t kMaxToken = 128;
constexpr std::size_t kMaxName = 64;
constexpr std::size_t kMaxPassword = 256;
constexpr std::size_t kMaxAddr = 64;
// 1024 Base64 characters decode to at most 768 bytes, so consume measures the decoded bytes again;
// the longest horn allowed, 320 bytes, takes 428 characters.
constexpr std::size_t kMaxHornBase64 = 1024;
constexpr std::size_t kMaxHornBytes = 320;  // 160 characters of a two-byte code page
constexpr std::int32_t kMaxGiftCount = 9999;
constexpr std::size_t kMaxBroadcastBytes = 255;

std::string b64(std::string_view text) {
    return platform::base64Encode(text);
}

Reply answer(json body) {
    return Reply{200, std::move(body)};
}

// A refusal the client shows or logs: RES 0 with a Base64 hint.
Reply refuse(std::string_view hint) {
    return Reply{200, json{{"RES", 0}, {"HINT", b64(hint)}}};
}

// A refused consume: the client reads every key of a consume answer.
Reply refuseConsume(std::string_view hint) {
    return Reply{200, json{{"RES", 0},
                           {"HINT", b64(hint)},
                           {"PARAM0", b64("")},
                           {"PARAM1", b64("")},
                           {"PARAM2", b64("")}}};
}

// For a request that cannot be read or lacks a member, as against a refusal on its merits, which
// keeps status 200 and speaks through RES.
Reply badRequest(std::string_view hint) {
    return Reply{400, json{{"RES", 0}, {"HINT", b64(hint)}}};
}

// The text a gift broadcasts into the room; it must stay below 256 bytes.
std::string giftText(const User& from, const User& to, const Gift& gift, std::int32_t count) {
    // Takes the two names as arguments so that the text can be built twice: with nicknames, and
    // with numbers if that came out too long.
    auto build = [&](const std::string& a, const std::string& b) {
        return "<font color=#FF00FF>" + a + "</font> 送给 <font color=#FF00FF>" + b + "</font> " +
               std::to_string(count) + " 个" + platform::htmlEscape(gift.name) +
               " <img src=res://glyphpack.dll/G" + std::to_string(gift.image) + ".gif>";
    };
    // The names go into HTML, hence the escaping; it happens before the size is taken, so what
    // counts is the finished text.
    std::string text =
        build(platform::htmlEscape(from.nickname), platform::htmlEscape(to.nickname));
    // size() counts UTF-8 bytes, not characters: a Chinese character of the fixed text takes 3.
    // The numbers put in instead are short and need no escaping.
    if (text.size() > kMaxBroadcastBytes) {
        text = build(std::to_string(from.nickGid), std::to_string(to.nickGid));
    }
    return text;
}

// The optional request id of a consume: absent gives "", malformed gives nothing.
std::optional<std::string> requestId(const json& o) {
    // Absent and malformed must stay apart: without an id the purchase goes on, with a malformed
    // one it is refused. An empty REQID counts as malformed, because it would otherwise look like
    // an absent one.
    if (!o.contains("REQID")) {
        return std::string();
    }
    auto id = readText(o, "REQID", kMaxRequestId);
    if (!id || id->empty()) {
        return std::nullopt;
    }
    for (char c : *id) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                        (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
        if (!ok) {
            return std::nullopt;
        }
    }
    return id;
}

}  // namespace

// initSecrets must have succeeded before, because the ticket key and the dummy hash are made here.
Service::Service(Store& store, const Config& config, const platform::Clock& clock,
                 platform::Log& log)
    : store_(store),
      config_(config),
      clock_(clock),
      log_(log),
      tickets_(ticketKey(store, config)),
      hashGate_(config.passwordHashSlots) {
    // The hash of a random token that is thrown away, so no password is known to match it.
    // passwordMatches checks against it when a name is unknown.
    dummyHash_ = hashPassword(newToken()).value_or("");
}

// Gives three answers: true, false, or nothing when no slot came free within 3 seconds. The caller
// must tell the last from a wrong password, as login does with status 503.
std::optional<bool> Service::passwordMatches(
    const std::optional<std::pair<User, std::string>>& found, const std::string& password) {
    // Password hashing is slow and takes much memory by design, so the gate limits how many checks
    // run at a time; each successful enter needs its leave.
    if (!hashGate_.enter(std::chrono::seconds(3))) {
        return std::nullopt;
    }
    // The hash is computed before found is looked at. The other way round an unknown name would be
    // answered at once, and the time would tell which names exist. The closing test of found makes
    // the result false for an unknown name.
    const bool ok = verifyPassword(found ? found->second : dummyHash_, password) && found;
    hashGate_.leave();
    return ok;
}

// A derived key lets back ends with the same secret open each other's tickets. With an embedded
// database or no secret the key is random for this process, and tickets still out when it ends
// cannot be opened afterwards. It is called from the constructor's initialiser list, so it works
// on its arguments and not on members.
std::string Service::ticketKey(Store& store, const Config& config) {
    if (store.database().embedded() || config.verifySecret.empty()) {
        return randomKey();
    }
    return deriveKey(config.verifySecret, "parla-webd login tickets");
}

// Has two effects: the user is kept out for kickMinutes, and tickets already issued to him for the
// room are withdrawn. With kickMinutes at 0 just the tickets go.
void Service::keepOut(std::int32_t gid, std::int32_t roomId) {
    const std::int64_t now = clock_.nowMs();
    if (config_.kickMinutes > 0) {
        // Widened before multiplying: 35,792 minutes are 2,147,520,000 ms, more than a signed
        // 32-bit number holds.
        store_.keepOut(gid, roomId, now + std::int64_t{config_.kickMinutes} * 60'000);
    }
    store_.withdrawTickets(gid, roomId, now);
}

// Counts the attempt as it asks. A returned count equal to perMinute still passes: with a limit of
// 10, 10 is allowed and 11 is not.
bool Service::attemptAllowed(std::string_view kind, const std::string& key, int perMinute,
                             std::int64_t nowMs) {
    // Only a digest: a password typed into the name field stays out of the database.
    std::string text(kind);
    // The kind in front gives an address and a name of equal spelling separate counts; the line
    // break marks where it ends.
    text += '\n';
    text += key;
    return store_.countAttempt(tokenDigest(text), nowMs) <= perMinute;
}

// Takes off trailing slashes, because absolute puts the base directly before a path that begins
// with one.
void Service::setBaseUrl(std::string base) {
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    base_ = std::move(base);
}

// A path that begins with a slash gets the base; a full address or an empty text comes back as it
// is.
std::string Service::absolute(const std::string& url) const {
    if (!url.empty() && url.front() == '/') {
        return base_ + url;
    }
    return url;
}

// The store knows tokens by digest, so the token is hashed before the lookup. The GID goes along,
// so that a token counts for its own user alone.
bool Service::tokenValid(std::int32_t gid, const std::string& token) {
    if (token.empty()) {
        return false;
    }
    return store_.sessionValid(tokenDigest(token), gid, clock_.nowMs());
}

// Decides whether a user may enter a room from this address, and if so returns where the room
// server is, the room and user data and a ticket. It takes the body with its "p=" prefix, as it
// leaves allowBareJson at false.
Reply Service::check(std::string_view body, const std::string& clientAddr) {
    ParsedBody parsed = parseRequestBody(body);
    if (!parsed.ok()) {
        log_.writef(platform::Log::kWarn, "check: bad request from %s: %s", clientAddr.c_str(),
                    parsed.error.c_str());
        return badRequest(parsed.error);
    }
    auto gid = readInt32(parsed.object, "GID");
    auto token = readText(parsed.object, "TOKEN", kMaxToken);
    auto roomId = readInt32(parsed.object, "ROOMID");
    if (!gid || !token || !roomId) {
        log_.writef(platform::Log::kWarn, "check: GID, TOKEN or ROOMID missing from %s",
                    clientAddr.c_str());
        return badRequest("GID, TOKEN and ROOMID are required");
    }
    // Defined after the three members are known to be there, since it dereferences them. The log
    // gets the reason in English, the client gets the hint.
    auto refuseCheck = [&](const char* why, std::string_view hint) {
        log_.writef(platform::Log::kInfo, "check refused: GID %d room %d from %s: %s", *gid,
                    *roomId, clientAddr.c_str(), why);
        return refuse(hint);
    };
    // Without a registry no room server counts as live.
    const std::int64_t serversLiveSince =
        cluster_ != nullptr ? cluster_->liveSinceMs() : std::numeric_limits<std::int64_t>::max();
    // One call gathers what the decision needs: session, room, user, membership and blacklists,
    // and also what cluster_ needs to choose a server for the room.
    RoomCheck c = store_.roomCheck(tokenDigest(*token), *gid, *roomId, clientAddr, clock_.nowMs(),
                                   serversLiveSince);
    // Each refusal names its own reason to the log and the client; kOk alone goes on to the
    // answer.
    switch (c.outcome) {
        case RoomCheck::kOk:
            break;
        case RoomCheck::kKeptOut:
            return refuseCheck("kicked a short while ago", "你刚被踢出这个房间，请稍后再进入");
        case RoomCheck::kBadToken:
            return refuseCheck("bad token", "登录已失效，请重新登录");
        case RoomCheck::kUnknownRoom:
            return refuseCheck("unknown room", "房间不存在");
        case RoomCheck::kUnknownUser:
            return refuseCheck("unknown user", "用户不存在");
        case RoomCheck::kUserBlacklisted:
            return refuseCheck("user blacklisted", "你已被加入本房间的黑名单");
        case RoomCheck::kAddrBlacklisted:
            return refuseCheck("address blacklisted", "你的地址已被加入本房间的黑名单");
    }
    const Room* room = &c.room;
    const User* user = &c.user;
    const Membership& m = c.membership;
    log_.writef(platform::Log::kInfo, "check: GID %d room %d from %s level %d", *gid, *roomId,
                clientAddr.c_str(), m.level);
    // The room's own record is the starting point; if the registry names a server for this room,
    // host and port are replaced together.
    std::string serverIp = room->serverIp;
    std::int32_t serverPort = room->serverPort;
    if (cluster_ != nullptr) {
        if (auto server = cluster_->serverFor(*roomId, c.assigned, c.anyServerLive)) {
            serverIp = server->host;
            serverPort = server->port;
        }
    }
    json roomPara = {{"SERVERIP", b64(serverIp)},
                     {"SERVERPORT", serverPort},
                     {"WELCOME", b64(room->welcome)},
                     {"SMALLBANNER_URL", b64(absolute(room->smallBannerUrl))},
                     {"V1", room->v1},
                     {"V2", room->v2},
                     {"V3", room->v3},
                     {"M_BITRATE", room->bitRate}};
    json userPara = {{"ICON", user->icon},     {"VIP", user->vip},     {"BADGE", user->badge},
                     {"LEVELINROOM", m.level}, {"TITLE", user->title}, {"ROLE", m.role}};
    // The one-time ticket the room server wants with the login.
    const std::int64_t now = clock_.nowMs();
    // Bound to user, room and address, which verify passes in again when it opens the ticket. With
    // checkValidSeconds at 120 it ends 120,000 ms from now.
    std::string ticket =
        tickets_.issue(*gid, *roomId, clientAddr, now,
                       now + static_cast<std::int64_t>(config_.checkValidSeconds) * 1000);
    return answer(
        json{{"RES", 1}, {"ROOMPARA", roomPara}, {"USERPARA", userPara}, {"TICKET", ticket}});
}

// Sells a gift or a horn. The body, the token and the request id are checked in that order, then
// the type picks the branch. The store gets the cost, the request id and the grants in one call,
// and the client's answer follows from the outcome of that call.
Reply Service::consume(std::string_view body) {
    ParsedBody parsed = parseRequestBody(body);
    if (!parsed.ok()) {
        return badRequest(parsed.error);
    }
    const json& o = parsed.object;
    auto type = readInt32(o, "CONSUMETYPE");
    auto gid = readInt32(o, "GID");
    auto token = readText(o, "TOKEN", kMaxToken);
    auto toGid = readInt32(o, "TOGID");
    const json* obj = readObject(o, "OBJ");
    if (!type || !gid || !token || !toGid || obj == nullptr) {
        return badRequest("CONSUMETYPE, GID, TOKEN, TOGID and OBJ are required");
    }
    if (!tokenValid(*gid, *token)) {
        log_.writef(platform::Log::kInfo, "consume refused: GID %d: bad token", *gid);
        return refuseConsume("登录已失效，请重新登录");
    }
    auto reqId = requestId(o);
    if (!reqId) {
        return badRequest("REQID must be 1 to 64 letters, digits, - or _");
    }
    auto repeated = [&]() {
        log_.writef(platform::Log::kInfo, "consume refused: GID %d: request repeated", *gid);
        return refuseConsume("这个请求已经处理过了");
    };
    if (*type == protocol::kConsumeGift) {
        auto giftId = readInt32(*obj, "ID");
        auto roomId = readInt32(*obj, "ROOMID");
        auto count = readInt32(*obj, "SUM");
        if (!giftId || !roomId || !count) {
            return badRequest("OBJ needs ID, ROOMID and SUM");
        }
        // A count of 0 or below would make the total zero or negative, so it stops here, before
        // the price is worked out.
        if (*count < 1 || *count > kMaxGiftCount) {
            return refuseConsume("礼物数量不对");
        }
        auto gift = store_.gift(*giftId);
        if (!gift) {
            return refuseConsume("没有这种礼物");
        }
        if (!store_.room(*roomId)) {
            return refuseConsume("房间不存在");
        }
        auto from = store_.userByGid(*gid);
        auto to = store_.userByGid(*toGid);
        if (!from || !to) {
            return refuseConsume("收礼的用户不存在");
        }
        // Widened before multiplying: a price of 300,000 times 9,999 is 2,999,700,000, beyond a
        // signed 32-bit number.
        std::int64_t total = static_cast<std::int64_t>(gift->price) * *count;
        const std::string text = giftText(*from, *to, *gift, *count);
        // What the buyer may now tell the room, the body as it travels (code page).
        const std::string wire = platform::utf8ToCodePage(text);
        // A grant is what consumed later looks for when a room server asks about this purchase.
        // Kind B leaves two: 'C' with the text and the receiver, and 'E' with receiver 0 and no
        // body. Kind S leaves one, 'B', with the text and the receiver. A gift of another kind is
        // sold without a grant.
        std::vector<ConsumeGrant> grants;
        if (gift->kind == "B") {
            grants.push_back(ConsumeGrant{'C', *roomId, *toGid, wire});
            grants.push_back(ConsumeGrant{'E', *roomId, 0, {}});
        } else if (gift->kind == "S") {
            grants.push_back(ConsumeGrant{'B', *roomId, *toGid, wire});
        }
        std::int64_t balance = 0;
        // The grants go along with the payment, so that consumed can find them once the client has
        // this answer.
        Purchase p = store_.buyGift(*gid, *toGid, *roomId, *giftId, *count, total, *reqId, grants,
                                    clock_.nowMs(), &balance);
        if (p == Purchase::kNoBalance) {
            log_.writef(platform::Log::kInfo, "gift refused: GID %d gift %d x%d: balance", *gid,
                        *giftId, *count);
            return refuseConsume("余额不足");
        }
        if (p == Purchase::kRepeated) {
            return repeated();
        }
        if (p != Purchase::kDone) {
            return refuseConsume("用户不存在");
        }
        log_.writef(platform::Log::kInfo, "gift: GID %d -> %d gift %d x%d room %d", *gid, *toGid,
                    *giftId, *count, *roomId);
        // PARAM1 carries the text in UTF-8, while the grant holds its code page form; consumed
        // compares the latter.
        return answer(json{{"RES", 1},
                           {"HINT", b64("")},
                           {"PARAM0", b64(gift->kind)},
                           {"PARAM1", b64(text)},
                           {"PARAM2", b64("BALANCE " + std::to_string(balance))}});
    }
    // MSG is handled as bytes: it is measured, stored and later listed by horns as the client
    // encoded it, without conversion.
    if (*type == protocol::kConsumeHorn) {
        auto msg = readText(*obj, "MSG", kMaxHornBase64);
        auto roomId = readInt32(*obj, "ROOMID");
        if (!msg || !roomId) {
            return badRequest("OBJ needs MSG and ROOMID");
        }
        auto bytes = platform::base64Decode(*msg);
        if (!bytes) {
            return badRequest("MSG is not Base64");
        }
        if (bytes->empty() || bytes->size() > kMaxHornBytes) {
            return refuseConsume("小喇叭内容长度不对");
        }
        // Room 0 is let through without a lookup; another number must be an existing room.
        if (*roomId != 0 && !store_.room(*roomId)) {
            return refuseConsume("房间不存在");
        }
        std::int64_t balance = 0;
        Purchase p = store_.buyHorn(*gid, *roomId, *bytes, config_.hornPrice, *reqId,
                                    {ConsumeGrant{'D', *roomId, 0, {}}}, clock_.nowMs(), &balance);
        if (p == Purchase::kNoBalance) {
            log_.writef(platform::Log::kInfo, "horn refused: GID %d: balance", *gid);
            return refuseConsume("余额不足");
        }
        if (p == Purchase::kRepeated) {
            return repeated();
        }
        if (p != Purchase::kDone) {
            return refuseConsume("用户不存在");
        }
        // Comes after the purchase is done, so that a refused horn is not announced.
        if (cluster_ != nullptr) {
            cluster_->hornPublished(*gid, *roomId);
        }
        log_.writef(platform::Log::kInfo, "horn: GID %d room %d", *gid, *roomId);
        return answer(json{{"RES", 1},
                           {"HINT", b64("")},
                           {"PARAM0", b64("")},
                           {"PARAM1", b64("")},
                           {"PARAM2", b64("BALANCE " + std::to_string(balance))}});
    }
    // Uses the consume form of a refusal, so the client finds the PARAM keys even for a type not
    // handled here.
    return refuseConsume("不支持的消费类型");
}

// Carries out and records what a user did in a room, whose number comes from OBJ. TOGID is
// demanded for all types, even where just the record uses it. Kick, blacklist and mute answer
// within their own branch, since they are recorded with their outcome; the other known types share
// the record at the end.
Reply Service::persist(std::string_view body) {
    ParsedBody parsed = parseRequestBody(body);
    if (!parsed.ok()) {
        return badRequest(parsed.error);
    }
    const json& o = parsed.object;
    auto type = readInt32(o, "TYPE");
    auto gid = readInt32(o, "GID");
    auto token = readText(o, "TOKEN", kMaxToken);
    auto toGid = readInt32(o, "TOGID");
    const json* obj = readObject(o, "OBJ");
    if (!type || !gid || !token || !toGid || obj == nullptr) {
        return badRequest("TYPE, GID, TOKEN, TOGID and OBJ are required");
    }
    auto roomId = readInt32(*obj, "ID");
    if (!roomId) {
        return badRequest("OBJ needs ID");
    }
    if (!tokenValid(*gid, *token)) {
        log_.writef(platform::Log::kInfo, "persist refused: GID %d type %d: bad token", *gid,
                    *type);
        return refuse("登录已失效，请重新登录");
    }
    if (!store_.room(*roomId)) {
        return refuse("房间不存在");
    }
    switch (*type) {
        case protocol::kActionFavourite:
            store_.addFavourite(*gid, *roomId);
            break;
        case protocol::kActionAddFriend:
            // Adding oneself is refused with the same hint as an unknown user.
            if (!store_.userByGid(*toGid) || *toGid == *gid) {
                return refuse("用户不存在");
            }
            store_.addFriend(*gid, *toGid);
            break;
        // The three moderation types share the test of rights and differ in what follows: a
        // blacklisting stores an entry, a kick keeps the user out for a while, and a mute is just
        // recorded here.
        case protocol::kActionKick:
        case protocol::kActionBlacklist:
        case protocol::kActionNoChat: {
            auto target = store_.userByGid(*toGid);
            if (!target || *toGid == *gid) {
                return refuse("用户不存在");
            }
            // Both ranks come from the store for this room, not from the request; mayAct weighs
            // them together with the target's VIP value.
            const Membership own = store_.membership(*roomId, *gid);
            const Membership theirs = store_.membership(*roomId, *toGid);
            const AdminAction action = *type == protocol::kActionBlacklist ? AdminAction::kBan
                                       : *type == protocol::kActionKick    ? AdminAction::kKick
                                                                           : AdminAction::kMute;
            const bool allowed = mayAct(action, own.level, own.role, theirs.level, target->vip);
            // Recorded before the refusal, so a try without the right is kept too, marked as not
            // allowed.
            store_.recordAction(*type, *gid, *toGid, *roomId, allowed);
            log_.writef(platform::Log::kInfo, "persist: GID %d type %d on %d room %d: %s", *gid,
                        *type, *toGid, *roomId, allowed ? "done" : "no right");
            if (!allowed) {
                return refuse("没有这个权限");
            }
            if (*type == protocol::kActionBlacklist) {
                store_.blacklist(*roomId, *toGid, *gid);
            }
            // A check or ticket from before could let the target straight back in, so both are
            // cancelled.
            if (*type == protocol::kActionBlacklist || *type == protocol::kActionKick) {
                store_.forgetChecks(*toGid, *roomId);
                store_.withdrawTickets(*toGid, *roomId, clock_.nowMs());
            }
            if (*type == protocol::kActionKick) {
                keepOut(*toGid, *roomId);
            }
            // Returns here because the action was recorded above; a break would record it a second
            // time.
            return answer(json{{"RES", 1}});
        }
        case protocol::kActionLeave:
            // Removes the user's own checks for the room, which verify would otherwise accept from
            // a client without a ticket.
            store_.forgetChecks(*gid, *roomId);
            break;
        default:
            return refuse("不支持的记录类型");
    }
    store_.recordAction(*type, *gid, *toGid, *roomId, true);
    log_.writef(platform::Log::kInfo, "persist: GID %d type %d room %d", *gid, *type, *roomId);
    return answer(json{{"RES", 1}});
}

// Stands at the start of each call meant for room servers. An empty optional means go on; a Reply
// is the refusal to send. With no secret configured these calls are off altogether, so a missing
// setting does not open them.
std::optional<Reply> Service::internalGuard(const std::string* secret, const char* what) const {
    if (config_.verifySecret.empty()) {
        return Reply{403, json{{"RES", 0}, {"HINT", std::string(what) + " disabled"}}};
    }
    // The null test comes first, because the comparison needs a text to read.
    if (secret == nullptr || !secretEquals(*secret, config_.verifySecret)) {
        log_.writef(platform::Log::kWarn, "%s: wrong or missing secret", what);
        return Reply{403, json{{"RES", 0}, {"HINT", "forbidden"}}};
    }
    return std::nullopt;
}

// Tells a room server whether a user may log in now, and with which level and role. Faults in the
// request get 400 or 403; a login that is turned down gets 200 with RES 0. The order is request,
// server, ticket or recent check, blacklist, and a ticket or check is spent on the way even if the
// blacklist then refuses.
Reply Service::verify(const std::string* secret, const std::string* serverKey,
                      std::string_view body) {
    if (auto refused = internalGuard(secret, "verification")) {
        return *refused;
    }
    ParsedBody parsed = parseRequestBody(body, true);
    if (!parsed.ok()) {
        return Reply{400, json{{"RES", 0}, {"HINT", parsed.error}}};
    }
    auto gid = readInt32(parsed.object, "GID");
    auto roomId = readInt32(parsed.object, "ROOMID");
    auto addr = readText(parsed.object, "ADDR", kMaxAddr);
    if (!gid || !roomId || !addr) {
        return Reply{400, json{{"RES", 0}, {"HINT", "GID, ROOMID and ADDR are required"}}};
    }
    const json& o = parsed.object;
    const bool hasTicket = o.contains("TICKET");
    auto ticket = readText(o, "TICKET", kMaxToken);
    // A ticket that is present but unreadable must not pass as absent, or the login would be
    // judged by the recent check instead.
    if (hasTicket && !ticket) {
        return Reply{400, json{{"RES", 0}, {"HINT", "TICKET must be a text"}}};
    }
    std::int32_t serverId = 0;  // 0: a room server that did not register
    if (o.contains("SERVERID")) {
        auto id = readInt32(o, "SERVERID");
        // 0 stands for a server without registration, so an id that is sent starts at 1.
        if (!id || *id < 1) {
            return Reply{400, json{{"RES", 0}, {"HINT", "SERVERID must be a server id"}}};
        }
        serverId = *id;
    }
    if (cluster_ != nullptr) {
        // The key proves the id before mayServe relies on it. Id 0 has no key to prove and goes
        // straight to mayServe.
        if (serverId != 0 && !cluster_->knows(serverId, serverKey)) {
            log_.writef(platform::Log::kWarn, "verify: room server %d: wrong or missing key",
                        serverId);
            return Reply{403, json{{"RES", 0}, {"HINT", "unknown room server or key"}}};
        }
        // One room, one server: a ticket does not open the room on another one.
        if (!cluster_->mayServe(*roomId, serverId)) {
            log_.writef(platform::Log::kInfo,
                        "verify: GID %d room %d from %s: the room is served by another room "
                        "server than %d",
                        *gid, *roomId, addr->c_str(), serverId);
            return answer(json{{"RES", 0}, {"HINT", "the room is served by another room server"}});
        }
    }
    const std::int64_t now = clock_.nowMs();
    if (ticket) {
        // The room check's own ticket: good for this one login only.
        // Used up by the first attempt to redeem it, whatever its outcome.
        auto opened = tickets_.open(*ticket, *gid, *roomId, *addr);
        // This is one day. The expiry is clamped before it is stored, because at that point the
        // ticket is not yet known to be authentic: one that claims ten days is noted as used for
        // 86,400,000 ms, and one already past gets now.
        const std::int64_t maxLifeMs = std::int64_t{86'400'000};
        // The order of the terms matters: useTicket runs as soon as the ticket could be opened,
        // before the tests for authenticity, expiry and withdrawal, so a ticket that fails one of
        // those is spent as well. A second use stops at useTicket.
        const bool redeemed =
            opened &&
            store_.useTicket(opened->digest, std::clamp(opened->expiresMs, now, now + maxLifeMs)) &&
            opened->authentic && now <= opened->expiresMs &&
            !store_.ticketWithdrawn(*gid, *roomId, opened->issuedMs);
        if (!redeemed) {
            log_.writef(platform::Log::kInfo, "verify: GID %d room %d from %s: ticket not valid",
                        *gid, *roomId, addr->c_str());
            return answer(json{{"RES", 0}, {"HINT", "login ticket not valid"}});
        }
    } else {
        // A client that sends no ticket: a recent check from the same address, used up here.
        auto at = store_.lastCheckMs(*gid, *roomId, *addr);
        std::int64_t validMs = static_cast<std::int64_t>(config_.checkValidSeconds) * 1000;
        // With checkValidSeconds at 120, a check 120,000 ms old still counts and one of 120,001 ms
        // does not.
        if (!at || now - *at > validMs) {
            log_.writef(platform::Log::kInfo, "verify: GID %d room %d from %s: no recent check",
                        *gid, *roomId, addr->c_str());
            return answer(json{{"RES", 0}, {"HINT", "no recent room check"}});
        }
    }
    // Runs after a ticket too. Otherwise the check that came with the ticket would stay and allow
    // a second login without one.
    store_.forgetCheck(*gid, *roomId, *addr);
    // Asked again here, since the user or the address may have been blacklisted after the room
    // check.
    if (store_.userBlacklisted(*roomId, *gid) || store_.addressBlacklisted(*roomId, *addr)) {
        return answer(json{{"RES", 0}, {"HINT", "blacklisted"}});
    }
    Membership m = store_.membership(*roomId, *gid);
    log_.writef(platform::Log::kInfo, "verify: GID %d room %d from %s: level %d", *gid, *roomId,
                addr->c_str(), m.level);
    // V1 to V3 are added below when the room is found; without its record the reply goes out with
    // level and role alone.
    json reply = {{"RES", 1}, {"LEVEL", m.level}, {"ROLE", m.role}};
    // The room's mics come from its record here, never from a client.
    if (auto room = store_.room(*roomId)) {
        reply["V1"] = room->v1;
        reply["V2"] = room->v2;
        reply["V3"] = room->v3;
    }
    return answer(reply);
}

// Confirms a purchase to a room server. The request must name what consume stored with the grant:
// the buyer, the kind, the room, the receiver and the body, byte for byte.
Reply Service::consumed(const std::string* secret, std::string_view body) {
    if (auto refused = internalGuard(secret, "consume confirmation")) {
        return *refused;
    }
    ParsedBody parsed = parseRequestBody(body, true);
    if (!parsed.ok()) {
        return Reply{400, json{{"RES", 0}, {"HINT", parsed.error}}};
    }
    const json& o = parsed.object;
    auto gid = readInt32(o, "GID");
    auto roomId = readInt32(o, "ROOMID");
    auto toGid = readInt32(o, "TOGID");
    auto kind = readText(o, "KIND", 1);
    auto text = readText(o, "TEXT", 2048);
    // readText allows at most one byte and this test excludes none, so (*kind)[0] below is there
    // to read.
    if (!gid || !roomId || !toGid || !kind || kind->size() != 1 || !text) {
        return Reply{400,
                     json{{"RES", 0}, {"HINT", "GID, ROOMID, TOGID, KIND and TEXT are required"}}};
    }
    // The body is in the code page and need not be valid UTF-8, which JSON demands; hence the
    // Base64 around it.
    auto bytes = platform::base64Decode(*text);
    if (!bytes) {
        return Reply{400, json{{"RES", 0}, {"HINT", "TEXT is not Base64"}}};
    }
    const bool ok = store_.takeGrant(*gid, (*kind)[0], *roomId, *toGid, *bytes, clock_.nowMs());
    log_.writef(platform::Log::kInfo, "consumed: GID %d \"%s\" room %d to %d: %s", *gid,
                kind->c_str(), *roomId, *toGid, ok ? "confirmed" : "no matching consume");
    if (!ok) {
        return answer(json{{"RES", 0}, {"HINT", "no matching consume"}});
    }
    return answer(json{{"RES", 1}});
}

// Takes a report of how many members each room has. The list is read completely before it is
// stored, so one bad entry refuses the report and leaves the old counts standing. With SERVERID
// the rows go to the registry under that server; without it they replace the counts in the store.
Reply Service::roomCounts(const std::string* secret, const std::string* serverKey,
                          std::string_view body) {
    if (auto refused = internalGuard(secret, "room counts")) {
        return *refused;
    }
    auto bad = [](const char* hint) { return Reply{400, json{{"RES", 0}, {"HINT", hint}}}; };
    // Reports have a limit of their own, so parseRequestBody with its 16 KB is not used; the body
    // is bare JSON without "p=".
    if (body.size() > kMaxRoomCountsBodyBytes) {
        return bad("body too large");
    }
    // Broken JSON gives a discarded value, which is_object refuses. contains comes before the
    // brackets, since those would add a missing key to j.
    json j = json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("ROOMS") || !j["ROOMS"].is_array()) {
        return bad("ROOMS array required");
    }
    const json& list = j["ROOMS"];
    if (list.size() > kMaxReportedRooms) {
        return bad("too many rooms");
    }
    std::optional<std::int32_t> serverId;
    if (j.contains("SERVERID")) {
        serverId = readInt32(j, "SERVERID");
        if (!serverId || cluster_ == nullptr) {
            return bad(cluster_ == nullptr ? "no room server registry" : "SERVERID is a number");
        }
        if (!cluster_->knows(*serverId, serverKey)) {
            log_.writef(platform::Log::kWarn, "room counts: room server %d: wrong or missing key",
                        *serverId);
            return Reply{403, json{{"RES", 0}, {"HINT", "unknown room server or key"}}};
        }
    }
    std::unordered_map<std::int32_t, RoomCount> counts;
    counts.reserve(list.size());
    for (const json& entry : list) {
        if (!entry.is_object()) {
            return bad("each room is an object");
        }
        auto roomId = readInt32(entry, "ROOMID");
        auto members = readInt32(entry, "MEMBERS");
        if (!roomId || !members || *members < 0) {
            return bad("ROOMID and MEMBERS (>= 0) are required");
        }
        // A room listed twice ends as one entry: the later MEMBERS wins, and an earlier MIC1 stays
        // if the later entry has none. Room 1001 with 5 members and MIC1 7, then again with 6 and
        // no MIC1, gives 6 members and holder 7.
        RoomCount& count = counts[*roomId];
        count.members = *members;
        if (entry.contains("MIC1")) {
            auto holder = readInt32(entry, "MIC1");
            if (!holder || *holder < 0) {
                return bad("MIC1 is a GID (>= 0)");
            }
            count.mic1Gid = *holder;
        }
    }
    // serverId is still set here only if cluster_ passed its null test above, so none is repeated.
    if (serverId) {
        std::vector<ServerRoomCount> rows;
        rows.reserve(counts.size());
        for (const auto& [roomId, count] : counts) {
            rows.push_back(ServerRoomCount{roomId, count.members, count.mic1Gid});
        }
        if (!cluster_->reportCounts(*serverId, rows)) {
            return bad("SERVERID is not a registered room server");
        }
        return answer(json{{"RES", 1}});
    }
    store_.replaceRoomCounts(counts, clock_.nowMs());
    return answer(json{{"RES", 1}});
}

// The body goes to the registry as it came, and the registry's status and JSON are passed on.
Reply Service::roomServers(const std::string* secret, const std::string* serverKey,
                           const std::string& source, std::string_view body) {
    if (auto refused = internalGuard(secret, "room server registration")) {
        return *refused;
    }
    if (cluster_ == nullptr) {
        return Reply{404, json{{"RES", 0}, {"HINT", "no room server registry"}}};
    }
    ClusterReply r = cluster_->heartbeat(body, source, serverKey);
    return Reply{r.status, std::move(r.body)};
}

// The age limit is applied on reading: rows older than kRoomCountsValidMs do not count, so the
// numbers fade by themselves when reports stop.
std::unordered_map<std::int32_t, RoomCount> Service::freshCounts() const {
    return store_.roomCounts(clock_.nowMs() - kRoomCountsValidMs);
}

// A room without a fresh row counts as having 0 members.
std::int32_t Service::membersOf(std::int32_t roomId) const {
    auto counts = freshCounts();
    auto it = counts.find(roomId);
    return it == counts.end() ? 0 : it->second.members;
}

// Checks name and password and opens a session. The attempt limits come before the lookup and the
// slow hash, so a flood of tries costs little. An unknown name and a wrong password get the same
// hint.
Reply Service::login(std::string_view body, const std::string& clientAddr) {
    ParsedBody parsed = parseRequestBody(body, true);
    if (!parsed.ok()) {
        return badRequest(parsed.error);
    }
    auto name = readText(parsed.object, "NAME", kMaxName);
    auto password = readText(parsed.object, "PASSWORD", kMaxPassword);
    if (!name || !password) {
        return badRequest("NAME and PASSWORD are required");
    }
    const std::int64_t nowMs = clock_.nowMs();
    // The address is counted first, and || stops there when it is over its limit: its further
    // tries then no longer use up those of the named account.
    if (!attemptAllowed("address", clientAddr, config_.loginsPerMinutePerAddress, nowMs) ||
        !attemptAllowed("name", *name, config_.loginsPerMinutePerAccount, nowMs)) {
        log_.writef(platform::Log::kWarn, "login refused: too many attempts (from %s)",
                    clientAddr.c_str());
        return refuse("登录尝试太频繁，请稍后再试");
    }
    auto found = store_.userByName(*name);
    auto matches = passwordMatches(found, *password);
    // Nothing was verified in this case, so the client gets 503 and not the hint about a wrong
    // password.
    if (!matches) {
        log_.write(platform::Log::kWarn, "login refused: every password check is busy");
        return Reply{503, json{{"RES", 0}, {"HINT", b64("服务器忙，请稍后再试")}}};
    }
    if (!*matches) {
        log_.write(platform::Log::kInfo, "login refused");
        return refuse("用户名或密码错误");
    }
    // found holds a user here, since passwordMatches gives true in no other case.
    const User& user = found->first;
    // Read again, because waiting for a slot can take up to 3 seconds and the hashing comes on
    // top.
    std::int64_t now = clock_.nowMs();
    store_.purgeExpired(now, static_cast<std::int64_t>(config_.checkValidSeconds) * 1000);
    // The token itself goes to the client; the store gets just its digest. With tokenTtlMinutes at
    // 1,440 the session lasts 86,400,000 ms.
    std::string token = newToken();
    store_.addSession(tokenDigest(token), user.gid,
                      now + static_cast<std::int64_t>(config_.tokenTtlMinutes) * 60 * 1000);
    log_.writef(platform::Log::kInfo, "login: GID %d", user.gid);
    return answer(json{{"RES", 1},
                       {"GID", user.gid},
                       {"NICKGID", user.nickGid},
                       {"NICKNAME", b64(user.nickname)},
                       {"BALANCE", user.balance},
                       {"TOKEN", token}});
}

// Adds up two sources: the counts in the store, reported without a server id, and those of
// registered servers in the registry. A room with 3 members in one and 4 in the other shows 7.
Reply Service::rooms() {
    json list = json::array();
    const auto counts = freshCounts();
    std::unordered_map<std::int32_t, ServerRoomCount> servers;
    if (cluster_ != nullptr) {
        servers = cluster_->counts();
    }
    for (const Room& r : store_.rooms()) {
        auto it = counts.find(r.roomId);
        RoomCount count = it == counts.end() ? RoomCount{} : it->second;
        if (auto at = servers.find(r.roomId); at != servers.end()) {
            count.members += at->second.members;
            // The holder from the store goes first; a registered server's holder is used when
            // there is none. His nickname is then looked up by GID, and stays as it was if the
            // user is unknown.
            if (count.mic1Gid == 0 && at->second.mic1Gid > 0) {
                count.mic1Gid = at->second.mic1Gid;
                if (auto holder = store_.userByGid(count.mic1Gid)) {
                    count.mic1Nickname = holder->nickname;
                }
            }
        }
        list.push_back(json{{"ROOMID", r.roomId},
                            {"ROOMNAME", b64(r.name)},
                            {"V1", r.v1},
                            {"V2", r.v2},
                            {"V3", r.v3},
                            {"MEMBERS", count.members},
                            {"MIC1GID", count.mic1Gid},
                            {"MIC1", b64(count.mic1Nickname)}});
    }
    return answer(json{{"RES", 1}, {"ROOMS", list}});
}

// Gathers what a client needs to enter a room: who it is, its token, and full addresses for its
// later calls and pages. The addresses are in Base64; the token is hex digits and goes in plain. A
// room without a banner of its own gets the general banner page.
json Service::launchRecord(const User& user, const std::string& token, const Room& room) const {
    auto url = [&](const std::string& path) { return b64(absolute(path)); };
    return json{{"GID", user.gid},
                {"NICKGID", user.nickGid},
                {"NICKNAME", b64(user.nickname)},
                {"TOKEN", token},
                {"CHECK_URL", url(paths::kCheck)},
                {"BADGE_URL", url(paths::kBadgePage)},
                {"GIFT_URL", url(paths::kGiftPage)},
                {"CONSUME_URL", url(paths::kConsume)},
                {"PERSIST_URL", url(paths::kPersist)},
                {"BANNER_URL", url(room.bannerUrl.empty() ? paths::kBannerPage : room.bannerUrl)},
                {"HORN_URL", url(paths::kHornPage)},
                {"PRV_URL", url(paths::kPrivatePage)},
                {"PUB_URL", url(paths::kPublicPage)},
                {"USERDETAIL_URL", url(paths::kUserDetailPage)},
                {"SERVERID", room.serverId},
                {"ROOMID", room.roomId},
                {"ROOMNAME", b64(room.name)}};
}

// Gives a logged-in user the launch record for a room. Blacklists are not looked at here; that is
// for check, whose address the record holds.
Reply Service::launch(std::string_view body) {
    ParsedBody parsed = parseRequestBody(body, true);
    if (!parsed.ok()) {
        return badRequest(parsed.error);
    }
    auto gid = readInt32(parsed.object, "GID");
    auto token = readText(parsed.object, "TOKEN", kMaxToken);
    auto roomId = readInt32(parsed.object, "ROOMID");
    if (!gid || !token || !roomId) {
        return badRequest("GID, TOKEN and ROOMID are required");
    }
    if (!tokenValid(*gid, *token)) {
        return refuse("登录已失效，请重新登录");
    }
    auto user = store_.userByGid(*gid);
    auto room = store_.room(*roomId);
    if (!user || !room) {
        return refuse("房间不存在");
    }
    return answer(json{{"RES", 1}, {"LAUNCH", launchRecord(*user, *token, *room)}});
}

Reply Service::horns() {
    json list = json::array();
    // Asks for 20 at most. The message goes back as the bytes that consume was given, in Base64
    // because they need not be UTF-8.
    for (const Horn& h : store_.latestHorns(20)) {
        list.push_back(json{{"ID", h.id},
                            {"GID", h.gid},
                            {"NICKNAME", b64(h.nickname)},
                            {"ROOMID", h.roomId},
                            {"MSG", b64(h.message)}});
    }
    return answer(json{{"RES", 1}, {"HORNS", list}});
}

Reply Service::gifts() {
    json list = json::array();
    for (const Gift& g : store_.gifts()) {
        // KIND is plain here, whereas the answer of consume sends it in Base64.
        list.push_back(json{{"GIFTID", g.giftId},
                            {"NAME", b64(g.name)},
                            {"PRICE", g.price},
                            {"LEVEL", g.level},
                            {"KIND", g.kind},
                            {"IMAGE", g.image}});
    }
    return answer(json{{"RES", 1}, {"GIFTS", list}});
}

Reply Service::userInfo(const std::string& gidText) {
    std::int32_t gid = 0;
    // The whole text must be a number that fits 32 bits: "12x" stops before the end, "3000000000"
    // is out of range, and from_chars takes neither an empty text nor a leading plus or blank.
    auto [end, ec] = std::from_chars(gidText.data(), gidText.data() + gidText.size(), gid);
    if (ec != std::errc() || end != gidText.data() + gidText.size()) {
        return badRequest("gid must be a number");
    }
    auto user = store_.userByGid(gid);
    if (!user) {
        return refuse("用户不存在");
    }
    return answer(json{{"RES", 1},
                       {"GID", user->gid},
                       {"NICKGID", user->nickGid},
                       {"NICKNAME", b64(user->nickname)},
                       {"VIP", user->vip},
                       {"ICON", user->icon},
                       {"BADGE", user->badge},
                       {"TITLE", user->title},
                       {"GIFTS", store_.giftsReceived(user->gid)}});
}

// Makes one line of script that sets a variable to the client version and the installer address,
// joined by ";". If one of the two is not configured, its side of the ";" stays blank; if neither
// is, the text is empty.
std::string Service::lobbyConfigScript() const {
    std::string version;
    if (!config_.clientVersion.empty() || !config_.installerUrl.empty()) {
        version = config_.clientVersion + ";" + config_.installerUrl;
    }
    // A JSON string literal is a script string literal; "<" is escaped so the
    // text can never close a script element.
    std::string literal = json(version).dump(-1, ' ', true);
    // dump was asked for ASCII output, so the loop can go byte by byte without cutting a
    // character.
    std::string safe;
    for (char c : literal) {
        if (c == '<') {
            safe += "\\u003c";
        } else {
            safe.push_back(c);
        }
    }
    return "var PARLA_CLIENT_VERSION = " + safe + ";\n";
}

// Writes the demo data: rooms, users with their ranks, and gifts. It works by upsert under fixed
// ids, so a second run sets the same rows again instead of adding more. initSecrets must have run,
// as passwords are hashed here.
void Service::seed() {
    struct DemoUser {
        std::int32_t gid;
        const char* name;
        const char* password;
        const char* nickname;
        std::int32_t vip;
        std::int32_t icon;
        std::int32_t level;
        // The role in room 1001, followed by the one in room 1002; level applies to both rooms.
        std::int32_t role1001;
        std::int32_t role1002;
    };
    const DemoUser users[] = {
        {10001, "alice", "alice123", "Alice", 5, 1, 900, 3, 4},
        {10002, "bob", "bob123", "Bob", 3, 2, 500, 2, 0},
        {10003, "carol", "carol123", "Carol", 1, 3, 100, 0, 0},
        {10004, "dave", "dave123", "Dave", 0, 4, 0, 0, 0},
    };
    Room lobby;
    lobby.roomId = 1001;
    lobby.name = "Lobby Room";
    lobby.serverIp = config_.roomServerIp;
    lobby.serverPort = config_.roomServerPort;
    lobby.v1 = lobby.v2 = lobby.v3 = 300;
    lobby.bitRate = 256;
    lobby.welcome = "Welcome to the Lobby Room!";
    lobby.bannerUrl = paths::kBannerPage;
    lobby.smallBannerUrl = paths::kSmallBannerPage;
    // Copied once the shared fields are set, so server, bit rate and banners carry over; what
    // differs is set afterwards.
    Room live = lobby;
    live.roomId = 1002;
    live.name = "Live Room";
    live.v1 = 600;
    live.v2 = -1;
    live.v3 = -1;
    live.welcome = "Welcome to the Live Room!";
    store_.upsertRoom(lobby);
    store_.upsertRoom(live);
    // Entries left from earlier use would keep the demo users out of these rooms.
    store_.clearBlacklist(lobby.roomId);
    store_.clearBlacklist(live.roomId);
    for (const DemoUser& d : users) {
        User u;
        u.gid = d.gid;
        u.name = d.name;
        u.nickGid = d.gid;
        u.nickname = d.nickname;
        u.vip = d.vip;
        u.icon = d.icon;
        u.balance = config_.seedBalance;
        auto hash = hashPassword(d.password);
        // Stops the seeding rather than store a user without a hash.
        if (!hash) {
            throw std::runtime_error("password hashing failed");
        }
        store_.upsertUser(u, *hash);
        store_.setMembership(lobby.roomId, d.gid, Membership{d.level, d.role1001});
        store_.setMembership(live.roomId, d.gid, Membership{d.level, d.role1002});
    }
    seedMore(lobby);
    // The kind decides in consume which grants a purchase leaves: S one, B two.
    const Gift gifts[] = {
        {1, "玫瑰", 10, 0, "S", 1},
        {2, "蛋糕", 100, 0, "S", 2},
        {3, "跑车", 5000, 0, "B", 3},
        {4, "城堡", 20000, 0, "B", 4},
    };
    for (const Gift& g : gifts) {
        store_.upsertGift(g);
    }
    log_.writef(platform::Log::kInfo, "seeded demo data, room server %s:%d",
                config_.roomServerIp.c_str(), config_.roomServerPort);
}

// Adds numbered rooms and members as configured. Both loops count from 1 and subtract 1 for the
// id, so with seedRooms at 3 the ids run from kFirstSeedRoom to kFirstSeedRoom + 2. A setting of 0
// or below adds none.
void Service::seedMore(const Room& model) {
    for (int i = 1; i <= config_.seedRooms; ++i) {
        Room r = model;
        r.roomId = kFirstSeedRoom + i - 1;
        r.name = "Room " + std::to_string(r.roomId);
        r.welcome = "Welcome to room " + std::to_string(r.roomId) + "!";
        store_.upsertRoom(r);
        store_.clearBlacklist(r.roomId);
    }
    if (config_.seedMembers <= 0) {
        return;
    }
    // Hashed once for all members, because a single hash is slow on purpose; with 1,000 members
    // this saves 999 of them.
    auto hash = hashPassword(kSeedMemberPassword);
    if (!hash) {
        throw std::runtime_error("password hashing failed");
    }
    for (int i = 1; i <= config_.seedMembers; ++i) {
        User u;
        u.gid = kFirstSeedMember + i - 1;
        u.name = "member" + std::to_string(i);
        u.nickGid = u.gid;
        u.nickname = "Member " + std::to_string(i);
        u.balance = config_.seedBalance;
        store_.upsertUser(u, *hash);
    }
}

}  // namespace parla::web
