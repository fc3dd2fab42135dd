// The gift, horn, broadcast and personal-centre windows with the real web back end and its
// pages in the real browser engine.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

#include "platform/Base64.h"
#include "platform/CodePage.h"
#include "room/app/PostForm.h"
#include "room/chat/qt/ConsumeDialogs.h"
#include "room/chat/tests/ChatFakes.h"
#include "ui/tests/TestSupport.h"
#include "web/tests/WebdProcess.h"

namespace parla::room::chat::test {

using nlohmann::json;
using ui::test::waitUntil;

constexpr int kAlice = 10001, kBob = 10002;

// Logs alice in to a running server and gives the dialogs a context with real posts but a
// recording channel. ctx_ points to channel_ and its callbacks capture the fixture, so a dialog
// must not outlive the test body.
class WithWebd : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp() also keeps the test body from running, so no test goes on
        // without a server or a token.
        ASSERT_TRUE(webd_.running()) << "parla-webd did not start";
        token_ = webd_.login("alice", "alice123");
        ASSERT_FALSE(token_.empty());
        ctx_.roomData = &channel_;
        ctx_.privateInfo = [this](std::string s) { privateLines_.push_back(std::move(s)); };
        ctx_.post = [](const std::string& url, const std::string& body) {
            chat::PostResult r;
            r.answer = room::PostForm(url, body.data(), body.size());
            if (!r.answer) {
                r.error = room::PostFormLastError();
            }
            return r;
        };
        ctx_.consumeUrl = webd_.baseUrl() + "/service/consume";
        ctx_.gid = kAlice;
        ctx_.token = token_;
        ctx_.roomId = 1001;
    }
    // Reads the balance from the answer to a fresh login. Sends made afterwards still use the
    // token from SetUp(), so a second login must not end the first. A missing field gives -1.
    std::int64_t balance() {
        auto a = webd_.postJson("/lobby/login", {{"NAME", "alice"}, {"PASSWORD", "alice123"}});
        return a.json().value("BALANCE", -1);
    }
    // A script without a result gives an empty QVariant, whose toBool() is false, so the polling
    // loops simply try again.
    QVariant evaluate(ui::CMyHtmlView& view, const QString& script) {
        return ui::test::runScript(view.page(), script).value_or(QVariant());
    }

    web::test::WebdProcess webd_;
    std::string token_;
    chat::test::RecordingChannel channel_;
    std::vector<std::string> privateLines_;
    chat::ConsumeContext ctx_;
};

