/*
 * Builds the request bodies for paid and recorded user actions, posts the paid ones and acts on
 * the answers. Both dialogs take the same path: make a body with a fresh request id, pass it to
 * consume, then tell the room on a nonzero RES or queue the hint as private info on 0. They hold a
 * reference to a ConsumeContext owned elsewhere, which must outlive them; its channel, log, poster
 * and info callback may each be unset. A gift has to be chosen before GiftDialogLogic::send does
 * anything, and the send uses the target set at that moment.
 */
#include "room/chat/Consume.h"

#include <cstdio>
#include <cstdlib>
#include <random>

#include <nlohmann/json.hpp>

#include "platform/Base64.h"
#include "platform/CodePage.h"
#include "room/app/LaunchParameters.h"
#include "room/chat/RoomData.h"

namespace parla::room::chat {

namespace {

using nlohmann::json;

// A request body: "p=" and the record, its keys in the order they were set. Texts that
// are not UTF-8 are replaced, never passed on, so a token cannot change the record.
std::string requestBody(const nlohmann::ordered_json& record) {
    // The -1 keeps the record on one line. With the default strict handler, dump would throw on a
    // text that is not valid UTF-8.
    return "p=" + record.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The request id, when there is one, goes last.
std::string requestBody(nlohmann::ordered_json record, std::string_view requestId) {
    if (!requestId.empty()) {
        // ordered_json appends a new key at the end, which is what puts REQID last.
        record["REQID"] = std::string(requestId);
    }
    return requestBody(record);
}

std::string format(const char* fmt, const std::string& text) {
    // Format length plus text length is always enough for a format with one "%s", since those two
    // characters drop out: "a%s" with "xyz" reserves 6 and uses 4. The extra byte given to
    // snprintf is the string's own terminator, and resize then cuts the unused tail.
    std::string out(std::char_traits<char>::length(fmt) + text.size(), '\0');
    const int n = std::snprintf(out.data(), out.size() + 1, fmt, text.c_str());
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// Reads the text of a JSON member that holds Base64 of UTF-8.
bool serviceText(const json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) {
        return false;
    }
    // out is written only after decoding succeeds, so a failed read leaves it as it was.
    auto decoded = room::decodeServiceText(it->get<std::string>());
    if (!decoded) {
        return false;
    }
    out = std::move(*decoded);
    return true;
}

bool int32Member(const json& o, const char* key, std::int32_t& out) {
    auto it = o.find(key);
    // Accepts JSON integers only: 5 passes, while "5" and 5.0 are refused.
    if (it == o.end() || !it->is_number_integer()) {
        return false;
    }
    out = static_cast<std::int32_t>(it->get<std::int64_t>());
    return true;
}

std::string responseLine(const char* what, const ConsumeResponsePara& r) {
    return std::string(what) + " Json2ConsumeResponsePara." + " RES:" + std::to_string(r.res) +
           " HINT:" + r.hint + " PARAM0:" + r.param0 + " PARAM1:" + r.param1 +
           " PARAM2:" + r.param2;
}

void log(ConsumeContext& ctx, int level, std::string_view text) {
    if (ctx.log != nullptr) {
        ctx.log->write(level, text);
    }
}

void sendRoomData(ConsumeContext& ctx, char letter, std::string_view body, int target) {
    if (ctx.roomData == nullptr) {
        return;
    }
    // Bodies travel in the service code page.
    if (auto msg = buildRoomData(letter, platform::utf8ToCodePage(body))) {
        // When buildRoomData gives no message, nothing is sent and the caller is not told.
        ctx.roomData->sendData(*msg, target, 0);
    }
}

// Posts a consume and reads its answer; nothing (with the ERROR line, and why in failure)
// when either fails. answerText: the answer as received.
std::optional<ConsumeResponsePara> consume(ConsumeContext& ctx, const std::string& body,
                                           ConsumeOutcome& failure, std::string& answerText) {
    // Set first so that both early returns below report a failed post. It keeps this value on
    // success too, so callers may read it only when the result is empty.
    failure = ConsumeOutcome::kPostFailed;
    // Calling an empty std::function would throw, so a missing poster counts as a failed post.
    if (!ctx.post) {
        return std::nullopt;
    }
    PostResult r = ctx.post(ctx.consumeUrl, body);
    if (!r.answer) {
        log(ctx, platform::Log::kError, r.error);
        return std::nullopt;
    }
    // Stored before parsing, so the caller has the raw text even when the answer cannot be read.
    answerText = *r.answer;
    auto para = Json2ConsumeResponsePara(*r.answer);
    if (!para) {
        failure = ConsumeOutcome::kBadAnswer;
        log(ctx, platform::Log::kError, std::string(kJsonErrorText) + *r.answer);
    }
    return para;
}

}  // namespace

std::string userActionBody(int type, std::int32_t roomId, std::int32_t gid,
                           std::string_view token) {
    return userActionBody(type, roomId, 0, gid, token);
}

std::string userActionBody(int type, std::int32_t roomId, std::int32_t memberGid, std::int32_t gid,
                           std::string_view token) {
    // ordered_json writes keys in the order they are first set, where plain json would sort them.
    // Reordering these assignments changes the body that is sent.
    nlohmann::ordered_json record;
    record["TYPE"] = type;
    record["GID"] = gid;
    record["TOKEN"] = std::string(token);
    record["TOGID"] = memberGid;
    record["OBJ"]["ID"] = roomId;
    return requestBody(record);
}

std::string giftBody(std::int32_t gid, std::string_view token, std::int32_t toGid,
                     std::int32_t giftId, std::int32_t roomId, std::int32_t count,
                     std::string_view requestId) {
    nlohmann::ordered_json record;
    record["CONSUMETYPE"] = parla::protocol::kConsumeGift;
    record["GID"] = gid;
    record["TOKEN"] = std::string(token);
    record["TOGID"] = toGid;
    // The first access to OBJ creates the nested object, and the later ones add to it.
    record["OBJ"]["ID"] = giftId;
    record["OBJ"]["ROOMID"] = roomId;
    record["OBJ"]["SUM"] = count;
    return requestBody(std::move(record), requestId);
}

std::string hornBody(std::int32_t gid, std::string_view token, std::string_view messageBase64,
                     std::int32_t roomId, std::string_view requestId) {
    nlohmann::ordered_json record;
    record["CONSUMETYPE"] = parla::protocol::kConsumeHorn;
    record["GID"] = gid;
    record["TOKEN"] = std::string(token);
    record["TOGID"] = 0;
    // Goes in as given: the caller must already have converted the message to the service code
    // page and encoded it.
    record["OBJ"]["MSG"] = std::string(messageBase64);
    record["OBJ"]["ROOMID"] = roomId;
    return requestBody(std::move(record), requestId);
}

std::string newRequestId() {
    std::random_device rd;
    std::string id;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        // Zero padding gives each of the four draws exactly 8 digits, so 0x1f becomes "0000001f"
        // and the id has 32. The ninth char of the buffer holds the terminator.
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(rd()));
        id += part;
    }
    return id;
}

