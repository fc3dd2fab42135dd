/*
 * Converts a camera frame to RGB and places it, cropped or centred, in a bottom-up picture.
 * configure() comes first: it takes over the converter, fixes the output stride and works out the
 * placement that compose() uses. compose() has libv4lconvert fill bgr_ for formats it cannot read
 * itself, then picks composeAs for the pixel depth. From there forEachRow pairs source rows with
 * their places in the output, and a row function converts the pixels. Neither method takes a lock,
 * so calls on one object must not overlap.
 */
#include "media/video/FrameComposer.h"

#include <libv4lconvert.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace parla::media {
namespace {

// BT.601 studio range to RGB in 8.8 fixed point, by table.
struct YuvTables {
    // Each entry is one term of the conversion scaled by 256, so a pixel costs additions and
    // lookups. The 128 in y rounds the later shift by 8: luma 235 with neutral chroma gives 298 *
    // 219 + 128 = 65390, and 65390 >> 8 is 255.
    std::array<int, 256> y{}, rv{}, gu{}, gv{}, bu{};
    std::array<std::uint8_t, 1024> clamp{};  // index (value >> 8) + kClampOffset
    // Sums after the shift run from -277 (blue at y 0, u 0) to 534 (blue at y 255, u 255). With
    // the offset they index 107 to 918, inside the 1024 entries, so putYuv needs no bounds check.
    // Changed factors need this range worked out again.
    static constexpr int kClampOffset = 384;

