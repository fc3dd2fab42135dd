// The consume and persist bodies, the answers, and the gift and horn dialogs' logic with a
// scripted poster and a recording channel.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "ChatFakes.h"
#include "platform/Base64.h"
#include "platform/CodePage.h"
#include "platform/Log.h"
#include "room/chat/Consume.h"

namespace parla::room::chat::test {

using nlohmann::json;

std::string b64(const std::string& s) {
    return platform::base64Encode(s);
}

// The text fields travel in Base64 and only RES is plain. PARAM2 is fixed, and a log check below
// looks for its decoded text.
std::string answer(int res, const std::string& hint, const std::string& p0, const std::string& p1) {
    return json{{"RES", res},
                {"HINT", b64(hint)},
                {"PARAM0", b64(p0)},
                {"PARAM1", b64(p1)},
                {"PARAM2", b64("BALANCE 1")}}
        .dump();
}

json bodyJson(const std::string& body) {
    EXPECT_EQ(body.rfind("p=", 0), 0u) << body;
    // The third argument turns off exceptions, so a body that does not parse gives a discarded
    // value instead of a throw.
    return json::parse(body.substr(2), nullptr, false);
}

TEST(ConsumeBodies, KeepTheServiceFormats) {
    // Whole strings are compared, so key order counts too; a plain nlohmann::json object would
    // sort the keys and break this. With four arguments the third is GID and TOGID becomes 0. With
    // five, the third is TOGID and GID moves to fourth place.
    EXPECT_EQ(chat::userActionBody(1, 1001, 10001, "tok"),
              "p={\"TYPE\":1,\"GID\":10001,\"TOKEN\":\"tok\",\"TOGID\":0,\"OBJ\":{\"ID\":1001}}");
    EXPECT_EQ(
        chat::userActionBody(3, 1001, 10004, 10001, "tok"),
        "p={\"TYPE\":3,\"GID\":10001,\"TOKEN\":\"tok\",\"TOGID\":10004,\"OBJ\":{\"ID\":1001}}");
    EXPECT_EQ(chat::userActionBody(65535, 7, 1, "t"),
              "p={\"TYPE\":65535,\"GID\":1,\"TOKEN\":\"t\",\"TOGID\":0,\"OBJ\":{\"ID\":7}}");
    // A token with a quote stays inside its string.
    json hostile = bodyJson(chat::userActionBody(4, 1, 2, 3, "a\",\"TYPE\":1,\"x\":\""));
    // Pasted in raw, the token would close its string and add a second TYPE of 1. Escaped, the
    // only TYPE is the 4 that was passed.
    ASSERT_TRUE(hostile.is_object());
    EXPECT_EQ(hostile["TYPE"], 4);

    // An empty request id leaves REQID out altogether instead of sending an empty string; the next
    // body shows the key when an id is given.
    const std::string gift = chat::giftBody(10001, "tok", 10002, 3, 1001, 3, "");
    EXPECT_EQ(gift,
              "p={\"CONSUMETYPE\":30,\"GID\":10001,\"TOKEN\":\"tok\",\"TOGID\":10002,"
              "\"OBJ\":{\"ID\":3,\"ROOMID\":1001,\"SUM\":3}}");
    json g = bodyJson(chat::giftBody(1, "t", 2, 3, 4, 3, "abc"));
    EXPECT_TRUE(g["OBJ"]["SUM"].is_number_integer());
    EXPECT_EQ(g["REQID"], "abc");
    // The message is handed over already in Base64 and comes out unchanged, so the caller does the
    // encoding.
    json h = bodyJson(chat::hornBody(1, "t", b64("hi"), 0, "r"));
    EXPECT_EQ(h["CONSUMETYPE"], 10);
    EXPECT_EQ(h["TOGID"], 0);
    EXPECT_EQ(h["OBJ"]["ROOMID"], 0);
    EXPECT_EQ(h["OBJ"]["MSG"], b64("hi"));
    EXPECT_NE(chat::newRequestId(), chat::newRequestId());
    EXPECT_EQ(chat::newRequestId().size(), 32u);
}

TEST(ConsumeAnswers, MissingOrMistypedKeysAreUnreadable) {
    auto ok = chat::Json2ConsumeResponsePara(answer(1, "", "B", "大礼"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->res, 1);
    EXPECT_EQ(ok->param0, "B");
    EXPECT_EQ(ok->param1, "大礼");
    // Covered are text that is not JSON, an array, RES as a string, PARAM2 missing, HINT as a
    // number, and a HINT that is not Base64. Empty fields are not the fault in the last ones,
    // since the answer above has an empty HINT and is read.
    for (const char* bad :
         {"", "<html>404</html>", "[1]", "{\"RES\":\"1\"}",
          "{\"RES\":1,\"HINT\":\"\",\"PARAM0\":\"\",\"PARAM1\":\"\"}",
          "{\"RES\":1,\"HINT\":5,\"PARAM0\":\"\",\"PARAM1\":\"\",\"PARAM2\":\"\"}",
          "{\"RES\":1,\"HINT\":\"***\",\"PARAM0\":\"\",\"PARAM1\":\"\",\"PARAM2\":"
          "\"\"}"}) {
        EXPECT_FALSE(chat::Json2ConsumeResponsePara(bad)) << bad;
    }
    auto item = chat::parseGiftItem(
        json{{"GIFTID", 3}, {"NAME", b64("跑车")}, {"PRICE", 5000}, {"LEVEL", 0}}.dump());
    ASSERT_TRUE(item);
    EXPECT_EQ(item->name, "跑车");
    EXPECT_FALSE(chat::parseGiftItem("{\"GIFTID\":\"3\",\"NAME\":\"\",\"PRICE\":1,\"LEVEL\":0}"));
    EXPECT_FALSE(chat::parseGiftItem("{\"GIFTID\":3,\"PRICE\":1,\"LEVEL\":0}"));
    EXPECT_FALSE(chat::parseGiftItem("not json"));
}

// The dialogs against a scripted poster.
class Dialogs : public ::testing::Test {
  protected:
    void SetUp() override {
        logPath_ = ::testing::TempDir() + "chat::test.log";
        // A log left by an earlier run is deleted so that the text searches see only lines of this
        // test.
        std::remove(logPath_.c_str());
        ASSERT_TRUE(log_.open(logPath_));
        log_.setLevel(platform::Log::kDebug);
        ctx_.roomData = &channel_;
        ctx_.privateInfo = [this](std::string s) { privateLines_.push_back(std::move(s)); };
        ctx_.post = [this](const std::string& url, const std::string& body) {
            posts_.push_back({url, body});
            chat::PostResult r;
            // An unset reply_ plays a failed post with an error text; a set one is handed back as
            // the answer. The call is recorded first, so the body of a failed post can be
            // inspected too.
            if (reply_) {
                r.answer = *reply_;
            } else {
                r.error = "WinHttpSendRequest Failed.Error 111";
            }
            return r;
        };
        ctx_.log = &log_;
        ctx_.consumeUrl = "http://127.0.0.1:1/service/consume";
        ctx_.gid = 10001;
        ctx_.token = "secret-token-xyz";
        ctx_.roomId = 1001;
    }
    std::string logText() {
        // Closing first puts buffered lines on disk. The log is not opened again, so call this
        // only after the logging that a test wants to check.
        log_.close();
        std::ifstream in(logPath_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    chat::test::RecordingChannel channel_;
    std::vector<std::string> privateLines_;
    std::vector<std::pair<std::string, std::string>> posts_;
    std::optional<std::string> reply_;
    platform::Log log_;
    std::string logPath_;
    chat::ConsumeContext ctx_;
};

// The answer decides the message, not the gift: the same item goes out as B when PARAM0 is "S" and
// as C followed by E when it is "B". PARAM1 supplies the text, and the session given to setTarget,
// 77, is the addressee.
TEST_F(Dialogs, GiftSendsWhatTheAnswerSays) {
    const std::string item =
        json{{"GIFTID", 3}, {"NAME", b64("跑车")}, {"PRICE", 5000}, {"LEVEL", 2}}.dump();
    // The limit counts PARAM1 alone: 256 bytes are not sent, while substr(1) leaves 255, which go
    // out as 256 with the leading letter.
    const std::string longText(256, 'x');
    struct Case {
        const char* what;
        std::optional<std::string> reply;
        std::vector<chat::test::Sent> sent;
        chat::ConsumeOutcome outcome;
        std::vector<std::string> privateLines;
    } cases[] = {
        {"small gift: B to the addressee",
         answer(1, "", "S", "玫瑰"),
         {{"B" + platform::utf8ToCodePage("玫瑰"), 77, 0}},
         chat::ConsumeOutcome::kDone,
         {}},
        {"big gift: C to the addressee, then E",
         answer(1, "", "B", "跑车"),
         {{"C" + platform::utf8ToCodePage("跑车"), 77, 0}, {"E", -1, 0}},
         chat::ConsumeOutcome::kDone,
         {}},
        {"other PARAM0: nothing", answer(1, "", "X", "?"), {}, chat::ConsumeOutcome::kDone, {}},
        {"broadcast of 256 bytes: nothing",
         answer(1, "", "S", longText),
         {},
         chat::ConsumeOutcome::kDone,
         {}},
        {"broadcast of 255 bytes: sent",
         answer(1, "", "S", longText.substr(1)),
         {{"B" + longText.substr(1), 77, 0}},
         chat::ConsumeOutcome::kDone,
         {}},
        {"refused: the private line",
         answer(0, "余额不足", "", ""),
         {},
         chat::ConsumeOutcome::kRefused,
         {"<font color=#FF0000>赠送礼物没成功！『余额不足』</font>"}},
        {"unreadable answer: stays open",
         std::string("<html>404</html>"),
         {},
         chat::ConsumeOutcome::kBadAnswer,
         {}},
        {"post failed: stays open", std::nullopt, {}, chat::ConsumeOutcome::kPostFailed, {}},
    };
    for (const Case& c : cases) {
        chat::GiftDialogLogic gift(ctx_);
        // The cases share one fixture, so these records are emptied each time. posts_ keeps
        // growing because the request ids of its first two entries are compared after the loop.
        channel_.sent.clear();
        privateLines_.clear();
        reply_ = c.reply;
        EXPECT_EQ(gift.send(), chat::ConsumeOutcome::kNothing) << "no gift chosen yet";
        ASSERT_TRUE(gift.chooseGift(item));
        EXPECT_EQ(gift.nameText(), "跑车");
        EXPECT_EQ(gift.priceText(), "5000");
        EXPECT_EQ(gift.giftLevel(), 2);
        gift.setTarget(10002, 77);
        gift.setCountText("3");
        EXPECT_EQ(gift.send(), c.outcome) << c.what;
        EXPECT_EQ(channel_.sent, c.sent) << c.what;
        EXPECT_EQ(privateLines_, c.privateLines) << c.what;
        // This holds in the failing cases as well, since the body is posted before the answer is
        // known. The count text "3" must arrive as the number 3.
        json body = bodyJson(posts_.back().second);
        EXPECT_EQ(body["OBJ"]["SUM"], 3) << c.what;
        EXPECT_EQ(body["TOGID"], 10002);
        EXPECT_EQ(body["OBJ"]["ID"], 3);
        EXPECT_EQ(body["OBJ"]["ROOMID"], 1001);
        // The gift stays chosen; choosing again resets the count.
        EXPECT_EQ(gift.countText(), "3");
        ASSERT_TRUE(gift.chooseGift(item));
        EXPECT_EQ(gift.countText(), "1");
    }
    // Each send is a request of its own.
    EXPECT_NE(bodyJson(posts_[0].second)["REQID"], bodyJson(posts_[1].second)["REQID"]);

    chat::GiftDialogLogic gift(ctx_);
    EXPECT_FALSE(gift.chooseGift("json::{broken"));
    EXPECT_EQ(gift.giftId(), 0);
    const std::string log = logText();
    EXPECT_NE(log.find("Json2ConsumeResponsePara Error.json::{broken"), std::string::npos);
    EXPECT_NE(log.find("Json2ConsumeResponsePara Error.<html>404</html>"), std::string::npos);
    EXPECT_NE(log.find("DEBUG - m_Gift_Count : 3 [.\\Dialog_Gift,88]"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR - WinHttpSendRequest Failed.Error 111"), std::string::npos);
    EXPECT_NE(log.find("INFO  - GIFT Json2ConsumeResponsePara. RES:0 HINT:余额不足 PARAM0: "
                       "PARAM1: PARAM2:BALANCE 1"),
              std::string::npos)
        << log;
    // The token is part of the posted bodies, so this shows that none of them reaches the log with
    // it.
    EXPECT_EQ(log.find("secret-token-xyz"), std::string::npos);
}

TEST_F(Dialogs, HornPostsTheMessageInTheCodePageAndNeverLogsTheToken) {
    chat::HornDialogLogic horn(ctx_);
    // An empty message is stopped before the poster. With reply_ still unset, a post would have
    // failed instead of giving kNothing.
    EXPECT_EQ(horn.publish("", true, "1001"), chat::ConsumeOutcome::kNothing);
    EXPECT_TRUE(posts_.empty());

    reply_ = answer(1, "", "", "");
    EXPECT_EQ(horn.publish("你好 horn", false, "1001"), chat::ConsumeOutcome::kDone);
    json body = bodyJson(posts_.back().second);
    EXPECT_EQ(body["OBJ"]["ROOMID"], 0) << "room link not ticked";
    // MSG is Base64 over the code page bytes, not over the UTF-8 of the argument.
    EXPECT_EQ(platform::base64Decode(body["OBJ"]["MSG"].get<std::string>()).value_or(""),
              platform::utf8ToCodePage("你好 horn"));
    EXPECT_EQ(body["TOKEN"], "secret-token-xyz");
    EXPECT_EQ(channel_.sent, (std::vector<chat::test::Sent>{{"D", -1, 0}}));

    EXPECT_EQ(horn.publish("x", true, "1001"), chat::ConsumeOutcome::kDone);
    // The room is passed as text but must arrive as a number, and only when the flag is set; the
    // horn before sent 0 for the same "1001".
    EXPECT_EQ(bodyJson(posts_.back().second)["OBJ"]["ROOMID"], 1001);

    reply_ = answer(0, "余额不足", "", "");
    // The accepted horns left their D behind, which would fail the check that a refusal sends
    // nothing.
    channel_.sent.clear();
    EXPECT_EQ(horn.publish("x", true, "1001"), chat::ConsumeOutcome::kRefused);
    EXPECT_TRUE(channel_.sent.empty());
    EXPECT_EQ(privateLines_, std::vector<std::string>{
                                 "<font color=#FF0000>小喇叭发布没成功！『余额不足』</font>"});
    reply_ = std::string("oops");
    EXPECT_EQ(horn.publish("x", true, "1001"), chat::ConsumeOutcome::kBadAnswer);

    const std::string log = logText();
    // The key stays in the log with an empty value, while the posted body above carries the real
    // token.
    EXPECT_NE(log.find("INFO  - Horn: p={\"CONSUMETYPE\":10,\"GID\":10001,\"TOKEN\":\"\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("HORN Json2ConsumeResponsePara. RES:1"), std::string::npos);
    EXPECT_EQ(log.find("secret-token-xyz"), std::string::npos) << log;

    auto pieces = chat::hornPreview("Alice(10001)", "hi", true);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].rgb, 0x0000FFu);
    EXPECT_EQ(pieces[1].rgb, 0x404040u);
    // The room link piece appears only when the last argument is true; without it two pieces
    // remain.
    EXPECT_EQ(pieces[2].text, "[房间入口]");
    EXPECT_EQ(chat::hornPreview("A", "hi", false).size(), 2u);
}

}  // namespace parla::room::chat::test
