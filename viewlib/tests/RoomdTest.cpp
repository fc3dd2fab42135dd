// Sessions against the real room server parla-roomd on loopback: several
// headless clients (parla-client, each on the ClarvoLib_* exports) and, where
// the test needs the exports' own results, this process as one more client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "LibrarySetUp.h"
#include "Support.h"
#include "tools/testenv/MissingPart.h"
#include "viewlib/ClarvoLib.h"

namespace parla::viewlib::test {

namespace {

// Runs a real server process and headless client processes for each test, and judges the session
// by the text lines the clients print. A test starts the server first, since client() passes its
// port on, then starts a client and calls loggedIn(), which waits for the session id. From there
// it drives clients with send() and checks the result with waitLine(). Where something must not
// happen, the test first waits for a later event and then expects countLines() to be 0.
class RoomdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (RoomdProcess::programPath().empty() || ClientProcess::programPath().empty()) {
            PARLA_MISSING_PART("parla-roomd or parla-client is not part of this build");
        }
    }

    void startServer(std::vector<std::string> config = {}) {
        // Makes the server accept the level a client claims with --level, so tests can choose 100,
        // 500 or 900 without a back end.
        config.push_back("trust-claimed-level = true");
        ASSERT_TRUE(server_.start(config));
    }

    // Starts a client and waits for its login; returns its session id (0: refused or failed).
    ClientProcess& client(const std::string& nick, int gid, int level,
                          std::vector<std::string> extra = {}, int room = 1001) {
        // Only the process is started here. The login is awaited separately by loggedIn(), which
        // lets a test also work with a client whose login is refused.
        auto c = std::make_unique<ClientProcess>();
        std::vector<std::string> args = {
            "--port",  std::to_string(server_.port()), "--gid",  std::to_string(gid),
            "--room",  std::to_string(room),           "--nick", nick,
            "--level", std::to_string(level)};
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_TRUE(c->start(args));
        clients_.push_back(std::move(c));
        // The vector holds pointers, so this reference stays valid when later calls add clients
        // and the vector reallocates.
        return *clients_.back();
    }
    // Returns 0 when no LOGGED_IN line arrives in time, so callers test for a value above 0 before
    // they use the id.
    static int loggedIn(ClientProcess& c) {
        const auto line = c.waitLine({"LOGGED_IN"});
        return line ? field(*line, "sid") : 0;
    }
    // The trailing space ends the number: "sid=1 " does not match "sid=12 ". It fits only lines
    // where another field follows the id; the MEMBER_LEAVE and TOKEN_OP checks build the text
    // without it.
    static std::string sid(int s) { return "sid=" + std::to_string(s) + " "; }

    // Declared before the clients, hence destroyed after them: the client objects go while the
    // server object still exists.
    RoomdProcess server_;
    std::vector<std::unique_ptr<ClientProcess>> clients_;
};

TEST_F(RoomdTest, MembersArriveWithTheirTailsIntact) {
    startServer();
    ClientProcess& alice = client("alice", 10001, 900, {"--vip", "3", "--nick-gid", "777"});
    const int a = loggedIn(alice);
    ASSERT_GT(a, 0);
    ClientProcess& bob = client("bob", 10002, 500, {"--icon", "5", "--role", "2"});
    const int b = loggedIn(bob);
    ASSERT_GT(b, 0);
    // alice learns of bob with bob's block, bob learns of alice and himself
    const auto join = alice.waitLine({"MEMBER_JOIN", sid(b)});
    ASSERT_TRUE(join);
    EXPECT_EQ(field(*join, "level"), 500);
    EXPECT_EQ(field(*join, "gid"), 10002);
    EXPECT_NE(join->find("nick=bob"), std::string::npos);
    // icon 5 at byte 0, role 2 at byte 8, "bob" from byte 32
    EXPECT_NE(join->find("block=05000000000000000200"), std::string::npos) << *join;
    // 62 6F 62 is "bob" in hex; the zero bytes around it show that the name starts cleanly and is
    // terminated.
    EXPECT_NE(join->find("00626F6200"), std::string::npos) << *join;
    const auto seenByBob = bob.waitLine({"MEMBER_JOIN", sid(a)});
    ASSERT_TRUE(seenByBob);
    // Nine bytes from the start of alice's block: icon 0, then vip 3 at byte 1, then 777 (0x0309)
    // in little-endian order as 09 03 00 00 from byte 4, then role 0 at byte 8.
    EXPECT_NE(seenByBob->find("block=000300000903000000"), std::string::npos) << *seenByBob;
    EXPECT_NE(seenByBob->find("nick=alice"), std::string::npos);
    // A newcomer is also told of its own arrival, not only of the members already there.
    EXPECT_TRUE(bob.waitLine({"MEMBER_JOIN", sid(b)}));
    EXPECT_TRUE(bob.waitLine({"TOKEN_CONFIG token=3"}));
    // bob leaves: alice sees it
    EXPECT_EQ(bob.quit(), 0);
    EXPECT_TRUE(alice.waitLine({"MEMBER_LEAVE", "sid=" + std::to_string(b)}));
}

