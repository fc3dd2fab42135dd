/*
 * Makes and checks login tickets without keeping any record of them. A ticket is 48 hex digits of
 * payload (issue time, expiry time, nonce) followed by a 64-digit keyed digest. issue and open
 * both get the digest from mac, so they agree only when key, GID, room and address are the same.
 */
#include "web/src/Access.h"

#include <charconv>
#include <cstdio>

#include "web/src/Secrets.h"

namespace parla::web {

namespace {

constexpr std::size_t kTimeChars = 16;   // a 64-bit time in hex
constexpr std::size_t kNonceChars = 16;  // 8 random bytes
constexpr std::size_t kPayloadChars = 2 * kTimeChars + kNonceChars;
// 2 * 16 + 16 + 64 = 112; changing a part's width without the ticket length stops the build.
static_assert(kPayloadChars + 64 == LoginTickets::kTicketChars);

std::string hex64(std::int64_t v) {
    char out[kTimeChars + 1];
    // Zero padding gives each time a fixed width, so open can cut by position: 255 becomes
    // 00000000000000ff. The unsigned cast lets negative times survive the round trip.
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(v));
    return std::string(out, kTimeChars);
}

std::optional<std::int64_t> parseHex64(std::string_view text) {
    unsigned long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    // All of the text must be used up, so a number followed by other characters is refused.
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
}

bool isLowerHex(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string LoginTickets::mac(std::string_view payload, std::int32_t gid, std::int32_t roomId,
                              const std::string& addr) const {
    std::string text(payload);
    // The line breaks keep the fields apart: GID 1 with room 23 and GID 12 with room 3 give
    // different texts. The address comes last, so nothing in it can shift the numbers.
    text += '\n' + std::to_string(gid) + '\n' + std::to_string(roomId) + '\n' + addr;
    return keyedDigest(key_, text);
}

std::string LoginTickets::issue(std::int32_t gid, std::int32_t roomId, const std::string& addr,
                                std::int64_t issuedMs, std::int64_t expiresMs) const {
    std::string payload = hex64(issuedMs) + hex64(expiresMs) + newToken().substr(0, kNonceChars);
    return payload + mac(payload, gid, roomId, addr);
}

std::optional<LoginTickets::Opened> LoginTickets::open(const std::string& ticket, std::int32_t gid,
                                                       std::int32_t roomId,
                                                       const std::string& addr) const {
    // Upper-case digits are refused too, so a ticket has one spelling and therefore one digest.
    if (ticket.size() != kTicketChars || !isLowerHex(ticket)) {
        return std::nullopt;
    }
    const std::string_view t(ticket);
    auto issued = parseHex64(t.substr(0, kTimeChars));
    auto expires = parseHex64(t.substr(kTimeChars, kTimeChars));
    if (!issued || !expires) {
        return std::nullopt;
    }
    Opened o;
    o.issuedMs = *issued;
    o.expiresMs = *expires;
    o.digest = tokenDigest(ticket);
    // A ticket of the right shape that fails this comparison is still returned, with authentic
    // false, so callers must test the flag. The expiry is only reported here, not compared with
    // the clock.
    o.authentic = secretEquals(mac(t.substr(0, kPayloadChars), gid, roomId, addr),
                               std::string(t.substr(kPayloadChars)));
    return o;
}

}  // namespace parla::web
