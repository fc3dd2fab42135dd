#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "StartupFixture.h"

namespace parla::room::test {

namespace {

using room::CdembaApp;
using Outcome = room::CdembaApp::Outcome;

TEST_F(StartupFixture, SecondRoomClientAndTheMmSwitch) {
    struct Case {
        const char* ini;
        Outcome outcome;
        const char* box;
    };
    // No launch block exists: a start-up that went past the check shows "ERROR:1".
    const Case cases[] = {
        {"", Outcome::kAlreadyRunning, room::kAlreadyInRoomText},
        {"[ROOM]\nMM=0\n", Outcome::kAlreadyRunning, room::kAlreadyInRoomText},
        {"[ROOM]\nmm=1\n", Outcome::kAlreadyRunning, room::kAlreadyInRoomText},
        {"[ROOM]\nMM=1\n", Outcome::kReadParaFailed, "ERROR:1"},
        {"[ROOM]\n#MM=2\n", Outcome::kReadParaFailed, "ERROR:1"},
    };
    platform::SingleInstance running;
    ASSERT_EQ(running.acquire("PARLA_ROOM Event", runtimeDir()),
              platform::SingleInstance::Result::kCreated);
    for (const auto& c : cases) {
        writeIni(c.ini);
        boxes().clear();
        CdembaApp app(config());
        EXPECT_FALSE(app.InitInstance());
        EXPECT_EQ(app.outcome(), c.outcome) << c.ini;
        ASSERT_EQ(boxes().size(), 1u) << c.ini;
        EXPECT_EQ(boxes()[0].text, c.box);
        app.ExitInstance();
    }
    // The single-instance box: its caption and icon, and nothing logged.
    writeIni("");
    boxes().clear();
    std::filesystem::remove(logPath());
    CdembaApp app(config());
    app.InitInstance();
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].caption, "提示");
    EXPECT_EQ(boxes()[0].flags, platform::kMbOk | platform::kMbIconInformation);
    EXPECT_FALSE(std::filesystem::exists(logPath()));
    // Once the other one ends, the room client starts.
    running.release();
    boxes().clear();
    CdembaApp alone(config());
    alone.InitInstance();
    EXPECT_EQ(alone.outcome(), Outcome::kReadParaFailed);
    // ... and marks itself as running while it lives.
    platform::SingleInstance probe;
    EXPECT_EQ(probe.acquire("PARLA_ROOM Event", runtimeDir()),
              platform::SingleInstance::Result::kAlreadyExists);
}

TEST_F(StartupFixture, LaunchBlockFailures) {
    writeIni("[ROOM]\nLOG=0\n");
    {
        CdembaApp app(config());
        app.InitInstance();
        EXPECT_EQ(app.outcome(), Outcome::kReadParaFailed);
        ASSERT_EQ(boxes().size(), 1u);
        EXPECT_EQ(boxes()[0].text, "ERROR:1");
        EXPECT_EQ(boxes()[0].caption, "DEMBA");
        EXPECT_EQ(boxes()[0].flags, platform::kMbOk);
        EXPECT_EQ(logMessages(), (std::vector<std::string>{"ERROR - ReadPara Failed."}));
    }
    {
        // A block too small for the 65536 bytes the room client maps.
        platform::NamedSharedMemory small;
        ASSERT_TRUE(small.create(blockName(), 4096));
        clearLog();
        boxes().clear();
        CdembaApp app(config());
        app.InitInstance();
        EXPECT_EQ(app.outcome(), Outcome::kReadParaFailed);
        ASSERT_EQ(boxes().size(), 1u);
        EXPECT_EQ(boxes()[0].text, "ERROR:2");
        EXPECT_EQ(boxes()[0].caption, "DEMBA");
        EXPECT_EQ(logMessages(), (std::vector<std::string>{"ERROR - ReadPara Failed."}));
    }
}

