// MSG_DATA body parser: accepted bodies round-trip byte for byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/Messages.h"

using namespace parla::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Data d;
    const Error e = parseData({data, size}, d);
    // Length alone decides: 9 to 1099 bytes must parse, and other sizes must give an error.
    if ((e == Error::kNone) != (size >= kDataFixedSize && size <= kMaxDataBody)) {
        std::abort();
    }
    if (e != Error::kNone) {
        return 0;
    }
    Frame f;
    // The size is compared before the bytes, so memcmp stays inside both buffers.
    if (buildFrame(d, f) != Error::kNone || f.body().size() != size ||
        std::memcmp(f.body().data(), data, size) != 0) {
        std::abort();
    }
    return 0;
}
