// The addresses that pages navigate to as requests to the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parla::room::chat {

// Window messages the links turn into.
inline constexpr std::uint32_t kMsgChooseMember = 1152;   // wParam 0, lParam = GID
inline constexpr std::uint32_t kMsgConsumeAnswer = 1136;  // wParam 0, lParam 0

// "#human::<GID>" anywhere after the first character: the GID (decimal digits, optionally
// signed). Nothing when the marker is missing or no number follows it, or it does not fit.
std::optional<std::int32_t> parseHumanLink(std::string_view url);

struct DialogRequest {
    std::string url;
    int width = 0;
    int height = 0;
};
// Personal-centre windows are sized within this range.
inline constexpr int kDialogMaxSize = 8192;

// "#dlg::" anywhere after the first character, followed by a JSON object with "URL" (string),
// "W" and "H" (integers between 1 and kDialogMaxSize). Nothing when the marker is missing or
// the text after it is not such an object.
std::optional<DialogRequest> parseDialogLink(std::string_view url);

// The text after a leading "json::", or nothing when the address does not begin with it.
std::optional<std::string> parseJsonLink(std::string_view url);

}  // namespace parla::room::chat
