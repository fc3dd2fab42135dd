// The whole road under a real X server: the lobby window shows the lobby page
// of parla-webd (demo data), alice logs in and picks a room, and the program
// started in place of the room client receives the launch record.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "ProcessSupport.h"
#include "TestFiles.h"
#include "hall/app/ChallDlg.h"

namespace {

using halltest::readFile;
using halltest::TempDir;

template <typename Pred>
bool waitUntil(Pred pred, int timeoutMs = 30000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

TEST(LobbyEndToEndTest, AliceLogsInPicksARoomAndTheRoomClientGetsTheRecord) {
    TempDir dir;
    const std::string portFile = dir.file("webd.port");
    halltest::ChildProcess webd(PARLA_WEBD,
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
    config.blockName = halltest::uniqueBlockName("e2e");
    ::setenv("HALL_TEST_BLOCK", config.blockName.c_str(), 1);
    ::setenv("HALL_TEST_OUT", dir.file("seen.txt").c_str(), 1);
    platform::Log log;
    log.open(dir.file("hall.log"));
    hall::CHallCore core(config, log);
    hall::ChallDlg dlg(core);
    dlg.OnInitDialog();

    const auto eval = [&](const QString& js) {
        std::optional<QVariant> r;
        dlg.view()->page()->runJavaScript(js, [&](const QVariant& v) { r = v; });
        waitUntil([&] { return r.has_value(); });
        return r.value_or(QVariant());
    };
    ASSERT_TRUE(waitUntil([&] {
        return !dlg.view()->isBusy() && eval(QStringLiteral("typeof parlaLogin")) == "function";
    }));
    eval(
        QStringLiteral("document.getElementById('name').value = 'alice';"
                       "document.getElementById('password').value = 'alice123';"
                       "document.getElementById('login-button').click();"));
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

}  // namespace