TEST_F(StartupFixture, BadLaunchRecordShowsTheBoxAndLogsTheRecordWithoutTheToken) {
    writeIni("[ROOM]\nLOG=0\n");
    nlohmann::json record = launchRecord("http://127.0.0.1:1/check", "tok-7f3e9b");
    record.erase("ROOMID");
    const std::string texts[] = {
        record.dump(),
        R"(["not an object"])",
        R"({"TOKEN":"tok-7f3e9b", broken)",
    };
    for (const auto& text : texts) {
        writeLaunchBlock(text);
        clearLog();
        boxes().clear();
        CdembaApp app(config());
        app.InitInstance();
        EXPECT_EQ(app.outcome(), Outcome::kLaunchRecordBad) << text;
        ASSERT_EQ(boxes().size(), 1u);
        EXPECT_EQ(boxes()[0].text, "登录参数获取错误!");
        EXPECT_EQ(boxes()[0].caption, "demba");
        const auto lines = logMessages();
        ASSERT_EQ(lines.size(), 1u) << text;
        EXPECT_EQ(lines[0].rfind("ERROR - ", 0), 0u) << lines[0];
        EXPECT_EQ(lines[0].find("tok-7f3e9b"), std::string::npos) << lines[0];
    }
    // The record's text is logged as it was, with just the token's value left out.
    writeLaunchBlock(R"({"GID":"x","TOKEN":"tok-7f3e9b"})");
    clearLog();
    CdembaApp app(config());
    app.InitInstance();
    EXPECT_EQ(logMessages(), (std::vector<std::string>{R"(ERROR - {"GID":"x","TOKEN":""})"}));
}

TEST_F(StartupFixture, LogLevelsFromTheSettings) {
    // The check post fails (nothing listens): "LoginPara" is INFO, the post error ERROR.
    const std::string checkUrl = "http://127.0.0.1:" + std::to_string(freePort()) + "/check";
    // Written with line breaks: each log message still takes one line.
    const std::string record = launchRecord(checkUrl, "tok-55aa").dump(2);
    writeLaunchBlock(record);
    const std::string postError = "ERROR - WinHttpSendRequest Failed.Error 7";
    struct Case {
        const char* ini;
        int level;
        std::size_t lines;
    };
    const Case cases[] = {
        {"[ROOM]\nLOG=7\n", 0, 2},  // out of range: stays 0, everything logged
        {"[ROOM]\nLOG=-1\n", 0, 2},
        {"[ROOM]\nLOG=abc\n", 0, 2},  // not a number reads as 0
        {"[ROOM]\nLOG=0\n", 0, 2},
        {"[ROOM]\nLOG=1\n", 1, 2},
        {"[ROOM]\nLOG=2\n", 2, 1},
        {"[ROOM]\nLOG=4\n", 4, 0},      // nothing at all
        {"[ROOM]\nLOG=\n", 3, 1},       // empty: the default
        {"[ROOM]\nVDEVICE=1\n", 3, 1},  // absent: errors only
        {"", 3, 1},
    };
    for (const auto& c : cases) {
        writeIni(c.ini);
        clearLog();
        CdembaApp app(config());
        app.InitInstance();
        EXPECT_EQ(app.outcome(), Outcome::kRoomCheckFailed) << c.ini;
        EXPECT_EQ(app.log().level(), c.level) << c.ini;
        const auto lines = logMessages();
        ASSERT_EQ(lines.size(), c.lines) << c.ini;
        if (c.lines == 2) {
            EXPECT_EQ(lines[0].rfind("INFO  - LoginPara {", 0), 0u) << lines[0];
            EXPECT_EQ(lines[0].find("tok-55aa"), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find(R"("TOKEN": "")"), std::string::npos) << lines[0];
        }
        if (c.lines > 0) {
            EXPECT_EQ(lines.back(), postError);
        }
        EXPECT_TRUE(boxes().empty());
        // The room client only reads the block.
        EXPECT_EQ(blockText(), record);
    }
}

TEST_F(StartupFixture, RoleFallbackFromALocalCheckService) {
    // The real check service always sends an integer role; a local one does not.
    LocalCheckService local([](const std::string&) {
        nlohmann::json a = checkAnswer();
        a["USERPARA"]["ROLE"] = "host";
        return a.dump();
    });
    writeIni("[ROOM]\nLOG=0\n");
    writeLaunchBlock(launchRecord(local.url(), "tok-1").dump());
    CdembaApp app(config());
    app.InitInstance();
    ASSERT_EQ(app.outcome(), Outcome::kReady);
    EXPECT_EQ(app.userPara().role, 0);
    EXPECT_EQ(app.userPara().levelInRoom, 900);
    EXPECT_EQ(local.lastBody(), R"(p={"GID":10001,"TOKEN":"tok-1","ROOMID":1001})");
}

}  // namespace

}  // namespace parla::room::test
