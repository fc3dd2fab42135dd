/*
 * Drives ChatInput through whole sends and checks what reaches the room channel, the message boxes
 * and the gift target listener. The fixture supplies a clock moved by hand and a channel that
 * records what is sent, and content() builds what the edit box would hold. The Outcome of a send
 * tells whether it went out or which check stopped it. Target, whisper flag and the time of the
 * last flower stay in ChatInput between calls, so the order of calls inside a test matters.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/MessageBox.h"
#include "room/chat/ChatInput.h"
#include "room/chat/RtfWriter.h"
#include "room/chat/tests/ChatFakes.h"

namespace parla::room::chat::test {

namespace {

using Outcome = chat::ChatInput::Outcome;

// Boxes asked for while the fixture lives.
class ChatInputTest : public testing::Test {
  protected:
    ChatInputTest()
        : clock(1000000), input(channel, clock, chat::OwnIdentity{"我\"", 10001, 8001}) {
        // The presenter outlives the fixture and the lambda holds this, so the replaced one is
        // kept and put back in the destructor. Otherwise a later box would call into a dead
        // fixture.
        previous = platform::setMessageBoxPresenter(
            [this](const std::string& text, const std::string&, unsigned) {
                boxes.push_back(text);
                return platform::kIdOk;
            });
        input.setGiftTargetListener([this](int gid, int sid) {
            giftTargets.push_back({gid, sid});
        });
    }
    ~ChatInputTest() override { platform::setMessageBoxPresenter(previous); }

    // What the edit box would hold for text and emoticons (in that order).
    static chat::ChatInputContent content(const std::string& text, std::vector<int> emoticons = {},
                                          bool whisper = false) {
        std::vector<chat::RtfPiece> pieces;
        if (!text.empty()) {
            pieces.push_back({chat::RtfPiece::kText, text, 0, {}});
        }
        for (int n : emoticons) {
            pieces.push_back({chat::RtfPiece::kEmoticon, "", n, {}});
        }
        chat::ChatInputContent c;
        c.rtf = chat::writeRtf(pieces, "GBK");
        c.textLength = static_cast<int>(text.size());
        c.objectCount = static_cast<int>(emoticons.size());
        // The list is copied into the callback, which is used after content() has returned.
        c.objectValue = [emoticons](int k) -> std::optional<int> {
            if (k < 0 || static_cast<std::size_t>(k) >= emoticons.size()) {
                return std::nullopt;
            }
            return emoticons[static_cast<std::size_t>(k)];
        };
        c.whisper = whisper;
        return c;
    }

    platform::ManualClock clock;
    chat::test::RecordingChannel channel;
    // Declared after clock and channel because it is constructed from them; members are built in
    // this order and destroyed in reverse.
    chat::ChatInput input;
    std::vector<std::string> boxes;
    std::vector<std::pair<int, int>> giftTargets;
    platform::MessageBoxPresenter previous;
};

TEST_F(ChatInputTest, SendsToEverybodyWithEscapedText) {
    EXPECT_EQ(input.sendChat(content("a<b>")), Outcome::kSent);
    ASSERT_EQ(channel.sent.size(), 1u);
    const chat::test::Sent& sent = channel.sent[0];
    EXPECT_EQ(sent.text.front(), 'A');
    EXPECT_NE(sent.text.find("a&lt;b&gt;"), std::string::npos) << sent.text;
    // After the typed text the next tag must be the closing font tag, so no bracket of the input
    // got through as markup.
    EXPECT_EQ(sent.text.find('<', sent.text.find("a&lt;")), sent.text.find("</font>"));
    EXPECT_EQ(sent.target, 0);
    EXPECT_EQ(sent.flag, 0);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(ChatInputTest, EmoticonsBecomeLibraryImagesInOrder) {
    EXPECT_EQ(input.sendChat(content("", {5, 12})), Outcome::kSent);
    ASSERT_EQ(channel.sent.size(), 1u);
    const std::string& text = channel.sent[0].text;
    const std::size_t g5 = text.find(" <img src=res://glyphpack.dll/G5.gif>");
    const std::size_t g12 = text.find(" <img src=res://glyphpack.dll/G12.gif>");
    ASSERT_NE(g5, std::string::npos) << text;
    ASSERT_NE(g12, std::string::npos) << text;
    // Both searches are asserted first, since a missing G12 would give npos, the largest size_t,
    // and still pass this comparison.
    EXPECT_LT(g5, g12);
    EXPECT_EQ(text.find("pict"), std::string::npos);
}

TEST_F(ChatInputTest, RefusalsShowTheirBoxAndSendNothing) {
    EXPECT_EQ(input.sendChat(content("hi", {}, true)), Outcome::kWhisperToAll);
    EXPECT_EQ(boxes, std::vector<std::string>{chat::kWhisperToAllText});
    boxes.clear();
    // Twenty emoticons make a body far above 512 bytes.
    EXPECT_EQ(input.sendChat(content("", std::vector<int>(20, 7))), Outcome::kTooLong);
    EXPECT_EQ(boxes, std::vector<std::string>{chat::kTooLongText});
    boxes.clear();
    EXPECT_EQ(input.sendChat(content("")), Outcome::kEmpty);
    chat::ChatInputContent broken = content("x");
    // The content still claims a text length of 1, so kEmpty here comes from the rich text being
    // refused, not from zero counts as in the case above.
    broken.rtf = "not rtf";
    EXPECT_EQ(input.sendChat(broken), Outcome::kEmpty);
    input.setChatEnabled(false);
    EXPECT_EQ(input.sendChat(content("hi")), Outcome::kDisabled);
    // No target is chosen, yet the answer is kDisabled and not kNoTarget: the enabled check comes
    // first.
    EXPECT_EQ(input.sendFlower(), Outcome::kDisabled);
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(channel.sent.empty());
}

TEST_F(ChatInputTest, ChatToTheChosenMember) {
    input.SetChatTarget("bob", 10002, 8002, 42);
    EXPECT_EQ(input.sendChat(content("hello")), Outcome::kSent);
    EXPECT_EQ(input.sendChat(content("psst", {}, true)), Outcome::kSent);
    ASSERT_EQ(channel.sent.size(), 2u);
    EXPECT_EQ(channel.sent[0].target, 42);
    EXPECT_EQ(channel.sent[0].flag, 0);
    EXPECT_EQ(channel.sent[1].target, 42);
    EXPECT_EQ(channel.sent[1].flag, 1);
    // Back on "大家" the member is not addressed any more.
    input.selectEntry(0);
    EXPECT_EQ(input.sendChat(content("all")), Outcome::kSent);
    EXPECT_EQ(channel.sent[2].target, 0);
}

TEST_F(ChatInputTest, FlowersAreFifteenSecondsApart) {
    EXPECT_EQ(input.sendFlower(), Outcome::kNoTarget);  // nobody chosen: nothing, not even the time
    input.SetChatTarget("bob\"", 10002, 8002, 42);
    EXPECT_EQ(input.sendFlower(), Outcome::kSent);
    clock.advance(10000);
    EXPECT_EQ(input.sendFlower(), Outcome::kTooSoon);
    clock.advance(6000);  // 16 s after the first
    // The refused try at 10 s must not restart the interval; measured from there, only 6 s have
    // passed.
    EXPECT_EQ(input.sendFlower(), Outcome::kSent);
    ASSERT_EQ(channel.sent.size(), 2u);
    const chat::test::Sent& flower = channel.sent[0];
    EXPECT_EQ(flower.text.front(), 'F');
    EXPECT_EQ(flower.target, 42);
    EXPECT_EQ(flower.flag, 0);
    // The leading F is cut off and the rest is turned from the code page into UTF-8, which the
    // JSON parser requires. The quotes in both nicknames show that they are escaped on the way
    // out.
    const nlohmann::json json =
        nlohmann::json::parse(platform::codePageToUtf8(flower.text.substr(1)));
    EXPECT_EQ(json["FROMWHO"]["NICKNAME"], "我\"");
    EXPECT_EQ(json["FROMWHO"]["GID"], 10001);
    EXPECT_EQ(json["FROMWHO"]["NICEGID"], 8001);
    EXPECT_EQ(json["SENDWHO"]["NICKNAME"], "bob\"");
    EXPECT_EQ(json["SENDWHO"]["GID"], 10002);
    EXPECT_EQ(json["SENDWHO"]["NICEGID"], 8002);
}

TEST_F(ChatInputTest, FlowerCarriesTheWhisperFlagOfTheLastChat) {
    input.SetChatTarget("bob", 10002, 8002, 42);
    input.sendChat(content("psst", {}, true));
    input.sendFlower();
    ASSERT_EQ(channel.sent.size(), 2u);
    EXPECT_EQ(channel.sent[1].flag, 1);
}

TEST_F(ChatInputTest, FlowerIntervalSurvivesTheTickWrap) {
    // The first flower falls at tick 4294962295. Ten seconds later the 32-bit tick reads 4999, and
    // an unsigned 32-bit difference still gives 10000. The last step brings the difference to
    // 15001, just past the interval.
    clock.set(0xFFFFFFFFll - 5000);
    input.SetChatTarget("bob", 10002, 8002, 42);
    EXPECT_EQ(input.sendFlower(), Outcome::kSent);
    clock.advance(10000);  // the 32-bit tick wrapped
    EXPECT_EQ(input.sendFlower(), Outcome::kTooSoon);
    clock.advance(5001);
    EXPECT_EQ(input.sendFlower(), Outcome::kSent);
}

TEST_F(ChatInputTest, ComboBoxHoldsAtMostTwoEntries) {
    using Entries = std::vector<std::string>;
    EXPECT_EQ(input.entries(), Entries{"大家"});
    EXPECT_EQ(input.selectedEntry(), 0);
    input.SetChatTarget("bob", 10002, 8002, 42);
    input.SetChatTarget("carol", 10003, 8003, 43);
    // Entry 0 is everybody and entry 1 the chosen member, so carol takes the place of bob instead
    // of joining him.
    EXPECT_EQ(input.entries(), (Entries{"大家", "carol"}));
    EXPECT_EQ(input.selectedEntry(), 1);
    EXPECT_EQ(input.target().sessionId, 43);
    EXPECT_EQ(input.target().gid, 10003);
    input.ClearChatTarget();  // carol left
    EXPECT_EQ(input.entries(), Entries{"大家"});
    EXPECT_EQ(input.selectedEntry(), 0);
    EXPECT_EQ(input.target().sessionId, 0);
    EXPECT_EQ(input.target().gid, 0);
    // The listener hears of each change once, in order, and clearing the target reports zeros
    // instead of staying silent.
    const std::vector<std::pair<int, int>> gifts = {{10002, 42}, {10003, 43}, {0, 0}};
    EXPECT_EQ(giftTargets, gifts);
    input.selectEntry(1);  // there is no entry 1 any more
    EXPECT_EQ(input.selectedEntry(), 0);
}

}  // namespace

}  // namespace parla::room::chat::test
