// The private sound server every sound test starts: its folder and environment,
// the sinks and defaults it promises, a failure that says why, and its teardown.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "testsupport/SoundServer.h"

namespace parla::testsupport {
namespace {

// What the command prints, and whether it ended with status 0.
std::string output(const std::string& command, bool* ok = nullptr) {
    // When popen fails, ok keeps its old value. The tests therefore set it beforehand to the value
    // that would fail them.
    std::string out;
    FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
        out += buf;
    }
    // Zero only for a normal end with status 0; a command that is not found or is killed gives
    // something else.
    const int status = ::pclose(p);
    if (ok != nullptr) {
        *ok = status == 0;
    }
    return out;
}

// Unset and empty look the same here, which is why the test of PULSE_SERVER asks getenv directly.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

TEST(SoundServer, StartsWithTheSinksAndDefaultsAndGoesAway) {
    SoundServer server("sound-server-test");
    std::string why;
    ASSERT_TRUE(server.start({"first", "middle", "last"}, &why)) << why;
    // A copy, because dir() refers to a string that goes away with the folder in stop(), and the
    // path is still needed after that.
    const std::string dir = server.dir();
    EXPECT_EQ(env("HOME"), dir + "/home");
    EXPECT_EQ(env("XDG_RUNTIME_DIR"), dir + "/run");
    EXPECT_EQ(env("XDG_CONFIG_HOME"), dir + "/home/.config");
    EXPECT_EQ(std::getenv("PULSE_SERVER"), nullptr);
    bool ok = false;
    const std::string info = output("pactl info", &ok);
    ASSERT_TRUE(ok) << "the server does not answer";
    EXPECT_NE(info.find("Default Sink: first\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Default Source: last.monitor\n"), std::string::npos) << info;
    const std::string sinks = output("pactl list short sinks");
    for (const char* s : {"first", "middle", "last"}) {
        // The tabs around the name make it match a whole column, not part of a longer name or
        // "last.monitor".
        EXPECT_NE(sinks.find(std::string("\t") + s + "\t"), std::string::npos) << s;
    }
    const auto asoundrc = readFile(dir + "/home/.asoundrc").value_or("");
    EXPECT_NE(asoundrc.find("pcm.!default { type pulse }"), std::string::npos);
    EXPECT_NE(asoundrc.find("pcm.mon_middle { type pulse device middle.monitor }"),
              std::string::npos);
    server.stop();
    EXPECT_TRUE(server.dir().empty());
    EXPECT_FALSE(std::filesystem::exists(dir));
    // The environment still points at the removed folder, so pactl looks in the same place as
    // before. ok is still true from the first call, so only a failing pactl clears it.
    output("pactl info", &ok);
    EXPECT_FALSE(ok) << "the server still answers";
}

TEST(SoundServer, PreparedWithoutADaemonNoClientStartsOne) {
    SoundServer server("sound-server-test");
    std::string why;
    ASSERT_TRUE(server.prepare(&why)) << why;
    bool ok = true;
    output("pactl info", &ok);
    EXPECT_FALSE(ok) << "a sound server answers, or a client started one";
    // The socket would be there if a client had started a daemon of its own in this folder.
    EXPECT_FALSE(std::filesystem::exists(server.dir() + "/run/pulse/native"));
}

// The daemon itself starts without a module it cannot load: the set-up must not.
TEST(SoundServer, AModuleThatDoesNotLoadFailsWithTheReason) {
    SoundServer server("sound-server-test");
    std::string why;
    // The sink by itself is valid, so the failure can only come from the module.
    EXPECT_FALSE(server.start({"spk"}, &why, {"module-that-does-not-exist arg=1"}));
    EXPECT_NE(why.find("module module-that-does-not-exist did not load"), std::string::npos) << why;
    bool ok = true;
    output("pactl info", &ok);
    EXPECT_FALSE(ok) << "the daemon of the failed start still runs";
}

TEST(SoundServer, AKeptFolderStaysBehind) {
    std::string dir;
    {
        SoundServer server("sound-server-test");
        ASSERT_TRUE(server.prepare());
        dir = server.dir();
        // Has to be called while the server exists, because its destructor decides at the end of
        // this block whether the folder stays.
        server.keepFolder();
    }
    EXPECT_TRUE(std::filesystem::exists(dir + "/home/.asoundrc"));
    // Nobody else removes a kept folder, so the test does it itself.
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace parla::testsupport
