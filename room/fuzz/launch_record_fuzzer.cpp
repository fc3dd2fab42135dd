// Launch records and room-check answers from outside: parse, build the check
// body, redact the token.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "room/app/LaunchParameters.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto lp = parla::room::parseLaunchParameters(text)) {
        const std::string body = parla::room::buildRoomCheckBody(*lp);
        if (body.rfind("p={\"GID\":", 0) != 0) {
            __builtin_trap();
        }
        const std::string redacted = parla::room::redactToken(text, lp->token);
        // An empty token is left out, because a search for an empty string succeeds in any text.
        if (!lp->token.empty() && redacted.find(lp->token) != std::string::npos) {
            __builtin_trap();
        }
    }
    parla::room::parseRoomCheckAnswer(text);
    // Redaction also runs on input that did not parse as a launch record, with whatever token
    // tokenOf takes from the raw text.
    parla::room::redactToken(text, parla::room::tokenOf(text));
    return 0;
}
