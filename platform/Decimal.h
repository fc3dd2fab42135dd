// The C library's decimal reading of a text (atoi), bounded: shared by the
// settings files and the room server's field blocks.
#pragma once

#include <cstdint>
#include <string_view>

namespace parla::platform {

// Leading blanks and one sign allowed, reading stops at the first non-digit,
// no digits give 0, values beyond the int32 range are clamped to it.
std::int32_t decimalToInt(std::string_view text);

}  // namespace parla::platform