TEST_F(WithWebd, GiftChosenInTheShopIsSentAndChargedOnce) {
    chat::Dialog_Gift dlg(ctx_, QString::fromStdString(webd_.baseUrl() + "/pages/gift.html"));
    dlg.resize(420, 320);
    dlg.show();
    // The page builds itself asynchronously. A click before gift3 exists would fail on a null
    // element.
    ASSERT_TRUE(waitUntil([&] {
        return dlg.view()->hasDocument() &&
               evaluate(*dlg.view(), "document.getElementById('gift3') !== null").toBool();
    }));
    // The strip below the page keeps its height; the view gets the rest of the 320 pixels.
    EXPECT_EQ(dlg.view()->geometry().height(), 320 - chat::Dialog_Gift::kBottomStrip);
    dlg.setTarget(kBob, 77);
    evaluate(*dlg.view(), "document.getElementById('gift3').click(); true");
    // The click travels from the browser engine to the dialog asynchronously, so the fields can be
    // checked only once the logic has the new gift.
    ASSERT_TRUE(waitUntil([&] { return dlg.logic().giftId() == 3; }));
    EXPECT_EQ(dlg.nameBox()->text(), QStringLiteral("跑车"));
    EXPECT_EQ(dlg.priceBox()->text(), QStringLiteral("5000"));
    EXPECT_EQ(dlg.countBox()->text(), QStringLiteral("1"));
    EXPECT_TRUE(dlg.nameBox()->isReadOnly());
    // Digits only in the count box.
    dlg.countBox()->clear();
    QTest::keyClicks(dlg.countBox(), "x-1");
    // The box was emptied before typing, so this 1 comes from the keys, with x and - dropped. It
    // is also the count for the send below.
    EXPECT_EQ(dlg.countBox()->text(), QStringLiteral("1"));

    // Charges are checked as differences from this value, so the test does not depend on alice's
    // starting balance.
    const std::int64_t before = balance();
    EXPECT_EQ(dlg.onSend(), chat::ConsumeOutcome::kDone);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(balance(), before - 5000);
    // One gift makes two messages: the text for session 77, then a bare "E" with target -1.
    ASSERT_EQ(channel_.sent.size(), 2u);
    EXPECT_EQ(channel_.sent[0].text[0], 'C');
    EXPECT_EQ(channel_.sent[0].target, 77);
    // Channel text is in the code page, so it is converted before the search.
    EXPECT_NE(platform::codePageToUtf8(channel_.sent[0].text).find("Alice"), std::string::npos);
    EXPECT_EQ(channel_.sent[1], (chat::test::Sent{"E", -1, 0}));

    // Three roses: SUM 3, charged 30.
    evaluate(*dlg.view(), "document.getElementById('gift1').click(); true");
    ASSERT_TRUE(waitUntil([&] { return dlg.logic().giftId() == 1; }));
    // The dialog hid itself after the first send, but its page stays loaded and can still be
    // clicked.
    dlg.countBox()->setText("3");
    EXPECT_EQ(dlg.onSend(), chat::ConsumeOutcome::kDone);
    // 5000 for the first gift and 3 * 10 for the roses.
    EXPECT_EQ(balance(), before - 5030);
    EXPECT_EQ(channel_.sent.back().text[0], 'B');

    // Too dear now: refused, the private line, nothing sent, nothing charged.
    channel_.sent.clear();
    evaluate(*dlg.view(), "document.getElementById('gift4').click(); true");
    ASSERT_TRUE(waitUntil([&] { return dlg.logic().giftId() == 4; }));
    EXPECT_EQ(dlg.onSend(), chat::ConsumeOutcome::kRefused);
    EXPECT_TRUE(channel_.sent.empty());
    // The list is not cleared during the test, so a single line also shows that the two successful
    // sends wrote none.
    EXPECT_EQ(privateLines_,
              std::vector<std::string>{"<font color=#FF0000>赠送礼物没成功！『余额不足』</font>"});
    EXPECT_EQ(balance(), before - 5030);
}

