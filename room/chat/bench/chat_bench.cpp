// Cost of one chat line on each side: the send chain (RTF writer, picture replacement,
// converter, post-processing) for a full 64-character line, and the receive side (routing one
// fetched message and draining it into a page call).
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "room/chat/ChatDisplay.h"
#include "room/chat/ChatHtml.h"
#include "room/chat/RtfWriter.h"

namespace {

// Eight text runs alternate with eight emoticons. Each run is five characters, or seven bytes in
// GBK. The odd runs are bold and red while the emoticons keep the default format, so the writer
// has to switch the format before and after each odd run.
std::vector<parla::room::chat::RtfPiece> fullLine() {
    std::vector<parla::room::chat::RtfPiece> pieces;
    parla::room::chat::RtfFormat bold;
    bold.bold = true;
    bold.colour = 0xFF0000;
    for (int i = 0; i < 8; ++i) {
        pieces.push_back({parla::room::chat::RtfPiece::kText, "你好abc", 0,
                          i % 2 ? bold : parla::room::chat::RtfFormat{}});
        pieces.push_back({parla::room::chat::RtfPiece::kEmoticon, "", i + 1, {}});
    }
    return pieces;
}

void SendChain(benchmark::State& state) {
    // Built once outside the loop, so that only the chain itself is timed.
    const std::vector<parla::room::chat::RtfPiece> pieces = fullLine();
    const auto objects = [](int k) -> std::optional<int> { return k + 1; };
    for (auto _ : state) {
        const std::string rtf = parla::room::chat::writeRtf(pieces, "GBK");
        benchmark::DoNotOptimize(parla::room::chat::buildChatHtml(rtf, objects));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SendChain);

// Never busy and accepts each call, so the display is measured without a page that holds it up.
// The byte count gives the calls a visible effect.
class Views final : public parla::room::chat::ChatViews {
  public:
    bool isBusy(parla::room::chat::ChatView) const override { return false; }
    bool CallScript(parla::room::chat::ChatView, std::string_view,
                    std::optional<std::string_view> t) override {
        bytes += t ? t->size() : 0;
        return true;
    }
    std::size_t bytes = 0;
};

class Members final : public parla::room::chat::ChatMemberDirectory {
  public:
    // Finds a member for any session id: 2 gives "member2" with 10002.
    std::optional<parla::room::chat::ChatMember> memberBySession(int sid) const override {
        return parla::room::chat::ChatMember{"member" + std::to_string(sid), sid + 10000};
    }
};

void ReceiveAndFlush(benchmark::State& state) {
    Views views;
    Members members;
    parla::room::chat::ChatDisplay display(views, members);
    display.setOwnSessionId(1);
    const std::string body = parla::platform::utf8ToCodePage(
        "<font color = \"#000000\" style = \"font-size: 15pt; font-family:宋体;\">你好 hello "
        "<img src=res://glyphpack.dll/G5.gif>\r\n</font>");
    // The sender is session 2 and the target session 3, so neither is the display's own session 1.
    // The body is converted beforehand, which keeps the code-page conversion out of the timing.
    const parla::room::chat::FetchedRoomData data{"A" + body, 2, 3, 0};
    for (auto _ : state) {
        display.showRoomData(data);
        // Flushing within the same round keeps messages from piling up between rounds.
        display.FlushChatQueues();
    }
    benchmark::DoNotOptimize(views.bytes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ReceiveAndFlush);

}  // namespace

BENCHMARK_MAIN();
