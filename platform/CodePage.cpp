/*
 * Converts text between UTF-8, UTF-16 and a process-wide code page through iconv, and checks or
 * repairs UTF-8 by hand. Each code page conversion first copies the current name under the mutex,
 * so a concurrent change affects only later calls. Bad input does not stop a conversion: a
 * replacement is written and the caller's rule says how many bytes to skip.
 */
#include "platform/CodePage.h"

#include <iconv.h>

#include <cerrno>
#include <mutex>

namespace parla::platform {

namespace {

std::mutex gCodePageMutex;
std::string gCodePage = "GBK";  // guarded by gCodePageMutex

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    const std::size_t left = s.size() - i;
    if (c < 0x80) {
        return 1;
    }
    auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
    // 0xC0 and 0xC1 are left out, as they could only start overlong forms of ASCII. The length
    // test comes first so that cont never reads past the end.
    if (c >= 0xC2 && c <= 0xDF) {
        return left >= 2 && cont(i + 1) ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !cont(i + 1) || !cont(i + 2)) {
            return 0;
        }
        // After 0xE0 a low second byte would be an overlong form; after 0xED a high one would
        // encode a surrogate, as ED A0 80 does for U+D800.
        if ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) > 0x9F)) {
            return 0;
        }
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) {
            return 0;
        }
        // The same idea for four bytes: F0 80.. is overlong, and F4 90 80 80 would be U+110000,
        // beyond the last code point.
        if ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) > 0x8F)) {
            return 0;
        }
        return 4;
    }
    return 0;
}

// Converts with iconv; on an invalid or unconvertible input sequence writes
// `replacement` and skips `skipOnError(input, position)` bytes.
template <typename Skip>
std::string convert(const char* to, const char* from, std::string_view in,
                    std::string_view replacement, Skip skipOnError) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // When iconv does not know the pair of encodings, the input comes back unchanged.
        return std::string(in);
    }
    std::string out;
    out.reserve(in.size() * 2 + 8);
    char buf[512];
    std::size_t pos = 0;
    while (pos < in.size()) {
        char* inPtr = const_cast<char*>(in.data() + pos);
        std::size_t inLeft = in.size() - pos;
        char* outPtr = buf;
        std::size_t outLeft = sizeof buf;
        const std::size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        // Saved at once, since the append below may change errno.
        const int err = errno;
        out.append(buf, static_cast<std::size_t>(outPtr - buf));
        // iconv moves past what it converted, so on an error pos is at the start of the offending
        // sequence.
        pos = in.size() - inLeft;
        if (r != static_cast<std::size_t>(-1)) {
            continue;
        }
        // Only the output buffer was full; it has been emptied above, so go on from pos.
        if (err == E2BIG) {
            continue;
        }
        // EILSEQ (invalid or unconvertible) or EINVAL (truncated at the end).
        out += replacement;
        pos += skipOnError(in, pos);
        // Puts the converter back into its initial state before it continues after the skipped
        // bytes.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    // Flush any shift state.
    char* outPtr = buf;
    std::size_t outLeft = sizeof buf;
    iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
    out.append(buf, static_cast<std::size_t>(outPtr - buf));
    iconv_close(cd);
    return out;
}

}  // namespace

bool setCodePage(const std::string& name) {
    // Opening a converter is the test for a usable name; on failure the old code page stays.
    iconv_t cd = iconv_open(name.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return false;
    }
    iconv_close(cd);
    std::lock_guard lock(gCodePageMutex);
    gCodePage = name;
    return true;
}

std::string codePage() {
    std::lock_guard lock(gCodePageMutex);
    return gCodePage;
}

std::string utf8ToCodePage(std::string_view utf8) {
    const std::string cp = codePage();
    return convert(cp.c_str(), "UTF-8", utf8, "?", [](std::string_view s, std::size_t i) {
        const std::size_t n = utf8SequenceLength(s, i);
        // A valid character the code page lacks is skipped whole, so four bytes give one "?" and
        // not four. In malformed input only one byte is skipped.
        return n != 0 ? n : std::size_t{1};
    });
}

std::string codePageToUtf8(std::string_view bytes) {
    const std::string cp = codePage();
    return convert("UTF-8", cp.c_str(), bytes, kReplacement,
                   [](std::string_view, std::size_t) { return std::size_t{1}; });
}

std::u16string utf8ToUtf16(std::string_view utf8) {
    // The replacement is U+FFFD in little-endian order. Naming the byte order also keeps iconv
    // from writing a byte order mark.
    const std::string bytes = convert("UTF-16LE", "UTF-8", sanitizeUtf8(utf8), "\xFD\xFF",
                                      [](std::string_view, std::size_t) { return std::size_t{1}; });
    std::u16string out(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view utf16) {
    std::string bytes(utf16.size() * 2, '\0');
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        // Low byte first whatever the machine's order: 0x20AC becomes AC 20.
        bytes[2 * i] = static_cast<char>(utf16[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(utf16[i] >> 8);
    }
    // A lone surrogate is one invalid unit: skip its two bytes.
    return convert("UTF-8", "UTF-16LE", bytes, kReplacement,
                   [](std::string_view, std::size_t) { return std::size_t{2}; });
}

bool isValidUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8SequenceLength(bytes, i);
        // A zero length must leave the loop here, as i would not move any more.
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

std::string sanitizeUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8SequenceLength(bytes, i);
        if (n == 0) {
            // One replacement per bad byte: the cut-off sequence E2 82 gives two.
            out += kReplacement;
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace parla::platform
