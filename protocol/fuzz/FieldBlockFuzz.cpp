// FieldBlock parser on arbitrary bytes: found values stay inside the limits.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/FieldBlock.h"

using namespace parla::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FieldBlock block;
    const bool ok = block.parse({data, size});
    static const char* const kKeys[] = {"SESSIONID",   "LEVEL",   "GID", "ROOMPARA",
                                        "VIDEODEVICE", "TOKENOP", ""};
    for (const char* key : kKeys) {
        const auto v = block.find(key);
        // A value may be found only after a successful parse, and it must lie within one line,
        // without its CR or LF.
        if (v && (!ok || v->size() > FieldBlock::kMaxLine ||
                  v->find_first_of("\r\n") != std::string_view::npos)) {
            std::abort();
        }
        (void)block.findInt(key);
    }
    // Checked after a failed parse too: the line count stays within its limit and the tail cannot
    // be longer than the input.
    if (block.lineCount() > FieldBlock::kMaxLines || block.tail().size() > size) {
        std::abort();
    }
    return 0;
}
