// The ClarvoLib_* exports: results without a session, and the session rules
// that a scripted server shows best (errors, MSG_LEAVE, a second login).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LibrarySetUp.h"
#include "Support.h"
#include "media/Osmo.h"
#include "platform/MessageBox.h"
#include "viewlib/ClarvoLib.h"

namespace parla::viewlib::test {

using namespace parla::protocol;

namespace {

class ExportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(initialiseLibrary(events_));
        // The record is process-wide: a test before may have changed the proxy.
        const int direct = 128;
        ClarvoLib_SetParameters(PARAM_PROXY_TYPE, &direct, 4);
    }
    void TearDown() override { ClarvoLib_Uninitial(); }

    // Logs in against a fake server and answers with SESSION_INFO for sid.
    void logIn(FakeServer& server, std::int32_t sid) {
        LoginRequest r = makeRequest(server.port(), 10001, 1001, 500, "alice");
        ASSERT_NE(ClarvoLib_LoginServer(&r), 0);
        ASSERT_TRUE(server.accept());
        ASSERT_TRUE(server.readUntil(MSG_LOGIN));
        ASSERT_TRUE(server.send(SessionInfo{1, sid, udp_.port(), 0}));
        ASSERT_TRUE(events_.waitFor(
            [sid](const auto& e) { return e.kind() == EVT_LOGGED_IN && e[1] == sid; }));
        ASSERT_TRUE(server.readUntil(MSG_VIDEO_INFO));
    }

    EventLog events_;
    UdpSink udp_;
};

TEST_F(ExportTest, ResultsWithoutSession) {
    char name[1024];
    std::memset(name, 'x', sizeof name);
    // before any enumeration: 32 names counted, all empty
    EXPECT_EQ(ClarvoLib_GetVideoDeviceName(name, 0), 0);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(ClarvoLib_GetVideoDeviceName(name, 31), 31);
    EXPECT_EQ(ClarvoLib_GetVideoDeviceName(name, 32), -1);
    EXPECT_EQ(ClarvoLib_GetVideoDeviceName(name, -1), -1);
    EXPECT_EQ(ClarvoLib_GetVersion(), 0);
    EXPECT_EQ(ClarvoLib_CloseClient(), 0);
    EXPECT_EQ(ClarvoLib_Command(CMD_TOKEN_OP_2, 0, 0), 0);
    EXPECT_EQ(ClarvoLib_SendData("Ahi", 3, -1, 0), 0);
    int from = 1, to = 1, kind = 1;
    EXPECT_EQ(ClarvoLib_FetchData(name, sizeof name, &from, &to, &kind), 0);
    EXPECT_EQ(ClarvoLib_RestartVideoCapture(), 0);
    EXPECT_EQ(ClarvoLib_Record_Start("x.wmv", 0), 0);
    EXPECT_EQ(ClarvoLib_Record_Stop(0), 0);
    EXPECT_EQ(ClarvoLib_DeleteMessage(1, 2), 0);
    const int width = 642;
    EXPECT_EQ(ClarvoLib_SetParameters(PARAM_VIDEO_WIDTH, &width, 4), 1);
    EXPECT_EQ(ClarvoLib_SetParameters(4242, &width, 4), 0);
    EXPECT_EQ(ClarvoLib_LoginServer(nullptr), 0);
    EXPECT_EQ(events_.size(), 0u);
}

