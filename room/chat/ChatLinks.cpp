/*
 * Recognises page addresses that are really requests and turns them into a GID, a dialog request
 * or raw JSON text. The parsers share no state, and each returns nothing for an address without
 * its own marker, so a caller can try them in turn. The "#" forms may follow other text, while
 * "json::" must come first.
 */
#include "room/chat/ChatLinks.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace parla::room::chat {

namespace {

// The text after `marker` when it occurs after the first character.
std::optional<std::string_view> afterMarker(std::string_view url, std::string_view marker) {
    if (url.size() < 2) {
        return std::nullopt;
    }
    // Searching from index 1 means "x#human::5" yields "5", but a bare "#human::5" yields nothing.
    const std::size_t at = url.find(marker, 1);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    return url.substr(at + marker.size());
}

}  // namespace

std::optional<std::int32_t> parseHumanLink(std::string_view url) {
    const std::optional<std::string_view> rest = afterMarker(url, "#human::");
    if (!rest || rest->empty()) {
        return std::nullopt;
    }
    const char* begin = rest->data();
    const char* end = begin + rest->size();
    // from_chars accepts a minus sign but not a plus, so the plus is skipped here.
    if (*begin == '+') {
        ++begin;
    }
    std::int32_t value = 0;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    // Trailing text is ignored, so "12abc" gives 12, while 2147483648 is out of range and gives
    // nothing.
    if (ec != std::errc() || ptr == begin) {
        return std::nullopt;
    }
    return value;
}

std::optional<DialogRequest> parseDialogLink(std::string_view url) {
    const std::optional<std::string_view> rest = afterMarker(url, "#dlg::");
    if (!rest) {
        return std::nullopt;
    }
    const nlohmann::json json = nlohmann::json::parse(*rest, nullptr, false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    const auto u = json.find("URL");
    const auto w = json.find("W");
    const auto h = json.find("H");
    if (u == json.end() || w == json.end() || h == json.end() || !u->is_string() ||
        !w->is_number_integer() || !h->is_number_integer()) {
        return std::nullopt;
    }
    // Read as 64 bits so that the range check sees the real value; cut to 32 bits first,
    // 4294967297 would pass as 1.
    const auto width = w->get<std::int64_t>();
    const auto height = h->get<std::int64_t>();
    if (width < 1 || width > kDialogMaxSize || height < 1 || height > kDialogMaxSize) {
        return std::nullopt;
    }
    return DialogRequest{u->get<std::string>(), static_cast<int>(width), static_cast<int>(height)};
}

std::optional<std::string> parseJsonLink(std::string_view url) {
    constexpr std::string_view kPrefix = "json::";
    if (url.substr(0, kPrefix.size()) != kPrefix) {
        return std::nullopt;
    }
    return std::string(url.substr(kPrefix.size()));
}

}  // namespace parla::room::chat
