/*
 * Turns the text body of a control frame into a small table of key and value positions, and writes
 * such text back out. Parsing copies the text and the bytes behind its terminator, then stores
 * 16-bit offsets per line; lookups compare keys through those offsets and return views into the
 * stored text, valid until the next parse or the end of the block. The writer collects lines in
 * one string, cutting text values to the line length the parser accepts.
 */
#include "protocol/FieldBlock.h"

#include "platform/Decimal.h"

#include <cstdio>

namespace parla::protocol {

bool FieldBlock::parse(std::span<const std::uint8_t> body) {
    text_.clear();
    tail_.clear();
    count_ = 0;
    wellFormed_ = false;

    const std::string_view all(reinterpret_cast<const char*>(body.data()), body.size());
    const auto end = all.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        return false;
    }
    wellFormed_ = true;
    // Both CR LF pairs stay in the text, so the scan below meets the empty line and stops; a
    // second terminator further on is part of the tail.
    text_.assign(all.substr(0, end + 4));
    tail_.assign(all.substr(end + 4));

    std::size_t pos = 0;
    while (pos < text_.size()) {
        const auto lf = text_.find('\n', pos);
        // The text ends with CR LF, so every line has its LF.
        const std::size_t lineEnd = (lf == std::string::npos) ? text_.size() : lf + 1;
        const std::string_view line(text_.data() + pos, lineEnd - pos);
        if (line.size() >= 2 && line[0] == '\r' && line[1] == '\n') {
            break;  // the empty line
        }
        // An overlong line ends the scan, but parse() still returns true and the lines stored
        // before it can be found.
        if (line.size() > kMaxLine) {
            break;  // later keys count as missing
        }
        if (count_ < kMaxLines) {
            Line& l = lines_[count_++];
            l = Line{};
            const auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                l.hasKey = true;
                // Offsets fit 16 bits: a stored line has at most 31 lines of 254 bytes before it,
                // so pos is at most 7874.
                l.keyPos = static_cast<std::uint16_t>(pos);
                l.keyLen = static_cast<std::uint16_t>(colon);
            }
            // For "GID: 7" at pos 0 the colon is at 3 and the space at 4, so the value starts at 5
            // with length 1. A line without a space keeps an empty value.
            const auto space = line.find(' ');
            if (space != std::string_view::npos) {
                auto value = line.substr(space + 1);
                // up to the first CR; a line ended by a bare LF ends there
                const auto cr = value.find_first_of("\r\n");
                if (cr != std::string_view::npos) {
                    value = value.substr(0, cr);
                }
                l.valuePos = static_cast<std::uint16_t>(pos + space + 1);
                l.valueLen = static_cast<std::uint16_t>(value.size());
            }
        }
        pos = lineEnd;
    }
    return true;
}

std::optional<std::string_view> FieldBlock::find(std::string_view name) const {
    for (std::size_t i = 0; i < count_; ++i) {
        const Line& l = lines_[i];
        if (l.hasKey && std::string_view(text_.data() + l.keyPos, l.keyLen) == name) {
            return std::string_view(text_.data() + l.valuePos, l.valueLen);
        }
    }
    return std::nullopt;
}

std::optional<std::int32_t> FieldBlock::findInt(std::string_view name) const {
    const auto v = find(name);
    if (!v) {
        return std::nullopt;
    }
    return platform::decimalToInt(*v);
}

FieldWriter& FieldWriter::add(std::string_view key, std::int32_t value) {
    char number[16];
    // The longest result, "-2147483648", takes 11 characters and a terminator, so n is below the
    // buffer size.
    const int n = std::snprintf(number, sizeof number, "%d", static_cast<int>(value));
    out_.append(key).append(": ").append(number, static_cast<std::size_t>(n)).append("\r\n");
    return *this;
}

std::string_view FieldWriter::clampText(std::string_view key, std::string_view value) {
    const auto stop = value.find_first_of("\r\n");
    if (stop != std::string_view::npos) {
        value = value.substr(0, stop);
    }
    // key, ": ", value, CR LF within one receiver line
    const std::size_t overhead = key.size() + 4;
    // An 11-byte key has an overhead of 15 and leaves 239 bytes for the value. From 250 key bytes
    // on the room is 0; the test keeps the unsigned subtraction from wrapping.
    const std::size_t room = overhead < FieldBlock::kMaxLine ? FieldBlock::kMaxLine - overhead : 0;
    if (value.size() > room) {
        value = value.substr(0, room);
    }
    return value;
}

FieldWriter& FieldWriter::addText(std::string_view key, std::string_view value) {
    out_.append(key).append(": ").append(clampText(key, value)).append("\r\n");
    return *this;
}

// The text is moved out of the writer, so this is the last call after the lines are added.
std::string FieldWriter::finish() {
    out_.append("\r\n");
    return std::move(out_);
}

}  // namespace parla::protocol
