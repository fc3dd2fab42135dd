// Video coding and capture cost, each beside a baseline run in the same
// process: our encoder and decoder per codec and size beside the ffmpeg
// program coding the same raw frames with the same codec and bit rate
// (frames per CPU second, so thread counts do not matter; ffmpeg's start is
// taken off by a one-frame run), and the capture path's per-frame
// work (convert, crop, flip) as a share of one core at 25 frames/s beside
// libv4lconvert's conversion of the same camera frame.
#include <fcntl.h>
#include <libv4l-plugin.h>
#include <libv4lconvert.h>
#include <linux/videodev2.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "media/Osmo.h"
#include "media/video/FrameComposer.h"
#include "media/video/TestSource.h"
#include "testsupport/TempDir.h"

extern char** environ;

namespace {

// 250 frames of 40 ms are 10 seconds of video; at 4 seconds a key frame is due every 100 frames.
constexpr int kFrames = 250;
constexpr int kFrameMs = 40;
constexpr int kKeySeconds = 4;

double processCpuSeconds() {
    timespec t;
    // This clock adds up the CPU time of all threads in the process, so a codec that spreads its
    // work over threads gains nothing by it.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Runs a program to its end; its CPU seconds (user + system), or -1.
double childCpuSeconds(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        // The pointers borrow the strings in args, which outlive the spawn call. The list must end
        // with a null pointer.
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input and output go to /dev/null, while stderr is inherited, so that the program's error
    // messages still reach the user.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        return -1;
    }
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, so earlier runs do not add to it. A signal may
    // interrupt the wait, which is then taken up again.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    // A run that failed or was killed may have used very little CPU, and would pass for a very
    // fast one if its time were returned.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

// Frames per CPU second of the frames after the first: ffmpeg's start and
// set-up are the cost of the one-frame run.
double marginalFps(double allFrames, double oneFrame) {
    // Gives 0, meaning no figure, when either run failed (-1) or when the long run did not cost
    // more than the short one.
    if (allFrames <= 0 || oneFrame < 0 || allFrames <= oneFrame) {
        return 0;
    }
    // With 1.300 s for all frames and 0.055 s for one, the other 249 frames took 1.245 s, which is
    // 200 frames per second.
    return (kFrames - 1) / (allFrames - oneFrame);
}

BITMAPINFOHEADER rgb24(int w, int h) {
    BITMAPINFOHEADER b{};
    b.biSize = sizeof b;
    b.biWidth = w;
    // A positive height means that rows are stored bottom-up, which is the order of
    // Pictures::bottomUp.
    b.biHeight = h;
    b.biPlanes = 1;
    b.biBitCount = 24;
    // Rows are rounded up to 4 bytes: a width of 350 needs 1050 bytes and takes 1052.
    b.biSizeImage = static_cast<uint32_t>(((w * 3 + 3) & ~3) * h);
    return b;
}

// Camera-like pictures: the test pattern, bottom-up BGR24, and the same top-down.
struct Pictures {
    std::vector<std::vector<uint8_t>> bottomUp;
    std::vector<uint8_t> topDownFile;  // all frames, for ffmpeg's raw input
};

// Draws each frame as YUYV, has the composer turn it into bottom-up BGR24 and appends the same
// rows in reverse order for ffmpeg. Both codecs thus get identical pixels. Everything is held in
// memory: at 640x480 a frame is 921600 bytes, so the 250 frames take about 230 MB in each of the
// two forms.
Pictures makePictures(int w, int h) {
    Pictures p;
    parla::media::FrameComposer composer;
    parla::media::NativeFormat in{V4L2_PIX_FMT_YUYV, w, h, w * 2, static_cast<uint32_t>(w * h * 2)};
    composer.configure(in, w, h, 24, nullptr);
    std::vector<uint8_t> yuyv(static_cast<std::size_t>(w) * h * 2);
    // No row padding is counted here. This agrees with the rounded rows of rgb24() as long as the
    // width is divisible by 4, which holds for 320, 352 and 640.
    const std::size_t stride = static_cast<std::size_t>(w) * 3;
    for (int f = 0; f < kFrames; ++f) {
        parla::media::drawTestPattern(yuyv.data(), w, h, static_cast<uint32_t>(f));
        std::vector<uint8_t> pic(stride * h);
        composer.compose(yuyv.data(), yuyv.size(), pic.data());
        // The last row in memory is the top of the picture, so it is copied first.
        for (int y = h - 1; y >= 0; --y) {
            p.topDownFile.insert(p.topDownFile.end(), pic.begin() + y * stride,
                                 pic.begin() + (y + 1) * stride);
        }
        // The picture is moved away, so this has to come after its rows were copied.
        p.bottomUp.push_back(std::move(pic));
    }
    return p;
}

// Rates in frames per CPU second, where 0 stands for no figure. The stream holds the coded frames
// one by one; runOurs() fills it and runFfmpeg() leaves it empty.
struct CodecFigures {
    double encodeFps = 0;
    double decodeFps = 0;
    std::vector<std::vector<uint8_t>> stream;
};

// Encodes all pictures, keeps the coded frames, then decodes those. Both codecs are created and
// initialized before the clock is first read, so set-up is not counted.
CodecFigures runOurs(uint32_t code, const Pictures& pics, int w, int h, int bitRate) {
    CodecFigures r;
    OsmoHandle enc = OsmoCreateVideoCodec(code);
    OsmoHandle dec = OsmoCreateVideoCodec(code);
    BITMAPINFOHEADER raw = rgb24(w, h);
    BITMAPINFOHEADER coded = raw;
    coded.biCompression = code;
    OsmoInitializeVideoCodec(enc, 1, &raw, sizeof raw, &coded, sizeof coded, bitRate, kKeySeconds,
                             kFrameMs);
    OsmoInitializeVideoCodec(dec, 0, &raw, sizeof raw, &coded, sizeof coded, bitRate, kKeySeconds,
                             kFrameMs);
    // One buffer of raw picture size serves all frames; each result is copied out before the next
    // call overwrites it.
    std::vector<uint8_t> out(raw.biSizeImage);
    double t0 = processCpuSeconds();
    for (const auto& pic : pics.bottomUp) {
        // n is the capacity on the way in and the coded size on the way out, so it must be reset
        // for each picture.
        int32_t n = static_cast<int32_t>(out.size()), key = 0;
        // Just the frames for which the encoder returned 1 enter the stream. The encode rate
        // counts all pictures offered, the decode rate the frames kept.
        if (OsmoVideoCodecEncode(enc, pic.data(), raw.biSizeImage, out.data(), &n, &key) == 1) {
            r.stream.emplace_back(out.begin(), out.begin() + n);
        }
    }
    r.encodeFps = kFrames / (processCpuSeconds() - t0);
    std::vector<uint8_t> picture(raw.biSizeImage);
    t0 = processCpuSeconds();
    // Frames are decoded in coding order, because those between key frames build on the ones
    // before them.
    for (const auto& f : r.stream) {
        int32_t length = static_cast<int32_t>(picture.size());
        OsmoVideoCodecDecode(dec, f.data(), static_cast<int32_t>(f.size()), picture.data(), &length,
                             0);
    }
    r.decodeFps = static_cast<double>(r.stream.size()) / (processCpuSeconds() - t0);
    OsmoDestroyVideoCodec(enc);
    OsmoDestroyVideoCodec(dec);
    return r;
}

CodecFigures runFfmpeg(uint32_t code, const std::string& dir, const Pictures& pics, int w, int h,
                       int bitRate, const CodecFigures& ours) {
    CodecFigures r;
    const std::string raw = dir + "/frames.bgr";
    {
        // The inner scope closes the file, so all data is written out before ffmpeg opens it.
        std::ofstream out(raw, std::ios::binary);
        out.write(reinterpret_cast<const char*>(pics.topDownFile.data()),
                  static_cast<std::streamsize>(pics.topDownFile.size()));
    }
    const bool xvid = code == OSMO_FOURCC('X', 'V', 'I', 'D');
    const std::string encoded = dir + (xvid ? "/theirs.m4v" : "/theirs.avi");
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    // Uses the same size, bit rate and key frame distance as our encoder: 4 * 1000 / 40 gives a
    // group of 100 frames. B-frames are switched off. The time returned is that of the whole
    // process, which includes reading the raw file and writing the result.
    const double encodeCpu = childCpuSeconds({"ffmpeg",
                                              "-nostdin",
                                              "-y",
                                              "-loglevel",
                                              "error",
                                              "-f",
                                              "rawvideo",
                                              "-pix_fmt",
                                              "bgr24",
                                              "-s",
                                              size,
                                              "-r",
                                              "25",
                                              "-i",
                                              raw,
                                              "-c:v",
                                              xvid ? "libxvid" : "msmpeg4v2",
                                              "-b:v",
                                              std::to_string(bitRate),
                                              "-g",
                                              std::to_string(kKeySeconds * 1000 / kFrameMs),
                                              "-bf",
                                              "0",
                                              "-f",
                                              xvid ? "m4v" : "avi",
                                              encoded});
    r.encodeFps = encodeCpu > 0 ? kFrames / encodeCpu : 0;
    // Decoding to the pictures ours gives: BGR24. Our XVID stream for the
    // MPEG-4 decoder; ffmpeg's own MP42 file (a raw MP42 stream carries no size).
    std::string input = encoded;
    if (xvid) {
        // The lambda below reads input by reference, so it must be set before the first decode.
        // The stream is closed at the end of this block, which puts the whole file on disk by
        // then.
        input = dir + "/ours.m4v";
        std::ofstream out(input, std::ios::binary);
        for (const auto& f : ours.stream) {
            out.write(reinterpret_cast<const char*>(f.data()),
                      static_cast<std::streamsize>(f.size()));
        }
    }
    // Decodes the first frames of input on one decoder thread, converts them to BGR24 and discards
    // them through the null output, so no file writing is counted.
    auto decode = [&](int frames) {
        return childCpuSeconds({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-threads", "1",
                                "-i", input, "-frames:v", std::to_string(frames), "-pix_fmt",
                                "bgr24", "-c:v", "rawvideo", "-f", "null", "-"});
    };
    // Both runs pay the same start-up cost, and the subtraction removes it. If either fails, the
    // rate is 0.
    r.decodeFps = marginalFps(decode(kFrames), decode(1));
    return r;
}

void codecBenchmarks() {
    const parla::testsupport::TempDir tmp("osmo-video-bench");
    const std::string& dir = tmp.path();
    struct Size {
        int w, h, bitRate;
    };
    // The file names in the temporary directory do not depend on the size; each round overwrites
    // the files of the one before, which ffmpeg's -y allows.
    const Size sizes[] = {{320, 240, 400000}, {352, 288, 500000}, {640, 480, 1000000}};
    std::printf("video codecs: frames per CPU second, %d frames, key frame every %d s\n", kFrames,
                kKeySeconds);
    std::printf("  %-5s %-8s %9s %9s %7s   %9s %9s %7s\n", "codec", "size", "enc ours", "ffmpeg",
                "ratio", "dec ours", "ffmpeg", "ratio");
    for (uint32_t code : {OSMO_FOURCC('X', 'V', 'I', 'D'), OSMO_FOURCC('M', 'P', '4', '2')}) {
        for (const Size& s : sizes) {
            // The pictures live for one round, so the memory for one size is released before the
            // next is made.
            const Pictures pics = makePictures(s.w, s.h);
            // Our run has to come first, because its XVID stream is what ffmpeg decodes in the
            // next call.
            const CodecFigures ours = runOurs(code, pics, s.w, s.h, s.bitRate);
            const CodecFigures theirs = runFfmpeg(code, dir, pics, s.w, s.h, s.bitRate, ours);
            // Unpacks the code from its low byte upward into four characters and a closing zero,
            // for printing.
            const char name[5] = {static_cast<char>(code), static_cast<char>(code >> 8),
                                  static_cast<char>(code >> 16), static_cast<char>(code >> 24), 0};
            // A ratio above 1 means ours is faster: 180 against 200 frames per second gives 0.90,
            // which just meets the goal. A missing ffmpeg figure prints as ratio 0 instead of
            // dividing by zero.
            std::printf("  %-5s %3dx%-4d %9.0f %9.0f %7.2f   %9.0f %9.0f %7.2f\n", name, s.w, s.h,
                        ours.encodeFps, theirs.encodeFps,
                        theirs.encodeFps > 0 ? ours.encodeFps / theirs.encodeFps : 0,
                        ours.decodeFps, theirs.decodeFps,
                        theirs.decodeFps > 0 ? ours.decodeFps / theirs.decodeFps : 0);
        }
    }
    std::printf("  goal: ratio >= 0.9 for encode and decode\n");
}

// Answers only what libv4lconvert asks when it is made: a capture device.
int fakeIoctl(void*, int, unsigned long request, void* arg) {
    if (request == VIDIOC_QUERYCAP) {
        auto* c = static_cast<v4l2_capability*>(arg);
        std::memset(c, 0, sizeof *c);
        c->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        c->device_caps = c->capabilities;
        return 0;
    }
    // ENOTTY is the usual answer of a driver to a request it does not know, so the library sees a
    // device without further features.
    errno = ENOTTY;
    return -1;
}

void captureBenchmark() {
    constexpr int kW = 640, kH = 480, kRounds = 400;
    std::vector<uint8_t> yuyv(kW * kH * 2);
    // A single fixed picture serves all rounds and all cases, so the figures differ by the
    // conversion alone and not by the content.
    parla::media::drawTestPattern(yuyv.data(), kW, kH, 7);
    parla::media::NativeFormat in{V4L2_PIX_FMT_YUYV, kW, kH, kW * 2,
                                  static_cast<uint32_t>(yuyv.size())};
    std::printf("capture path at 640x480 YUYV, 25 frames/s: CPU per frame and share of one core\n");
    struct Case {
        const char* what;
        int w, h, bits;
    };
    // The 640x480 BGR24 case must stay first: its time is kept in firstMs and compared with the
    // baseline, which does the same conversion.
    const Case cases[] = {{"to 640x480 BGR24 (convert, flip)", 640, 480, 24},
                          {"to 352x288 BGR24 (centre crop)", 352, 288, 24},
                          {"to 640x480 RGB555", 640, 480, 16},
                          {"to 800x600 BGRX32 (centred)", 800, 600, 32}};
    double firstMs = 0;
    for (const Case& c : cases) {
        parla::media::FrameComposer composer;
        // Configured once outside the timed loop, as the figures are meant to show the cost per
        // frame.
        composer.configure(in, c.w, c.h, c.bits, nullptr);
        std::vector<uint8_t> out(static_cast<std::size_t>(composer.outputStride()) * c.h);
        const double t0 = processCpuSeconds();
        for (int i = 0; i < kRounds; ++i) {
            composer.compose(yuyv.data(), yuyv.size(), out.data());
        }
        // 0.4 s of CPU over 400 rounds is 1 ms per frame.
        const double ms = (processCpuSeconds() - t0) * 1000 / kRounds;
        if (firstMs == 0) {
            firstMs = ms;
        }
        // At 25 frames a second a frame has 40 ms, so 0.8 ms is 2 % of a core.
        std::printf("  %-36s %6.3f ms  %5.2f %% of a core\n", c.what, ms, ms / kFrameMs * 100);
    }
    // Baseline: libv4lconvert's YUYV to BGR24 of the same frame (no flip, no crop).
    libv4l_dev_ops ops{};
    ops.ioctl = fakeIoctl;
    // There is no camera behind this: the descriptor is -1 and the library's device requests are
    // answered by fakeIoctl().
    v4lconvert_data* conv = v4lconvert_create_with_dev_ops(-1, nullptr, &ops);
    if (conv == nullptr) {
        std::printf("  libv4lconvert could not be set up\n");
        return;
    }
    v4l2_format src{};
    src.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    src.fmt.pix.width = kW;
    src.fmt.pix.height = kH;
    src.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    src.fmt.pix.bytesperline = kW * 2;
    src.fmt.pix.sizeimage = static_cast<uint32_t>(yuyv.size());
    // Starts as a copy, so that type, width and height match the source; just the pixel format and
    // the sizes that follow from it are changed.
    v4l2_format dst = src;
    dst.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR24;
    dst.fmt.pix.bytesperline = kW * 3;
    dst.fmt.pix.sizeimage = kW * kH * 3;
    std::vector<uint8_t> bgr(kW * kH * 3);
    const double t0 = processCpuSeconds();
    for (int i = 0; i < kRounds; ++i) {
        v4lconvert_convert(conv, &src, &dst, yuyv.data(), static_cast<int>(yuyv.size()), bgr.data(),
                           static_cast<int>(bgr.size()));
    }
    const double baseMs = (processCpuSeconds() - t0) * 1000 / kRounds;
    v4lconvert_destroy(conv);
    std::printf("  %-36s %6.3f ms  %5.2f %% of a core\n", "baseline: libv4lconvert to BGR24",
                baseMs, baseMs / kFrameMs * 100);
    // Below 1 means that our path costs less than the library's, even though ours also flips the
    // picture.
    std::printf("  ratio ours/libv4lconvert (640x480 BGR24) %.2f; goal: under 2 %% of a core\n",
                firstMs / baseMs);
}

}  // namespace

// The goals are printed for the reader to judge and are not checked here: the exit code is 0
// whatever the figures say.
int main() {
    av_log_set_level(AV_LOG_ERROR);  // the encoders' notes would bury the figures
    captureBenchmark();
    codecBenchmarks();
    return 0;
}
