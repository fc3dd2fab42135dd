// CPU cost of the voice path per 40 ms unit of 16 kHz stereo: Speex encode,
// jitter-buffer get with decode, and the three-slot playout mix; the sum is
// printed as a share of real time (goal: under 1% of one core).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "media/Osmo.h"
#include "media/audio/WaveOut.h"

namespace {

constexpr int kRate = 16000;
constexpr int kUnitFrames = 640;             // 40 ms
constexpr int kUnitBytes = kUnitFrames * 4;  // stereo, 16 bit
// The real time one unit lasts, 640 / 16000 s; costs are divided by it to give a share of a core.
constexpr double kUnitSeconds = 0.040;

WAVEFORMATEX pcm() {
    WAVEFORMATEX f{};
    f.wFormatTag = 1;
    f.nChannels = 2;
    f.nSamplesPerSec = kRate;
    // Two channels of two bytes make 4 bytes a frame, hence 64000 bytes a second.
    f.nBlockAlign = 4;
    f.nAvgBytesPerSec = kRate * 4;
    f.wBitsPerSample = 16;
    return f;
}

// A voice-like test signal: two tones and some noise, ten seconds long.
std::vector<int16_t> voice() {
    // 320000 samples, which is 250 whole units of 1280 samples.
    std::vector<int16_t> s(static_cast<std::size_t>(kRate) * 10 * 2);
    uint32_t seed = 1;
    for (std::size_t i = 0; i < s.size() / 2; ++i) {
        // A fixed seed and wrapping unsigned arithmetic give the same noise in each run, so
        // results can be compared.
        seed = seed * 1664525 + 1013904223;
        const double t = static_cast<double>(i) / kRate;
        // The top 12 bits of the seed give noise from -2048 to 2047, so the peak stays below 5000
        // + 2500 + 2048 = 9548 and fits 16 bits.
        const double v = 5000 * std::sin(2 * M_PI * 220 * t) +
                         2500 * std::sin(2 * M_PI * 1330 * t) +
                         static_cast<double>(static_cast<int>(seed >> 20) - 2048);
        s[2 * i] = s[2 * i + 1] = static_cast<int16_t>(v);
    }
    return s;
}

// Sets up an encoder from 16 kHz stereo PCM to 42200 bits a second, given as 5275 bytes a second.
// The caller destroys the handle.
OsmoHandle speexEncoder() {
    OsmoHandle enc = OsmoCreateAudioCodec(3);
    WAVEFORMATEX raw = pcm();
    WAVEFORMATEX coded = raw;
    coded.wFormatTag = 0xA109;
    coded.nAvgBytesPerSec = 42200 / 8;
    OsmoInitializeAudioCodec(enc, 1, &raw, sizeof raw, &coded, sizeof coded);
    return enc;
}

void BM_SpeexEncodeUnit(benchmark::State& state) {
    const auto signal = voice();
    OsmoHandle enc = speexEncoder();
    std::vector<uint8_t> out(1024);
    std::size_t unit = 0;
    const std::size_t units = signal.size() / (kUnitFrames * 2);
    for (auto _ : state) {
        // The length goes in as the buffer's capacity and comes back changed, so it is set again
        // for each unit.
        int32_t n = static_cast<int32_t>(out.size());
        // Walks through the 250 units and starts over, so the encoder meets varied sound however
        // many iterations run.
        OsmoAudioCodecEncode(enc, signal.data() + (unit++ % units) * kUnitFrames * 2, kUnitBytes,
                             out.data(), &n);
        benchmark::DoNotOptimize(n);
    }
    OsmoDestroyAudioCodec(enc);
}
BENCHMARK(BM_SpeexEncodeUnit);

void BM_SJitterPutGetDecodeUnit(benchmark::State& state) {
    const auto signal = voice();
    OsmoHandle enc = speexEncoder();
    const std::size_t units = signal.size() / (kUnitFrames * 2);
    std::vector<std::vector<uint8_t>> packets;
    // All packets are encoded before the timed loop, which leaves just the put and the get with
    // its decode to be measured.
    for (std::size_t u = 0; u < units; ++u) {
        std::vector<uint8_t> out(1024);
        int32_t n = static_cast<int32_t>(out.size());
        OsmoAudioCodecEncode(enc, signal.data() + u * kUnitFrames * 2, kUnitBytes, out.data(), &n);
        out.resize(n);
        packets.push_back(out);
    }
    OsmoDestroyAudioCodec(enc);
    OsmoHandle jitter = OsmoCreateSJitter();
    OsmoInitialSJitter(jitter, kRate, kUnitFrames, 2);
    std::vector<uint8_t> unitPcm(kUnitBytes);
    int32_t timestamp = 0;
    std::size_t next = 0;
    for (auto _ : state) {
        const auto& p = packets[next++ % units];
        OsmoSJitterPutPacket(jitter, p.data(), static_cast<int32_t>(p.size()), timestamp);
        // The time keeps rising by 40 ms when the packets start over, so the jitter buffer is fed
        // one continuous stream.
        timestamp += 40;
        int32_t length = kUnitBytes;
        OsmoSJitterGetPacket(jitter, unitPcm.data(), &length);
        benchmark::DoNotOptimize(length);
    }
    OsmoDestroySJitter(jitter);
}
BENCHMARK(BM_SJitterPutGetDecodeUnit);

void BM_ThreeSlotMixUnit(benchmark::State& state) {
    const auto signal = voice();
    std::vector<int16_t> out(kUnitFrames * 2);
    for (auto _ : state) {
        // Clearing is part of the measured work, as in a real mix; without it the sums would pile
        // up from one iteration to the next.
        std::fill(out.begin(), out.end(), 0);
        for (int slot = 0; slot < 3; ++slot) {
            parla::media::WaveOut::mixSaturating(out.data(), signal.data() + slot * kUnitFrames * 2,
                                                 kUnitFrames * 2);
        }
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ThreeSlotMixUnit);

// Prints the usual table and keeps each benchmark's CPU time per iteration.
class CollectingReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // Aggregate rows such as mean and median are left out, as they would be added to the
            // sum as if they were further work.
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                // The time is per iteration in the run's own unit, and the multiplier turns it
                // into seconds: 50000 ns / 1e9 = 0.00005 s. With repetitions, the last one stays.
                cpuSeconds[run.benchmark_name()] =
                    run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> cpuSeconds;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double total = 0;
    std::printf("\nPer 40 ms unit of 16 kHz stereo:\n");
    // One iteration of each benchmark handles one unit, so the costs can be added. 100 us of the
    // 40 ms is 0.25 %. If a filter was given, the sum covers just the benchmarks that ran.
    for (const auto& [name, seconds] : reporter.cpuSeconds) {
        std::printf("  %-32s %8.2f us  %6.3f %% of real time\n", name.c_str(), seconds * 1e6,
                    100.0 * seconds / kUnitSeconds);
        total += seconds;
    }
    std::printf("  %-32s %8.2f us  %6.3f %% of one core (goal < 1 %%)\n", "sum", total * 1e6,
                100.0 * total / kUnitSeconds);
    benchmark::Shutdown();
    return 0;
}
