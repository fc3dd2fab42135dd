// The text body of most control frames: "KEY: value\r\n" lines ended by an
// empty line, optionally followed by a binary tail.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/Wire.h"

namespace parla::protocol {

// Parses a FieldBlock with the receiver's limits. The parsed block owns a copy
// of the text, so it outlives the buffer it was read from.
class FieldBlock {
  public:
    static constexpr std::size_t kMaxLines = 32;  // later lines are ignored
    static constexpr std::size_t kMaxLine = 254;  // CR LF included

    // False when the body holds no "\r\n\r\n" terminator (no key is found then).
    bool parse(std::span<const std::uint8_t> body);
    bool wellFormed() const { return wellFormed_; }

    // The value of the first line whose key equals name exactly.
    std::optional<std::string_view> find(std::string_view name) const;
    // The value read like atoi (0 when it holds no digits); nothing when absent.
    std::optional<std::int32_t> findInt(std::string_view name) const;

    // Bytes after the terminator.
    std::span<const std::uint8_t> tail() const {
        return {reinterpret_cast<const std::uint8_t*>(tail_.data()), tail_.size()};
    }
    std::size_t lineCount() const { return count_; }

  private:
    struct Line {
        std::uint16_t keyPos = 0, keyLen = 0, valuePos = 0, valueLen = 0;
        bool hasKey = false;
    };
    std::string text_;
    std::string tail_;
    std::array<Line, kMaxLines> lines_{};
    std::size_t count_ = 0;
    bool wellFormed_ = false;
};

// Writes FieldBlock text: "%s: %d\r\n" and "%s: %s\r\n" lines, then the empty line.
// Text values are cut at their first CR or LF (so a value can never add a line) and
// to what fits a 254-byte line.
class FieldWriter {
  public:
    FieldWriter& add(std::string_view key, std::int32_t value);
    FieldWriter& addText(std::string_view key, std::string_view value);
    // Appends the empty line and returns the text.
    std::string finish();

    // What addText() keeps of a value for the given key.
    static std::string_view clampText(std::string_view key, std::string_view value);

  private:
    std::string out_;
};

}  // namespace parla::protocol
