// Frames drawn per second by a video window's drawing object, against a bare
// copy of the same bytes (the floor: one copy per frame).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "room/window/SingleDrawObject.h"

namespace {

// Presenting does nothing here, so the timing covers draw() alone and not a real surface.
struct NullSurface : parla::room::FrameSurface {
    void present(const parla::room::Rect&) override {}
};

void BM_Draw(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0));
    const int h = w * 3 / 4;
    parla::room::CSingleDrawObject draw;
    NullSurface surface;
    draw.prepare(1880, 930, &surface);  // a 1920 x 1080 screen less the margins
    std::vector<std::uint8_t> pixels(
        static_cast<std::size_t>(parla::room::CSingleDrawObject::strideOf(w)) *
            static_cast<std::size_t>(h),
        7);
    // The header must describe the same picture as the buffer: w = 320 gives h = 240, with
    // strideOf(320) bytes for each of the 240 rows.
    const parla::room::BitmapInfoHeader f{40, w, h, 1, 24, 0, 0, 0, 0, 0, 0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            draw.draw(&f, pixels.data(), pixels.size(), parla::room::Rect{0, 0, w, h}));
    }
    // One item is one frame, so the items per second are frames per second. The byte count per
    // frame is the same in both benchmarks, which lets their rates be compared directly.
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pixels.size()));
}

void BM_CopyBaseline(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0));
    const int h = w * 3 / 4;
    const std::size_t n = static_cast<std::size_t>(parla::room::CSingleDrawObject::strideOf(w)) *
                          static_cast<std::size_t>(h);
    // The target has the size prepared in BM_Draw, while only n bytes of it are written. The
    // largest argument, 1024, gives 768 rows and fits within the 930.
    std::vector<std::uint8_t> from(n, 7),
        to(static_cast<std::size_t>(parla::room::CSingleDrawObject::strideOf(1880)) * 930);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

BENCHMARK(BM_Draw)->Arg(320)->Arg(640)->Arg(1024);
BENCHMARK(BM_CopyBaseline)->Arg(320)->Arg(640)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
