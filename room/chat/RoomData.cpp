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
    return ParsedRoomData{kind, text.substr(1)};
}

std::string jsonString(std::string_view utf8) {
    return nlohmann::json(platform::sanitizeUtf8(utf8)).dump();
}

namespace {

std::string partyJson(const FlowerParty& party) {
    return "{\"NICKNAME\":" + jsonString(party.nickname) + ",\"GID\":" + std::to_string(party.gid) +
           ",\"NICEGID\":" + std::to_string(party.nickGid) + "}";
}

}  // namespace

std::string buildFlowerBody(const FlowerParty& from, const FlowerParty& to) {
    return "{\"FROMWHO\":" + partyJson(from) + ",\"SENDWHO\":" + partyJson(to) + "}";
}

std::string buildArrivalRecord(int type, std::int32_t gid, std::int32_t nickGid,
                               std::string_view nickname, std::int32_t vip, std::int32_t title) {
    return "{\"TYPE\":" + std::to_string(type) + ",\"GID\":" + std::to_string(gid) +
           ",\"NICEGID\":" + std::to_string(nickGid) + ",\"NICKNAME\":" + jsonString(nickname) +
           ",\"VIP\":" + std::to_string(vip) + ",\"TITLE\":" + std::to_string(title) + "}";
}

}  // namespace parla::room::chat
