// The room window's member menu, gift dialog and horn dialog against the real web back end and
// room server, offscreen: alice (level 900) runs the window through the session library, dave
// and carol are headless clients.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <functional>
#include <memory>

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QTimer>

#include "Support.h"
#include "platform/Base64.h"
#include "platform/CodePage.h"
#include "platform/ProgramDirectory.h"
#include "room/chat/qt/ConsumeDialogs.h"
#include "room/window/views/CdembaDlg.h"
#include "room/window/views/MemberMenuView.h"
#include "tools/testenv/MissingPart.h"
#include "ui/WebSchemes.h"
#include "viewlib/ClarvoLib.h"
#include "web/tests/WebdProcess.h"

namespace parla::room::test {
namespace {

using viewlib::test::ClientProcess;
using viewlib::test::field;
using viewlib::test::RoomdProcess;

// Drives one long scenario in which menu commands, a gift and a horn sent from the window are
// checked at several ends: the lines two headless clients print, the window's own state, the web
// answers and finally the database. The fixture starts the web back end first, because the room
// server's settings contain its address, and the session library last. Users get a token and then
// a ticket from the web service before they join. The steps build on each other: session ids read
// at login select the later output lines, and the kick comes last because dave is the witness for
// earlier steps.
constexpr const char* kSecret = "admin-wiring-secret-77";

// Waits with qWait, which keeps Qt's event loop running, so posted messages and timers are still
// handled between polls. The limit counts waits, not clock time: 20000 ms is 1000 waits of 20 ms,
// and slow handlers stretch it. cond runs many times, so it must tolerate repetition.
bool spinUntil(const std::function<bool()>& cond, int timeoutMs = 20000) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (cond()) {
            return true;
        }
        QTest::qWait(20);
    }
    // One more look, for a condition that came true during the last wait; with a timeout of 0 this
    // is the single check.
    return cond();
}

// The token comes from the login and the ticket from the room check made with it; the ticket stays
// empty when the answer carries none.
struct Checked {
    std::string token;
    std::string ticket;
};

// Members are destroyed in reverse order, so the room server object goes before the web back end
// whose address it was given. The window holds on to session_ and values_, so it has to live in a
// narrower scope than the fixture.
class AdminWiringTest : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so the body can rely on both servers
    // and the library being up.
    void SetUp() override {
        if (RoomdProcess::programPath().empty() || ClientProcess::programPath().empty()) {
            PARLA_MISSING_PART("parla-roomd or parla-client is not part of this build");
        }
        platform::setCodePage("GBK");
        ASSERT_TRUE(webd_.running()) << "parla-webd did not start";
        // The address is read only after the web back end is known to run, and the secret is the
        // one webd_ was constructed with.
        ASSERT_TRUE(roomd_.start({"verify-url = " + webd_.baseUrl() + "/internal/verify",
                                  std::string("verify-secret = ") + kSecret}));
        // Paired with ClarvoLib_Uninitial, which the test calls through a scope guard while the
        // window still exists.
        ASSERT_EQ(ClarvoLib_Initial(), 1);
    }

    // Uses EXPECT because ASSERT cannot return from a function with a result. After a failure the
    // caller still gets a Checked, possibly with empty strings. A missing RES reads as -1 and so
    // fails like a refusal.
    Checked check(int gid, const std::string& name) {
        Checked c;
        c.token = webd_.login(name, name + "123");
        EXPECT_FALSE(c.token.empty()) << name;
        auto a =
            webd_.postJson("/service/check", {{"GID", gid}, {"TOKEN", c.token}, {"ROOMID", 1001}});
        EXPECT_EQ(a.json().value("RES", -1), 1) << a.body;
        c.ticket = a.json().value("TICKET", "");
        return c;
    }

    // Each client needs its own check, since the ticket is issued for one GID and room. The
    // process is started but not yet logged in on return; callers wait for its LOGGED_IN line.
    std::unique_ptr<ClientProcess> member(int gid, const std::string& name) {
        Checked c = check(gid, name);
        auto p = std::make_unique<ClientProcess>();
        std::vector<std::string> args = {"--port", std::to_string(roomd_.port()),
                                         "--gid",  std::to_string(gid),
                                         "--room", "1001",
                                         "--nick", name};
        // With no ticket the option is left out altogether; check() has already recorded that
        // failure.
        if (!c.ticket.empty()) {
            args.push_back("--ticket");
            args.push_back(c.ticket);
        }
        EXPECT_TRUE(p->start(args));
        return p;
    }

    web::test::WebdProcess webd_{{std::string("verify-secret = ") + kSecret}};
    RoomdProcess roomd_;
    SessionValues values_;
    ClarvoSessionApi session_;
};

