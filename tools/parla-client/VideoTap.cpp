/*
 * Turns the --video option into camera settings, and the session's frame callbacks into FRAME_TIME
 * lines and PPM files. Frames enter through the static callback, which passes them to save(); that
 * checks the bitmap header, prints the time if asked and hands received pictures to writePpm().
 * open(), setFrameTimes() and print have to be set before the callback is registered, because
 * save() reads them without a lock.
 */
#include "tools/parla-client/VideoTap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "media/Osmo.h"
#include "media/OsmoTestPattern.h"
#include "platform/Clock.h"

namespace parla::tools {

VideoChoice parseVideoChoice(const std::string& value) {
    VideoChoice c;
    if (value == "0" || value.empty()) {
        return c;
    }
    c.enabled = 1;
    // "1" leaves testSource empty and so means the real cameras.
    if (value != "1") {
        c.testSource = value;  // "pattern" or a file
    }
    return c;
}

bool VideoSaver::open(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder)) {
        return false;
    }
    // Set on success alone; an empty folder_ tells save() to write nothing.
    folder_ = folder;
    return true;
}

void VideoSaver::callback(const void* pixels, std::int32_t bytes, const void* bitmapInfo,
                          void* user, std::int32_t sid, std::int32_t position) {
    if (user != nullptr) {
        static_cast<VideoSaver*>(user)->save(pixels, bytes, bitmapInfo, sid, position);
    }
}

void VideoSaver::save(const void* pixels, std::int32_t bytes, const void* bitmapInfo,
                      std::int32_t sid, std::int32_t position) {
    if (pixels == nullptr || bitmapInfo == nullptr) {
        return;
    }
    BITMAPINFOHEADER h;
    // Copied out, as the pointer need not be aligned for the struct.
    std::memcpy(&h, bitmapInfo, sizeof h);
    const int height = std::abs(h.biHeight);
    // Rows are padded to 4 bytes: width 5 has 15 bytes of pixels and a stride of 16. The 64-bit
    // product is compared with bytes, so a header that claims more than was delivered is refused.
    const std::int64_t stride = (std::int64_t{h.biWidth} * 3 + 3) / 4 * 4;
    if (h.biBitCount != 24 || h.biWidth <= 0 || height == 0 || stride * height > bytes) {
        return;
    }
    if (frameTimes_) {
        const std::int64_t counter =
            media::readCounter(pixels, h.biWidth, height, 24, h.biHeight > 0);
        char line[128];
        std::snprintf(line, sizeof line, "FRAME_TIME sid=%d pos=%d counter=%lld ms=%lld", sid,
                      position, static_cast<long long>(counter),
                      static_cast<long long>(platform::steadyClock().nowMs()));
        if (print) {
            print(line);
        }
    }
    if (position < 0 || folder_.empty()) {
        return;  // own preview frames are not saved
    }
    // The atomic count gives pictures distinct numbers even before the lock is taken; the first
    // becomes 000001.
    const std::uint64_t n = count_.fetch_add(1) + 1;
    char name[96];
    std::snprintf(name, sizeof name, "/%06llu-sid%d-pos%d.ppm", static_cast<unsigned long long>(n),
                  sid, position);
    std::lock_guard lock(mutex_);
    writePpm(folder_ + name, static_cast<const std::uint8_t*>(pixels), h.biWidth, height);
}

bool writePpm(const std::string& path, const std::uint8_t* bgr, int width, int height) {
    const std::string tmp = path + ".part";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    std::fprintf(f, "P6\n%d %d\n255\n", width, height);
    const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) / 4 * 4;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
    bool ok = true;
    // PPM stores the top row first, so the buffer is read from its last row; the loop drops the
    // padding and swaps BGR to RGB.
    for (int y = height - 1; y >= 0 && ok; --y) {  // bottom-up rows
        const std::uint8_t* p = bgr + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            row[x * 3] = p[x * 3 + 2];
            row[x * 3 + 1] = p[x * 3 + 1];
            row[x * 3 + 2] = p[x * 3];
        }
        ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
    }
    // fclose() comes first so that it runs after a failed write too; it can itself report buffered
    // data that did not reach the disk.
    ok = std::fclose(f) == 0 && ok;
    // Renamed when whole, so that readers never see half a picture.
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace parla::tools
