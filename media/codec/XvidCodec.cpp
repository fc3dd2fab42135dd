#include "media/codec/XvidCodec.h"

#include <xvid.h>

#include <cstring>

namespace parla::media {
namespace {

// xvidcore reads its bit stream a few words ahead: input is copied with this much zero padding.
constexpr int kXvidInputPadding = 64;
// VOL headers and pictures of one call: more than this is not a frame we sent.
constexpr int kXvidMaxDecodeSteps = 8;

int xvidSpaceOf(RawSpace space) {
    switch (space) {
        case RawSpace::kRgb555:
            return XVID_CSP_RGB555;
        case RawSpace::kRgb565:
            return XVID_CSP_RGB565;
        case RawSpace::kBgr24:
            return XVID_CSP_BGR;
        case RawSpace::kBgra32:
            return XVID_CSP_BGRA;
        case RawSpace::kI420:
            return XVID_CSP_I420;
        case RawSpace::kYv12:
            return XVID_CSP_YV12;
        case RawSpace::kYuy2:
            return XVID_CSP_YUY2;
        case RawSpace::kYvyu:
            return XVID_CSP_YVYU;
        case RawSpace::kUyvy:
            return XVID_CSP_UYVY;
        default:
            return XVID_CSP_NULL;
    }
}

// Reads bits of an MPEG-4 header, most significant first; past the end: zeros and a flag.
class HeaderBits {
  public:
    HeaderBits(const std::uint8_t* data, int length) : data_(data), length_(length) {}
    std::uint32_t read(int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            const int byte = pos_ >> 3;
            int bit = 0;
            if (byte < length_) {
                bit = (data_[byte] >> (7 - (pos_ & 7))) & 1;
            } else {
                overrun_ = true;
            }
            v = (v << 1) | static_cast<std::uint32_t>(bit);
            ++pos_;
        }
        return v;
    }
    bool overrun() const { return overrun_; }

  private:
    const std::uint8_t* data_;
    int length_;
    int pos_ = 0;
    bool overrun_ = false;
};

// The size a video object layer header (after its start code) announces;
// false when it announces none (not rectangular, or cut short).
bool volSize(const std::uint8_t* p, int length, int* width, int* height) {
    HeaderBits b(p, length);
    b.read(1);  // random accessible
    b.read(8);  // object type
    int verid = 1;
    if (b.read(1) != 0) {
        verid = static_cast<int>(b.read(4));
        b.read(3);
    }
    if (b.read(4) == 15) {  // extended pixel aspect ratio
        b.read(16);
    }
    if (b.read(1) != 0) {  // control parameters
        b.read(3);
        if (b.read(1) != 0) {  // VBV parameters
            b.read(79);
        }
    }
    const std::uint32_t shape = b.read(2);
    if (shape == 3 && verid != 1) {
        b.read(4);
    }
    b.read(1);
    const std::uint32_t resolution = b.read(16);
    b.read(1);
    if (b.read(1) != 0) {  // fixed rate: an increment of as many bits as the resolution needs
        int bits = 1;
        while (bits < 16 && (1u << bits) < resolution) {
            ++bits;
        }
        b.read(bits);
    }
    if (shape != 0) {
        return false;
    }
    b.read(1);
    *width = static_cast<int>(b.read(13));
    b.read(1);
    *height = static_cast<int>(b.read(13));
    return !b.overrun();
}

// Whether every video object layer header in the frame announces this size:
// xvidcore would allocate for any other before its answer could be checked.
bool volsMatch(const std::uint8_t* data, int length, int width, int height) {
    for (int i = 0; i + 4 <= length; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0xF0) == 0x20) {
            int w = 0, h = 0;
            if (volSize(data + i + 4, length - i - 4, &w, &h) && (w != width || h != height)) {
                return false;
            }
        }
    }
    return true;
}

int xvidSpaceOf(const RawLayout& l) {
    const int csp = xvidSpaceOf(l.space);
    return isRgb(l.space) && l.bottomUp ? (csp | XVID_CSP_VFLIP) : csp;
}

// Global information, then global initialisation with the CPU features found.
int xvidGlobalInit() {
    xvid_gbl_info_t info;
    std::memset(&info, 0, sizeof info);
    info.version = XVID_VERSION;
    if (xvid_global(nullptr, XVID_GBL_INFO, &info, nullptr) < 0) {
        return -1;
    }
    xvid_gbl_init_t init;
    std::memset(&init, 0, sizeof init);
    init.version = XVID_VERSION;
    init.cpu_flags = info.cpu_flags;
    if (xvid_global(nullptr, XVID_GBL_INIT, &init, nullptr) < 0) {
        return -1;
    }
    return info.num_threads;
}

}  // namespace

bool xvidStreamSize(const std::uint8_t* frame, int length, int* width, int* height) {
    for (int i = 0; i + 4 <= length; ++i) {
        if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1 &&
            (frame[i + 3] & 0xF0) == 0x20) {
            return volSize(frame + i + 4, length - i - 4, width, height);
        }
    }
    return false;
}

int xvidColourSpace(const BITMAPINFOHEADER* header, int length) {
    return xvidSpaceOf(describeRaw(header, length, kMaxVideoDimension));
}

int xvidStride(const BITMAPINFOHEADER* header, int length) {
    return describeRaw(header, length, kMaxVideoDimension).stride;
}