struct Refusal {
    const char* name;
    std::vector<std::string> config;
    // Equal gids make the second login a duplicate of the first; different gids leave only the
    // limits in the config to refuse it.
    int firstGid, secondGid, room;
    bool olderRefused;  // the first session gets the refusal (REASON 5)
    int reason;
};

// GoogleTest finds this by its name and signature and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

class RoomdRefusal : public RoomdTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RoomdRefusal, LoginAckCarriesTheReason) {
    const Refusal& r = GetParam();
    startServer(r.config);
    ClientProcess& first = client("first", r.firstGid, 500);
    // The first session must be in before the second starts; otherwise either of them could take
    // the only place or count as the older login.
    ASSERT_GT(loggedIn(first), 0);
    ClientProcess& second = client("second", r.secondGid, 500, {}, r.room);
    ClientProcess& refused = r.olderRefused ? first : second;
    // For the replaced session this refusal comes after its LOGGED_IN, so a LOGIN_ACK with ack=0
    // can also end a session that was already running.
    const auto ack = refused.waitLine({"LOGIN_ACK"});
    ASSERT_TRUE(ack);
    EXPECT_EQ(field(*ack, "ack"), 0);
    EXPECT_EQ(field(*ack, "reason"), r.reason);
    if (!r.olderRefused) {
        // Holds only where the newcomer is refused. With duplicate-login = replace the second
        // client is the one that stays.
        EXPECT_EQ(second.countLines({"LOGGED_IN"}), 0u);
    }
}

