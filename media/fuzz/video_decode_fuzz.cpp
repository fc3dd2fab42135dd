// Received video frames: the three decoders given what the network brings.
// Input: byte 0 picks the codec (and the picture's bit depth), for WMV3 the
// next four bytes are the sequence header, then frames, each a 16-bit
// little-endian length and its bytes, decoded in order into one picture.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/Osmo.h"

namespace {

constexpr int kWidth = 176;
constexpr int kHeight = 144;
constexpr int kGuard = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    static const uint32_t kCodes[3] = {OSMO_FOURCC('X', 'V', 'I', 'D'),
                                       OSMO_FOURCC('M', 'P', '4', '2'),
                                       OSMO_FOURCC('W', 'M', 'V', '3')};
    static const int kBits[3] = {24, 16, 32};
    const uint32_t code = kCodes[data[0] % 3];
    const int bits = kBits[(data[0] / 3) % 3];
    std::size_t pos = 1;

    BITMAPINFOHEADER raw{};
    raw.biSize = sizeof raw;
    raw.biWidth = kWidth;
    raw.biHeight = kHeight;
    raw.biPlanes = 1;
    raw.biBitCount = static_cast<uint16_t>(bits);
    raw.biSizeImage = static_cast<uint32_t>(((kWidth * bits / 8 + 3) & ~3) * kHeight);
    uint8_t coded[sizeof(BITMAPINFOHEADER) + 4] = {};
    BITMAPINFOHEADER head = raw;
    head.biCompression = code;
    head.biSizeImage = 0;
    int codedLength = sizeof(BITMAPINFOHEADER);
    if (code == kCodes[2]) {
        if (size < pos + 4) {
            return 0;
        }
        head.biSize = sizeof coded;
        std::memcpy(coded + sizeof head, data + pos, 4);
        pos += 4;
        codedLength = sizeof coded;
    }
    std::memcpy(coded, &head, sizeof head);

    OsmoHandle dec = OsmoCreateVideoCodec(code);
    if (OsmoInitializeVideoCodec(dec, 0, &raw, sizeof raw,
                                 reinterpret_cast<BITMAPINFOHEADER*>(coded), codedLength, 300000, 4,
                                 40) == 1) {
        std::vector<uint8_t> image(raw.biSizeImage + kGuard, 0xA5);
        while (pos + 2 <= size) {
            const std::size_t n = data[pos] | (data[pos + 1] << 8);
            pos += 2;
            const std::size_t take = n < size - pos ? n : size - pos;
            // The frame in a buffer of its own size, so reads past it are caught.
            std::vector<uint8_t> frame(data + pos, data + pos + take);
            pos += take;
            int32_t length = static_cast<int32_t>(raw.biSizeImage);
            OsmoVideoCodecDecode(dec, frame.data(), static_cast<int32_t>(frame.size()),
                                 image.data(), &length, 0);
            for (int i = 0; i < kGuard; ++i) {
                if (image[raw.biSizeImage + i] != 0xA5) {
                    __builtin_trap();  // written past the picture
                }
            }
        }
    }
    OsmoDestroyVideoCodec(dec);
    return 0;
}
