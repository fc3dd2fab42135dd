// The test camera's YUV4MPEG2 stream header line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media/video/Y4mReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    parla::media::Y4mHeader header;
    if (parla::media::parseY4mHeader(std::string_view(reinterpret_cast<const char*>(data), size),
                                     &header)) {
        // An accepted header must describe a real picture; a zero or negative width, height or
        // frame size traps, which the fuzzer records as a crash.
        if (header.width <= 0 || header.height <= 0 || header.frameBytes() <= 0) {
            __builtin_trap();
        }
    }
    return 0;
}