// The application may pass a tag or a handle as a pointer value: the library
// stores it as given and hands the event user value back unchanged.
TEST_F(ExportTest, PointerValuesAreStoredNotReadThrough) {
    const auto tag = [](int code) {
        return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(0x10 + code * 2));
    };
    for (int code : {int{PARAM_VIDEO_USER}, 776, 777, 784, 785, 801, 802, 803, 804, 1280, 1281,
                     int{PARAM_EVENT_USER}}) {
        EXPECT_EQ(ClarvoLib_SetParameters(code, tag(code), 4), 1) << code;
    }
    static std::atomic<const void*> seenUser{nullptr};
    const ClarvoEventCallback record = [](const SessionEvent* event, const void*, std::int32_t,
                                          void* user) {
        if (event->values[0] == EVT_ERROR) {
            seenUser.store(user);
        }
    };
    ClarvoLib_SetParameters(PARAM_EVENT_CALLBACK, reinterpret_cast<const void*>(record), 4);
    const int type = 200;  // no connection: the login fails at once with EVT_ERROR
    ClarvoLib_SetParameters(PARAM_PROXY_TYPE, &type, 4);
    LoginRequest r = makeRequest(1, 10001, 1001, 0, "x");
    ASSERT_NE(ClarvoLib_LoginServer(&r), 0);
    EXPECT_TRUE(eventually([] { return seenUser.load() != nullptr; }));
    EXPECT_EQ(ClarvoLib_CloseClient(), 1);
    EXPECT_EQ(seenUser.load(), tag(PARAM_EVENT_USER));
}

TEST_F(ExportTest, ProxyType200GivesOneConnectError) {
    FakeServer server;
    const int type = 200;
    ClarvoLib_SetParameters(PARAM_PROXY_TYPE, &type, 4);
    LoginRequest r = makeRequest(server.port(), 10001, 1001, 0, "x");
    ASSERT_NE(ClarvoLib_LoginServer(&r), 0);
    const auto error = events_.waitKind(EVT_ERROR);
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)[1], ERR_CONNECT);
    EXPECT_FALSE(server.connectionPending(300));
    EXPECT_EQ(ClarvoLib_CloseClient(), 1);
    EXPECT_EQ(events_.count(EVT_ERROR), 1u);
}

TEST_F(ExportTest, ServerClosingAfterAcceptGivesExactlyOneChannelError) {
    FakeServer server;
    logIn(server, 42);
    server.closeClient();
    const auto error = events_.waitKind(EVT_ERROR);
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)[1], ERR_CHANNEL);
    // the sender's heartbeat and the stream receiver may fail later: nothing more is raised
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ClarvoLib_CloseClient(), 1);
    EXPECT_EQ(events_.count(EVT_ERROR), 1u);
}

TEST_F(ExportTest, CloseAfterLoginSendsLeaveAndNoCallbackFollows) {
    FakeServer server;
    logIn(server, 42);
    // Nothing flows now: the watch takes over the callback.
    CallbackWatch watch;
    ClarvoLib_SetParameters(PARAM_EVENT_USER, &watch, 4);
    ClarvoLib_SetParameters(PARAM_EVENT_CALLBACK,
                            reinterpret_cast<const void*>(&CallbackWatch::callback), 4);
    // The server keeps raising events while the client closes: none may be
    // delivered once ClarvoLib_CloseClient has returned.
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        for (int sid = 100; feeding.load() && server.send(MemberJoin{sid, 0, 10000 + sid, {}});
             ++sid) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const bool flowing = eventually([&] { return watch.calls() > 20; });
    const int closed = ClarvoLib_CloseClient();
    watch.noteClosed();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    feeding.store(false);
    feeder.join();
    ASSERT_TRUE(flowing);
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(watch.runningAtClose());
    EXPECT_EQ(watch.late(), 0);
    ASSERT_TRUE(server.readUntil(MSG_LEAVE, 2000));
    EXPECT_TRUE(server.waitPeerClosed());
    EXPECT_EQ(ClarvoLib_Command(CMD_TOKEN_OP_2, 0, 0), 0);
}

