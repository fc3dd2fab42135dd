// PT_AUDIO payloads from the stream channel into the speaker slots: any
// bytes are stored or dropped, then mixed, without a fault. The first byte
// picks which slots are active and whether play-out is delayed.
#include <cstdint>
#include <cstdlib>

#include "platform/Clock.h"
#include "viewlib/audio/SpeakerJitterSet.h"

using namespace parla::viewlib;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    parla::platform::ManualClock clock(0);
    SpeakerJitterSet speakers(clock, nullptr, (data[0] & 0x80) != 0 ? 1500 : 0);
    for (int slot = 1; slot <= 3; ++slot) {
        speakers.setActive(slot, (data[0] >> (slot - 1) & 1) != 0);
    }
    std::array<std::int16_t, kAudioBlockSamples> out{};
    // The rest: packets of [length byte][payload].
    std::size_t pos = 1;
    while (pos < size) {
        const std::size_t n = std::min<std::size_t>(data[pos], size - pos - 1);
        speakers.putPacket({data + pos + 1, n});
        pos += 1 + n;
        clock.advance(800);
        speakers.mix(out);
    }
    return 0;
}
