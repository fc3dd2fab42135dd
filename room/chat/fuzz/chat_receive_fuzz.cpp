// Feeds arbitrary bytes to what reads outside input on the receive side: received room data
// (first four bytes: sender, target, flag selectors) and the page link parsers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "room/chat/ChatDisplay.h"
#include "room/chat/ChatLinks.h"

namespace {

// Reports every view as ready and every script call as done, so queued output meets neither a wait
// nor a failed call here.
class Views final : public parla::room::chat::ChatViews {
  public:
    bool isBusy(parla::room::chat::ChatView) const override { return false; }
    bool CallScript(parla::room::chat::ChatView, std::string_view,
                    std::optional<std::string_view>) override {
        return true;
    }
};

// Knows sessions 1 to 3 and no others. The "<" and ">" in the names bring markup characters in
// through the name as well as through the text.
class Members final : public parla::room::chat::ChatMemberDirectory {
  public:
    std::optional<parla::room::chat::ChatMember> memberBySession(int sessionId) const override {
        if (sessionId < 1 || sessionId > 3) {
            return std::nullopt;
        }
        return parla::room::chat::ChatMember{"m<" + std::to_string(sessionId) + ">",
                                             sessionId * 100};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    parla::room::chat::parseHumanLink(text);
    parla::room::chat::parseDialogLink(text);
    parla::room::chat::parseJsonLink(text);
    // Bytes 0 to 2 are read below and the text starts at byte 3, so an input of exactly three
    // bytes is still shown, with empty text.
    if (size < 3) {
        return 0;
    }
    Views views;
    Members members;
    parla::room::chat::ChatDisplay display(views, members);
    display.setOwnSessionId(1);
    parla::room::chat::FetchedRoomData fetched;
    // Maps the byte to -1..3: a 7 gives 2 - 1 = 1, the own session. Members has no entry for -1
    // and 0, so unknown senders occur too.
    fetched.from = static_cast<int>(data[0] % 5) - 1;
    fetched.to = static_cast<int>(data[1] % 5) - 1;
    fetched.flag = data[2] & 1;
    fetched.text.assign(text.substr(3));
    display.showRoomData(fetched);
    display.FlushChatQueues();
    return 0;
}
