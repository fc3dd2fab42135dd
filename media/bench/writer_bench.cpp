// Throughput of the ASF writer beside ffmpeg remuxing the same stream into ASF
// (-c copy), and the JPEG export of a 640 x 480 picture beside cjpeg, measured
// in the same run. Ratios above 1 mean ours is faster.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "media/Osmo.h"
#include "media/tests/VideoSamples.h"
#include "testsupport/TempDir.h"

namespace {

using namespace parla::media::test;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a run can't distort a measurement.
double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Waits for the command and throws its output away. A nonzero status ends the whole benchmark,
// because a tool that failed early would otherwise be counted as a very fast run.
void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// Writes the samples (cycled) into an ASF file; returns the seconds it took.
double writeFile(const std::string& path, const std::vector<Packet>& packets, int samples) {
    // The clock starts before the writer is created, so creation, header set-up and file opening
    // all count towards the time.
    const auto start = Clock::now();
    OsmoHandle w = OsmoCreateWMVWriter();
    BITMAPINFOHEADER h = bitmapHeader(352, 288, 24, fourcc('X', 'V', 'I', 'D'));
    OsmoWMVWriterAddVideoStream(w, &h, sizeof h, 1000000, 25, 0);
    if (OsmoStartWMVWriter(w, path.c_str()) != 1) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    for (int i = 0; i < samples; ++i) {
        // Cycles through the prepared packets: with 250 of them, sample 251 is packet 1 again, and
        // 20000 samples make 80 passes.
        const Packet& p = packets[static_cast<std::size_t>(i) % packets.size()];
        // Timestamps advance by 40 ms, which matches the 25 pictures a second given to the stream.
        // Only the first packet of each pass carries the key flag.
        OsmoWMVWriterWrite(w, 0, i * 40, p.data.data(), static_cast<int>(p.data.size()),
                           i % packets.size() == 0 ? 1 : 0);
    }
    OsmoStopWMVWriter(w);
    OsmoDestroyWMVWriter(w);
    // Read after stop and destroy, so the work of finishing the file is part of the result.
    return secondsSince(start);
}

void writerBench(const std::string& dir) {
    constexpr int kDistinct = 250, kSamples = 20000, kRounds = 3;
    // Encoding happens before any clock starts; the rounds measure writing alone.
    SampleEncoder enc(352, 288, 25);
    std::vector<Packet> packets;
    for (int i = 0; i < kDistinct; ++i) {
        packets.push_back(enc.encode(testPicture(352, 288, i)));
    }
    const std::string ours = dir + "/ours.asf", theirs = dir + "/remux.asf";
    // Both start far above any real time, so the first round replaces them. The fastest round is
    // kept, as the one least disturbed by other load.
    double best = 1e9, bestRemux = 1e9;
    for (int r = 0; r < kRounds; ++r) {
        best = std::min(best, writeFile(ours, packets, kSamples));
        const auto t = Clock::now();
        // Reads the file that writeFile has just produced, so our writer must run first in each
        // round.
        run("ffmpeg -nostdin -y -loglevel error -i " + ours + " -map 0 -c copy -f asf " + theirs);
        bestRemux = std::min(bestRemux, secondsSince(t));
    }
    const double rate = kSamples / best, remuxRate = kSamples / bestRemux;
    // The average is file size over sample count, so container overhead is included.
    std::printf("asf writer: %d samples of %zu bytes on average\n", kSamples,
                static_cast<std::size_t>(std::filesystem::file_size(ours) / kSamples));
    std::printf("  ours            %10.0f samples/s\n", rate);
    std::printf("  ffmpeg -c copy  %10.0f samples/s (demux + mux, one process)\n", remuxRate);
    std::printf("  ratio ours/ffmpeg %.2f\n", rate / remuxRate);
}

void jpegBench(const std::string& dir) {
    constexpr int kW = 640, kH = 480, kRuns = 40, kQuality = 75;
    const auto dib = testPicture(kW, kH, 3);
    const BITMAPINFOHEADER h = bitmapHeader(kW, kH, 24);
    // The same picture for cjpeg, as a PPM.
    const std::string ppm = dir + "/p.ppm", tiny = dir + "/t.ppm";
    {
        // The inner block closes both streams at its end, so the files are complete before cjpeg
        // opens them.
        std::ofstream out(ppm, std::ios::binary);
        out << "P6\n" << kW << " " << kH << "\n255\n";
        // DIB rows are padded to a multiple of 4 bytes: 640 pixels need 1920, already a multiple,
        // while 5 pixels would need 15 and take 16.
        const int stride = (kW * 3 + 3) / 4 * 4;
        for (int y = 0; y < kH; ++y) {
            // The DIB stores its bottom row first and PPM wants the top one first, so y = 0 reads
            // row 479.
            const std::uint8_t* row = dib.data() + static_cast<std::size_t>(kH - 1 - y) * stride;
            for (int x = 0; x < kW; ++x) {
                // DIB pixels are blue, green, red; PPM wants red first.
                const char rgb[3] = {static_cast<char>(row[x * 3 + 2]),
                                     static_cast<char>(row[x * 3 + 1]),
                                     static_cast<char>(row[x * 3])};
                out.write(rgb, 3);
            }
        }
        std::ofstream t(tiny, std::ios::binary);
        // A picture of one pixel leaves cjpeg almost nothing to compress, so timing it shows the
        // cost of starting the program.
        t << "P6\n1 1\n255\n" << std::string(3, '\0');
    }
    const std::string jpg = dir + "/ours.jpg";
    auto t = Clock::now();
    for (int i = 0; i < kRuns; ++i) {
        OsmoBmpArrayToJpegFile(jpg.c_str(), dib.data(), 1, &h, kQuality);
    }
    const double ours = secondsSince(t) / kRuns;
    const std::string q = " -quality " + std::to_string(kQuality) + " -outfile " + dir + "/c.jpg ";
    t = Clock::now();
    for (int i = 0; i < kRuns; ++i) {
        run("cjpeg" + q + ppm);
    }
    const double cjpeg = secondsSince(t) / kRuns;
    const auto cjpegBytes = std::filesystem::file_size(dir + "/c.jpg");
    const std::string qTiny =
        " -quality " + std::to_string(kQuality) + " -outfile " + dir + "/t.jpg ";
    t = Clock::now();
    for (int i = 0; i < kRuns; ++i) {
        run("cjpeg" + qTiny + tiny);
    }
    const double start = secondsSince(t) / kRuns;
    std::printf("jpeg export %dx%d, quality %d (%zu bytes; cjpeg %zu bytes)\n", kW, kH, kQuality,
                static_cast<std::size_t>(std::filesystem::file_size(jpg)),
                static_cast<std::size_t>(cjpegBytes));
    std::printf("  ours            %7.2f ms a picture\n", ours * 1000);
    std::printf("  cjpeg           %7.2f ms a picture (%.2f ms of it starting the program)\n",
                cjpeg * 1000, start * 1000);
    // The second ratio takes the start-up time off: with cjpeg at 10 ms, start at 2 ms and ours at
    // 4 ms, the line shows 2.50 and 2.00.
    std::printf("  ratio cjpeg/ours %.2f, without cjpeg's start %.2f\n", cjpeg / ours,
                (cjpeg - start) / ours);
}

}  // namespace

int main() {
    const parla::testsupport::TempDir dir("osmo-writer-bench");
    writerBench(dir.path());
    jpegBench(dir.path());
    return 0;
}
