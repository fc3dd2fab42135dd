/*
 * Frames and unframes room messages and builds the JSON texts some of them carry. On the way out,
 * roomDataBodyLimit decides in buildRoomData whether a letter may be sent and how long its body
 * may be; on the way in, parseRoomData takes the first byte through roomDataKind and hands back
 * the rest. The functions keep no state, and the two letter tables must stay mirror images of each
 * other when a kind is added.
 */
#include "room/chat/RoomData.h"

#include <nlohmann/json.hpp>

#include "platform/CodePage.h"

namespace parla::room::chat {

int roomDataKind(char letter) {
    switch (letter) {
        case 'A':
            return kRoomDataChat;
        case 'B':
            return kRoomDataSmallGift;
        case 'C':
            return kRoomDataBigGift;
        case 'F':
            return kRoomDataFlower;
        case 'D':
            return kRoomDataHorn;
        case 'Z':
            return kRoomDataHornZ;
        case 'E':
            return kRoomDataBanner;
        case 'Y':
            return kRoomDataNotice;
        default:
            return 0;
    }
}

char roomDataLetter(int kind) {
    switch (kind) {
        case kRoomDataChat:
            return 'A';
        case kRoomDataSmallGift:
            return 'B';
        case kRoomDataBigGift:
            return 'C';
        case kRoomDataFlower:
            return 'F';
        case kRoomDataHorn:
            return 'D';
        case kRoomDataHornZ:
            return 'Z';
        case kRoomDataBanner:
            return 'E';
        case kRoomDataNotice:
            return 'Y';
        default:
            return 0;
    }
}

std::size_t roomDataBodyLimit(char letter) {
    switch (letter) {
        case 'A':
        case 'F':
        case 'Y':
            return 512;
        case 'B':
        case 'C':
            return 256;
        case 'D':
        case 'E':
            return 1;
        default:
            return 0;
    }
}

std::optional<std::string> buildRoomData(char letter, std::string_view body) {
    // The comparison also settles the special limits. A limit of 0 refuses even an empty body,
    // since 0 >= 0, and a limit of 1 admits only the empty one. For 'A', 511 bytes pass and 512 do
    // not.
    if (body.size() >= roomDataBodyLimit(letter)) {
        return std::nullopt;
    }
    std::string text;
    text.reserve(1 + body.size());
    text += letter;
    text += body;
    return text;
}

std::optional<ParsedRoomData> parseRoomData(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    const int kind = roomDataKind(text.front());
    if (kind == 0) {
        return std::nullopt;
    }
    // A lone letter is valid: "D" gives kind 64 and an empty body.
    return ParsedRoomData{kind, text.substr(1)};
}

namespace {

nlohmann::ordered_json partyJson(const FlowerParty& party) {
    nlohmann::ordered_json p;
    // dump() throws on invalid UTF-8 by default, so the nickname is cleaned before it enters the
    // object.
    p["NICKNAME"] = platform::sanitizeUtf8(party.nickname);
    p["GID"] = party.gid;
    p["NICEGID"] = party.nickGid;
    return p;
}

}  // namespace

std::string buildFlowerBody(const FlowerParty& from, const FlowerParty& to) {
    nlohmann::ordered_json body;
    body["FROMWHO"] = partyJson(from);
    body["SENDWHO"] = partyJson(to);
    return body.dump();
}

std::string buildArrivalRecord(int type, std::int32_t gid, std::int32_t nickGid,
                               std::string_view nickname, std::int32_t vip, std::int32_t title) {
    nlohmann::ordered_json record;
    record["TYPE"] = type;
    record["GID"] = gid;
    record["NICEGID"] = nickGid;
    record["NICKNAME"] = platform::sanitizeUtf8(nickname);
    record["VIP"] = vip;
    record["TITLE"] = title;
    return record.dump();
}

}  // namespace parla::room::chat