    YuvTables() {
        for (int i = 0; i < 256; ++i) {
            y[i] = 298 * (i - 16) + 128;
            rv[i] = 409 * (i - 128);
            gu[i] = -100 * (i - 128);
            gv[i] = -208 * (i - 128);
            bu[i] = 516 * (i - 128);
        }
        for (int i = 0; i < 1024; ++i) {
            clamp[i] = static_cast<std::uint8_t>(std::clamp(i - kClampOffset, 0, 255));
        }
    }
};

// Built on the first call; initialisation of a local static is thread-safe, so several threads can
// share it.
const YuvTables& yuvTables() {
    static const YuvTables t;
    return t;
}

template <int Bits>
inline void putPixel(std::uint8_t* out, int r, int g, int b) {
    if constexpr (Bits == 16) {
        // Five bits a channel with the top bit clear: r 255, g 128, b 0 becomes 31 << 10 | 16 << 5
        // | 0 = 0x7E00. The memcpy also works when out is not aligned to two bytes.
        const std::uint16_t p =
            static_cast<std::uint16_t>(((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3));
        std::memcpy(out, &p, 2);
    } else {
        out[0] = static_cast<std::uint8_t>(b);
        out[1] = static_cast<std::uint8_t>(g);
        out[2] = static_cast<std::uint8_t>(r);
        if constexpr (Bits == 32) {
            out[3] = 0;
        }
    }
}

template <int Bits>
inline void putYuv(const YuvTables& t, std::uint8_t* out, int y, int u, int v) {
    const int base = t.y[y];
    // Points at the entry for zero, so a negative sum indexes backwards into the table and reads
    // 0.
    const std::uint8_t* c = t.clamp.data() + YuvTables::kClampOffset;
    putPixel<Bits>(out, c[(base + t.rv[v]) >> 8], c[(base + t.gu[u] + t.gv[v]) >> 8],
                   c[(base + t.bu[u]) >> 8]);
}

#if defined(__SSE2__)
// Eight pixels of packed 4:2:2 (16 bytes from a pair boundary) to 8-bit
// blue, green and red in the low halves; the same BT.601 arithmetic as the
// tables in 16-bit fixed point with two fraction bits.
inline void packed8(const std::uint8_t* p, bool lumaFirst, bool uFirst, __m128i* b, __m128i* g,
                    __m128i* r) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i low = _mm_set1_epi16(0x00FF);
    const __m128i luma = lumaFirst ? _mm_and_si128(v, low) : _mm_srli_epi16(v, 8);
    const __m128i chroma = lumaFirst ? _mm_srli_epi16(v, 8) : _mm_and_si128(v, low);
    // Chroma words alternate between the two components. Each is copied into both words of its
    // 32-bit pair, because the two pixels share it: c0 c1 becomes c0 c0 in first and c1 c1 in
    // second.
    __m128i first = _mm_and_si128(chroma, _mm_set1_epi32(0xFFFF));
    first = _mm_or_si128(first, _mm_slli_epi32(first, 16));
    __m128i second = _mm_srli_epi32(chroma, 16);
    second = _mm_or_si128(second, _mm_slli_epi32(second, 16));
    const __m128i u =
        _mm_slli_epi16(_mm_sub_epi16(uFirst ? first : second, _mm_set1_epi16(128)), 6);
    const __m128i w =
        _mm_slli_epi16(_mm_sub_epi16(uFirst ? second : first, _mm_set1_epi16(128)), 6);
    // mulhi keeps the high 16 bits of the product, so (d << 6) * 4768 >> 16 is about d * 4.656.
    // Luma 235 gives 14016 * 4768 >> 16 = 1019, and (1019 + 2) >> 2 is 255. The largest input, 239
    // * 64 = 15296, still fits a signed word.
    const __m128i y = _mm_mulhi_epi16(_mm_slli_epi16(_mm_sub_epi16(luma, _mm_set1_epi16(16)), 6),
                                      _mm_set1_epi16(4768));  // 1.164 x 4
    const __m128i two = _mm_set1_epi16(2);
    const __m128i rr = _mm_add_epi16(y, _mm_mulhi_epi16(w, _mm_set1_epi16(6537)));
    const __m128i gg = _mm_sub_epi16(_mm_sub_epi16(y, _mm_mulhi_epi16(u, _mm_set1_epi16(1606))),
                                     _mm_mulhi_epi16(w, _mm_set1_epi16(3330)));
    const __m128i bb = _mm_add_epi16(y, _mm_mulhi_epi16(u, _mm_set1_epi16(8262)));
    *r = _mm_packus_epi16(_mm_srai_epi16(_mm_add_epi16(rr, two), 2), _mm_setzero_si128());
    *g = _mm_packus_epi16(_mm_srai_epi16(_mm_add_epi16(gg, two), 2), _mm_setzero_si128());
    *b = _mm_packus_epi16(_mm_srai_epi16(_mm_add_epi16(bb, two), 2), _mm_setzero_si128());
}

// Writes eight pixels; for 24 bits it writes two bytes past them, which the
// caller leaves room for.
template <int Bits>
inline void store8(std::uint8_t* out, __m128i b, __m128i g, __m128i r) {
    const __m128i zero = _mm_setzero_si128();
    if constexpr (Bits == 16) {
        const __m128i r16 = _mm_slli_epi16(_mm_srli_epi16(_mm_unpacklo_epi8(r, zero), 3), 10);
        const __m128i g16 = _mm_slli_epi16(_mm_srli_epi16(_mm_unpacklo_epi8(g, zero), 3), 5);
        const __m128i b16 = _mm_srli_epi16(_mm_unpacklo_epi8(b, zero), 3);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_or_si128(_mm_or_si128(r16, g16), b16));
    } else {
        const __m128i bg = _mm_unpacklo_epi8(b, g);
        const __m128i rx = _mm_unpacklo_epi8(r, zero);
        const __m128i lo = _mm_unpacklo_epi16(bg, rx);
        const __m128i hi = _mm_unpackhi_epi16(bg, rx);
        if constexpr (Bits == 32) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), hi);
        } else {
            alignas(16) std::uint64_t q[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(q), lo);
            _mm_store_si128(reinterpret_cast<__m128i*>(q + 2), hi);
            // Each store writes eight bytes, and the next one starts six further on and overwrites
            // the spare two. The last covers bytes 18 to 25, two past the 24 that eight pixels
            // need.
            for (int k = 0; k < 4; ++k) {
                // Two BGRX pixels to six bytes of BGR (eight written).
                const std::uint64_t six = (q[k] & 0xFFFFFF) | ((q[k] >> 8) & 0xFFFFFF000000ull);
                std::memcpy(out + 6 * k, &six, 8);
            }
        }
    }
}
#endif

