// The whole road under a real X server: the lobby window shows the lobby page
// of parla-webd (demo data), alice logs in and picks a room, and the program
// started in place of the room client receives the launch record.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QImage>

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "ChildProcess.h"
#include "TestFiles.h"
#include "hall/app/ChallDlg.h"
#include "platform/NamedSharedMemory.h"
#include "ui/tests/TestSupport.h"

namespace parla::hall::test {

namespace {

using ui::test::waitUntil;

// Runs a script in the lobby page and waits for its value.
QVariant evalIn(hall::ChallDlg& dlg, const QString& js) {
    return ui::test::evaluate(dlg.view()->page(), js);
}

// Fills the lobby page's login form with the demo user alice and sends it.
void logInAsAlice(hall::ChallDlg& dlg) {
    evalIn(dlg, QStringLiteral("document.getElementById('name').value = 'alice';"
                               "document.getElementById('password').value = 'alice123';"
                               "document.getElementById('login-button').click();"));
}

TEST(LobbyEndToEndTest, AliceLogsInPicksARoomAndTheRoomClientGetsTheRecord) {
    TempDir dir;
    const std::string portFile = dir.file("webd.port");
    hall::test::ChildProcess webd(PARLA_WEBD,
                                  {"--seed", "--bind", "127.0.0.1", "--port", "0", "--port-file",
                                   portFile, "--database", dir.file("webd.sqlite")},
                                  dir.path(), {}, "webd");
    ASSERT_TRUE(webd.started());
    ASSERT_TRUE(waitUntil([&] {
        return readFile(portFile).value_or("").find('\n') != std::string::npos ||
               std::atoi(readFile(portFile).value_or("0").c_str()) > 0;
    })) << readFile(dir.file("webd.out")).value_or("");
    const int port = std::atoi(readFile(portFile)->c_str());
    ASSERT_GT(port, 0);

    std::filesystem::create_symlink(HALL_TEST_ROOMCLIENT, dir.file("demba"));
    hall::HallConfig config;
    config.programDirectory = dir.path();
    config.iniPath = dir.file("parla.ini");
    config.lobbyUrl = "http://127.0.0.1:" + std::to_string(port) + "/pages/lobby.html";
    config.keyring = dir.file("none.gpg");
    config.blockName = hall::test::uniqueBlockName("e2e");
    ::setenv("HALL_TEST_BLOCK", config.blockName.c_str(), 1);
    ::setenv("HALL_TEST_OUT", dir.file("seen.txt").c_str(), 1);
    platform::Log log;
    log.open(dir.file("hall.log"));
    hall::HallCore core(config, log);
    hall::ChallDlg dlg(core);
    dlg.OnInitDialog();

    const auto eval = [&](const QString& js) { return evalIn(dlg, js); };
    ASSERT_TRUE(waitUntil([&] {
        return !dlg.view()->isBusy() && eval(QStringLiteral("typeof parlaLogin")) == "function";
    }));
    logInAsAlice(dlg);
    ASSERT_TRUE(waitUntil([&] {
        return eval(QStringLiteral("document.querySelectorAll('a.room').length")).toInt() >= 2;
    })) << eval(QStringLiteral("document.getElementById('status').textContent"))
               .toString()
               .toStdString();

    // The lobby with alice logged in, for whoever looks at the build.
    waitUntil([] { return false; }, 500);
    const std::string shot = std::string(HALL_SCREENSHOT_DIR) + "/hall-e2e-lobby.png";
    EXPECT_EQ(std::system(("import -window root '" + shot + "' 2>/dev/null").c_str()), 0);

    eval(QStringLiteral("document.querySelector('a.room[data-roomid=\"1001\"]').click()"));
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(dir.file("seen.txt")); }));
    const auto record =
        nlohmann::json::parse(readFile(dir.file("seen.txt")).value(), nullptr, false);
    ASSERT_TRUE(record.is_object()) << readFile(dir.file("seen.txt")).value();
    EXPECT_EQ(record["GID"], 10001);
    EXPECT_EQ(record["ROOMID"], 1001);
    EXPECT_EQ(record["NICKNAME"].is_string(), true);
    EXPECT_FALSE(record["TOKEN"].get<std::string>().empty());
    EXPECT_EQ(dlg.view()->page()->url(), QUrl(QString::fromStdString(config.lobbyUrl)));
    EXPECT_EQ(readFile(dir.file("hall.log")).value_or(""), "");
    dlg.close();
}

// A port nobody listens on right now (the room server must know the back end's
// address before the back end starts).
int freeTcpPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The names of the top-level windows on the X server.
std::string windowNames() {
    std::string text;
    if (FILE* p = ::popen("xwininfo -root -tree 2>/dev/null", "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) {
            text.append(buffer, n);
        }
        ::pclose(p);
    }
    return text;
}

// Ends the room clients this process started (the lobby does not wait for them).
void endChildRoomClients() {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return;
    }
    while (dirent* e = ::readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) {
            continue;
        }
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        int ppid = 0;
        char state = 0;
        std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid);
        if (ppid == ::getpid() && line.substr(open + 1, close - open - 1) == "demba") {
            ::kill(std::atoi(e->d_name), SIGTERM);
        }
    }
    ::closedir(proc);
}

