// Control-frame throughput: parsing a stream of typical frames, building
// frames, and the command ring's push and pop.
#include <benchmark/benchmark.h>

#include <vector>

#include "protocol/Messages.h"
#include "viewlib/session/CommandRing.h"

using namespace parla::protocol;

namespace {

// Frames cycle through the six messages in order, so 600 frames are 100 rounds of the mix. They
// lie back to back in one buffer, as a reader would get them from a stream.
std::vector<std::uint8_t> typicalStream(int frames) {
    std::vector<std::uint8_t> out;
    MemberJoin join{5, 500, 10002, {}};
    const std::vector<Message> mix = {
        join,          TokenStatus{1, 5, 1, 0},
        TokenOp{5, 2}, Data{5, -1, 0, std::string(120, 'c')},
        Heartbeat{},   VideoInfo{5, 1, 256, (320 << 16) | 240, 25, 0, ""}};
    for (int i = 0; i < frames; ++i) {
        Frame f;
        buildFrame(mix[static_cast<std::size_t>(i) % mix.size()], f);
        out.insert(out.end(), f.view().begin(), f.view().end());
    }
    return out;
}

// The stream is built once outside the timed loop. Each iteration takes a new reader, so no parse
// state carries over, and the copy made by append is part of the time.
void BM_ReadFrameStream(benchmark::State& state) {
    const auto stream = typicalStream(600);
    for (auto _ : state) {
        FrameReader reader;
        reader.append(stream);
        ParsedFrame f;
        int n = 0;
        while (reader.next(f) == FrameReader::Status::kFrame) {
            ++n;
        }
        benchmark::DoNotOptimize(n);
    }
    // The item count is this constant and not n: it has to change together with the argument of
    // typicalStream.
    state.SetItemsProcessed(state.iterations() * 600);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_ReadFrameStream);

// Only the parse is timed, with a fresh Message each round; the frame is built beforehand.
void BM_ParseTokenStatus(benchmark::State& state) {
    Frame f;
    buildFrame(TokenStatus{1, 5, 1, 0}, f);
    for (auto _ : state) {
        Message m;
        benchmark::DoNotOptimize(parseMessage(f.type(), f.body(), m));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseTokenStatus);

void BM_BuildData(benchmark::State& state) {
    const Data d{5, -1, 0, std::string(200, 'c')};
    for (auto _ : state) {
        Frame f;
        benchmark::DoNotOptimize(buildFrame(d, f));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildData);

// Each push is followed by a pop on the same thread, so the figure holds no contention between
// threads.
void BM_CommandRingPushPop(benchmark::State& state) {
    parla::viewlib::CommandRing ring;
    Frame f;
    buildFrame(TokenOp{5, 2}, f);
    std::array<std::uint8_t, parla::viewlib::CommandRing::kPopBuffer> out;
    for (auto _ : state) {
        ring.push(f.view());
        benchmark::DoNotOptimize(ring.pop(out));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommandRingPushPop);

}  // namespace

BENCHMARK_MAIN();
