/*
 * Turns the launch record and the room-check answer from JSON into structs, builds the post body
 * that links the two, and strips secrets from texts bound for the log. Both parsers go through
 * parseObject() and the typed readers, with readText() adding the Base64 step, and give a result
 * only when the required keys have been read. The functions share no state. redactToken() scans
 * characters instead of parsing the whole text, so it also handles records that the parsers
 * refuse.
 */
#include "room/app/LaunchParameters.h"

#include <nlohmann/json.hpp>

#include "platform/Base64.h"
#include "platform/CodePage.h"
#include "protocol/Messages.h"

namespace parla::room {

namespace {

using nlohmann::json;

std::optional<json> parseObject(std::string_view text) {
    // The last argument turns exceptions off: malformed input, including extra characters after
    // the closing brace, comes back as a discarded value. Valid JSON that is not an object is
    // refused too.
    json v = json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded() || !v.is_object()) {
        return std::nullopt;
    }
    return v;
}

// JSON integers (signed or unsigned, 64-bit) keep their low 32 bits.
bool readInt(const json& obj, const char* key, std::int32_t& out) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) {
        return false;
    }
    // Going through unsigned 64-bit makes the cut well defined for both signs: 4294967297 becomes
    // 1, and -1 stays -1. A number written as 1.0 is no integer and was refused above, with out
    // untouched; callers rely on that for their defaults.
    const std::uint64_t bits = it->is_number_unsigned()
                                   ? it->get<std::uint64_t>()
                                   : static_cast<std::uint64_t>(it->get<std::int64_t>());
    out = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits & 0xFFFFFFFFu));
    return true;
}

bool readPlain(const json& obj, const char* key, std::string& out) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) {
        return false;
    }
    out = it->get<std::string>();
    return true;
}

bool readText(const json& obj, const char* key, std::string& out) {
    std::string encoded;
    if (!readPlain(obj, key, encoded)) {
        return false;
    }
    auto decoded = decodeServiceText(encoded);
    if (!decoded) {
        return false;
    }
    out = std::move(*decoded);
    return true;
}

