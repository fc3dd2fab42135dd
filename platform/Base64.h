// Standard Base64 (RFC 4648 alphabet, "=" padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace parla::platform {

std::string base64Encode(std::string_view bytes);

// Decodes standard Base64. Whitespace is skipped; padding may be absent.
// Returns nothing for any other character outside the alphabet or for a
// dangling single character.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace parla::platform
