// The header of a PT_VIDEO fragment (after the StreamHeader), shared by the
// session library and the room server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/Wire.h"

namespace parla::protocol {

inline constexpr std::size_t kVideoFragmentHeaderSize = 17;
inline constexpr std::size_t kMaxFragmentPayload = 1400;
// Header, fragment header and the largest fragment.
inline constexpr std::size_t kMaxVideoPacket =
    kStreamHeaderSize + kVideoFragmentHeaderSize + kMaxFragmentPayload;  // 1429
// A unit's payload (format block and frame) is at most this long.
inline constexpr std::uint32_t kMaxUnitPayload = 199999;
// Receive slots the server may name in byte 0.
inline constexpr int kVideoReceiveSlots = 4;
// Byte 2: bit 0 key unit, bits 1..6 the sender's frame rate.
inline constexpr std::uint8_t kFragmentKeyBit = 0x01;
inline constexpr int kFragmentFpsMax = 63;

struct VideoFragmentHeader {
    std::uint8_t slot = 0;      // receive slot 0..3, set by the server per receiver
    std::uint8_t position = 0;  // display position, set by the server
    std::uint8_t flags = 0;     // kFragmentKeyBit | fps << 1
    std::uint32_t unitTimestamp = 0;
    std::uint16_t sequence = 0;
    std::uint16_t senderSid = 0;
    std::uint16_t keyRef = 0;         // sequence of the first fragment of the latest key unit
    std::uint32_t payloadLength = 0;  // in the first fragment of a unit, 0 in the others
    bool operator==(const VideoFragmentHeader&) const = default;

    bool key() const { return (flags & kFragmentKeyBit) != 0; }
    int fps() const { return (flags >> 1) & kFragmentFpsMax; }
    static std::uint8_t makeFlags(bool key, int fps);

    void encode(std::uint8_t* out) const;
    // False when fewer than 17 bytes are given.
    static bool decode(std::span<const std::uint8_t> payload, VideoFragmentHeader& out);
};

}  // namespace parla::protocol