// Length of the JSON-style string literal starting at text[i] == '"',
// including both quotes; npos when it does not end.
std::size_t literalLength(std::string_view text, std::size_t i) {
    for (std::size_t k = i + 1; k < text.size(); ++k) {
        // Steps over the escaped character, so an escaped quote does not end the literal: "a\"b"
        // gives 6, counting the backslash and both outer quotes.
        if (text[k] == '\\') {
            ++k;
        } else if (text[k] == '"') {
            return k - i + 1;
        }
    }
    return std::string_view::npos;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::optional<std::string> decodeServiceText(std::string_view base64) {
    auto bytes = platform::base64Decode(base64);
    // The limit applies to the decoded bytes before the cut at the zero byte, so 600 bytes with a
    // zero at position 10 are still refused. The returned text may exceed 511 bytes, as U+FFFD
    // takes three bytes.
    if (!bytes || bytes->size() > kDecodeBufferSize - 1) {
        return std::nullopt;
    }
    const auto zero = bytes->find('\0');
    if (zero != std::string::npos) {
        bytes->resize(zero);
    }
    return platform::sanitizeUtf8(*bytes);
}

std::optional<LaunchParameters> parseLaunchParameters(std::string_view text) {
    const auto v = parseObject(text);
    if (!v) {
        return std::nullopt;
    }
    const json& o = *v;
    LaunchParameters lp;
    if (!readInt(o, "GID", lp.gid)) {
        return std::nullopt;
    }
    // Must follow the GID read, whose value it falls back to.
    if (!readInt(o, "NICKGID", lp.nickGid)) {
        lp.nickGid = lp.gid;
    }
    const bool ok =
        readText(o, "NICKNAME", lp.nickName) && readPlain(o, "TOKEN", lp.token) &&
        readText(o, "CHECK_URL", lp.checkUrl) && readText(o, "BADGE_URL", lp.badgeUrl) &&
        readText(o, "GIFT_URL", lp.giftUrl) && readText(o, "CONSUME_URL", lp.consumeUrl) &&
        readText(o, "PERSIST_URL", lp.persistUrl) && readText(o, "BANNER_URL", lp.bannerUrl) &&
        readText(o, "HORN_URL", lp.hornUrl) && readText(o, "PRV_URL", lp.prvUrl) &&
        readText(o, "PUB_URL", lp.pubUrl) && readText(o, "USERDETAIL_URL", lp.userDetailUrl) &&
        readInt(o, "SERVERID", lp.serverId) && readInt(o, "ROOMID", lp.roomId) &&
        readText(o, "ROOMNAME", lp.roomName);
    if (!ok) {
        return std::nullopt;
    }
    return lp;
}

std::string buildRoomCheckBody(const LaunchParameters& lp) {
    // Keeps the keys in insertion order, where plain json would sort ROOMID before TOKEN. GID 7,
    // token ab and room 12 give p={"GID":7,"TOKEN":"ab","ROOMID":12}. The replace handler keeps
    // dump() from throwing on invalid UTF-8.
    nlohmann::ordered_json record;
    record["GID"] = lp.gid;
    record["TOKEN"] = lp.token;
    record["ROOMID"] = lp.roomId;
    return "p=" + record.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<RoomCheckAnswer> parseRoomCheckAnswer(std::string_view text) {
    const auto v = parseObject(text);
    if (!v) {
        return std::nullopt;
    }
    std::int32_t res = 0;
    if (!readInt(*v, "RES", res) || res != 1) {
        return std::nullopt;
    }
    const auto rp = v->find("ROOMPARA");
    const auto up = v->find("USERPARA");
    if (rp == v->end() || !rp->is_object() || up == v->end() || !up->is_object()) {
        return std::nullopt;
    }
    RoomCheckAnswer a;
    const bool ok =
        readText(*rp, "SERVERIP", a.room.serverIp) &&
        readInt(*rp, "SERVERPORT", a.room.serverPort) && readText(*rp, "WELCOME", a.room.welcome) &&
        readText(*rp, "SMALLBANNER_URL", a.room.smallBannerUrl) && readInt(*rp, "V1", a.room.v1) &&
        readInt(*rp, "V2", a.room.v2) && readInt(*rp, "V3", a.room.v3) &&
        readInt(*rp, "M_BITRATE", a.room.mBitrate) && readInt(*up, "ICON", a.user.icon) &&
        readInt(*up, "VIP", a.user.vip) && readInt(*up, "BADGE", a.user.badge) &&
        readInt(*up, "LEVELINROOM", a.user.levelInRoom) && readInt(*up, "TITLE", a.user.title);
    if (!ok) {
        return std::nullopt;
    }
    a.user.role = 0;
    readInt(*up, "ROLE", a.user.role);
    // The ticket is optional: a missing, non-string or overlong one does not fail the check, and
    // the caller sees an empty string in each case.
    if (!readPlain(*v, "TICKET", a.ticket) || a.ticket.size() > protocol::kMaxTicket) {
        a.ticket.clear();
    }
    return a;
}

std::string tokenOf(std::string_view text) {
    const auto v = parseObject(text);
    std::string token;
    if (v) {
        readPlain(*v, "TOKEN", token);
    }
    return token;
}

std::string ticketOf(std::string_view text) {
    const auto v = parseObject(text);
    std::string ticket;
    if (v) {
        readPlain(*v, "TICKET", ticket);
    }
    return ticket;
}

// Works in two passes. The first copies the text literal by literal and blanks the value after
// each "TOKEN" key, so {"TOKEN" : "ab"} becomes {"TOKEN" : ""}; the second erases the given token
// wherever it still occurs, for instance inside another member's value.
std::string redactToken(std::string_view text, std::string_view token) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out += text[i++];
            continue;
        }
        const std::size_t len = literalLength(text, i);
        if (len == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        const std::string_view literal = text.substr(i, len);
        out.append(literal);
        i += len;
        const json key = json::parse(literal.begin(), literal.end(), nullptr, false);
        if (!key.is_string() || key.get_ref<const std::string&>() != "TOKEN") {
            continue;
        }
        std::size_t k = i;
        while (k < text.size() && isBlank(text[k])) {
            ++k;
        }
        if (k >= text.size() || text[k] != ':') {
            continue;
        }
        ++k;
        while (k < text.size() && isBlank(text[k])) {
            ++k;
        }
        out.append(text.substr(i, k - i));
        // The scan resumes behind the value, so quotes inside it are not taken for new literals.
        // With a number instead, {"TOKEN":12,"GID":7} ends as {"TOKEN": and nothing more.
        if (k < text.size() && text[k] == '"' && literalLength(text, k) != std::string_view::npos) {
            out += "\"\"";
            i = k + literalLength(text, k);
        } else {
            // Not a complete string: nothing after the key is safe to keep.
            i = text.size();
        }
    }
    // An empty token would match at the same position again and again while erasing nothing, and
    // the loop would not end.
    if (!token.empty()) {
        for (auto pos = out.find(token); pos != std::string::npos; pos = out.find(token, pos)) {
            out.erase(pos, token.size());
        }
    }
    return out;
}

}  // namespace parla::room