TEST_F(AdminWiringTest, AdministratorActsOnMembersAndSendsGiftsAndHorns) {
    auto dave = member(10004, "dave");
    auto carol = member(10003, "carol");
    // The two optionals are tested before they are dereferenced below. The session ids are read
    // from these lines because the room server's ids differ from the fixed GIDs: d and c are
    // sessions, 10004 and 10003 are accounts.
    const auto daveIn = dave->waitLine({"LOGGED_IN"});
    const auto carolIn = carol->waitLine({"LOGGED_IN"});
    ASSERT_TRUE(daveIn && carolIn);
    const int d = field(*daveIn, "sid");
    const int c = field(*carolIn, "sid");

    const Checked alice = check(10001, "alice");
    CdembaDlg::Options o;
    o.launch.gid = 10001;
    o.launch.nickGid = 10001;
    o.launch.nickName = "Alice";
    o.launch.token = alice.token;
    o.launch.roomId = 1001;
    o.launch.roomName = "Lobby Room";
    o.launch.persistUrl = webd_.baseUrl() + "/service/persist";
    o.launch.consumeUrl = webd_.baseUrl() + "/service/consume";
    o.room.serverIp = "127.0.0.1";
    o.room.serverPort = roomd_.port();
    o.room.v1 = o.room.v2 = o.room.v3 = 300;
    o.user.levelInRoom = 900;
    o.user.role = 3;
    o.user.vip = 5;
    o.pictureFolder = QString::fromStdString(platform::programDirectory());
    // Without web pages there is no shop page to click in, so the gift is later handed to the
    // dialog as JSON.
    o.webViews = false;
    // Set before the window is initialised, so that the ticket is in place when the session logs
    // in.
    ClarvoLib_SetParameters(PARAM_LOGIN_TICKET, alice.ticket.c_str(),
                            static_cast<int>(alice.ticket.size()));
    {
        CdembaDlg dlg(o, session_, values_);
        dlg.resize(1280, 800);
        // Declared after dlg and therefore destroyed before it, also when an ASSERT leaves the
        // block early: the session ends while the window its events go to still exists.
        struct EndSession {
            ~EndSession() { ClarvoLib_Uninitial(); }
        } endSession;
        ASSERT_NE(dlg.OnInitDialog(), 0);
        dlg.show();
        // Login and the member list arrive asynchronously; the own session id is needed as well,
        // because it is read just below.
        ASSERT_TRUE(spinUntil([&] {
            User u;
            return dlg.core().members().find(d, u) && dlg.core().members().find(c, u) &&
                   values_.ownSessionId.load() > 0;
        })) << "the window never saw dave and carol";
        const int a = values_.ownSessionId.load();
        // The menu on a right click of dave's row; the test chooses the items.
        std::vector<std::vector<MenuEntry>> shown;
        int choice = 0;
        // Replaces the popup: records the entries offered and answers with the current choice, so
        // no nested menu loop has to be driven.
        dlg.menuRunner = [&](const std::vector<MenuEntry>& entries) {
            shown.push_back(entries);
            return choice;
        };
        // The message is queued, so choice is set first and the count of menus taken before
        // posting. True means only that the menu was offered; the effect of the item must be
        // awaited separately.
        auto choose = [&](int sid, int item) {
            choice = item;
            const std::size_t before = shown.size();
            dlg.target().post(kMsgMemberMenu, static_cast<std::uintptr_t>(sid), 0);
            return spinUntil([&] { return shown.size() > before; });
        };

        // The real popup for dave: its items as the menu logic gives them (closed again
        // without a choice).
        {
            User u;
            ASSERT_TRUE(dlg.core().members().find(d, u));
            const auto entries = buildMemberMenu(dlg.core().memberMenuState(u, true));
            QStringList texts;
            // Armed before runMemberMenu, which blocks in the popup's own loop; the timer fires
            // inside that loop and reads the items there.
            QTimer::singleShot(300, [&] {
                if (auto* m = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                    for (QAction* act : m->actions()) {
                        if (!act->isSeparator()) {
                            texts << act->text();
                        }
                    }
                    if (const char* dir = std::getenv("PARLA_SHOTS")) {
                        m->grab().save(QString::fromLocal8Bit(dir) + "/member-menu.png");
                    }
                    m->close();
                }
            });
            // Closing without a choice gives 0. The texts are filled in during this call, so they
            // can be compared only after it.
            EXPECT_EQ(runMemberMenu(&dlg, entries, dlg.mapToGlobal(QPoint(200, 200))), 0);
            EXPECT_EQ(texts, (QStringList{"查看用户资料", "补麦", "递到一麦", "递到二麦",
                                          "递到三麦", "踢出房间", "封IP", "禁止文字聊天(5分钟)"}));
        }

        // Mic 2 to dave.
        ASSERT_TRUE(choose(d, kMenuHandMic2));
        // Ten entries against the eight texts read from the popup, because separators are entries
        // too: three groups have two between them.
        EXPECT_EQ(shown.back().size(), 10u) << "details, mic and discipline items";
        // The space after the session id keeps a short id from matching a longer one, as "sid=1"
        // would match "sid=12".
        ASSERT_TRUE(dave->waitLine({"TOKEN_STATUS", "sid=" + std::to_string(d) + " ", "token=2",
                                    "status=1", "by=" + std::to_string(a)}));
        // A held mic: its video window's menu has no administrator items.
        ASSERT_TRUE(spinUntil([&] { return dlg.core().video(1).holder() == d; }));
        // The last recorded menu had ten entries, so a size of one can come only from this new
        // menu.
        dlg.core().openMemberMenu(d, false);
        ASSERT_TRUE(spinUntil([&] { return shown.back().size() == 1; }));

        // Five minutes without text chat for carol: muted on the server, told in a notice.
        ASSERT_TRUE(choose(c, kMenuNoChat));
        ASSERT_TRUE(carol->waitLine({"CHAT_ENABLE", "sid=" + std::to_string(c) + " ", "enable=0"}));
        ASSERT_TRUE(
            dave->waitLine({"DATA", "from=" + std::to_string(a), "to=" + std::to_string(c)}))
            << "the notice to carol";
        // Absence cannot be waited for, so dave's own line, sent after carol's, marks the moment
        // to count hers.
        carol->send("say muted words");
        dave->send("say still here");
        ASSERT_TRUE(dave->waitLine({"DATA", "still here"}));
        EXPECT_EQ(dave->countLines({"DATA", "muted words"}), 0u);

        // A big gift to dave: charged once, "C" then "E" reach every member.
        const std::int64_t before =
            webd_.postJson("/lobby/login", {{"NAME", "alice"}, {"PASSWORD", "alice123"}})
                .json()
                .value("BALANCE", -1);
        chat::Dialog_Gift* gift = dlg.giftDialog();
        ASSERT_NE(gift, nullptr);
        // The gift goes to the chat target: a click on dave's name makes him both.
        dlg.target().post(kMsgChooseMember, 0, 10004);
        // The message names a GID, and the dialog must have resolved it to dave's session before
        // the gift is sent.
        ASSERT_TRUE(spinUntil([&] { return gift->logic().targetSessionId() == d; }));
        EXPECT_EQ(gift->logic().targetGid(), 10004);
        ASSERT_TRUE(gift->chooseGift(nlohmann::json{
            {"GIFTID", 3}, {"NAME", platform::base64Encode("跑车")}, {"PRICE", 5000}, {"LEVEL", 0}}
                                         .dump()));
        gift->countBox()->setText("1");
        gift->show();
        if (const char* dir = std::getenv("PARLA_SHOTS")) {
            QTest::qWait(200);
            gift->grab().save(QString::fromLocal8Bit(dir) + "/gift-dialog.png");
        }
        EXPECT_EQ(gift->onSend(), chat::ConsumeOutcome::kDone);
        EXPECT_FALSE(gift->isVisible());
        for (ClientProcess* p : {dave.get(), carol.get()}) {
            const auto big = p->waitLine({"DATA", "from=" + std::to_string(a), "text=C"});
            ASSERT_TRUE(big);
            // The "to" field names the receiver of the gift, not of the line: carol's copy also
            // says dave.
            EXPECT_EQ(field(*big, "to"), d);
            ASSERT_TRUE(p->waitLine({"DATA", "from=" + std::to_string(a), "to=-1", "text=E"}));
        }
        // One gift at 5000 must cost exactly that: a balance of 20000 would become 15000, and a
        // double charge would leave 10000. Read before the horn is sent, so the horn cannot affect
        // the sum.
        EXPECT_EQ(webd_.postJson("/lobby/login", {{"NAME", "alice"}, {"PASSWORD", "alice123"}})
                      .json()
                      .value("BALANCE", -1),
                  before - 5000);
        // A horn with the room link unticked: ROOMID 0, "D" to everybody.
        chat::CDialog_Horn horn(dlg.consumeContext(), &dlg);
        horn.setSenderText(QStringLiteral("Alice(10001)"));
        // The room number is filled in although the link is not ticked, so the ROOMID of 0 read
        // back below shows that the tick decides, not an empty text.
        horn.setRoomIdText(QStringLiteral("1001"));
        horn.messageBox()->setText(QStringLiteral("大家好"));
        if (const char* dir = std::getenv("PARLA_SHOTS")) {
            horn.show();
            QTest::qWait(200);
            horn.grab().save(QString::fromLocal8Bit(dir) + "/horn-dialog.png");
        }
        EXPECT_EQ(horn.onSend(), chat::ConsumeOutcome::kDone);
        for (ClientProcess* p : {dave.get(), carol.get()}) {
            ASSERT_TRUE(p->waitLine({"DATA", "from=" + std::to_string(a), "to=-1", "text=D"}));
        }
        const auto horns = webd_.get("/service/horns").json();
        // Fatal, because the next line indexes the first element.
        ASSERT_EQ(horns["HORNS"].size(), 1u);
        EXPECT_EQ(horns["HORNS"][0]["ROOMID"], 0);

        // Dave forges a gift line: it reaches nobody.
        dave->send("data " + std::to_string(c) + " 0 Bforged gift");
        // Sent by the same client after the forged line, so once carol has this one, the forged
        // line would have reached her too had it been passed on.
        dave->send("say after the forgery");
        ASSERT_TRUE(carol->waitLine({"DATA", "after the forgery"}));

        // Kick dave: his client is told and closes, the others see him go.
        ASSERT_TRUE(choose(d, kMenuKick));
        ASSERT_TRUE(dave->waitLine({"KICKED"}));
        ASSERT_TRUE(carol->waitLine({"MEMBER_LEAVE", "sid=" + std::to_string(d)}));
        // The window's own list is updated by its session separately from carol's client, so it
        // gets its own wait.
        ASSERT_TRUE(spinUntil([&] {
            User u;
            return !dlg.core().members().find(d, u);
        }));
        EXPECT_EQ(carol->countLines({"DATA", "Bforged"}), 0u);
        // A fresh login supplies the token, so an old one is not the reason for the refusal. The
        // default of -1 keeps a missing RES from passing as the expected 0.
        EXPECT_EQ(webd_
                      .postJson("/service/check", {{"GID", 10004},
                                                   {"TOKEN", webd_.login("dave", "dave123")},
                                                   {"ROOMID", 1001}})
                      .json()
                      .value("RES", -1),
                  0)
            << "a kicked member is kept out";
        dlg.close();
    }
    // All web requests are finished by now; the back end is stopped before its database is opened
    // for reading.
    webd_.stop();
    SQLite::Database db(webd_.databasePath(), SQLite::OPEN_READONLY);
    // Counts only effective actions by alice. COUNT yields a row even when nothing matches, so -1
    // means the query gave none and cannot equal an expected count.
    auto actions = [&](int type, int toGid) {
        SQLite::Statement q(db,
                            "SELECT COUNT(*) FROM actions WHERE type = ? AND gid = 10001 AND "
                            "to_gid = ? AND effective = 1");
        q.bind(1, type);
        q.bind(2, toGid);
        return q.executeStep() ? q.getColumn(0).getInt() : -1;
    };
    // Exactly one row each: an unrecorded action would give 0 and a repeated one 2.
    EXPECT_EQ(actions(5, 10003), 1);
    EXPECT_EQ(actions(3, 10004), 1);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM gift_log WHERE gid = 10001 AND to_gid = 10004")
                  .getInt(),
              1);
}

}  // namespace
}  // namespace parla::room::test

// Google Test takes its own flags out of argv before Qt sees the rest. Listing the tests returns
// before QApplication exists, so it needs no display. Custom web schemes have to be registered
// before the application object is created, which then outlives all windows the tests open.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    parla::ui::registerWebSchemes();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
