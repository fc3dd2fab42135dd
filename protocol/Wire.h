// Wire formats of the room-server protocol: control frames on the TCP
// control channel and RTP-style packets on the UDP stream channel. Shared by
// the session library and the room server so that both speak the same bytes.
// Plain functions over byte spans: no threads, no sockets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace parla::protocol {

// Control frame types.
enum : std::uint32_t {
    MSG_HEARTBEAT = 1,
    MSG_LOGIN = 110,
    MSG_LOGIN_ACK = 111,
    MSG_SESSION_INFO = 112,
    MSG_LEAVE = 113,
    MSG_KICK = 114,
    MSG_SIGNAL = 115,
    MSG_MEMBER_JOIN = 120,
    MSG_MEMBER_LEAVE = 121,
    MSG_MEMBER_LEVEL = 122,
    MSG_MEMBER_EXTRA = 123,  // no body layout is defined; read and ignored
    MSG_CHAT_ENABLE = 124,
    MSG_MAX_VIDEO_FLUX = 130,
    MSG_VIDEO_INFO = 131,
    MSG_VIDEO_ROUTE = 132,
    MSG_VIDEO_SEND = 133,
    MSG_TOKEN_COUNT = 140,
    MSG_TOKEN_STATUS = 141,
    MSG_TOKEN_OP = 142,
    MSG_TOKEN_OP_EX = 143,
    MSG_TOKEN_CONFIG = 144,
    MSG_DATA = 150,
    MSG_VIDEO_PACKET = 160,
    MSG_VIDEO_RECV_SWITCH = 170,
    MSG_SESSION_PAIR = 180,
    MSG_VIDEO_GAP = 200,
    MSG_MEMBER_STAT = 240,
};

// Stream packet payload types.
enum : std::uint8_t {
    PT_KEEPALIVE = 101,
    PT_AUDIO = 102,
    PT_VIDEO = 103,
    PT_RESEND_REQUEST = 104,
    PT_VIDEO_RESUME = 105,
};

inline constexpr std::uint8_t kMarker1 = 8;
inline constexpr std::uint8_t kMarker2 = 17;
inline constexpr std::size_t kHeaderSize = 10;
inline constexpr std::size_t kMaxBody = 1600;
inline constexpr std::size_t kMaxFrame = kHeaderSize + kMaxBody;  // 1610

inline constexpr std::int32_t kProtocolVersion = 257;

inline constexpr std::size_t kMemberBlockSize = 128;
inline constexpr std::size_t kMemberTailSize = 16 + kMemberBlockSize;  // 144

inline constexpr std::size_t kDataFixedSize = 9;
inline constexpr std::size_t kMaxDataText = 1090;
inline constexpr std::size_t kMaxDataBody = kDataFixedSize + kMaxDataText;  // 1099

inline constexpr std::size_t kStreamHeaderSize = 12;
inline constexpr std::uint8_t kStreamVersion = 0x80;
inline constexpr std::size_t kKeepAliveSize = kStreamHeaderSize + 32;  // 44
inline constexpr std::size_t kMaxDatagram = 1500;

// Why a frame or body was refused.
enum class Error {
    kNone = 0,
    kShortHeader,       // fewer than 10 header bytes
    kBadMarker,         // marker bytes are not 8, 17
    kBodyTooLong,       // declared body length above 1600
    kShortBody,         // fewer body bytes than declared
    kMalformedFields,   // FieldBlock without its terminating empty line
    kMissingKey,        // a required key is absent
    kShortMemberTail,   // fewer than 144 bytes after the FieldBlock
    kDataTooShort,      // MSG_DATA body under 9 bytes
    kDataTooLong,       // MSG_DATA body of 1100 bytes or more
    kTooLarge,          // a frame to build does not fit 1600 body bytes
    kShortPacket,       // stream packet under 12 bytes
    kBadStreamVersion,  // stream packet version bits are not 2
};

// A short English description, e.g. "bad marker bytes".
const char* errorText(Error error);

// Big-endian and little-endian helpers over raw bytes.
inline std::uint32_t readBe32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
inline std::uint16_t readBe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline void writeBe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
inline void writeBe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline std::int32_t readLe32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) |
                                     (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24));
}
inline void writeLe32(std::uint8_t* p, std::int32_t value) {
    auto v = static_cast<std::uint32_t>(value);
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// The 10-byte header in front of every control frame.
struct PacketHeader {
    std::uint32_t type = 0;
    std::uint32_t length = 0;  // body bytes, 0..1600
    bool operator==(const PacketHeader&) const = default;
};

void encodeHeader(std::uint8_t* out, const PacketHeader& header);
// Checks the markers and the length limit.
Error decodeHeader(std::span<const std::uint8_t> bytes, PacketHeader& out);

// One complete control frame (header and body) in a fixed buffer.
struct Frame {
    std::array<std::uint8_t, kMaxFrame> bytes{};
    std::size_t size = 0;

    std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
    std::uint32_t type() const { return size >= kHeaderSize ? readBe32(bytes.data() + 2) : 0; }
    std::span<const std::uint8_t> body() const {
        return size >= kHeaderSize ? view().subspan(kHeaderSize) : std::span<const std::uint8_t>{};
    }
};

// Builds a frame from a type and a ready body. kTooLarge for a body above 1600 bytes.
Error makeFrame(std::uint32_t type, std::span<const std::uint8_t> body, Frame& out);

// The 144 bytes after the FieldBlock of MSG_LOGIN and MSG_MEMBER_JOIN. The
// user values are little-endian on the wire.
struct MemberTail {
    std::array<std::int32_t, 4> user{};
    std::array<std::uint8_t, kMemberBlockSize> block{};  // the MemberBlock, opaque

    void encode(std::uint8_t* out) const;
    static MemberTail decode(const std::uint8_t* in);
    bool operator==(const MemberTail&) const = default;
};

// The 12-byte header of every stream packet (RTP fixed header, no CSRC).
struct StreamHeader {
    std::uint8_t payloadType = 0;  // low 7 bits; the marker bit is written 0 and ignored
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t sourceId = 0;
    bool operator==(const StreamHeader&) const = default;

    void encode(std::uint8_t* out) const;
    // kShortPacket under 12 bytes, kBadStreamVersion when the top bits are not 2.
    static Error decode(std::span<const std::uint8_t> packet, StreamHeader& out);
};

// A header-only stream packet (resend request, video resume): 12 bytes.
std::array<std::uint8_t, kStreamHeaderSize> buildStreamControl(std::uint8_t payloadType,
                                                               std::uint16_t sequence,
                                                               std::uint32_t timestamp);
// PT_KEEPALIVE: header and 32 zero bytes.
std::array<std::uint8_t, kKeepAliveSize> buildKeepAlive(std::uint16_t sequence, std::uint32_t tick);

}  // namespace parla::protocol
