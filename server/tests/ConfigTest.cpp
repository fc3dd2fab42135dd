// Config file and command line of parla-roomd; the verification client.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/src/Config.h"
#include "server/src/Registration.h"
#include "server/src/Verifier.h"
#include "server/tests/Harness.h"

namespace parla::server {
namespace {

// Checks how the room server turns outside text into typed values: its settings, the back end's
// JSON answers and the verification URL. The settings tests write a file into a temporary folder,
// run the real command-line parser on it and read the filled config or the message it left. The
// answer and URL tests call the parsing functions directly with literal text, mostly from tables
// whose bad rows expect a failed outcome, an id of 0 or an empty list. The last test runs a
// verifier against a fake back end over HTTP and collects the results through a callback.
class ConfigTest : public ::testing::Test {
  protected:
    // Each call overwrites the same file, so a path returned earlier then leads to the new text.
    // The temporary stream closes at the end of its statement, which puts the text on disk before
    // the parser opens the file.
    std::string writeConfig(const std::string& text) {
        std::string path = dir + "/roomd.conf";
        std::ofstream(path) << text;
        return path;
    }
    // Returns the parser's code: -1 means the settings were accepted, 0 that help was asked for,
    // and a positive number a refusal with its reason in message.
    int parse(std::vector<std::string> args) {
        args.insert(args.begin(), "parla-roomd");
        // These pointers lead into the strings of args, so args must not change or go away until
        // the parser returns.
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        // Starts from the defaults again, so a second parse in the same test keeps nothing from
        // the first.
        config = ServerConfig{};
        return parseCommandLine(static_cast<int>(argv.size()), argv.data(), config, message);
    }
    // Must stay declared before dir, whose initializer calls tmp.path(); members are initialized
    // in order of declaration.
    testsupport::TempDir tmp{"roomd-test"};
    std::string dir = tmp.path();
    ServerConfig config;
    std::string message;
};

TEST_F(ConfigTest, FileThenCommandLine) {
    auto path = writeConfig(
        "# comment\nport = 9200\nverify-secret = abc\nmax-room-members = 7\n"
        "duplicate-login = refuse\nidle-timeout-ms = 5000\n"
        "stream-audio-packets-per-second = 60\nstream-video-packets-per-second = 0\n");
    ASSERT_EQ(parse({"--config", path, "--port", "9300"}), -1) << message;
    EXPECT_EQ(config.streamAudioLimit.messagesPerSecond, 60);
    EXPECT_EQ(config.streamVideoLimit.messagesPerSecond, 0);
    // The packet key changes the message limit alone: 0 replaces the default there, while the byte
    // limit of the same stream stays at its default.
    EXPECT_EQ(config.streamVideoLimit.bytesPerSecond,
              ServerConfig{}.streamVideoLimit.bytesPerSecond);
    EXPECT_EQ(config.port, 9300);
    EXPECT_EQ(config.verifySecret, "abc");
    EXPECT_EQ(config.hub.maxRoomMembers, 7);
    EXPECT_FALSE(config.hub.replaceDuplicate);
    EXPECT_EQ(config.hub.idleTimeoutMs, 5000);
    EXPECT_EQ(config.streamHost, "127.0.0.1");
    EXPECT_FALSE(config.hub.trustClaimedLevel);
}

TEST_F(ConfigTest, ExampleConfigIsValidAndHoldsTheDefaults) {
    ASSERT_EQ(parse({"--config", PARLA_ROOMD_EXAMPLE_CONFIG}), -1) << message;
    // The example file is compared with a default-constructed config, so a changed default for one
    // of these fields has to be changed in the example too.
    ServerConfig defaults;
    EXPECT_EQ(config.port, defaults.port);
    EXPECT_EQ(config.verifyUrl, defaults.verifyUrl);
    EXPECT_EQ(config.hub.maxSessions, defaults.hub.maxSessions);
    EXPECT_EQ(config.hub.idleTimeoutMs, defaults.hub.idleTimeoutMs);
    EXPECT_EQ(config.hub.heartbeatMs, defaults.hub.heartbeatMs);
    EXPECT_EQ(config.hub.defaultRoomPara, defaults.hub.defaultRoomPara);
    EXPECT_EQ(config.sendQueueLimit, defaults.sendQueueLimit);
    EXPECT_EQ(config.roomReportMs, defaults.roomReportMs);
    EXPECT_TRUE(config.hub.replaceDuplicate);
}

TEST_F(ConfigTest, Refusals) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"no secret while verifying", "", {}},
        {"unknown key", "verify-secret = x\nportt = 1\n", {}},
        {"heartbeat too slow", "verify-secret = x\nheartbeat-ms = 30001\n", {}},
        {"bad duplicate mode", "verify-secret = x\nduplicate-login = both\n", {}},
        {"bad port", "verify-secret = x\n", {"--port", "70000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = c.args;
        // The config option goes in front of the row's own arguments. The row with an empty text
        // still gets a file, so its refusal comes from the missing secret and not from a missing
        // file.
        args.insert(args.begin(), {"--config", writeConfig(c.file)});
        EXPECT_GT(parse(args), 0);
        EXPECT_FALSE(message.empty());
    }
    // No secret is given here either, yet the parse succeeds: trusting the claimed level lifts the
    // need for one.
    EXPECT_EQ(parse({"--trust-claimed-level"}), -1) << message;
    EXPECT_TRUE(config.hub.trustClaimedLevel);
    EXPECT_EQ(parse({"--help"}), 0);
}

// A denial needs a readable answer with RES 0. An accepted answer without a usable LEVEL counts as
// failed, while a missing ROLE just gives 0. The status comes first: a 403 fails even with a good
// body. 99999999999 is more than a 32-bit int can hold and is refused, not cut down.
TEST(VerifyAnswer, TableOfCases) {
    struct Case {
        int status;
        const char* body;
        VerifyResult::Outcome outcome;
        int level, role;
    };
    const Case cases[] = {
        {200, R"({"RES":1,"LEVEL":900,"ROLE":4})", VerifyResult::kOk, 900, 4},
        {200, R"({"RES":1,"LEVEL":0})", VerifyResult::kOk, 0, 0},
        {200, R"({"RES":0,"HINT":"no room check"})", VerifyResult::kDenied, 0, 0},
        {200, R"({"RES":1})", VerifyResult::kFailed, 0, 0},
        {200, R"({"RES":1,"LEVEL":"900"})", VerifyResult::kFailed, 0, 0},
        {200, R"({"RES":1,"LEVEL":99999999999})", VerifyResult::kFailed, 0, 0},
        {200, "not json", VerifyResult::kFailed, 0, 0},
        {200, "[1]", VerifyResult::kFailed, 0, 0},
        {403, R"({"RES":1,"LEVEL":900})", VerifyResult::kFailed, 0, 0},
        {500, "", VerifyResult::kFailed, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = parseVerifyAnswer(c.status, c.body);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.level, c.level);
        EXPECT_EQ(r.role, c.role);
        EXPECT_FALSE(r.mics);
    }
    // The room's mics when the answer names all three.
    auto r = parseVerifyAnswer(200, R"({"RES":1,"LEVEL":0,"V1":43200,"V2":-1,"V3":-9})");
    ASSERT_TRUE(r.mics);
    // A negative mic value is brought to -1, so -9 arrives as -1.
    EXPECT_EQ(*r.mics, (std::array<int, 3>{43200, -1, -1}));
    EXPECT_FALSE(parseVerifyAnswer(200, R"({"RES":1,"LEVEL":0,"V1":300,"V2":300})").mics);
}

// The registration's answer: the server's id, and its key when the back end hands out a new one.
// The key goes into a header, so only a printable text without blanks is taken.
TEST(HeartbeatAnswer, GivesTheIdAndAPrintableKey) {
    // An id of 0 stands for an unusable answer. A missing SERVERKEY is fine, but one that is
    // present and bad spoils the whole answer, id included. 4294967296 is 2 to the power of 32,
    // one past the unsigned 32-bit range.
    struct Case {
        int status;
        const char* body;
        std::int32_t id;
        const char* key;
    };
    const Case cases[] = {
        {200, R"({"RES":1,"SERVERID":3,"TIMEOUTMS":6000,"SERVERKEY":"ab12"})", 3, "ab12"},
        {200, R"({"RES":1,"SERVERID":3})", 3, ""},  // a refresh: the key so far stays
        {200, R"({"RES":1,"SERVERID":3,"SERVERKEY":""})", 0, ""},
        {200, R"({"RES":1,"SERVERID":3,"SERVERKEY":7})", 0, ""},
        {200, R"({"RES":1,"SERVERID":3,"SERVERKEY":"a b"})", 0, ""},
        {200, R"({"RES":1,"SERVERID":3,"SERVERKEY":"a\r\nX-Other: 1"})", 0, ""},
        {200, R"({"RES":0,"SERVERID":3,"SERVERKEY":"ab12"})", 0, ""},
        {200, R"({"RES":1,"SERVERID":0,"SERVERKEY":"ab12"})", 0, ""},
        {200, R"({"RES":1,"SERVERID":4294967296})", 0, ""},
        {403, R"({"RES":1,"SERVERID":3,"SERVERKEY":"ab12"})", 0, ""},
        {200, "not json", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ServerIdentity::Value v = parseHeartbeatAnswer(c.status, c.body);
        EXPECT_EQ(v.id, c.id);
        EXPECT_EQ(v.key, c.key);
    }
    // A key of 257 characters is too long, even though each one is printable.
    const std::string longKey =
        R"({"RES":1,"SERVERID":3,"SERVERKEY":")" + std::string(257, 'k') + R"("})";
    EXPECT_EQ(parseHeartbeatAnswer(200, longKey).id, 0);
}

// The list is taken whole or not at all: in [2001,"2004"] the text entry also drops the valid
// 2001.
TEST(HeartbeatAnswer, ListsTheRoomsThatMoved) {
    struct Case {
        const char* body;
        std::vector<std::int32_t> rooms;
    };
    const Case cases[] = {
        {R"({"RES":1,"SERVERID":3,"MOVED":[2001,2004]})", {2001, 2004}},
        {R"({"RES":1,"SERVERID":3})", {}},
        {R"({"RES":1,"SERVERID":3,"MOVED":2001})", {}},
        {R"({"RES":1,"SERVERID":3,"MOVED":[2001,"2004"]})", {}},
        {R"({"RES":1,"SERVERID":3,"MOVED":[4294967296]})", {}},
        {"not json", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(parseMovedRooms(c.body), c.rooms);
    }
}

TEST(VerifyUrl, Split) {
    HttpUrl u;
    ASSERT_TRUE(splitHttpUrl("http://127.0.0.1:8080/internal/verify", u));
    EXPECT_EQ(u.origin, "http://127.0.0.1:8080");
    EXPECT_EQ(u.path, "/internal/verify");
    // Without a path the URL gets "/", which also shows that the path left in u by the call before
    // is replaced.
    ASSERT_TRUE(splitHttpUrl("http://localhost", u));
    EXPECT_EQ(u.path, "/");
    EXPECT_FALSE(splitHttpUrl("https://127.0.0.1/x", u));
    EXPECT_FALSE(splitHttpUrl("http:///x", u));
    EXPECT_FALSE(splitHttpUrl("127.0.0.1:8080", u));
}

TEST(VerifierTest, AsksTheBackEndWithItsSecretAndTimesOut) {
    test::FakeBackEnd backEnd("sec");
    backEnd.allow(10001, 500, 3);
    HttpUrl url;
    ASSERT_TRUE(splitHttpUrl(backEnd.url(), url));
    platform::Log log;
    log.setLevel(platform::Log::kNone);
    std::mutex m;
    std::vector<VerifyResult> results;
    // The callback holds references to the mutex and the results, so both are declared outside the
    // block and outlive the verifier.
    auto collect = [&](const VerifyResult& r) {
        std::lock_guard lock(m);
        results.push_back(r);
    };
    auto count = [&] {
        std::lock_guard lock(m);
        return results.size();
    };
    {
        Verifier v(url, "sec", 1000, 2, log);
        v.submit(10001, 1001, "127.0.0.9", "ticket-1", collect);
        ASSERT_TRUE(test::waitUntil([&] { return count() == 1; }));
        // Read without the lock: the only request submitted so far has already delivered its
        // result, so nothing else is appending.
        EXPECT_EQ(results[0].outcome, VerifyResult::kOk);
        EXPECT_EQ(results[0].level, 500);
        EXPECT_EQ(results[0].role, 3);
        auto reqs = backEnd.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].secret, "sec");
        EXPECT_EQ(reqs[0].addr, "127.0.0.9");
        EXPECT_EQ(reqs[0].roomId, 1001);
        EXPECT_EQ(reqs[0].ticket, "ticket-1");

        // 10002 was never allowed at the fake back end, so this is a real answer saying no, unlike
        // the failure below.
        v.submit(10002, 1001, "127.0.0.1", "", collect);
        ASSERT_TRUE(test::waitUntil([&] { return count() == 2; }));
        EXPECT_EQ(results[1].outcome, VerifyResult::kDenied);

        // The back end now waits 3000 ms while the verifier was given 1000, so even the allowed
        // 10001 ends as failed.
        backEnd.setDelayMs(3000);
        v.submit(10001, 1001, "127.0.0.1", "", collect);
        ASSERT_TRUE(test::waitUntil([&] { return count() == 3; }));
        EXPECT_EQ(results[2].outcome, VerifyResult::kFailed);
    }
    backEnd.setDelayMs(0);
}

}  // namespace
}  // namespace parla::server
