/*
 * Builds and reads the two packet layouts: control frames with markers, type and length in front
 * of a body, and stream packets with a 12-byte header. makeFrame checks the body size before
 * encodeHeader writes the first ten bytes, and decodeHeader reverses that step. The decoders that
 * take a span check its length before reading and name the cause as an Error. The encoders and
 * MemberTail::decode work on raw pointers and rely on the caller for enough bytes. No state is
 * kept between calls.
 */
#include "protocol/Wire.h"

#include <cstring>

namespace parla::protocol {

const char* errorText(Error error) {
    switch (error) {
        case Error::kNone:
            return "no error";
        case Error::kShortHeader:
            return "short frame header";
        case Error::kBadMarker:
            return "bad marker bytes";
        case Error::kBodyTooLong:
            return "body length above 1600";
        case Error::kShortBody:
            return "short frame body";
        case Error::kMalformedFields:
            return "field block without terminator";
        case Error::kMissingKey:
            return "required key missing";
        case Error::kShortMemberTail:
            return "member tail shorter than 144 bytes";
        case Error::kDataTooShort:
            return "data body shorter than 9 bytes";
        case Error::kDataTooLong:
            return "data body of 1100 bytes or more";
        case Error::kTooLarge:
            return "frame too large";
        case Error::kShortPacket:
            return "stream packet shorter than 12 bytes";
        case Error::kBadStreamVersion:
            return "stream packet version is not 2";
    }
    // Reached for a value that is not an enumerator.
    return "unknown error";
}

void encodeHeader(std::uint8_t* out, const PacketHeader& header) {
    out[0] = kMarker1;
    out[1] = kMarker2;
    writeBe32(out + 2, header.type);
    writeBe32(out + 6, header.length);
}

Error decodeHeader(std::span<const std::uint8_t> bytes, PacketHeader& out) {
    if (bytes.size() < kHeaderSize) {
        return Error::kShortHeader;
    }
    if (bytes[0] != kMarker1 || bytes[1] != kMarker2) {
        return Error::kBadMarker;
    }
    // Filled locally first, so out stays unchanged when the length is refused.
    PacketHeader h;
    h.type = readBe32(bytes.data() + 2);
    h.length = readBe32(bytes.data() + 6);
    // The length is unsigned, so 0xFFFFFFFF is refused here as well; 1600 itself is allowed.
    if (h.length > kMaxBody) {
        return Error::kBodyTooLong;
    }
    out = h;
    return Error::kNone;
}

Error makeFrame(std::uint32_t type, std::span<const std::uint8_t> body, Frame& out) {
    if (body.size() > kMaxBody) {
        // With size 0, type() returns 0 and body() is empty, so a refused frame does not show an
        // earlier one.
        out.size = 0;
        return Error::kTooLarge;
    }
    encodeHeader(out.bytes.data(), PacketHeader{type, static_cast<std::uint32_t>(body.size())});
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!body.empty()) {
        std::memcpy(out.bytes.data() + kHeaderSize, body.data(), body.size());
    }
    out.size = kHeaderSize + body.size();
    return Error::kNone;
}

void MemberTail::encode(std::uint8_t* out) const {
    for (std::size_t i = 0; i < user.size(); ++i) {
        writeLe32(out + 4 * i, user[i]);
    }
    // The four user values take bytes 0..15, so the block fills 16..143.
    std::memcpy(out + 16, block.data(), block.size());
}

MemberTail MemberTail::decode(const std::uint8_t* in) {
    MemberTail t;
    for (std::size_t i = 0; i < t.user.size(); ++i) {
        t.user[i] = readLe32(in + 4 * i);
    }
    std::memcpy(t.block.data(), in + 16, t.block.size());
    return t;
}

void StreamHeader::encode(std::uint8_t* out) const {
    out[0] = kStreamVersion;
    out[1] = static_cast<std::uint8_t>(payloadType & 0x7F);
    writeBe16(out + 2, sequence);
    writeBe32(out + 4, timestamp);
    writeBe32(out + 8, sourceId);
}

Error StreamHeader::decode(std::span<const std::uint8_t> packet, StreamHeader& out) {
    if (packet.size() < kStreamHeaderSize) {
        return Error::kShortPacket;
    }
    // Only the top two bits count: 0x80 and 0xBF pass, 0x40 fails.
    if ((packet[0] & 0xC0) != kStreamVersion) {
        return Error::kBadStreamVersion;
    }
    out.payloadType = static_cast<std::uint8_t>(packet[1] & 0x7F);
    out.sequence = readBe16(packet.data() + 2);
    out.timestamp = readBe32(packet.data() + 4);
    out.sourceId = readBe32(packet.data() + 8);
    return Error::kNone;
}

std::array<std::uint8_t, kStreamHeaderSize> buildStreamControl(std::uint8_t payloadType,
                                                               std::uint16_t sequence,
                                                               std::uint32_t timestamp) {
    std::array<std::uint8_t, kStreamHeaderSize> p{};
    StreamHeader{payloadType, sequence, timestamp, 0}.encode(p.data());
    return p;
}

std::array<std::uint8_t, kKeepAliveSize> buildKeepAlive(std::uint16_t sequence,
                                                        std::uint32_t tick) {
    // Zero-filled first; encode writes bytes 0..11 and the other 32 stay zero.
    std::array<std::uint8_t, kKeepAliveSize> p{};
    StreamHeader{PT_KEEPALIVE, sequence, tick, 0}.encode(p.data());
    return p;
}

}  // namespace parla::protocol
