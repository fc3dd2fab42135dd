// The chat logic on the session library against the real room server: this process is one
// member (through ClarvoRoomDataChannel), a headless client is the other.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "LibrarySetUp.h"
#include "Support.h"
#include "platform/CodePage.h"
#include "room/chat/ChatDisplay.h"
#include "room/chat/ChatInput.h"
#include "room/chat/RoomDataChannel.h"
#include "room/chat/RtfWriter.h"
#include "tools/testenv/MissingPart.h"
#include "viewlib/ClarvoLib.h"

namespace parla::room::chat::test {

using namespace viewlib::test;

namespace {

// Members as the room window would know them from the join events.
class JoinDirectory final : public chat::ChatMemberDirectory {
  public:
    // Keeps a reference, so the event log must outlive the directory.
    explicit JoinDirectory(const EventLog& events) : events_(events) {}
    std::optional<chat::ChatMember> memberBySession(int sessionId) const override {
        for (const EventLog::Event& e : events_.all()) {
            // The size test covers the nickname field read below: 32 bytes before it plus 96 of
            // nickname make 128. A shorter event is skipped, not read past its end.
            if (e.kind() == EVT_MEMBER_JOIN && e[1] == sessionId && e.data.size() >= 128) {
                const char* nick = reinterpret_cast<const char*>(e.data.data() + 32);
                // strnlen stops at 96 when the field has no terminator. The bytes are in the code
                // page, while the display's expected lines are UTF-8.
                return chat::ChatMember{
                    platform::codePageToUtf8(std::string(nick, strnlen(nick, 96))), e[3]};
            }
        }
        return std::nullopt;
    }

  private:
    const EventLog& events_;
};

class RecordingViews final : public chat::ChatViews {
  public:
    bool isBusy(chat::ChatView) const override { return false; }
    bool CallScript(chat::ChatView view, std::string_view function,
                    std::optional<std::string_view> text) override {
        // Both views are copied into a string because the caller's buffers need not outlive the
        // call. A missing text is recorded like an empty one.
        calls.push_back({view, std::string(function) + "(" + std::string(text.value_or("")) + ")"});
        return true;
    }
    std::vector<std::pair<chat::ChatView, std::string>> calls;
};

// Polls the channel until a message was fetched and shown.
bool fetched(chat::ChatDisplay& display, chat::RoomDataChannel& channel) {
    // Messages arrive over the network at their own pace, so a single failed poll proves nothing
    // and the call is repeated.
    return eventually([&] { return display.ReceiveRoomData(channel); });
}

class ChatRoomd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (RoomdProcess::programPath().empty() || ClientProcess::programPath().empty()) {
            PARLA_MISSING_PART("parla-roomd or parla-client is not part of this build");
        }
        ASSERT_TRUE(server_.start({"trust-claimed-level = true"}));
        ASSERT_TRUE(initialiseLibrary(events_));
    }
    void TearDown() override {
        // gtest runs TearDown after a skipped SetUp as well, and then the library was never
        // started. Otherwise it is shut down here, while events_, which it was given, still
        // exists.
        if (!IsSkipped()) {
            ClarvoLib_Uninitial();
        }
    }

    RoomdProcess server_;
    EventLog events_;
};

