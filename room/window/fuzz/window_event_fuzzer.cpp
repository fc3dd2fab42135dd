// Session events as the room server's messages make them (any values, any
// member blocks) through the room window's dispatch.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/MessageBox.h"
#include "room/window/RoomWindowCore.h"

namespace {

// Each request answers 1 and does nothing, so events that make the core call the session have no
// effect outside the process.
class NullSession : public parla::room::SessionApi {
  public:
    int setParameter(int, const void*, int) override { return 1; }
    int login(const LoginRequest&) override { return 1; }
    int command(int, int, std::intptr_t) override { return 1; }
    int closeClient() override { return 1; }
};

// Pages that take every call.
class OpenViews : public parla::room::chat::ChatViews {
  public:
    bool isBusy(parla::room::chat::ChatView) const override { return false; }
    bool CallScript(parla::room::chat::ChatView, std::string_view,
                    std::optional<std::string_view>) override {
        return true;
    }
};

// The kind byte is taken modulo the 15 entries, so byte 0 and byte 15 both give EVT_LOGIN_ACK.
constexpr std::int32_t kKinds[] = {
    EVT_LOGIN_ACK,    EVT_KICKED,       EVT_LOGGED_IN,  EVT_MEMBER_JOIN,  EVT_MEMBER_LEAVE,
    EVT_MEMBER_LEVEL, EVT_CHAT_ENABLE,  EVT_VIDEO_INFO, EVT_TOKEN_STATUS, EVT_TOKEN_OP,
    EVT_TOKEN_OP_EX,  EVT_TOKEN_CONFIG, EVT_DATA_READY, EVT_ERROR,        1,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A static initializer runs once per process. The presenter answers 1 at once, so no input
    // stops at a message box waiting for a click.
    [[maybe_unused]] static const bool quiet = [] {
        parla::platform::setMessageBoxPresenter(
            [](const std::string&, const std::string&, unsigned) { return 1; });
        return true;
    }();
    parla::room::SessionValues values;
    NullSession session;
    parla::platform::ManualClock clock;
    parla::room::RoomWindowCore core(values, session, nullptr, clock);
    OpenViews views;
    core.setChatViews(&views);
    // Each event: kind byte, five values (small ones collide on purpose), a
    // data length byte and that many bytes.
    std::size_t pos = 0;
    // An event needs at least 22 bytes: 1 for the kind, 20 for the values and 1 for the length. A
    // shorter tail is ignored.
    while (pos + 1 + 5 * 4 + 1 <= size) {
        SessionEvent e{};
        e.values[0] = kKinds[data[pos++] % (sizeof kKinds / sizeof kKinds[0])];
        for (int i = 1; i <= 5; ++i) {
            std::int32_t v;
            std::memcpy(&v, data + pos, 4);
            pos += 4;
            // With bit 0x100 set the value stays as it is. Otherwise it shrinks to -7 to 7, so 11
            // becomes 3 and later events often name the same member or mic.
            e.values[i] = (v & 0x100) ? v : v % 8;
        }
        std::size_t n = data[pos++];
        // A length past the end is cut to what remains, which keeps both the block and pos inside
        // the input.
        if (n > size - pos) {
            n = size - pos;
        }
        core.dispatch(e, n ? data + pos : nullptr, n);
        pos += n;
        clock.advance(1000);
        core.pollTimers();
    }
    core.chat().FlushChatQueues();
    return 0;
}
