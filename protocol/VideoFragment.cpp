/*
 * Packs and unpacks the 17-byte video fragment header at fixed offsets, with the wider fields
 * big-endian. decode checks the length first; encode relies on the caller for 17 writable bytes.
 */
#include "protocol/VideoFragment.h"

#include <algorithm>

namespace parla::protocol {

std::uint8_t VideoFragmentHeader::makeFlags(bool key, int fps) {
    // The clamp keeps the rate in bits 1..6: a key unit at 25 fps gives 1 | 50 = 51, and 100 fps
    // is stored as 63.
    const int f = std::clamp(fps, 0, kFragmentFpsMax);
    return static_cast<std::uint8_t>((key ? kFragmentKeyBit : 0) | (f << 1));
}

void VideoFragmentHeader::encode(std::uint8_t* out) const {
    out[0] = slot;
    out[1] = position;
    out[2] = flags;
    writeBe32(out + 3, unitTimestamp);
    writeBe16(out + 7, sequence);
    writeBe16(out + 9, senderSid);
    writeBe16(out + 11, keyRef);
    writeBe32(out + 13, payloadLength);
}

bool VideoFragmentHeader::decode(std::span<const std::uint8_t> payload, VideoFragmentHeader& out) {
    if (payload.size() < kVideoFragmentHeaderSize) {
        return false;
    }
    const std::uint8_t* p = payload.data();
    out.slot = p[0];
    out.position = p[1];
    out.flags = p[2];
    out.unitTimestamp = readBe32(p + 3);
    out.sequence = readBe16(p + 7);
    out.senderSid = readBe16(p + 9);
    out.keyRef = readBe16(p + 11);
    out.payloadLength = readBe32(p + 13);
    return true;
}

}  // namespace parla::protocol
