/*
 * Reads a signed decimal prefix in 64-bit arithmetic and clamps it to the int32 range.
 */
#include "platform/Decimal.h"

#include <algorithm>
#include <limits>

namespace parla::platform {

std::int32_t decimalToInt(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // One past the largest magnitude: enough for the most negative value.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Clamping after every digit keeps the product below about 2.2e10, so a digit run of any
        // length cannot overflow.
        value = std::min(value * 10 + (text[i] - '0'), kLimit);
    }
    if (negative) {
        return static_cast<std::int32_t>(-value);
    }
    // A magnitude of 2147483648 is kept only for negatives; a positive one becomes 2147483647.
    return static_cast<std::int32_t>(std::min(value, kLimit - 1));
}

}  // namespace parla::platform