std::optional<ConsumeResponsePara> Json2ConsumeResponsePara(std::string_view text) {
    // With exceptions turned off, malformed text yields a discarded value, which is not an object
    // and so fails the next check.
    const json j = json::parse(text, nullptr, false);
    if (!j.is_object()) {
        return std::nullopt;
    }
    ConsumeResponsePara r;
    // One missing or undecodable member rejects the whole answer; the partly filled r is never
    // returned.
    if (!int32Member(j, "RES", r.res) || !serviceText(j, "HINT", r.hint) ||
        !serviceText(j, "PARAM0", r.param0) || !serviceText(j, "PARAM1", r.param1) ||
        !serviceText(j, "PARAM2", r.param2)) {
        return std::nullopt;
    }
    return r;
}

std::optional<GiftItem> parseGiftItem(std::string_view text) {
    const json j = json::parse(text, nullptr, false);
    if (!j.is_object()) {
        return std::nullopt;
    }
    GiftItem g;
    if (!int32Member(j, "GIFTID", g.giftId) || !serviceText(j, "NAME", g.name) ||
        !int32Member(j, "PRICE", g.price) || !int32Member(j, "LEVEL", g.level)) {
        return std::nullopt;
    }
    return g;
}

bool GiftDialogLogic::chooseGift(std::string_view itemText) {
    // Parsed in full before any member changes, so an unreadable item leaves the previous choice
    // intact.
    auto item = parseGiftItem(itemText);
    if (!item) {
        log(ctx_, platform::Log::kError, std::string(kJsonErrorText) + std::string(itemText));
        return false;
    }
    giftId_ = item->giftId;
    level_ = item->level;
    name_ = item->name;
    price_ = std::to_string(item->price);
    count_ = "1";
    return true;
}

