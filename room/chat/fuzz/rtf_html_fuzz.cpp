// Feeds arbitrary bytes to the converter and to the whole chat-body chain.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "room/chat/ChatHtml.h"
#include "room/chat/RTF_HTMLConverter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    parla::room::chat::CRTF_HTMLConverter converter;
    const std::string& html = converter.convert(text);
    // Checks that converted text is either empty or starts with four spaces. A result shorter than
    // four characters compares unequal and traps as well.
    if (!html.empty() && html.compare(0, 4, "    ") != 0) {
        __builtin_trap();
    }
    // Numbers such as 1, 4 and 7 have no object, so the chain meets both found and missing ones.
    const auto objects = [](int k) -> std::optional<int> {
        return k % 3 == 1 ? std::nullopt : std::optional<int>(k);
    };
    parla::room::chat::buildChatHtml(text, objects);
    return 0;
}