TEST_F(WithWebd, HornIsPublishedAndShownInTheBroadcastPanel) {
    chat::CDialog_SysBroadcast panel(QString::fromStdString(webd_.baseUrl() + "/pages/horn.html"),
                                     QPixmap());
    panel.resize(170, 150);
    panel.show();
    EXPECT_EQ(panel.publishButton()->geometry(), QRect(0, 1, 170, 26));
    // The view starts at the button's lower edge and keeps 2 pixels free at the other sides: 170 -
    // 4 = 166 wide and 150 - 26 - 2 = 122 high.
    EXPECT_EQ(panel.hornView()->geometry(), QRect(2, 26, 166, 122));
    ASSERT_TRUE(waitUntil([&] { return panel.hornView()->hasDocument(); }));
    int runs = 0;
    panel.setPublish([&] { ++runs; });
    panel.publishButton()->click();
    EXPECT_EQ(runs, 1);

    chat::CDialog_Horn horn(ctx_);
    horn.setSenderText("Alice(10001)");
    horn.setRoomIdText("1001");
    // insert() keeps the 160 characters that fit, and the x typed next finds no room. The
    // character is not ASCII, so the limit counts characters and not bytes.
    horn.messageBox()->insert(QString(161, QChar(0x4F60)));  // typed or pasted
    QTest::keyClicks(horn.messageBox(), "x");
    EXPECT_EQ(horn.messageBox()->text().size(), 160) << "the 161st character cannot be entered";
    horn.messageBox()->setText(QStringLiteral("大家好 horn"));
    EXPECT_EQ(horn.preview()->toPlainText(), QStringLiteral("Alice(10001)大家好 horn"));
    horn.roomLinkBox()->setChecked(true);
    EXPECT_TRUE(horn.preview()->toPlainText().endsWith(QStringLiteral("[房间入口]")));
    // Switched off again before sending, which is why the stored horn has ROOMID 0 below.
    horn.roomLinkBox()->setChecked(false);
    EXPECT_EQ(horn.onSend(), chat::ConsumeOutcome::kDone);
    // The channel carries only a bare "D"; the horn's text goes through the server and is read
    // back from there.
    EXPECT_EQ(channel_.sent, (std::vector<chat::test::Sent>{{"D", -1, 0}}));
    json list = webd_.get("/service/horns").json();
    ASSERT_EQ(list["HORNS"].size(), 1u);
    EXPECT_EQ(list["HORNS"][0]["ROOMID"], 0);
    // MSG is base64 over code page bytes, so the expected text is converted as well. A failed
    // decode gives an empty string and does not match.
    EXPECT_EQ(platform::base64Decode(list["HORNS"][0]["MSG"].get<std::string>()).value_or(""),
              platform::utf8ToCodePage("大家好 horn"));

    // What "D" does on every client: the horn page shows the new horn.
    ASSERT_TRUE(panel.hornView()->CallScript("vcGetHornMsg"));
    // The script call only starts the update; the new horn appears in the page some time later.
    ASSERT_TRUE(waitUntil([&] {
        return evaluate(*panel.hornView(), "document.getElementById('horns').textContent")
            .toString()
            .contains(QStringLiteral("大家好 horn"));
    }));
}

TEST_F(WithWebd, PersonalCentreKeepsItsPlaceAndItsButtonsEndIt) {
    chat::CDialog_PersonalCenter centre;
    const QString url = QString::fromStdString(webd_.baseUrl() + "/pages/personal.html?gid=10001");
    centre.move(120, 90);
    centre.OpenPersonalCentre(url, 420, 320);
    // Noted after the first opening, so the second one must take the new size without moving the
    // window.
    const QPoint at = centre.pos();
    centre.OpenPersonalCentre(url, 500, 360);
    EXPECT_EQ(centre.pos(), at);
    EXPECT_EQ(centre.size(), QSize(500, 360));
    ASSERT_TRUE(waitUntil([&] {
        return centre.view()->hasDocument() &&
               evaluate(*centre.view(), "document.getElementById('ButtonOK') !== null").toBool();
    }));
    // The click is repeated on each poll, because the button can exist before the page is ready to
    // act on it. The loop ends when the window hides.
    ASSERT_TRUE(waitUntil([&] {
        evaluate(*centre.view(), "document.getElementById('ButtonOK').click(); true");
        return !centre.isVisible();
    }));
    EXPECT_EQ(centre.result(), 1);
    centre.OpenPersonalCentre(url, 500, 360);
    // The window was opened anew, so the page has to be waited for again before Cancel can be
    // clicked.
    ASSERT_TRUE(waitUntil([&] {
        return centre.view()->hasDocument() &&
               evaluate(*centre.view(), "document.getElementById('ButtonCancel') !== null")
                   .toBool();
    }));
    ASSERT_TRUE(waitUntil([&] {
        evaluate(*centre.view(), "document.getElementById('ButtonCancel').click(); true");
        return !centre.isVisible();
    }));
    EXPECT_EQ(centre.result(), 2);

    // The space in the token must arrive as %20 for the URL to stay valid.
    EXPECT_EQ(chat::memberDetailsUrl("http://h/pages/userdetail.html", 1234, 10001, "t k"),
              "http://h/pages/userdetail.html?vgid=1234&gid=10001&t=t%20k");
}

}  // namespace parla::room::chat::test
