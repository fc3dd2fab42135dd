// Reading the bodies that clients post to the services: "p=" followed by a
// JSON object, raw or percent-encoded, and bounded readers for its members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace parla::web {

// Largest body any service accepts.
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024;

// Decodes "%XX" escapes and "+" (a blank). Nothing for a broken escape.
std::optional<std::string> percentDecode(std::string_view text);

struct ParsedBody {
    nlohmann::json object;  // a JSON object when ok
    std::string error;      // why the body was refused when not ok
    bool ok() const { return error.empty(); }
};

// Accepts "p=" + JSON object (raw, or percent-encoded as a form field). With
// allowBareJson a body that is just the JSON object is taken too.
ParsedBody parseRequestBody(std::string_view body, bool allowBareJson = false);

// Members of a parsed object, read by exact name. An integer must be a JSON
// integer within 32 bits; a text a JSON string of at most maxBytes bytes, without NUL.
std::optional<std::int32_t> readInt32(const nlohmann::json& object, const char* key);
std::optional<std::string> readText(const nlohmann::json& object, const char* key,
                                    std::size_t maxBytes);
const nlohmann::json* readObject(const nlohmann::json& object, const char* key);

}  // namespace parla::web
