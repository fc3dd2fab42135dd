// Room data messages: what room members send each other through ClarvoLib_SendData and receive
// through ClarvoLib_FetchData. A message is one kind letter followed directly by its body.
//
// Bodies travel in the service code page (platform/CodePage.h). Builders here take bodies that
// are already in the code page, except the JSON builders, which take and return UTF-8; the
// caller converts once at the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parla::room::chat {

// Numbers of the kinds on receipt.
enum RoomDataKind : int {
    kRoomDataChat = 1,       // "A"
    kRoomDataSmallGift = 2,  // "B"
    kRoomDataBigGift = 3,    // "C"
    kRoomDataFlower = 4,     // "F"
    kRoomDataHorn = 64,      // "D"
    kRoomDataHornZ = 65,     // "Z", never sent by this client
    kRoomDataBanner = 66,    // "E"
    kRoomDataNotice = 67,    // "Y"
};

// Senders build a message in a buffer of this size.
inline constexpr std::size_t kRoomDataBufferSize = 1024;
// ClarvoLib_FetchData is given a buffer of this size.
inline constexpr std::size_t kFetchBufferSize = 2048;

// Targets of ClarvoLib_SendData.
inline constexpr int kTargetEverybody = 0;
inline constexpr int kTargetNobody = -1;

// The number of a kind letter; 0 for a letter outside the catalogue.
int roomDataKind(char letter);
// The letter of a kind number; 0 for a number outside the catalogue.
char roomDataLetter(int kind);

// A body must be shorter than this many bytes to be sent. Kinds with an empty body ("D", "E")
// have a limit of 1; kinds this client never sends ("Z") and unknown letters have 0.
std::size_t roomDataBodyLimit(char letter);

// Kind letter + body, or nothing when the letter is not one this client sends or the body is
// at or above its limit (such a message is not sent at all).
std::optional<std::string> buildRoomData(char letter, std::string_view body);

struct ParsedRoomData {
    int kind = 0;
    std::string_view body;  // points into the text given to parseRoomData
};

// The kind and body of a received text; nothing for an empty text or an unknown letter.
std::optional<ParsedRoomData> parseRoomData(std::string_view text);

// One side of a flower: nickname (UTF-8), GID and display id.
struct FlowerParty {
    std::string nickname;
    std::int32_t gid = 0;
    std::int32_t nickGid = 0;
};

// {"FROMWHO":{"NICKNAME":..,"GID":..,"NICEGID":..},"SENDWHO":{...}} with the keys in this
// order. UTF-8 in and out; nicknames are JSON-escaped.
std::string buildFlowerBody(const FlowerParty& from, const FlowerParty& to);

// Member arrival (type 1) and departure (type 0) records for the arrivals queue:
// {"TYPE":t,"GID":..,"NICEGID":..,"NICKNAME":"..","VIP":..,"TITLE":..}. UTF-8 in and out; the
// nickname is JSON-escaped.
std::string buildArrivalRecord(int type, std::int32_t gid, std::int32_t nickGid,
                               std::string_view nickname, std::int32_t vip, std::int32_t title);

}  // namespace parla::room::chat