// One row of packed 4:2:2 (offsets of Y0, U and V within each 4-byte pair).
template <int Bits>
void packedRow(const std::uint8_t* row, int x0, int n, std::uint8_t* out, int yOff, int uOff,
               int vOff) {
    const YuvTables& t = yuvTables();
    constexpr int kOut = Bits / 8;
    int i = 0;
#if defined(__SSE2__)
    // packed8 must start on a pair boundary, so an odd first pixel is done alone. With x0 = 3 and
    // n = 20, pixel 3 goes first, two vector rounds cover 4 to 19, and the tail loop does 20 to
    // 22.
    if (((x0 + i) & 1) != 0 && i < n) {
        const std::uint8_t* pair = row + (x0 >> 1) * 4;
        putYuv<Bits>(t, out, pair[yOff + 2], pair[uOff], pair[vOff]);
        ++i;
    }
    // Eight at a time while at least one pixel is left for the tail.
    for (; i + 8 < n; i += 8) {
        // The strict bound matters at 24 bits: store8's two extra bytes land in the pixel that is
        // left and are overwritten later. With i + 8 <= n they could run past the row's pixels.
        __m128i b, g, r;
        packed8(row + ((x0 + i) >> 1) * 4, yOff == 0, uOff < vOff, &b, &g, &r);
        store8<Bits>(out + i * kOut, b, g, r);
    }
#endif
    for (; i < n; ++i) {
        const int x = x0 + i;
        const std::uint8_t* pair = row + (x >> 1) * 4;
        putYuv<Bits>(t, out + i * kOut, pair[yOff + (x & 1) * 2], pair[uOff], pair[vOff]);
    }
}

// One row of planar 4:2:0.
template <int Bits>
void planarRow(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, int x0, int n,
               std::uint8_t* out) {
    const YuvTables& t = yuvTables();
    constexpr int kOut = Bits / 8;
    for (int i = 0; i < n; ++i) {
        const int x = x0 + i;
        // Two neighbouring pixels share a chroma sample, so x 6 and 7 both read entry 3.
        putYuv<Bits>(t, out + i * kOut, y[x], u[x >> 1], v[x >> 1]);
    }
}

template <int Bits>
void bgrRow(const std::uint8_t* row, int x0, int n, std::uint8_t* out) {
    if constexpr (Bits == 24) {
        std::memcpy(out, row + x0 * 3, static_cast<std::size_t>(n) * 3);
    } else {
        constexpr int kOut = Bits / 8;
        for (int i = 0; i < n; ++i) {
            const std::uint8_t* p = row + (x0 + i) * 3;
            putPixel<Bits>(out + i * kOut, p[2], p[1], p[0]);
        }
    }
}

struct Planes {
    const std::uint8_t* y;
    const std::uint8_t* u;
    const std::uint8_t* v;
    int yStride;
    int cStride;
};

// Calls row(sourceRow, outRow) for every row of the placement; outRow walks
// the bottom-up picture.
template <typename Row>
void forEachRow(const Placement& p, int wantedHeight, int outStride, int bytesPerPixel,
                std::uint8_t* out, Row row) {
    for (int j = 0; j < p.copyHeight; ++j) {
        const int destRow = p.destTop + j;
        // Memory begins with the bottom row, so top-down row 0 of a 240-row picture lies at 239 *
        // outStride.
        std::uint8_t* o = out + static_cast<std::size_t>(wantedHeight - 1 - destRow) * outStride +
                          static_cast<std::size_t>(p.destX) * bytesPerPixel;
        row(p.sourceTop + j, o);
    }
}