// Each row needs just two logins. In ServerFull, for example, gid 10001 takes the single session
// and 10002 is answered with reason 2. The two duplicate rows differ only in the policy, which
// decides whether the newer login gets reason 4 or the older one reason 5.
INSTANTIATE_TEST_SUITE_P(
    Roomd, RoomdRefusal,
    ::testing::Values(
        Refusal{"ServerFull", {"max-sessions = 1"}, 10001, 10002, 1001, false, 2},
        Refusal{"RoomFull", {"max-room-members = 1"}, 10001, 10002, 1001, false, 3},
        Refusal{"AlreadyInRoom", {"duplicate-login = refuse"}, 10001, 10001, 1001, false, 4},
        Refusal{
            "EnteredAgainElsewhere", {"duplicate-login = replace"}, 10001, 10001, 1001, true, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls server_.start() directly because startServer() would add trust-claimed-level.
TEST_F(RoomdTest, LoginRefusedWhenTheBackEndCannotBeAsked) {
    // No trusted levels: the server asks a back end that does not answer.
    ASSERT_TRUE(server_.start({"verify-url = http://127.0.0.1:9/internal/verify",
                               "verify-secret = test-secret", "verify-timeout-ms = 2000"}));
    ClientProcess& c = client("x", 10001, 900, {"--ticket", "ticket-of-the-test"});
    const auto ack = c.waitLine({"LOGIN_ACK"});
    ASSERT_TRUE(ack);
    EXPECT_EQ(field(*ack, "ack"), 0);
    EXPECT_EQ(field(*ack, "reason"), 7);
}

TEST_F(RoomdTest, LevelChangesAndRefusedCommands) {
    startServer();
    ClientProcess& alice = client("alice", 10001, 900);
    const int a = loggedIn(alice);
    ClientProcess& carol = client("carol", 10003, 100);
    const int c = loggedIn(carol);
    ClientProcess& bob = client("bob", 10002, 100);
    const int b = loggedIn(bob);
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(alice.waitLine({"MEMBER_JOIN", sid(b)}));
    // carol, level 100, may not kick, set a mic duration, or hand out a mic (gated locally)
    carol.send("cmd 0x1002 " + std::to_string(b) + " 0");
    carol.send("cmd 0x1107 1 60");
    carol.send("cmd 0x1105 " + std::to_string(b) + " 1");
    ASSERT_TRUE(carol.waitLine({"OK cmd 0"}));  // the assign never left the client
    // This line is sent after the three commands. Once bob has it, a kick or a new mic duration
    // would have reached him already, which gives the zero counts below their meaning.
    carol.send("say marker");
    // The client puts an "A" before the text it sends, so "say marker" arrives as "Amarker".
    ASSERT_TRUE(bob.waitLine({"DATA", "text=Amarker"}));
    EXPECT_EQ(bob.countLines({"KICKED"}), 0u);
    EXPECT_EQ(bob.countLines({"TOKEN_CONFIG token=1 enable=1 duration=60"}), 0u);
    EXPECT_EQ(bob.countLines({"TOKEN_STATUS"}), 0u);
    // alice, level 900, appoints bob a temporary administrator
    alice.send("cmd 0x1003 " + std::to_string(b) + " 500");
    ASSERT_TRUE(carol.waitLine({"MEMBER_LEVEL", sid(b), "level=500"}));
    // Bob must have this event before he sends the next command, because his client checks the
    // level it currently holds before anything goes out.
    ASSERT_TRUE(bob.waitLine({"MEMBER_LEVEL", sid(b), "level=500"}));
    // bob now may hand out a mic: his own level was raised with the event
    bob.send("cmd 0x1105 " + std::to_string(c) + " 2");
    ASSERT_TRUE(bob.waitLine({"OK cmd 1"}));
    const auto given = alice.waitLine({"TOKEN_STATUS", sid(c), "token=2", "status=1"});
    ASSERT_TRUE(given);
    // The event names the member who handed out the mic, not just the one who received it.
    EXPECT_EQ(field(*given, "by"), b);
}

TEST_F(RoomdTest, MicQueueJoinLeaveAndMove) {
    startServer();
    ClientProcess& alice = client("alice", 10001, 900);
    const int a = loggedIn(alice);
    ASSERT_GT(a, 0);
    for (int mic = 1; mic <= 3; ++mic) {  // locked mics: the queue only fills
        alice.send("cmd 0x1106 " + std::to_string(mic) + " 2");
        ASSERT_TRUE(alice.waitLine({"TOKEN_CONFIG token=" + std::to_string(mic), "enable=2"}));
    }
    // Bob and carol join after the mics are locked. With a free mic, queueing would hand it out at
    // once, as the free mic test shows.
    ClientProcess& bob = client("bob", 10002, 100);
    const int b = loggedIn(bob);
    ClientProcess& carol = client("carol", 10003, 100);
    const int c = loggedIn(carol);
    ASSERT_TRUE(b && c);
    ASSERT_TRUE(alice.waitLine({"MEMBER_JOIN", sid(c)}));
    bob.send("queue");
    // Waiting for bob's entry before carol queues fixes the order as bob, carol, so that moving
    // carol is a real change.
    ASSERT_TRUE(alice.waitLine({"TOKEN_OP op=2", "sid=" + std::to_string(b)}));
    carol.send("queue");
    ASSERT_TRUE(alice.waitLine({"TOKEN_OP op=2", "sid=" + std::to_string(c)}));
    alice.send("cmd 0x1108 " + std::to_string(c) + " 1");
    const auto moved = bob.waitLine({"TOKEN_OP_EX op=3"});
    ASSERT_TRUE(moved);
    EXPECT_EQ(field(*moved, "p0"), c);
    EXPECT_EQ(field(*moved, "p1"), 1);
    bob.send("unqueue");
    // The op numbers of TOKEN_OP and TOKEN_OP_EX are separate: op=3 is leaving the queue here, but
    // moving a member in the TOKEN_OP_EX above.
    ASSERT_TRUE(carol.waitLine({"TOKEN_OP op=3", "sid=" + std::to_string(b)}));
    // No mic changed hands during the whole test, since all three were locked.
    EXPECT_EQ(alice.countLines({"TOKEN_STATUS"}), 0u);
}

TEST_F(RoomdTest, FreeMicIsHandedOutAndReleasedAtTheEndOfItsDuration) {
    // the server's mics (the back end's when it asks one, never a client's): mic 1 lasts one
    // second; the client's own ROOMPARA changes nothing
    startServer({"default-room-para = 1;300;300"});
    ClientProcess& alice = client("alice", 10001, 900, {"--room-para", "600;600;600"});
    ASSERT_GT(loggedIn(alice), 0);
    // The duration is the first value of default-room-para. Had alice's own parameters counted, it
    // would be 600.
    ASSERT_TRUE(alice.waitLine({"TOKEN_CONFIG token=1 enable=1 duration=1"}));
    ClientProcess& bob = client("bob", 10002, 100);
    const int b = loggedIn(bob);
    ASSERT_GT(b, 0);
    bob.send("queue");
    const auto taken = alice.waitLine({"TOKEN_STATUS", sid(b), "token=1", "status=1"});
    ASSERT_TRUE(taken);
    // 0 means that no member gave the mic: the server assigned it from the queue.
    EXPECT_EQ(field(*taken, "by"), 0);
    // Nobody sends a release. The status falls back to 0 when the one second is over.
    ASSERT_TRUE(alice.waitLine({"TOKEN_STATUS", sid(b), "token=1", "status=0"}));
    ASSERT_TRUE(bob.waitLine({"TOKEN_STATUS", sid(b), "token=1", "status=0"}));
}

TEST_F(RoomdTest, KickRemovesTheMember) {
    startServer();
    ClientProcess& alice = client("alice", 10001, 900);
    ASSERT_GT(loggedIn(alice), 0);
    ClientProcess& bob = client("bob", 10002, 100);
    const int b = loggedIn(bob);
    ASSERT_GT(b, 0);
    ASSERT_TRUE(alice.waitLine({"MEMBER_JOIN", sid(b)}));
    alice.send("cmd 0x1002 " + std::to_string(b) + " 0");
    ASSERT_TRUE(bob.waitLine({"KICKED"}));
    ASSERT_TRUE(alice.waitLine({"MEMBER_LEAVE", "sid=" + std::to_string(b)}));
}

TEST_F(RoomdTest, ChatDisabledAndEnabledAgain) {
    startServer({"chat-mute-ms = 1500"});
    ClientProcess& alice = client("alice", 10001, 900);
    ASSERT_GT(loggedIn(alice), 0);
    ClientProcess& bob = client("bob", 10002, 100);
    const int b = loggedIn(bob);
    ASSERT_GT(b, 0);
    ASSERT_TRUE(alice.waitLine({"MEMBER_JOIN", sid(b)}));
    alice.send("cmd 0x1005 " + std::to_string(b) + " 0");
    // Bob speaks only after the mute has reached him, so his next line is sent as a muted member.
    ASSERT_TRUE(bob.waitLine({"CHAT_ENABLE", sid(b), "enable=0"}));
    bob.send("say muted");
    alice.send("say marker");
    ASSERT_TRUE(bob.waitLine({"DATA", "text=Amarker"}));
    // The sender receives her own public line too, so alice can wait for the marker herself.
    ASSERT_TRUE(alice.waitLine({"DATA", "text=Amarker"}));
    EXPECT_EQ(alice.countLines({"text=Amuted"}), 0u);
    // No client asks for this; the mute runs out after the configured 1500 ms and the server
    // announces it to the room.
    ASSERT_TRUE(alice.waitLine({"CHAT_ENABLE", sid(b), "enable=1"}));
    bob.send("say back");
    EXPECT_TRUE(alice.waitLine({"DATA", "text=Aback"}));
}

// An HTTP CONNECT tunnel carries TCP only, while the stream channel runs over UDP. The login
// therefore succeeds first, and the error comes from the closed stream channel afterwards.
TEST_F(RoomdTest, ThroughAnHttpProxyTheStreamChannelStaysClosed) {
    startServer();
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.start(ProxyProcess::Kind::kHttp, server_.port()));
    ClientProcess& alice = client("alice", 10001, 900);
    ASSERT_GT(loggedIn(alice), 0);
    ClientProcess& bob = client("bob", 10002, 100,
                                {"--proxy-type", "133", "--proxy-host", "127.0.0.1", "--proxy-port",
                                 std::to_string(proxy.port())});
    const int b = loggedIn(bob);
    ASSERT_GT(b, 0);  // the control channel went through the tunnel
    EXPECT_TRUE(alice.waitLine({"MEMBER_JOIN", sid(b)}));
    const auto error = bob.waitLine({"ERROR"});
    ASSERT_TRUE(error);
    EXPECT_EQ(field(*error, "code"), 1001);
    // The failure is reported once, although the client keeps running.
    EXPECT_EQ(bob.countLines({"ERROR"}), 1u);
}

// SOCKS5 can relay UDP as well, so proxy type 144 opens the stream channel that type 133 leaves
// closed.
TEST_F(RoomdTest, ThroughASocks5ProxyBothChannelsWork) {
    startServer();
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.start(ProxyProcess::Kind::kSocks5, server_.port()));
    ClientProcess& alice = client("alice", 10001, 900);
    const int a = loggedIn(alice);
    ASSERT_GT(a, 0);
    ClientProcess& bob = client("bob", 10002, 100,
                                {"--proxy-type", "144", "--proxy-host", "127.0.0.1", "--proxy-port",
                                 std::to_string(proxy.port())});
    const int b = loggedIn(bob);
    ASSERT_GT(b, 0);
    bob.send("say via socks");
    const auto line = alice.waitLine({"DATA", "text=Avia socks"});
    ASSERT_TRUE(line);
    EXPECT_EQ(field(*line, "from"), b);
    alice.send("to " + std::to_string(b) + " back");
    ASSERT_TRUE(bob.waitLine({"DATA", "text=Aback"}));
    // A stream channel that failed to open would show up as an ERROR line, as it does through the
    // HTTP proxy.
    EXPECT_EQ(bob.countLines({"ERROR"}), 0u);
}

// This process is the third member, through the exports directly.
class RoomdInProcess : public RoomdTest {
  protected:
    void SetUp() override {
        RoomdTest::SetUp();
        // A skip inside the base SetUp() returns only from that function, so it has to be checked
        // here before the library is initialised.
        if (IsSkipped()) {
            return;
        }
        ASSERT_TRUE(initialiseLibrary(events_));
    }
    // Runs before the fixture's members are destroyed, so events_ still exists while the library
    // shuts down.
    void TearDown() override { ClarvoLib_Uninitial(); }

    int logIn(int gid, const std::string& nick) {
        LoginRequest r = makeRequest(server_.port(), gid, 1001, 100, nick);
        EXPECT_NE(ClarvoLib_LoginServer(&r), 0);
        // The session id is the event's value at index 1; 0 stands for a login that brought no
        // event in time.
        const auto e = events_.waitKind(EVT_LOGGED_IN);
        return e ? (*e)[1] : 0;
    }

    EventLog events_;
};

TEST_F(RoomdInProcess, RoomDataToAllToOneAndWhispered) {
    startServer();
    ClientProcess& alice = client("alice", 10001, 900);
    const int a = loggedIn(alice);
    ClientProcess& bob = client("bob", 10002, 100);
    const int b = loggedIn(bob);
    const int d = logIn(10004, "dave");
    ASSERT_TRUE(a && b && d);
    // Makes sure dave is a member before alice speaks, or he could miss her first line.
    ASSERT_TRUE(alice.waitLine({"MEMBER_JOIN", sid(d)}));

    // Fetches one message into a buffer with 8 spare bytes filled with 'Z'. The byte just past the
    // capacity must still be 'Z', which catches a write beyond the stated size.
    auto fetch = [&](int capacity, std::string& text, int& from, int& to, int& kind) {
        std::vector<char> buffer(static_cast<std::size_t>(capacity) + 8, 'Z');
        const int n = ClarvoLib_FetchData(buffer.data(), capacity, &from, &to, &kind);
        // The result is the full message length and can exceed what was copied: with capacity 10
        // and a 30-byte message, 10 characters are taken.
        text.assign(buffer.data(), static_cast<std::size_t>(std::max(0, std::min(n, capacity))));
        EXPECT_EQ(buffer[static_cast<std::size_t>(capacity)], 'Z');
        return n;
    };
    std::string text;
    int from = 0, to = 0, kind = 0;

    // to everybody: 30 bytes, fetched into 10
    alice.send("say 12345678901234567890123456789");
    ASSERT_TRUE(events_.waitKind(EVT_DATA_READY));
    // 29 digits plus the leading "A" make 30.
    EXPECT_EQ(fetch(10, text, from, to, kind), 30);
    EXPECT_EQ(text, "A123456789");
    EXPECT_EQ(from, a);
    EXPECT_EQ(to, -1);
    EXPECT_EQ(kind, 0);
    ASSERT_TRUE(bob.waitLine({"DATA", "len=30", "text=A12345678901234567890123456789"}));

    // a public line addressed to bob: the whole room sees it, dave too
    events_.clear();
    // The log was cleared just before, so the wait for EVT_DATA_READY below cannot be met by the
    // earlier message.
    alice.send("to " + std::to_string(b) + " just for bob");
    const auto toBob = bob.waitLine({"DATA", "text=Ajust for bob"});
    ASSERT_TRUE(toBob);
    EXPECT_EQ(field(*toBob, "to"), b);
    EXPECT_EQ(field(*toBob, "kind"), 0);
    ASSERT_TRUE(events_.waitKind(EVT_DATA_READY));
    // 13 is "A" plus 12 characters. It also shows that the cut-off fetch consumed its whole
    // message: the 20 bytes that did not fit are not returned here.
    EXPECT_EQ(fetch(100, text, from, to, kind), 13);
    EXPECT_EQ(text, "Ajust for bob");
    EXPECT_EQ(from, a);
    EXPECT_EQ(to, b);
    EXPECT_EQ(kind, 0);
    // whispered to dave: bob never sees it
    events_.clear();
    alice.send("whisper " + std::to_string(d) + " psst");
    ASSERT_TRUE(events_.waitKind(EVT_DATA_READY));
    const int n = fetch(100, text, from, to, kind);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(text, "Apsst");
    EXPECT_EQ(from, a);
    EXPECT_EQ(to, d);
    EXPECT_EQ(kind, 1);
    // 0 means that nothing is waiting; the whisper was delivered once.
    EXPECT_EQ(fetch(100, text, from, to, kind), 0);
    // A public line sent after the whisper. When bob has it, a misdirected whisper would have
    // arrived before it.
    alice.send("say after the whisper");
    ASSERT_TRUE(bob.waitLine({"DATA", "text=Aafter the whisper"}));
    EXPECT_EQ(bob.countLines({"text=Apsst"}), 0u);

    // dave answers everybody through the exports
    ASSERT_EQ(ClarvoLib_SendData("Ahi all", 0, -1, 0), 1);
    const auto fromDave = alice.waitLine({"DATA", "text=Ahi all"});
    ASSERT_TRUE(fromDave);
    EXPECT_EQ(field(*fromDave, "from"), d);
}

TEST_F(RoomdInProcess, CloseAfterLoginLeavesTheRoomAndNoCallbackFollows) {
    startServer({"data-messages-per-second = 0"});
    ClientProcess& alice = client("alice", 10001, 900);
    ASSERT_GT(loggedIn(alice), 0);
    CallbackWatch watch;
    // Callback and user pointer are replaced together before the login, while no session exists
    // that could raise an event between the two calls.
    ClarvoLib_SetParameters(PARAM_EVENT_USER, &watch, 4);
    ClarvoLib_SetParameters(PARAM_EVENT_CALLBACK,
                            reinterpret_cast<const void*>(&CallbackWatch::callback), 4);
    // Logs in by hand because logIn() waits on events_, which receives nothing now that the
    // callback points to the watch.
    LoginRequest r = makeRequest(server_.port(), 10004, 1001, 100, "dave");
    ASSERT_NE(ClarvoLib_LoginServer(&r), 0);
    const auto in = watch.events.waitKind(EVT_LOGGED_IN);
    ASSERT_TRUE(in);
    const int d = (*in)[1];
    ASSERT_TRUE(alice.waitLine({"MEMBER_JOIN", sid(d)}));
    // alice keeps talking while this client closes: no line may be delivered
    // once ClarvoLib_CloseClient has returned.
    std::atomic<bool> talking{true};
    // Talks every 2 ms until the flag is cleared or a send fails, so that the close lands in the
    // middle of steady traffic.
    std::thread talk([&] {
        while (talking.load() && alice.send("say anyone")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // Kept in a variable rather than asserted here: an early return would destroy a thread that
    // has not been joined, which terminates the process.
    const bool flowing = eventually([&] { return watch.calls() > 20; });
    const int closed = ClarvoLib_CloseClient();
    watch.noteClosed();
    // Alice talks on for this long after the close, giving a late callback the chance to show
    // itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    talking.store(false);
    talk.join();
    ASSERT_TRUE(flowing);
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(watch.runningAtClose());
    EXPECT_EQ(watch.late(), 0);
    EXPECT_TRUE(alice.waitLine({"MEMBER_LEAVE", "sid=" + std::to_string(d)}));
    EXPECT_EQ(watch.events.count(EVT_ERROR), 0u);
}

TEST_F(RoomdInProcess, NewLoginTearsTheOldSessionDownFirst) {
    startServer();
    ClientProcess& alice = client("alice", 10001, 900);
    ASSERT_GT(loggedIn(alice), 0);
    const int first = logIn(10004, "dave");
    ASSERT_GT(first, 0);
    ASSERT_TRUE(alice.waitLine({"MEMBER_JOIN", sid(first)}));
    // Without this, the next logIn() would find the first session's EVT_LOGGED_IN still in the log
    // and return the old id.
    events_.clear();
    const int second = logIn(10003, "carol");
    ASSERT_GT(second, 0);
    ASSERT_NE(second, first);
    const auto joined = alice.waitLine({"MEMBER_JOIN", sid(second)});
    ASSERT_TRUE(joined);
    // the old session left before the new one joined
    const auto lines = alice.lines();
    // rfind with position 0 tests for a prefix, and field() compares the id as a number, so an id
    // that merely starts with the same digits does not match.
    const auto leave = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.rfind("MEMBER_LEAVE", 0) == 0 && field(l, "sid") == first;
    });
    const auto join = std::find(lines.begin(), lines.end(), *joined);
    ASSERT_NE(leave, lines.end());
    // Positions in alice's output stand for the order in which the room saw the events: a leave at
    // index 5 and a join at index 6 would pass, the reverse would not.
    EXPECT_LT(leave - lines.begin(), join - lines.begin());
    EXPECT_EQ(events_.count(EVT_ERROR), 0u);
}

}  // namespace

}  // namespace parla::viewlib::test
