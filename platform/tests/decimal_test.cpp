/*
 * Pins down how decimalToInt reads text: leading white space is skipped, one sign is accepted, and
 * digits count up to the first other character. Without a digit in that place the result is 0, and
 * a value outside the int32 range is clamped to the nearer limit.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "platform/Decimal.h"

namespace parla::platform::test {

namespace {

TEST(Decimal, ReadsAsAtoiWithinTheInt32Range) {
    struct Case {
        std::string_view text;
        std::int32_t value;
    };
    // "0x10" stops at the x and gives 0. The lowest value is written as -2147483647 - 1 because
    // 2147483648 itself does not fit a 32-bit int.
    const Case cases[] = {{"", 0},
                          {"abc", 0},
                          {"7", 7},
                          {" 42x", 42},
                          {"\t\r\n\v\f 12", 12},
                          {"-3", -3},
                          {"+5", 5},
                          {"- 5", 0},
                          {"+-5", 0},
                          {"12 34", 12},
                          {"00042", 42},
                          {"0x10", 0},
                          {"2147483647", 2147483647},
                          {"2147483648", 2147483647},
                          {"99999999999", 2147483647},
                          {"-2147483648", -2147483647 - 1},
                          {"-2147483649", -2147483647 - 1},
                          {"-99999999999", -2147483647 - 1},
                          {"999999999999999999999999999999", 2147483647}};
    for (const auto& c : cases) {
        EXPECT_EQ(platform::decimalToInt(c.text), c.value) << c.text;
    }
}

}  // namespace

}  // namespace parla::platform::test
