// The room window's chat against the real room server, offscreen: the window
// logs in through the session library, the headless client is the other member.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "Support.h"
#include "platform/CodePage.h"
#include "platform/ProgramDirectory.h"
#include "room/chat/qt/Dialog_Panel.h"
#include "room/window/views/CdembaDlg.h"
#include "tools/testenv/MissingPart.h"
#include "ui/WebSchemes.h"
#include "viewlib/ClarvoLib.h"

namespace parla::room::test {
namespace {

using viewlib::test::ClientProcess;
using viewlib::test::field;
using viewlib::test::RoomdProcess;

// Polls, keeping the window's event loop running, until cond holds.
bool spinUntil(const std::function<bool()>& cond, int timeoutMs = 20000) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (cond()) {
            return true;
        }
        QTest::qWait(20);
    }
    return cond();
}

// The lines a chat page's script functions received, joined with '|' (empty
// when the page did not answer in time).
QString pageLines(ui::CMyHtmlView* v) {
    struct Answer {
        QString text;
        bool done = false;
    };
    auto answer = std::make_shared<Answer>();  // outlives a late callback
    v->page()->runJavaScript("got.join('|')", [answer](const QVariant& r) {
        answer->text = r.toString();
        answer->done = true;
    });
    spinUntil([&] { return answer->done; }, 5000);
    return answer->text;
}

class ChatWiringTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (RoomdProcess::programPath().empty() || ClientProcess::programPath().empty()) {
            PARLA_MISSING_PART("parla-roomd or parla-client is not part of this build");
        }
        platform::setCodePage("GBK");
        ASSERT_TRUE(server_.start({"trust-claimed-level = true"}));
        ASSERT_TRUE(dir_.isValid());
        QFile f(dir_.filePath("chat.html"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(
            "<html><body><script>var got=[];"
            "function OutputPrivateInfo(t){got.push(t);}"
            "function OutputPublicInfo(t){got.push(t);}"
            "function someone_in_out_info(t){got.push(t);}"
            "</script></body></html>");
        f.close();
        ASSERT_EQ(ClarvoLib_Initial(), 1);
    }

    CdembaDlg::Options options() const {
        CdembaDlg::Options o;
        o.launch.gid = 10004;
        o.launch.nickGid = 4;
        o.launch.nickName = "dave";
        o.launch.roomName = "Lobby Room";
        o.launch.roomId = 1001;
        const std::string page =
            QUrl::fromLocalFile(dir_.filePath("chat.html")).toString().toStdString();
        o.launch.prvUrl = page + "?prv";
        o.launch.pubUrl = page + "?pub";
        o.room.serverIp = "127.0.0.1";
        o.room.serverPort = server_.port();
        o.room.v1 = o.room.v2 = o.room.v3 = 300;
        o.user.levelInRoom = 100;
        o.pictureFolder = QString::fromStdString(platform::programDirectory());
        return o;
    }

    RoomdProcess server_;
    QTemporaryDir dir_;
    SessionValues values_;
    ClarvoSessionApi session_;
};

TEST_F(ChatWiringTest, MembersChatThroughTheWindowsPanelAndPages) {
    ClientProcess bob;
    ASSERT_TRUE(bob.start({"--port", std::to_string(server_.port()), "--gid", "10002", "--room",
                           "1001", "--nick", "bob", "--level", "100"}));
    const auto bobIn = bob.waitLine({"LOGGED_IN"});
    ASSERT_TRUE(bobIn);
    const int b = field(*bobIn, "sid");

    {
        CdembaDlg dlg(options(), session_, values_);
        dlg.resize(1280, 800);
        // The session ends before the window goes, also when a check fails early.
        struct EndSession {
            ~EndSession() { ClarvoLib_Uninitial(); }
        } endSession;
        ASSERT_NE(dlg.OnInitDialog(), 0);
        dlg.show();
        chat::CDialog_Panel* panel = dlg.chatPanel();
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(dlg.child("133"), panel);
        ASSERT_TRUE(spinUntil([&] {
            User u;
            return dlg.core().members().find(b, u);
        })) << "the window never saw bob";
        const int d = values_.ownSessionId.load();
        ASSERT_GT(d, 0);
        ASSERT_TRUE(bob.waitLine({"MEMBER_JOIN", "sid=" + std::to_string(d) + " "}));
        ui::CMyHtmlView* prv = dlg.chatView(chat::ChatView::kPrivateChat);
        ui::CMyHtmlView* pub = dlg.chatView(chat::ChatView::kPublicChat);
        ASSERT_TRUE(prv && pub);

        // Typed into the panel and sent with its button: bob gets it, to everybody.
        QTest::keyClicks(panel->edit(), "hello bob");
        QTest::mouseClick(panel->button(chat::CDialog_Panel::kIdSend), Qt::LeftButton);
        const auto got = bob.waitLine({"DATA", "from=" + std::to_string(d), "hello bob"});
        ASSERT_TRUE(got) << "bob saw no chat";
        EXPECT_EQ(field(*got, "kind"), 0);

        // bob's line shows on the public page, the login notice on the private one.
        bob.send("say hello all");
        const QString line =
            "<font color=blue><a href='#human::10002'>bob</a></font> 对 <font "
            "color=blue><a href='#human::0'>大家</a></font> 说 : hello all";
        EXPECT_TRUE(spinUntil([&] { return pageLines(pub).contains(line); }))
            << pageLines(pub).toStdString();
        EXPECT_TRUE(spinUntil([&] { return pageLines(prv).contains("登录服务器成功！"); }))
            << pageLines(prv).toStdString();
        // bob's arrival came before ours: only our own record is on the page.
        EXPECT_TRUE(pageLines(pub).contains("\"TYPE\":1,\"GID\":10004,"));

        // A "#human::" link's message (1152 with the GID) makes bob the addressee; a whisper
        // to him reaches him with the whisper flag.
        dlg.target().post(kMsgChooseMember, 0, 10002);
        ASSERT_TRUE(spinUntil([&] { return panel->chatTargetSessionId() == b; }));
        panel->whisperBox()->setChecked(true);
        QTest::keyClicks(panel->edit(), "psst");
        QTest::mouseClick(panel->button(chat::CDialog_Panel::kIdSend), Qt::LeftButton);
        const auto whisper = bob.waitLine({"DATA", "from=" + std::to_string(d), "psst"});
        ASSERT_TRUE(whisper);
        EXPECT_EQ(field(*whisper, "to"), b);
        EXPECT_EQ(field(*whisper, "kind"), 1);

        // bob leaves: the departure record reaches the public page, the addressee is cleared.
        EXPECT_EQ(bob.quit(), 0);
        EXPECT_TRUE(spinUntil([&] { return pageLines(pub).contains("\"TYPE\":0,\"GID\":10002,"); }))
            << pageLines(pub).toStdString();
        EXPECT_EQ(panel->chatTargetSessionId(), 0);
    }
}

}  // namespace
}  // namespace parla::room::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    parla::ui::registerWebSchemes();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
