// PT_VIDEO datagrams from the stream channel through the receive windows,
// the assemblers, the play-out queues and the decoders' format blocks: any
// bytes are stored, skipped or dropped without a fault, and nothing grows.
// Input: records of [2-byte length][datagram][1-byte milliseconds to wait].
#include <cstdint>
#include <cstring>

#include "platform/Clock.h"
#include "viewlib/video/VideoPlayer.h"
#include "viewlib/video/VideoReceiver.h"

using namespace parla::viewlib;

namespace {

struct NoEvents final : VideoPlayerEvents {
    void videoGap() override {}
    void videoRate(int, std::int32_t) override {}
    void videoFrame(const void* pixels, std::int32_t bytes, const BITMAPINFOHEADER& format,
                    std::int32_t, std::int32_t) override {
        // The picture is what the format says it is.
        if (pixels != nullptr && bytes > 0) {
            volatile std::uint8_t last = static_cast<const std::uint8_t*>(pixels)[bytes - 1];
            (void)last;
            (void)format;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Made once: their buffers are large and allocated up front.
    static parla::platform::ManualClock clock(0);
    static NoEvents events;
    static VideoPlayer player(events, clock, 0);
    static VideoReceiver receiver({[](std::span<const std::uint8_t>) {},
                                   [](std::span<const std::uint8_t> f) { player.input(f); }});
    std::size_t pos = 0;
    while (pos + 2 <= size) {
        std::size_t n = (std::size_t{data[pos]} << 8) | data[pos + 1];
        pos += 2;
        n = std::min(n, std::min<std::size_t>(size - pos, 1500));
        receiver.onPacket({data + pos, n}, clock.nowMs());
        receiver.drain(clock.nowMs());
        pos += n;
        if (pos < size) {
            clock.advance(data[pos++]);
        }
        player.playTurn();
    }
    return 0;
}