TEST_F(ExportTest, SendDataLayoutAndFetchWithASmallBuffer) {
    FakeServer server;
    logIn(server, 0x01020304);
    ASSERT_EQ(ClarvoLib_SendData("Ahello", 999, -1, 0x141), 1);  // length unused, low byte
    auto f = server.readUntil(MSG_DATA);
    ASSERT_TRUE(f);
    EXPECT_EQ(std::get<Data>(f->message), (Data{0x01020304, -1, 0x41, "Ahello"}));
    // the text stops at 1090 bytes even without a terminator in reach
    const std::string big(1500, 'b');
    ASSERT_EQ(ClarvoLib_SendData(big.c_str(), 0, 7, 1), 1);
    f = server.readUntil(MSG_DATA);
    ASSERT_TRUE(f);
    EXPECT_EQ(std::get<Data>(f->message).text.size(), kMaxDataText);

    const std::string text = "A123456789012345678901234567890";  // 31 bytes
    ASSERT_TRUE(server.send(Data{9, 42, 1, text}));
    ASSERT_TRUE(events_.waitKind(EVT_DATA_READY));
    char buffer[16];
    std::memset(buffer, 'Z', sizeof buffer);
    int from = 0, to = 0, kind = 0;
    EXPECT_EQ(ClarvoLib_FetchData(buffer, 10, &from, &to, &kind), 31);
    EXPECT_EQ(std::string(buffer, 10), text.substr(0, 10));
    EXPECT_EQ(buffer[10], 'Z');
    EXPECT_EQ(from, 9);
    EXPECT_EQ(to, 42);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(ClarvoLib_FetchData(buffer, 10, &from, &to, &kind), 0);
}

TEST_F(ExportTest, VideoParameterChangesAreAnnouncedInKbits) {
    FakeServer server;
    logIn(server, 42);
    const int rate = 384;
    ClarvoLib_SetParameters(PARAM_VIDEO_BITRATE, &rate, 4);
    const auto f = server.readUntil(MSG_VIDEO_INFO);
    ASSERT_TRUE(f);
    EXPECT_EQ(std::get<VideoInfo>(f->message).bitrate, 384);
    // a code that is not applied live queues nothing
    const int fps = 10;
    ClarvoLib_SetParameters(PARAM_VIDEO_FPS, &fps, 4);
    ClarvoLib_Command(CMD_SIGNAL, 0, 0);
    std::optional<ParsedFrame> next;
    do {
        next = server.readFrame();
    } while (next && next->header.type == MSG_HEARTBEAT);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->header.type, MSG_SIGNAL);
}

TEST_F(ExportTest, SecondLoginTearsTheFirstDown) {
    FakeServer first, second;
    logIn(first, 42);
    LoginRequest r = makeRequest(second.port(), 10002, 1001, 0, "bob");
    ASSERT_NE(ClarvoLib_LoginServer(&r), 0);
    // the old session said goodbye and hung up before the new one connected
    ASSERT_TRUE(first.readUntil(MSG_LEAVE, 2000));
    EXPECT_TRUE(first.waitPeerClosed());
    ASSERT_TRUE(second.accept());
    const auto login = second.readUntil(MSG_LOGIN);
    ASSERT_TRUE(login);
    EXPECT_EQ(std::get<Login>(login->message).gid, 10002);
    // commands now go to the new session only after its own SESSION_INFO
    EXPECT_EQ(ClarvoLib_Command(CMD_TOKEN_OP_2, 0, 0), 0);
}

// The library is a shared object of its own: a box it shows must still reach
// the presenter the program installed (the program's windows show it).
TEST_F(ExportTest, AudioDeviceBoxesReachTheProgramsPresenter) {
    std::mutex mutex;
    std::vector<std::string> boxes;
    platform::setMessageBoxPresenter(
        [&](const std::string& text, const std::string& caption, unsigned) {
            std::lock_guard lock(mutex);
            boxes.push_back(caption + ": " + text);
            return platform::kIdOk;
        });
    OsmoSetSetting("AlsaDevice", "parla_no_such_device");
    const int on = 1;
    ClarvoLib_SetParameters(PARAM_AUDIO, &on, 4);
    FakeServer server;
    logIn(server, 42);
    const bool shown = eventually(
        [&] {
            std::lock_guard lock(mutex);
            return !boxes.empty();
        },
        5000);
    EXPECT_EQ(ClarvoLib_CloseClient(), 1);
    platform::setMessageBoxPresenter({});
    OsmoSetSetting("AlsaDevice", "default");
    ASSERT_TRUE(shown) << "no box reached the presenter";
    std::lock_guard lock(mutex);
    EXPECT_EQ(boxes.front(), "错误提示: 音频输入设备故障或者已被其它应用程序占用！");
}

}  // namespace

}  // namespace parla::viewlib::test
