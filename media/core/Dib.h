// Device-independent bitmap helpers.
#pragma once

#include <cstddef>

#include "media/Osmo.h"

namespace parla::media {

// Bytes of one bitmap row: padded to a multiple of 4.
inline std::size_t dibStride(int width, int bits) {
    return ((static_cast<std::size_t>(width) * static_cast<std::size_t>(bits) + 31) / 32) * 4;
}

inline int dibHeight(const BITMAPINFOHEADER& h) {
    return h.biHeight < 0 ? -h.biHeight : h.biHeight;
}

}  // namespace parla::media