TEST_F(ChatRoomd, ChatAndFlowersTravelThroughTheRoomServer) {
    ClientProcess bob;
    ASSERT_TRUE(bob.start({"--port", std::to_string(server_.port()), "--gid", "10002", "--room",
                           "1001", "--nick", "bob", "--level", "100"}));
    const auto bobIn = bob.waitLine({"LOGGED_IN"});
    ASSERT_TRUE(bobIn);
    const int b = field(*bobIn, "sid");

    // The library takes the nickname in the code page; JoinDirectory converts the other way.
    LoginRequest r =
        makeRequest(server_.port(), 10004, 1001, 100, platform::utf8ToCodePage("戴夫"));
    ASSERT_NE(ClarvoLib_LoginServer(&r), 0);
    const auto in = events_.waitKind(EVT_LOGGED_IN);
    ASSERT_TRUE(in);
    const int d = (*in)[1];
    // Both sides must know of each other before anything is sent. The directory can name bob only
    // once his join event is in the log, and the next wait makes sure that bob has seen this
    // member.
    ASSERT_TRUE(events_.waitFor(
        [&](const EventLog::Event& e) { return e.kind() == EVT_MEMBER_JOIN && e[1] == b; }));
    // The blank after the number keeps a sid of 1 from matching 12.
    ASSERT_TRUE(bob.waitLine({"MEMBER_JOIN", "sid=" + std::to_string(d) + " "}));

    chat::ClarvoRoomDataChannel channel;
    platform::ManualClock clock(100000);
    chat::ChatInput input(channel, clock, {"戴夫", 10004, 4});
    JoinDirectory directory(events_);
    RecordingViews views;
    chat::ChatDisplay display(views, directory);
    // Our own lines go to the private queue too, so the display must know its own session before
    // the first fetch.
    display.setOwnSessionId(d);

    // A chat line to bob, escaped and converted; bob gets it addressed to him, flag 0.
    input.SetChatTarget("bob", 10002, 2, b);
    chat::ChatInputContent content;
    content.rtf = chat::writeRtf({{chat::RtfPiece::kText, "hi <bob>", 0, {}}}, "GBK");
    // These are the 8 bytes of "hi <bob>". objectValue stays unset because the text has no picture
    // to look up.
    content.textLength = 8;
    ASSERT_EQ(input.sendChat(content), chat::ChatInput::Outcome::kSent);
    const auto got = bob.waitLine({"DATA", "from=" + std::to_string(d), "hi &lt;bob&gt;"});
    ASSERT_TRUE(got) << "bob saw no chat";
    EXPECT_EQ(field(*got, "to"), b);
    EXPECT_EQ(field(*got, "kind"), 0);
    // It comes back to the sender too: a line of our own, public first, then private.
    ASSERT_TRUE(fetched(display, channel));
    ASSERT_EQ(display.queue(chat::ChatQueue::kPublicInfo).size(), 1u);
    ASSERT_EQ(display.queue(chat::ChatQueue::kPrivateInfo).size(), 1u);
    EXPECT_NE(display.queue(chat::ChatQueue::kPublicInfo)
                  .front()
                  .find("<a href='#human::10004'>戴夫</a></font> 对 <font color=blue><a "
                        "href='#human::10002'>bob</a></font> 说 : "),
              std::string::npos)
        << display.queue(chat::ChatQueue::kPublicInfo).front();

    // bob says something to everybody: public only.
    bob.send("say hello all");
    // The echo of our chat line was taken by the fetch before, so this one gets bob's line. A send
    // without its own fetch would shift all later checks by one message.
    ASSERT_TRUE(fetched(display, channel));
    EXPECT_EQ(display.queue(chat::ChatQueue::kPublicInfo).back(),
              "<font color=blue><a href='#human::10002'>bob</a></font> 对 <font color=blue><a "
              "href='#human::0'>大家</a></font> 说 : hello all");
    // Still the one line from before: what somebody else says to everybody does not enter the
    // private queue.
    EXPECT_EQ(display.queue(chat::ChatQueue::kPrivateInfo).size(), 1u);

    // A flower reaches bob with its JSON body.
    ASSERT_EQ(input.sendFlower(), chat::ChatInput::Outcome::kSent);
    ASSERT_TRUE(bob.waitLine({"DATA", "from=" + std::to_string(d), "FROMWHO", "SENDWHO"}));
    ASSERT_TRUE(fetched(display, channel));
    ASSERT_EQ(display.queue(chat::ChatQueue::kPublicFlower).size(), 1u);
    EXPECT_NE(display.queue(chat::ChatQueue::kPublicFlower).front().find("\"NICKNAME\":\"戴夫\""),
              std::string::npos);

    display.FlushChatQueues();
    // Two public lines, one private line and one flower were queued, which makes four script
    // calls.
    EXPECT_EQ(views.calls.size(), 4u);
    EXPECT_EQ(bob.quit(), 0);
}

}  // namespace

}  // namespace parla::room::chat::test
