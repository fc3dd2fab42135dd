// The launch record that the lobby leaves in the named shared-memory block,
// and the room-check answer: their in-memory forms and readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parla::room {

// Fields in the order of the record. Texts are UTF-8.
struct LaunchParameters {
    std::int32_t gid = 0;
    std::int32_t nickGid = 0;
    std::string nickName;
    std::string token;  // plain, never logged
    std::string checkUrl;
    std::string badgeUrl;
    std::string giftUrl;
    std::string consumeUrl;
    std::string persistUrl;
    std::string bannerUrl;
    std::string hornUrl;
    std::string prvUrl;
    std::string pubUrl;
    std::string userDetailUrl;
    std::int32_t serverId = 0;
    std::int32_t roomId = 0;
    std::string roomName;
};

struct RoomPara {
    std::string serverIp;
    std::int32_t serverPort = 0;
    std::string welcome;
    std::string smallBannerUrl;
    std::string reserved1;  // not filled by the room check
    std::string reserved2;
    std::int32_t v1 = 0;
    std::int32_t v2 = 0;
    std::int32_t v3 = 0;
    std::int32_t mBitrate = 0;
};

struct UserPara {
    std::int32_t icon = 0;
    std::int32_t vip = 0;
    std::int32_t badge = 0;
    std::int32_t levelInRoom = 0;
    std::int32_t title = 0;
    std::int32_t role = 0;
};

// Decoded Base64 texts are limited to what the decoding buffer holds.
inline constexpr std::size_t kDecodeBufferSize = 512;

// Base64 of UTF-8 -> in-process text: decoded into the 512-byte buffer (more
// than 511 bytes is refused), cut at the first zero byte, invalid UTF-8
// sequences replaced by U+FFFD.
std::optional<std::string> decodeServiceText(std::string_view base64);

// Reads a launch record. Every key of the record is required with its JSON
// type, except "NICKGID", which falls back to "GID" when it is not an
// integer. Integers keep their low 32 bits. Nothing on any failure.
std::optional<LaunchParameters> parseLaunchParameters(std::string_view text);

// The room-check post body: p={"GID":..,"TOKEN":"..","ROOMID":..}, the token
// as a JSON string (quotes and backslashes escaped).
std::string buildRoomCheckBody(const LaunchParameters& lp);

// Reads a room-check answer: "RES" must be 1, "ROOMPARA" and "USERPARA"
// objects with every key of their records ("ROLE" falls back to 0 when it is
// not an integer). The IP/PORT overrides are applied by the caller.
struct RoomCheckAnswer {
    RoomPara room;
    UserPara user;
    // "TICKET": the one-time login ticket the room server wants with the login; empty when
    // the answer has none (a plain text of at most protocol::kMaxTicket bytes, what the
    // login can carry). Never logged.
    std::string ticket;
};
std::optional<RoomCheckAnswer> parseRoomCheckAnswer(std::string_view text);

// The text with the value of every "TOKEN" member left out (emptied when it is
// a string, the rest of the text dropped when it is anything else), and every
// occurrence of `token` itself removed. Works on any text, JSON or not.
std::string redactToken(std::string_view text, std::string_view token = {});

// The "TOKEN" string of a text that is a JSON object; empty otherwise.
std::string tokenOf(std::string_view text);
// The same for "TICKET".
std::string ticketOf(std::string_view text);

}  // namespace parla::room
