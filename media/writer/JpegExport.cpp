/*
 * Turns an uncompressed Windows bitmap held in memory into a JPEG file through libjpeg.
 * bmpArrayToJpegFile checks the arguments, has dibToRgbRows unpack the picture into top-down RGB
 * rows, opens the file and hands both to compress. An error inside the library comes back to
 * compress by longjmp and turns into a result code. The file is removed again when the result is
 * not kJpegWritten.
 */
#include "media/writer/JpegExport.h"

#include <unistd.h>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <jpeglib.h>

#include "media/core/Dib.h"

#include "platform/CodePage.h"

namespace parla::media {

namespace {

constexpr std::uint32_t kBiRgb = 0;
constexpr int kMaxJpegExtent = JPEG_MAX_DIMENSION;

struct Palette {
    const std::uint8_t* quads;  // blue, green, red, reserved
    unsigned count;
    // Reorders a blue-first quad into red, green, blue. An index at or past count gives black, so
    // a stray pixel value does not read beyond the colour table.
    void put(unsigned index, std::uint8_t* rgb) const {
        if (index >= count) {
            rgb[0] = rgb[1] = rgb[2] = 0;
            return;
        }
        rgb[0] = quads[index * 4 + 2];
        rgb[1] = quads[index * 4 + 1];
        rgb[2] = quads[index * 4 + 0];
    }
};

// The library's error handler would end the process: leave through longjmp.
struct ErrorManager {
    // Must stay the first member: errorExit casts the library's jpeg_error_mgr pointer back to the
    // whole ErrorManager.
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return to it, because its state is unusable after a
// fatal error.
[[noreturn]] void errorExit(j_common_ptr info) {
    auto* err = reinterpret_cast<ErrorManager*>(info->err);
    std::longjmp(err->jump, 1);
}

void silentMessage(j_common_ptr) {}

// No objects with destructors live across the setjmp below.
int compress(std::FILE* file, const std::uint8_t* rgb, int width, int height, int quality) {
    jpeg_compress_struct cinfo;
    ErrorManager err;
    // jpeg_std_error fills in every handler, so the two replacements have to come after it.
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = errorExit;
    err.pub.output_message = silentMessage;
    JSAMPROW* rows = nullptr;
    // The jump target is set before the first library call that can report an error through it.
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_compress(&cinfo);
        std::free(rows);
        return kJpegFileError;
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // Reads in_color_space and sets default tables, so it belongs after the input description and
    // before jpeg_set_quality, whose tables it would otherwise overwrite.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    rows = static_cast<JSAMPROW*>(std::malloc(sizeof(JSAMPROW) * static_cast<std::size_t>(height)));
    if (rows == nullptr) {
        jpeg_destroy_compress(&cinfo);
        return kJpegFileError;
    }
    for (int y = 0; y < height; ++y) {
        // The library takes non-const rows but only reads them here. With a width of 100, row 2
        // starts at byte 600.
        rows[y] = const_cast<JSAMPLE*>(rgb + static_cast<std::size_t>(y) * width * 3);
    }
    // The stdio destination does not suspend, so one call takes all the rows.
    jpeg_write_scanlines(&cinfo, rows, static_cast<JDIMENSION>(height));
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::free(rows);
    return kJpegWritten;
}

}  // namespace

// Gives 0 for 0, 16 for 1, 24 for 2, 248 for 30 and 255 for 31. The formula alone would make 0
// into 8, and 31 into 256, which wraps to 0 in a byte. The mask lets callers pass a shifted pixel
// with higher bits still set.
std::uint8_t expandFiveBits(unsigned v) {
    v &= 31;
    if (v == 0) {
        return 0;
    }
    if (v == 1) {
        return 16;
    }
    if (v == 31) {
        return 255;
    }
    return static_cast<std::uint8_t>(8 * v + 8);
}

bool jpegExportSupports(const BITMAPINFOHEADER& header) {
    if (header.biSize < sizeof(BITMAPINFOHEADER) || header.biCompression != kBiRgb) {
        return false;
    }
    // Widened before the sign change, since the lowest 32-bit height has no positive 32-bit
    // counterpart; it becomes 2147483648 and fails the limit below.
    const long long height =
        header.biHeight < 0 ? -static_cast<long long>(header.biHeight) : header.biHeight;
    if (header.biWidth <= 0 || header.biWidth > kMaxJpegExtent || height == 0 ||
        height > kMaxJpegExtent) {
        return false;
    }
    switch (header.biBitCount) {
        case 1:
        case 4:
        case 8:
        case 16:
        case 24:
        case 32:
            return true;
        default:
            return false;
    }
}

std::vector<std::uint8_t> dibToRgbRows(const void* bits, const BITMAPINFOHEADER& header) {
    const int width = header.biWidth;
    const bool topDown = header.biHeight < 0;
    const int height = topDown ? -header.biHeight : header.biHeight;
    const int depth = header.biBitCount;
    const std::size_t stride = dibStride(width, depth);
    const auto* src = static_cast<const std::uint8_t*>(bits);
    // A biClrUsed of 0 means a full table: 2, 16 or 256 entries for depths 1, 4 and 8.
    Palette palette{reinterpret_cast<const std::uint8_t*>(&header) + header.biSize,
                    header.biClrUsed != 0 ? header.biClrUsed : (depth <= 8 ? 1u << depth : 0u)};
    // A header claiming 1000 colours at 8 bits is cut to 256.
    if (depth <= 8 && palette.count > (1u << depth)) {
        palette.count = 1u << depth;
    }
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        // Bottom-up pictures store the last row first: with height 3, output row 0 reads stored
        // row 2.
        const std::uint8_t* row =
            src + stride * static_cast<std::size_t>(topDown ? y : height - 1 - y);
        std::uint8_t* out = rgb.data() + static_cast<std::size_t>(y) * width * 3;
        for (int x = 0; x < width; ++x, out += 3) {
            switch (depth) {
                case 1:
                    // The leftmost pixel sits in the highest bit: x = 10 is byte 1 shifted right
                    // by 5.
                    palette.put((row[x / 8] >> (7 - x % 8)) & 1u, out);
                    break;
                case 4:
                    palette.put((row[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 15u, out);
                    break;
                case 8:
                    palette.put(row[x], out);
                    break;
                case 16: {
                    // The pixel is stored low byte first, with red in bits 10 to 14; 0x7C00 gives
                    // 255, 0, 0.
                    const unsigned v = row[x * 2] | (row[x * 2 + 1] << 8);
                    out[0] = expandFiveBits(v >> 10);
                    out[1] = expandFiveBits(v >> 5);
                    out[2] = expandFiveBits(v);
                    break;
                }
                case 24:
                    out[0] = row[x * 3 + 2];
                    out[1] = row[x * 3 + 1];
                    out[2] = row[x * 3 + 0];
                    break;
                default:  // 32
                    out[0] = row[x * 4 + 2];
                    out[1] = row[x * 4 + 1];
                    out[2] = row[x * 4 + 0];
                    break;
            }
        }
    }
    return rgb;
}

int bmpArrayToJpegFile(const char* fileName, const void* bits, int n,
                       const BITMAPINFOHEADER* header, int quality) {
    if (fileName == nullptr || bits == nullptr || header == nullptr || n == 0 || quality < 0 ||
        quality > 100 || !jpegExportSupports(*header)) {
        return kJpegBadArguments;
    }
    // Converted before the file is opened: "wb" empties an existing file, which should not happen
    // if the allocation here throws.
    const std::vector<std::uint8_t> rgb = dibToRgbRows(bits, *header);
    const std::string path = platform::codePageToUtf8(fileName);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return kJpegFileError;
    }
    const int height = header->biHeight < 0 ? -header->biHeight : header->biHeight;
    int result = compress(file, rgb.data(), header->biWidth, height, quality);
    // Buffered data may reach the disk only now, so a failed close overrides an earlier success.
    if (std::fclose(file) != 0) {
        result = kJpegFileError;
    }
    if (result != kJpegWritten) {
        ::unlink(path.c_str());
    }
    return result;
}

}  // namespace parla::media
