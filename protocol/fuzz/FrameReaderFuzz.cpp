// Feeds arbitrary bytes to the frame reader in chunks whose sizes come from the
// input; every frame that parses must build again and parse to the same message.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/Messages.h"

using namespace parla::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t chunk = 1 + data[0] % 64;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    FrameReader reader;
    ParsedFrame frame;
    while (true) {
        const std::size_t n = std::min(chunk, rest.size());
        reader.append(rest.first(n));
        rest = rest.subspan(n);
        FrameReader::Status status;
        while ((status = reader.next(frame)) == FrameReader::Status::kFrame) {
            if (std::holds_alternative<Unknown>(frame.message)) {
                continue;
            }
            Frame built;
            if (buildFrame(frame.message, built) != Error::kNone) {
                std::abort();
            }
            Message again;
            if (parseMessage(built.type(), built.body(), again) != Error::kNone ||
                !(again == frame.message)) {
                std::abort();
            }
        }
        if (status == FrameReader::Status::kError || rest.empty()) {
            break;
        }
    }
    return 0;
}