ConsumeOutcome GiftDialogLogic::send() {
    // Id 0 stands for no gift chosen yet.
    if (giftId_ == 0) {
        return ConsumeOutcome::kNothing;
    }
    if (ctx_.log != nullptr) {
        ctx_.log->write(platform::Log::kDebug, "m_Gift_Count : " + count_, ".\\Dialog_Gift", 88);
    }
    // The count box takes digits only; an empty box counts as 0, which the service refuses.
    std::int32_t count = 0;
    for (char c : count_) {
        // Stops at the first non-digit, so "12a" counts as 12. The limit keeps the multiplication
        // within 32 bits: at most nine digits are taken, and "1234567890" is read as 123456789.
        if (c < '0' || c > '9' || count > 99999999) {
            break;
        }
        count = count * 10 + (c - '0');
    }
    const std::string body =
        giftBody(ctx_.gid, ctx_.token, targetGid_, giftId_, ctx_.roomId, count, newRequestId());
    ConsumeOutcome failure;
    std::string answer;
    auto para = consume(ctx_, body, failure, answer);
    if (!para) {
        return failure;
    }
    log(ctx_, platform::Log::kInfo, answer);
    log(ctx_, platform::Log::kInfo, responseLine("GIFT", *para));
    // Any nonzero RES means the gift was made; 0 is a refusal explained by HINT.
    if (para->res != 0) {
        // A broadcast text too long for the room is not sent; the gift itself was made.
        if (platform::utf8ToCodePage(para->param1).size() < kMaxBroadcastBytes) {
            // PARAM0 picks how PARAM1 is announced: "S" sends it as 'B', "B" sends it as 'C'
            // followed by an empty 'E'. Any other value sends nothing, and the outcome is still
            // kDone.
            if (para->param0 == "S") {
                sendRoomData(ctx_, 'B', para->param1, targetSid_);
            } else if (para->param0 == "B") {
                sendRoomData(ctx_, 'C', para->param1, targetSid_);
                sendRoomData(ctx_, 'E', "", kTargetNobody);
            }
        }
        return ConsumeOutcome::kDone;
    }
    if (ctx_.privateInfo) {
        // The hint is passed as an argument, not as the format, so percent signs in it stay plain
        // text.
        ctx_.privateInfo(format(kGiftFailedFormat, para->hint));
    }
    return ConsumeOutcome::kRefused;
}

ConsumeOutcome HornDialogLogic::publish(const std::string& message, bool roomLink,
                                        const std::string& roomIdText) {
    if (message.empty()) {
        return ConsumeOutcome::kNothing;
    }
    std::int32_t roomId = 0;
    if (roomLink) {
        // A box without a leading number gives 0, the same value as when no room link is wanted.
        roomId = static_cast<std::int32_t>(std::strtol(roomIdText.c_str(), nullptr, 10));
    }
    const std::string msg = platform::base64Encode(platform::utf8ToCodePage(message));
    // Made once and used in both bodies, so the logged request can be matched with the posted one.
    const std::string requestId = newRequestId();
    const std::string body = hornBody(ctx_.gid, ctx_.token, msg, roomId, requestId);
    // The log line never carries the token.
    log(ctx_, platform::Log::kInfo, "Horn: " + hornBody(ctx_.gid, "", msg, roomId, requestId));
    ConsumeOutcome failure;
    std::string answer;
    auto para = consume(ctx_, body, failure, answer);
    if (!para) {
        return failure;
    }
    log(ctx_, platform::Log::kInfo, responseLine("HORN", *para));
    if (para->res != 0) {
        // Unlike a gift, a published horn puts none of the answer's texts into the room, just an
        // empty 'D' message.
        sendRoomData(ctx_, 'D', "", kTargetNobody);
        return ConsumeOutcome::kDone;
    }
    if (ctx_.privateInfo) {
        ctx_.privateInfo(format(kHornFailedFormat, para->hint));
    }
    return ConsumeOutcome::kRefused;
}

std::vector<PreviewPiece> hornPreview(const std::string& sender, const std::string& message,
                                      bool roomLink) {
    // The order of the pieces is the order of display, so the mark has to be appended after the
    // message.
    std::vector<PreviewPiece> pieces = {{sender, kPreviewBlue}, {message, kPreviewText}};
    if (roomLink) {
        pieces.push_back({kRoomLinkMark, kPreviewBlue});
    }
    return pieces;
}

}  // namespace parla::room::chat