bool XvidCodec::open(void*, int) {
    const RawLayout& raw = rawLayout();
    csp_ = xvidSpaceOf(raw);
    if (csp_ == XVID_CSP_NULL) {
        return false;
    }
    if (xvidGlobalInit() < 0) {
        return false;
    }
    if (mode() == kDecoder) {
        // The decoder writes pictures of the stream's size into the caller's images.
        const BITMAPINFOHEADER& coded = codedHeader();
        const int codedHeight = coded.biHeight < 0 ? -coded.biHeight : coded.biHeight;
        if (coded.biWidth != raw.width || codedHeight != raw.height) {
            return false;
        }
        xvid_dec_create_t create;
        std::memset(&create, 0, sizeof create);
        create.version = XVID_VERSION;
        create.width = coded.biWidth;
        create.height = codedHeight;
        if (xvid_decore(nullptr, XVID_DEC_CREATE, &create, nullptr) < 0) {
            return false;
        }
        handle_ = create.handle;
        streamFits_ = true;
        return handle_ != nullptr;
    }

    xvid_plugin_single_t single;
    std::memset(&single, 0, sizeof single);
    single.version = XVID_VERSION;
    single.bitrate = bitRate_;
    single.reaction_delay_factor = 16;
    single.averaging_period = 100;
    single.buffer = 100;
    xvid_enc_plugin_t plugin = {xvid_plugin_single, &single};

    xvid_enc_create_t create;
    std::memset(&create, 0, sizeof create);
    create.version = XVID_VERSION;
    create.profile = 0;
    create.width = raw.width;
    create.height = raw.height;
    create.num_zones = 0;
    create.zones = nullptr;
    create.num_plugins = 1;
    create.plugins = &plugin;
    // One thread: xvidcore's threads cost many times the CPU for the same
    // frames (the benchmark shows it), and a chat client shares the machine.
    create.num_threads = 0;
    create.max_bframes = 0;
    create.global = 0;
    create.fincr = 1000;
    create.fbase = 1000000 / frameMs_;
    create.max_key_interval = xvidMaxKeyInterval(keySeconds_, frameMs_);
    create.frame_drop_ratio = 0;
    create.bquant_ratio = 0;
    create.bquant_offset = 0;
    for (int i = 0; i < 3; ++i) {
        create.min_quant[i] = 1;
        create.max_quant[i] = 31;
    }
    if (xvid_encore(nullptr, XVID_ENC_CREATE, &create, nullptr) < 0) {
        return false;
    }
    handle_ = create.handle;
    // xvidcore does not bound its output: it writes into a buffer that holds
    // any frame of this size, and what fits is copied out.
    scratch_.assign(static_cast<std::size_t>(raw.width) * raw.height * 6 + 65536, 0);
    return handle_ != nullptr;
}

void XvidCodec::close() {
    if (handle_ != nullptr) {
        if (mode() == kEncoder) {
            xvid_encore(handle_, XVID_ENC_DESTROY, nullptr, nullptr);
        } else {
            xvid_decore(handle_, XVID_DEC_DESTROY, nullptr, nullptr);
        }
        handle_ = nullptr;
    }
    scratch_.clear();
    scratch_.shrink_to_fit();
    csp_ = 0;
}

bool XvidCodec::encodeFrame(const std::uint8_t* image, std::uint8_t* out, int* outLength,
                            int* keyFrame) {
    xvid_enc_frame_t frame;
    std::memset(&frame, 0, sizeof frame);
    frame.version = XVID_VERSION;
    frame.vol_flags = 0;
    frame.vop_flags = 0;
    frame.motion = 0;
    frame.par = 0;
    frame.input.csp = csp_;
    frame.input.plane[0] = const_cast<std::uint8_t*>(image);
    frame.input.stride[0] = rawLayout().stride;
    frame.type = XVID_TYPE_AUTO;
    frame.quant = 0;
    frame.bitstream = scratch_.data();
    frame.length = static_cast<int>(scratch_.size());
    const int n = xvid_encore(handle_, XVID_ENC_ENCODE, &frame, nullptr);
    if (n < 0 || n > *outLength) {
        return false;
    }
    std::memcpy(out, scratch_.data(), n);
    *outLength = n;
    *keyFrame = (frame.out_flags & XVID_KEYFRAME) != 0 ? 1 : 0;
    return true;
}

bool XvidCodec::decodeFrame(const std::uint8_t* data, int length, std::uint8_t* image,
                            int* imageLength) {
    const RawLayout& raw = rawLayout();
    if (!volsMatch(data, length, raw.width, raw.height)) {
        return false;
    }
    scratch_.assign(data, data + length);
    scratch_.resize(static_cast<std::size_t>(length) + kXvidInputPadding, 0);
    int pos = 0;
    for (int step = 0; step < kXvidMaxDecodeSteps && pos < length; ++step) {
        xvid_dec_frame_t frame;
        std::memset(&frame, 0, sizeof frame);
        frame.version = XVID_VERSION;
        frame.general = XVID_LOWDELAY;
        frame.bitstream = scratch_.data() + pos;
        frame.length = length - pos;
        // While the stream has another size, pictures are decoded but not written out.
        frame.output.csp = streamFits_ ? csp_ : XVID_CSP_NULL;
        frame.output.plane[0] = image;
        frame.output.stride[0] = raw.stride;
        xvid_dec_stats_t stats;
        std::memset(&stats, 0, sizeof stats);
        stats.version = XVID_VERSION;
        const int used = xvid_decore(handle_, XVID_DEC_DECODE, &frame, &stats);
        if (used < 0) {
            return false;
        }
        if (stats.type == XVID_TYPE_VOL) {
            // A stream of another size would not fit the caller's images.
            streamFits_ = stats.data.vol.width == raw.width && stats.data.vol.height == raw.height;
        } else if (stats.type > 0) {
            if (!streamFits_) {
                return false;
            }
            *imageLength = rawImageCapacity();
            return true;
        } else {
            return false;
        }
        if (used == 0) {
            return false;
        }
        pos += used;
    }
    return false;
}

}  // namespace parla::media