// The lobby hands the record to the real room client, which logs into the
// room server and opens its window titled with the room and the nickname.
TEST(LobbyEndToEndTest, AliceEntersARoomAndTheRoomWindowOpens) {
    TempDir dir;
    const std::string secret = "e2e-secret-" + std::to_string(::getpid());
    const int webPort = freeTcpPort();
    const std::string roomPortFile = dir.file("roomd.port");
    hall::test::ChildProcess roomd(
        PARLA_ROOMD,
        {"--listen", "127.0.0.1", "--port", "0", "--port-file", roomPortFile, "--verify-url",
         "http://127.0.0.1:" + std::to_string(webPort) + "/internal/verify", "--verify-secret",
         secret, "--log-file", dir.file("roomd.log")},
        dir.path(), {}, "roomd");
    ASSERT_TRUE(roomd.started());
    ASSERT_TRUE(
        waitUntil([&] { return std::atoi(readFile(roomPortFile).value_or("0").c_str()) > 0; }));
    const int roomPort = std::atoi(readFile(roomPortFile)->c_str());
    hall::test::ChildProcess webd(
        PARLA_WEBD,
        {"--seed", "--bind", "127.0.0.1", "--port", std::to_string(webPort), "--database",
         dir.file("webd.sqlite"), "--verify-secret", secret, "--room-server-port",
         std::to_string(roomPort), "--port-file", dir.file("webd.port")},
        dir.path(), {}, "webd");
    ASSERT_TRUE(webd.started());
    ASSERT_TRUE(waitUntil(
        [&] { return std::atoi(readFile(dir.file("webd.port")).value_or("0").c_str()) > 0; }));

    // The room client is the real one beside the lobby, reading the real block;
    // it runs in a folder of its own and finds its pictures beside itself.
    hall::HallConfig config;
    config.programDirectory = PARLA_BIN_DIR;
    config.iniPath = dir.file("parla.ini");
    config.lobbyUrl = "http://127.0.0.1:" + std::to_string(webPort) + "/pages/lobby.html";
    config.keyring = dir.file("none.gpg");
    config.blockName = platform::NamedSharedMemory::launchBlockName();
    const std::string before = std::filesystem::current_path().string();
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    platform::Log log;
    log.open(dir.file("hall.log"));
    hall::HallCore core(config, log);
    hall::ChallDlg dlg(core);
    dlg.OnInitDialog();

    const auto eval = [&](const QString& js) { return evalIn(dlg, js); };
    ASSERT_TRUE(waitUntil([&] {
        return !dlg.view()->isBusy() && eval(QStringLiteral("typeof parlaLogin")) == "function";
    })) << readFile(dir.file("webd.out")).value_or("");
    logInAsAlice(dlg);
    ASSERT_TRUE(waitUntil([&] {
        return eval(QStringLiteral("document.querySelectorAll('a.room').length")).toInt() >= 2;
    }));
    eval(QStringLiteral("document.querySelector('a.room[data-roomid=\"1001\"]').click()"));

    // Logged in at the room server, and a window named after the room and the nickname.
    ASSERT_TRUE(waitUntil(
        [&] {
            return readFile(dir.file("roomd.log"))
                       .value_or("")
                       .find("GID 10001 joined room 1001") != std::string::npos;
        },
        60000))
        << readFile(dir.file("roomd.log")).value_or("");
    std::string names;
    ASSERT_TRUE(waitUntil(
        [&] {
            names = windowNames();
            for (std::size_t at = names.find("[Lobby Room]"); at != std::string::npos;
                 at = names.find("[Lobby Room]", at + 1)) {
                const auto lineEnd = names.find('\n', at);
                if (names.substr(at, lineEnd - at).find("Alice") != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        30000))
        << names;
    waitUntil([] { return false; }, 2000);  // let the room window draw its members
    const std::string shot = std::string(HALL_SCREENSHOT_DIR) + "/hall-e2e-room.png";
    EXPECT_EQ(std::system(("import -window root '" + shot + "' 2>/dev/null").c_str()), 0);
    // Alice's face, at the left of the first row of the member page: coloured
    // pixels, where a missing picture leaves the row's near-white background.
    const QImage screen(QString::fromStdString(shot));
    ASSERT_FALSE(screen.isNull());
    const QRect face(1075, 73, 32, 32);
    int coloured = 0;
    for (int y = face.top(); y <= face.bottom(); ++y) {
        for (int x = face.left(); x <= face.right(); ++x) {
            const QColor c = screen.pixelColor(x, y);
            coloured += std::max({c.red(), c.green(), c.blue()}) -
                            std::min({c.red(), c.green(), c.blue()}) >
                        60;
        }
    }
    EXPECT_GT(coloured, 200) << "no face in the member page of " << shot;
    EXPECT_EQ(readFile(dir.file("demba.log")).value_or("").find("LOAD IMG FAILED"),
              std::string::npos);
    EXPECT_EQ(dlg.view()->page()->url(), QUrl(QString::fromStdString(config.lobbyUrl)));
    endChildRoomClients();
    ASSERT_EQ(::chdir(before.c_str()), 0);
    dlg.close();
}

}  // namespace

}  // namespace parla::hall::test
