/*
 * Converts members between the User record and the fixed user block, and computes the order of the
 * all-members page. Reading and building use the same byte offsets, so a change to one needs the
 * same change to the other. Nicknames are UTF-8 inside the program and in the service code page
 * inside the block.
 */
#include "room/window/User.h"

#include <cstring>

#include "platform/CodePage.h"

namespace parla::room {

// Packs the values so that one integer comparison ranks by VIP, then role, then title. A VIP below
// 28 counts as 0, and only role bits 0x87 count. VIP 30, role 2, title 5 gives 1966080 + 512 + 5 =
// 1966597; with VIP 27 it is 517.
std::int32_t rankKey(std::int32_t vip, std::int32_t role, std::int32_t title) {
    const std::uint32_t v = vip >= 28 ? static_cast<std::uint32_t>(vip) << 16 : 0;
    const std::uint32_t r = static_cast<std::uint32_t>(role & 0x87) << 8;
    return static_cast<std::int32_t>(v | r | static_cast<std::uint32_t>(title));
}

bool ranksBefore(std::int32_t key, std::int32_t nickGid, const User& other) {
    const std::int32_t otherKey = rankKey(other);
    // On equal keys the smaller display id goes first: 100 is placed before 200.
    return otherKey < key || (otherKey == key && other.nickGid > nickGid);
}

void readUserBlock(const std::uint8_t* block, std::size_t length, User& user) {
    UserBlock b{};
    if (block != nullptr) {
        // The copy goes into a zeroed block and is capped at its size, so a short block reads as
        // zeros and an overlong one is cut. With 20 bytes the nickname is empty.
        std::memcpy(b.data(), block, length < b.size() ? length : b.size());
    }
    user.icon = b[0];
    user.vip = b[1];
    user.badge = b[2];
    user.title = b[3];
    std::int32_t nickGid = 0;
    std::memcpy(&nickGid, &b[4], 4);
    user.nickGid = nickGid;
    user.role = b[8];
    const char* nick = reinterpret_cast<const char*>(&b[kUserBlockNickOffset]);
    const std::size_t n = strnlen(nick, kUserBlockNickMax);
    user.nickName = platform::codePageToUtf8(std::string_view(nick, n));
}

namespace {
// Length of the UTF-8 character starting with byte c.
std::size_t utf8Length(unsigned char c) {
    if (c < 0x80) {
        return 1;
    }
    if ((c & 0xE0) == 0xC0) {
        return 2;
    }
    if ((c & 0xF0) == 0xE0) {
        return 3;
    }
    if ((c & 0xF8) == 0xF0) {
        return 4;
    }
    // A stray continuation byte counts as one, so the loop in buildUserBlock() always advances.
    return 1;
}
}  // namespace

UserBlock buildUserBlock(std::int32_t icon, std::int32_t vip, std::int32_t badge,
                         std::int32_t title, std::int32_t nickGid, std::int32_t role,
                         const std::string& nickNameUtf8) {
    UserBlock b{};
    b[0] = static_cast<std::uint8_t>(icon & 0xFF);
    b[1] = static_cast<std::uint8_t>(vip & 0xFF);
    b[2] = static_cast<std::uint8_t>(badge & 0xFF);
    b[3] = static_cast<std::uint8_t>(title & 0xFF);
    std::memcpy(&b[4], &nickGid, 4);
    b[8] = static_cast<std::uint8_t>(role & 0xFF);
    // Whole characters only: add one UTF-8 character at a time while the
    // converted text still fits.
    std::string converted;
    std::size_t pos = 0;
    const std::string utf8 = platform::sanitizeUtf8(nickNameUtf8);
    while (pos < utf8.size()) {
        const std::size_t len = utf8Length(static_cast<unsigned char>(utf8[pos]));
        // Converts the whole prefix again each time, so the size tested is that of the complete
        // text. With characters of two bytes each, 47 fit (94 bytes) and the 48th would make 96.
        std::string next = platform::utf8ToCodePage(std::string_view(utf8).substr(0, pos + len));
        if (next.size() > kUserBlockNickMax) {
            break;
        }
        converted = std::move(next);
        pos += len;
    }
    // Stops at an embedded NUL, as the reader does. At most bytes 32 to 126 are filled, so byte
    // 127 stays 0 and ends the name.
    const std::size_t n = strnlen(converted.c_str(), kUserBlockNickMax);
    std::memcpy(&b[kUserBlockNickOffset], converted.data(), n);
    return b;
}

}  // namespace parla::room
