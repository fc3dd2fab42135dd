/*
 * Turns the text of a posted request into a checked JSON object and hands out its members with
 * their types and bounds tested. parseRequestBody strips the prefix and parses; the read functions
 * then look into the object it gave. Bad input comes back as an empty optional, a null pointer or
 * an error text, so callers test a result instead of catching exceptions.
 */
#include "web/src/RequestBody.h"

#include <limits>

namespace parla::web {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::optional<nlohmann::json> parseObject(std::string_view text) {
    // The last argument turns exceptions off: broken JSON gives a discarded value, which the next
    // test catches together with arrays and bare numbers.
    auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            // An escape needs three bytes counted from the percent sign; "%4" at the end leaves 2
            // and is refused before text[i + 2] is read.
            if (text.size() - i < 3) {
                return std::nullopt;
            }
            int hi = hexValue(text[i + 1]);
            int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) {
                return std::nullopt;
            }
            // "%7B" gives 7 * 16 + 11 = 123, which is "{".
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

ParsedBody parseRequestBody(std::string_view body, bool allowBareJson) {
    ParsedBody result;
    if (body.size() > kMaxBodyBytes) {
        result.error = "body too large";
        return result;
    }
    std::string_view json;
    if (body.starts_with("p=")) {
        json = body.substr(2);
    } else if (allowBareJson) {
        json = body;
    } else {
        result.error = "body must start with p=";
        return result;
    }
    // The raw form goes first, because decoding would change valid JSON: a text "1+1" would turn
    // into "1 1".
    if (auto raw = parseObject(json)) {
        result.object = std::move(*raw);
        return result;
    }
    // A form field value: percent-encoded JSON.
    if (json.find('%') != std::string_view::npos || json.find('+') != std::string_view::npos) {
        if (auto decoded = percentDecode(json)) {
            if (auto object = parseObject(*decoded)) {
                result.object = std::move(*object);
                return result;
            }
        }
    }
    result.error = "body is not a JSON object";
    return result;
}

std::optional<std::int32_t> readInt32(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    auto it = object.find(key);
    if (it == object.end()) {
        return std::nullopt;
    }
    // nlohmann counts unsigned values as integers too, so this branch must come first:
    // 18446744073709551615 read as int64_t would become -1 and pass the range test below.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int32_t>(v);
    }
    if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        if (v < std::numeric_limits<std::int32_t>::min() ||
            v > std::numeric_limits<std::int32_t>::max()) {
            return std::nullopt;
        }
        return static_cast<std::int32_t>(v);
    }
    return std::nullopt;
}

std::optional<std::string> readText(const nlohmann::json& object, const char* key,
                                    std::size_t maxBytes) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    const auto& s = it->get_ref<const std::string&>();
    // JSON allows "\u0000"; no text of ours holds one, and PostgreSQL text cannot.
    if (s.size() > maxBytes || s.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return s;
}

const nlohmann::json* readObject(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    if (it == object.end() || !it->is_object()) {
        return nullptr;
    }
    // Points into the caller's object, so it is valid while that object lives unchanged.
    return &*it;
}

}  // namespace parla::web
