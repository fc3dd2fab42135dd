// The bitmap-to-JPEG file export.
#pragma once

#include <cstdint>
#include <vector>

#include "media/Osmo.h"

namespace parla::media {

inline constexpr int kJpegWritten = 1;
inline constexpr int kJpegBadArguments = 0;
inline constexpr int kJpegFileError = -1;

// The 5-bit to 8-bit expansion of 16-bit (5-5-5) pixels.
std::uint8_t expandFiveBits(unsigned v);

// Whether the header describes a picture the export converts: width and
// height non-zero (a negative height is a top-down picture), uncompressed, a
// bit depth of 1, 4, 8, 16, 24 or 32.
bool jpegExportSupports(const BITMAPINFOHEADER& header);

// The picture as top-down RGB rows, 3 bytes a pixel, red first. The colour
// table follows the header at header + biSize; indexes beyond biClrUsed (when
// it is set) read as black. The header must pass jpegExportSupports.
std::vector<std::uint8_t> dibToRgbRows(const void* bits, const BITMAPINFOHEADER& header);

// kJpegWritten, kJpegBadArguments (null pointer, n 0, quality outside
// 0..100, an unsupported header) or kJpegFileError (the file cannot be
// created or written; nothing is left behind).
int bmpArrayToJpegFile(const char* fileName, const void* bits, int n,
                       const BITMAPINFOHEADER* header, int quality);

}  // namespace parla::media
