// The start-up against the real web back end: parla-webd on a free loopback
// port with its own database and the demo data; the test logs in and asks for
// the launch record as the lobby page does, then writes it into the block.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "ChildProcess.h"
#include "StartupFixture.h"
#include "tools/testenv/MissingPart.h"

namespace parla::room::test {

namespace {

using room::CdembaApp;
using Outcome = room::CdembaApp::Outcome;
using nlohmann::json;

// The back end is started with this port and hands it out again in RoomPara, so a start-up without
// a PORT override must end with this value in serverPort.
constexpr int kRoomServerPort = 9177;

// Each test gets its own parla-webd, started in SetUp and stopped in TearDown. A test writes the
// ini first, obtains a record from launchFor, may alter it, and passes it to run, which goes
// through one complete start-up.
class WebdStartup : public StartupFixture {
  protected:
    void SetUp() override {
        StartupFixture::SetUp();
#ifndef PARLA_WEBD_PATH
        PARLA_MISSING_PART("parla-webd is not part of this build");
#else
        namespace fs = std::filesystem;
        const fs::path dir = fs::path(logPath()).parent_path();
        const std::string portFile = (dir / "webd.port").string();
        // Port 0 lets the system choose a free port, and the back end reports its choice through
        // the port file. Database and logs go to the directory of the fixture's log file.
        ASSERT_TRUE(webd_.start(
            {PARLA_WEBD_PATH, "--seed", "--port", "0", "--port-file", portFile, "--database",
             (dir / "webd.sqlite").string(), "--log-file", (dir / "webd.log").string(),
             "--room-server-port", std::to_string(kRoomServerPort)},
            (dir / "webd.out").string()));
        // Polls every 20 ms for the port file, for at most 60 seconds. The loop also ends as soon
        // as the process has exited, so a back end that fails to start doesn't cost the full wait.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(portFile) && webd_.running() &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // If the file never appeared, nothing is read and port_ is 0, which the next assertion
        // reports.
        std::ifstream(portFile) >> port_;
        ASSERT_GT(port_, 0) << "parla-webd did not start";
        ASSERT_TRUE(webd_.waitForPort(port_));
#endif
    }
    void TearDown() override {
        // Whatever happened, the log never holds a token.
        const std::string log = logText();
        // EXPECT rather than ASSERT: an ASSERT would return from TearDown at the first hit and
        // skip stopping the back end and the base class's own TearDown.
        for (const auto& token : tokens_) {
            EXPECT_EQ(log.find(token), std::string::npos) << "token logged";
        }
        webd_.stop();
        StartupFixture::TearDown();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Sends the JSON text as the form field p and returns the parsed answer. Without an answer the
    // result is an empty object, so the callers' value() lookups fall back to their defaults and
    // fail their RES expectation.
    json lobbyPost(const char* path, const json& body) {
        httplib::Client client("127.0.0.1", port_);
        auto res = client.Post(path, "p=" + body.dump(), "application/x-www-form-urlencoded");
        // ASSERT macros need a function returning void, so the helpers with a result use EXPECT
        // and carry on with a fallback.
        EXPECT_TRUE(res) << path;
        if (!res) {
            return json::object();
        }
        // With exceptions switched off, a body that isn't JSON gives a discarded value here
        // instead of a parse error.
        return json::parse(res->body, nullptr, false);
    }
    // Logs in as the lobby page does and returns the launch record for the room.
    json launchFor(const char* name, const char* password, int roomId) {
        const json login = lobbyPost("/lobby/login", {{"NAME", name}, {"PASSWORD", password}});
        EXPECT_EQ(login.value("RES", 0), 1) << login.dump();
        const std::string token = login.value("TOKEN", "");
        // Recorded before the launch request, so TearDown looks for this token even when a later
        // step of the test fails.
        tokens_.push_back(token);
        const json launch =
            lobbyPost("/lobby/launch",
                      {{"GID", login.value("GID", 0)}, {"TOKEN", token}, {"ROOMID", roomId}});
        EXPECT_EQ(launch.value("RES", 0), 1) << launch.dump();
        return launch.value("LAUNCH", json::object());
    }
    // Runs one start-up from the record and returns the application after ExitInstance, so the
    // tests can still read its outcome and parameters. The ini must be written before this call.
    std::unique_ptr<CdembaApp> run(const json& record) {
        writeLaunchBlock(record.dump());
        // Log and boxes are emptied first, so that the caller's checks on them see this start-up
        // only, also when run is called in a loop.
        clearLog();
        boxes().clear();
        auto app = std::make_unique<CdembaApp>(config());
        // InitInstance returns false for a successful start-up as well as for a failed room check;
        // only outcome() tells the two apart.
        EXPECT_FALSE(app->InitInstance());
        app->ExitInstance();
        return app;
    }

  private:
    ChildProcess webd_;
    // Stays 0 until SetUp has read the port file; base() and lobbyPost are usable only after that.
    int port_ = 0;
    std::vector<std::string> tokens_;
};

// Checks the whole path from login to parsed records for each demo user: launch parameters, room
// and user values, and the log lines.
TEST_F(WebdStartup, DemoUsersGetTheirRoomAndUserRecords) {
    // LOG=0 brings the INFO lines into the log; at the default level a passing check writes
    // nothing, and the line count below would be 0 instead of 2.
    writeIni("[ROOM]\nLOG=0\n");
    struct Case {
        const char* name;
        const char* password;
        int gid;
        const char* nickName;
        int roomId;
        int level, role, vip, icon;
        int v1, v2, v3;
    };
    // Alice appears twice because role and times depend on the room: role 3 and 300 for each time
    // in room 1001, role 4 and 600, -1, -1 in room 1002.
    const Case cases[] = {
        {"alice", "alice123", 10001, "Alice", 1001, 900, 3, 5, 1, 300, 300, 300},
        {"bob", "bob123", 10002, "Bob", 1001, 500, 2, 3, 2, 300, 300, 300},
        {"carol", "carol123", 10003, "Carol", 1001, 100, 0, 1, 3, 300, 300, 300},
        {"dave", "dave123", 10004, "Dave", 1001, 0, 0, 0, 4, 300, 300, 300},
        {"alice", "alice123", 10001, "Alice", 1002, 900, 4, 5, 1, 600, -1, -1},  // live room
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.roomId));
        const json record = launchFor(c.name, c.password, c.roomId);
        const auto app = run(record);
        ASSERT_EQ(app->outcome(), Outcome::kReady);
        EXPECT_TRUE(boxes().empty());
        const auto& lp = app->launchParameters();
        EXPECT_EQ(lp.gid, c.gid);
        EXPECT_EQ(lp.nickGid, c.gid);
        EXPECT_EQ(lp.nickName, c.nickName);
        EXPECT_EQ(lp.roomId, c.roomId);
        EXPECT_EQ(lp.checkUrl, base() + "/service/check");
        EXPECT_EQ(lp.token, record["TOKEN"]);
        EXPECT_EQ(lp.roomName, c.roomId == 1001 ? "Lobby Room" : "Live Room");
        const auto& rp = app->roomPara();
        EXPECT_EQ(rp.serverIp, "127.0.0.1");
        EXPECT_EQ(rp.serverPort, kRoomServerPort);
        EXPECT_EQ(rp.v1, c.v1);
        EXPECT_EQ(rp.v2, c.v2);
        EXPECT_EQ(rp.v3, c.v3);
        const auto& up = app->userPara();
        EXPECT_EQ(up.levelInRoom, c.level);
        EXPECT_EQ(up.role, c.role);
        EXPECT_EQ(up.vip, c.vip);
        EXPECT_EQ(up.icon, c.icon);
        const auto lines = logMessages();
        // Must stop the test on a mismatch, since the next lines index both entries. The launch
        // parameters are logged before the check's answer.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("INFO  - LoginPara {", 0), 0u) << lines[0];
        EXPECT_EQ(lines[1].rfind("INFO  - RoomPara {", 0), 0u) << lines[1];
        // Cutting off the 17 characters of the prefix leaves the text from the opening brace on,
        // which must parse as the complete answer.
        const json answer = json::parse(lines[1].substr(std::strlen("INFO  - RoomPara ")));
        EXPECT_EQ(answer["RES"], 1);
        EXPECT_EQ(answer["USERPARA"]["LEVELINROOM"], c.level);
    }
}

TEST_F(WebdStartup, ServerAddressAndPortOverrides) {
    struct Case {
        const char* ini;
        const char* ip;
        int port;
    };
    // IP and PORT override the back end's values independently of each other. An empty IP and a
    // PORT of 0 count as not set, and the same keys under another section have no effect.
    const Case cases[] = {
        {"[ROOM]\nIP=10.9.8.7\nPORT=8000\n", "10.9.8.7", 8000},
        {"[ROOM]\nIP=10.9.8.7\n", "10.9.8.7", kRoomServerPort},
        {"[ROOM]\nPORT=8000\n", "127.0.0.1", 8000},
        {"[ROOM]\nIP=\nPORT=0\n", "127.0.0.1", kRoomServerPort},
        {"[HALL]\nIP=10.9.8.7\nPORT=8000\n", "127.0.0.1", kRoomServerPort},
    };
    // One record serves all five cases, so its token has to pass the room check repeatedly.
    const json record = launchFor("bob", "bob123", 1001);
    for (const auto& c : cases) {
        writeIni(c.ini);
        const auto app = run(record);
        ASSERT_EQ(app->outcome(), Outcome::kReady) << c.ini;
        EXPECT_EQ(app->roomPara().serverIp, c.ip) << c.ini;
        EXPECT_EQ(app->roomPara().serverPort, c.port) << c.ini;
        EXPECT_EQ(app->userPara().levelInRoom, 500);
    }
}

TEST_F(WebdStartup, NickGidFallsBackToGid) {
    writeIni("[ROOM]\nLOG=0\n");
    json record = launchFor("carol", "carol123", 1001);
    // A string, a fraction and null are not accepted as NICKGID; each time the GID 10003 from the
    // same record takes its place.
    for (const json& nick : {json("10003x"), json(1.5), json(nullptr)}) {
        record["NICKGID"] = nick;
        const auto app = run(record);
        ASSERT_EQ(app->outcome(), Outcome::kReady) << nick;
        EXPECT_EQ(app->launchParameters().nickGid, 10003);
    }
    // An integer is taken as it is, even though it differs from the GID.
    record["NICKGID"] = 77;
    EXPECT_EQ(run(record)->launchParameters().nickGid, 77);
}

TEST_F(WebdStartup, RoomCheckFailuresEndWithoutABox) {
    writeIni("[ROOM]\nLOG=0\n");
    const json good = launchFor("alice", "alice123", 1001);
    // CHECK_URL is base64 text in the launch record and appears decoded in
    // launchParameters().checkUrl, so a replacement address has to be encoded too.
    const auto b64 = [](const std::string& s) { return platform::base64Encode(s); };
    struct Case {
        const char* what;
        // change edits a copy of the good record; checkError receives the second log line, the one
        // written for the failed check.
        std::function<void(json&)> change;
        std::function<void(const std::string&)> checkError;
    };
    // The first four cases get an answer from the back end and log it with RES 0; the last two
    // never get one and log the transport error instead.
    const Case cases[] = {
        {"token refused", [](json& r) { r["TOKEN"] = "0000deadbeef"; },
         [](const std::string& e) {
             const json a = json::parse(e.substr(std::strlen("ERROR - ")));
             EXPECT_EQ(a["RES"], 0);
             EXPECT_TRUE(a.contains("HINT"));
         }},
        {"another user's token", [](json& r) { r["GID"] = 10002; },
         [](const std::string& e) { EXPECT_NE(e.find("\"RES\":0"), std::string::npos) << e; }},
        {"unknown room", [](json& r) { r["ROOMID"] = 4242; },
         [](const std::string& e) { EXPECT_NE(e.find("\"RES\":0"), std::string::npos) << e; }},
        {"no such service", [&](json& r) { r["CHECK_URL"] = b64(base() + "/service/nothing"); },
         // The back end's 404 page is an answer like any other, logged as it came.
         [](const std::string& e) { EXPECT_NE(e.find("\"RES\":0"), std::string::npos) << e; }},
        {"nothing listens",
         [&](json& r) {
             r["CHECK_URL"] = b64("http://127.0.0.1:" + std::to_string(freePort()) + "/c");
         },
         [](const std::string& e) { EXPECT_EQ(e, "ERROR - WinHttpSendRequest Failed.Error 7"); }},
        {"https to a plain server",
         [&](json& r) {
             // Takes the digits after the last colon of base(), so the request goes to the running
             // back end's port but with TLS, which it doesn't speak.
             r["CHECK_URL"] = b64("https://127.0.0.1:" + base().substr(base().rfind(':') + 1) +
                                  "/service/check");
         },
         [](const std::string& e) { EXPECT_EQ(e, "ERROR - WinHttpSendRequest Failed.Error 35"); }},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one case's change out of the next.
        json record = good;
        c.change(record);
        const auto app = run(record);
        EXPECT_EQ(app->outcome(), Outcome::kRoomCheckFailed) << c.what;
        EXPECT_TRUE(boxes().empty()) << c.what;
        const auto lines = logMessages();
        ASSERT_EQ(lines.size(), 2u) << c.what;
        EXPECT_EQ(lines[0].rfind("INFO  - LoginPara {", 0), 0u);
        c.checkError(lines[1]);
    }
    // With the default level only the error line is written.
    writeIni("");
    json record = good;
    record["TOKEN"] = "0000deadbeef";
    run(record);
    const auto lines = logMessages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("ERROR - {", 0), 0u) << lines[0];
    // And a passing check at the default level writes nothing.
    clearLog();
    EXPECT_EQ(run(good)->outcome(), Outcome::kReady);
    EXPECT_TRUE(logMessages().empty());
}

}  // namespace

}  // namespace parla::room::test