template <int Bits>
bool composeAs(const NativeFormat& in, const Placement& p, int wantedHeight, int outStride,
               const std::uint8_t* data, std::size_t bytes, std::uint8_t* out,
               const std::vector<std::uint8_t>& bgr, bool viaBgr) {
    constexpr int kOut = Bits / 8;
    // bgr must already hold a full picture here; compose() checks that. The YUV cases below check
    // the frame's size themselves before writing, so a false return leaves out as it was.
    if (viaBgr) {
        const int stride = in.width * 3;
        forEachRow(p, wantedHeight, outStride, kOut, out, [&](int sy, std::uint8_t* o) {
            bgrRow<Bits>(bgr.data() + static_cast<std::size_t>(sy) * stride, p.sourceX, p.copyWidth,
                         o);
        });
        return true;
    }
    const std::size_t bpl = static_cast<std::size_t>(in.bytesPerLine);
    switch (in.pixelFormat) {
        case V4L2_PIX_FMT_YUYV:
        case V4L2_PIX_FMT_UYVY:
        case V4L2_PIX_FMT_YVYU: {
            if (bytes < bpl * in.height) {
                return false;
            }
            int yOff = 0, uOff = 1, vOff = 3;
            if (in.pixelFormat == V4L2_PIX_FMT_UYVY) {
                yOff = 1, uOff = 0, vOff = 2;
            } else if (in.pixelFormat == V4L2_PIX_FMT_YVYU) {
                uOff = 3, vOff = 1;
            }
            forEachRow(p, wantedHeight, outStride, kOut, out, [&](int sy, std::uint8_t* o) {
                packedRow<Bits>(data + sy * bpl, p.sourceX, p.copyWidth, o, yOff, uOff, vOff);
            });
            return true;
        }
        case V4L2_PIX_FMT_YUV420:
        case V4L2_PIX_FMT_YVU420: {
            // Each chroma plane has half the line length and half the rows, rounded up for an odd
            // height. For 640x480 with 640-byte lines the frame needs 307200 + 2 * 320 * 240 =
            // 460800 bytes.
            const std::size_t cStride = bpl / 2;
            const std::size_t cRows = (in.height + 1) / 2;
            if (bytes < bpl * in.height + 2 * cStride * cRows) {
                return false;
            }
            Planes pl{data, data + bpl * in.height, data + bpl * in.height + cStride * cRows,
                      static_cast<int>(bpl), static_cast<int>(cStride)};
            if (in.pixelFormat == V4L2_PIX_FMT_YVU420) {
                std::swap(pl.u, pl.v);
            }
            forEachRow(p, wantedHeight, outStride, kOut, out, [&](int sy, std::uint8_t* o) {
                const std::size_t c = static_cast<std::size_t>(sy / 2) * pl.cStride;
                planarRow<Bits>(pl.y + static_cast<std::size_t>(sy) * pl.yStride, pl.u + c,
                                pl.v + c, p.sourceX, p.copyWidth, o);
            });
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

// The vertical offsets are rounded at the bottom and then turned into top-down rows, so an odd
// spare row falls at the top. Cropping 480 rows to 241 leaves 239 over: 119 come off the bottom,
// and sourceTop is 480 - 241 - 119 = 120.
Placement placeFrame(int dw, int dh, int ww, int wh) {
    Placement p;
    p.copyWidth = std::min(dw, ww);
    p.copyHeight = std::min(dh, wh);
    p.sourceX = dw > ww ? (dw - ww) / 2 : 0;
    p.destX = ww > dw ? (ww - dw) / 2 : 0;
    const int sourceFromBottom = dh > wh ? (dh - wh) / 2 : 0;
    const int destFromBottom = wh > dh ? (wh - dh) / 2 : 0;
    p.sourceTop = dh - p.copyHeight - sourceFromBottom;
    p.destTop = wh - p.copyHeight - destFromBottom;
    return p;
}

// Must list the same formats as the switch in composeAs: one added here alone would reach the
// default case there and fail on every frame.
bool composesDirectly(std::uint32_t pixelFormat) {
    switch (pixelFormat) {
        case V4L2_PIX_FMT_YUYV:
        case V4L2_PIX_FMT_UYVY:
        case V4L2_PIX_FMT_YVYU:
        case V4L2_PIX_FMT_YUV420:
        case V4L2_PIX_FMT_YVU420:
            return true;
        default:
            return false;
    }
}

FrameComposer::~FrameComposer() {
    if (converter_ != nullptr) {
        v4lconvert_destroy(converter_);
    }
}

// Takes ownership of converter even when it returns false. The previous one is destroyed first, so
// each call needs a fresh converter or null. The members are overwritten before the checks run, so
// compose() may follow only a true return.
bool FrameComposer::configure(const NativeFormat& in, int wantedWidth, int wantedHeight, int bits,
                              v4lconvert_data* converter) {
    if (converter_ != nullptr) {
        v4lconvert_destroy(converter_);
    }
    converter_ = converter;
    in_ = in;
    wantedWidth_ = wantedWidth;
    wantedHeight_ = wantedHeight;
    bits_ = bits;
    // Rows are padded to a multiple of four bytes, as in a Windows bitmap: 322 pixels at 24 bits
    // are 966 bytes, stored as 968.
    outStride_ = (wantedWidth * bits / 8 + 3) & ~3;
    place_ = placeFrame(in.width, in.height, wantedWidth, wantedHeight);
    if (in.width <= 0 || in.height <= 0 || in.width > kMaxCaptureDimension ||
        in.height > kMaxCaptureDimension || (bits != 16 && bits != 24 && bits != 32)) {
        return false;
    }
    if (composesDirectly(in.pixelFormat)) {
        const int minLine =
            in.pixelFormat == V4L2_PIX_FMT_YUV420 || in.pixelFormat == V4L2_PIX_FMT_YVU420
                ? in.width
                : in.width * 2;
        // A line length that is zero or too short is raised to the tightest packing (1280 for 640
        // YUYV pixels); longer, padded lines are kept.
        if (in_.bytesPerLine < minLine) {
            in_.bytesPerLine = minLine;
        }
        bgr_.clear();
        return true;
    }
    bgr_.assign(static_cast<std::size_t>(in.width) * in.height * 3, 0);
    return converter_ != nullptr;
}

bool FrameComposer::compose(const std::uint8_t* data, std::size_t bytes, std::uint8_t* out) {
    const bool viaBgr = !composesDirectly(in_.pixelFormat);
    if (viaBgr) {
        if (converter_ == nullptr) {
            return false;
        }
        v4l2_format src{};
        src.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        src.fmt.pix.width = static_cast<std::uint32_t>(in_.width);
        src.fmt.pix.height = static_cast<std::uint32_t>(in_.height);
        src.fmt.pix.pixelformat = in_.pixelFormat;
        src.fmt.pix.bytesperline = static_cast<std::uint32_t>(in_.bytesPerLine);
        src.fmt.pix.sizeimage = in_.sizeImage;
        src.fmt.pix.field = V4L2_FIELD_NONE;
        v4l2_format dst = src;
        dst.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR24;
        dst.fmt.pix.bytesperline = static_cast<std::uint32_t>(in_.width * 3);
        dst.fmt.pix.sizeimage = static_cast<std::uint32_t>(bgr_.size());
        const int n =
            v4lconvert_convert(converter_, &src, &dst, const_cast<std::uint8_t*>(data),
                               static_cast<int>(bytes), bgr_.data(), static_cast<int>(bgr_.size()));
        // Catches both the -1 of a failed conversion and a result shorter than a full picture,
        // before out is touched.
        if (n < static_cast<int>(bgr_.size())) {
            return false;
        }
    }
    // configure() accepts 16, 24 and 32, so the default case stands for 24.
    switch (bits_) {
        case 16:
            return composeAs<16>(in_, place_, wantedHeight_, outStride_, data, bytes, out, bgr_,
                                 viaBgr);
        case 32:
            return composeAs<32>(in_, place_, wantedHeight_, outStride_, data, bytes, out, bgr_,
                                 viaBgr);
        default:
            return composeAs<24>(in_, place_, wantedHeight_, outStride_, data, bytes, out, bgr_,
                                 viaBgr);
    }
}

}  // namespace parla::media
