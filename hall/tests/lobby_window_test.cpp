/*
 * Runs the real lobby window against a small web server on loopback. The window loads the lobby
 * page, takes the answer of the page's GetClientVersion and lets the core judge it; an update, an
 * error box or nothing follows. Because this starts with the page load, a test must write the
 * settings file and set the server's answer before it calls open(). Message boxes go to a
 * recording presenter, so they neither block nor need a click. Server handlers run on other
 * threads than the tests, hence the locks and the atomic counter.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTimer>
#include <QWebEngineView>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "TestFiles.h"
#include "UpdateFixture.h"
#include "hall/app/CDialog_Update.h"
#include "hall/app/ChallDlg.h"
#include "platform/MessageBox.h"
#include "ui/tests/TestSupport.h"

namespace parla::hall::test {

namespace {

using ui::test::waitUntil;

// The lobby page and its neighbours, served on loopback; what the page's
// GetClientVersion answers is set per test. Installers are served from /dl.
class LobbyServer {
  public:
    explicit LobbyServer(const std::string& downloads) {
        server_.set_mount_point("/dl", downloads);
        // no-store makes each load reach the server, so the counter is true and a changed answer
        // shows up on the next load.
        server_.Get("/lobby.html", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            ++lobbyLoads_;
            res.set_header("Cache-Control", "no-store");
            res.set_content(page(version_), "text/html; charset=utf-8");
        });
        // Serves the same script under another address, so a test can show that the address
        // decides about the version check, not the function in the page.
        server_.Get("/other.html", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.set_header("Cache-Control", "no-store");
            res.set_content(page(version_), "text/html; charset=utf-8");
        });
        server_.Get("/closed", [this](const httplib::Request&, httplib::Response& res) {
            ++closed_;
            res.set_content("", "text/plain");
        });
        // One request per connection, so that stopping never waits for idle ones.
        server_.set_keep_alive_max_count(1);
        // The port is bound before the listening thread starts, so url() is right as soon as the
        // constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~LobbyServer() {
        // stop() makes the listening call return; without it join() would wait for ever.
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    void setVersion(const std::string& answer) {
        std::lock_guard lock(mutex_);
        version_ = answer;
    }
    int lobbyLoads() {
        std::lock_guard lock(mutex_);
        return lobbyLoads_;
    }
    int closed() const { return closed_; }

  private:
    // The script variables are probes. marker goes back to 42 when the document is loaded anew,
    // submitted counts form submissions, and WindowClose leaves its trace on the server as a
    // request for /closed.
    static std::string page(const std::string& version) {
        return R"(<!DOCTYPE html><html><head><meta charset="utf-8"><script>
var marker = 42;
function GetClientVersion() { return )" +
               nlohmannFreeLiteral(version) + R"(; }
function WindowClose() { fetch('/closed'); }
function go(record) { location.href = 'json::' + record; }
var submitted = 0;
</script></head><body>
<form id="f" onsubmit="submitted++; return false;"><input id="i" value="abc"></form>
</body></html>)";
    }
    // A script string literal of plain ASCII test text.
    static std::string nlohmannFreeLiteral(const std::string& s) {
        std::string out = "\"";
        for (char c : s) {
            // Quotes and backslashes get a backslash before them, so that an answer cannot end the
            // literal early.
            if (c == '"' || c == '\\') {
                out += '\\';
            }
            out += c;
        }
        return out + "\"";
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::string version_;  // guarded by mutex_
    int lobbyLoads_ = 0;   // guarded by mutex_
    std::atomic<int> closed_{0};
};

class LobbyWindowTest : public testing::Test {
  protected:
    // One signing key serves the whole suite; SetUp gives its keyring to every test's
    // configuration.
    static void SetUpTestSuite() {
        key_ = new hall::test::SigningKey("Parla Updates <u@p.invalid>");
    }
    static void TearDownTestSuite() { delete key_; }

    void SetUp() override {
        // The folder must exist before the server is built, because mounting a missing folder
        // fails.
        std::filesystem::create_directory(served_.file("dl"));
        server_ = std::make_unique<LobbyServer>(served_.file("dl"));
        std::filesystem::create_symlink(HALL_TEST_ROOMCLIENT, lobby_.file("demba"));
        config_.programDirectory = lobby_.path();
        config_.iniPath = lobby_.file("parla.ini");
        config_.lobbyUrl = server_->url("/lobby.html");
        config_.keyring = key_->keyring();
        config_.blockName = hall::test::uniqueBlockName("window");
        ::setenv("HALL_TEST_BLOCK", config_.blockName.c_str(), 1);
        ::setenv("HALL_TEST_OUT", lobby_.file("seen.txt").c_str(), 1);
        log_.open(lobby_.file("hall.log"));
        // The presenter records caption, text and flags joined by bars and answers OK at once. The
        // earlier presenter is kept for TearDown.
        previous_ = platform::setMessageBoxPresenter(
            [this](const std::string& text, const std::string& caption, unsigned flags) {
                std::lock_guard lock(boxMutex_);
                boxes_.push_back(caption + "|" + text + "|" + std::to_string(flags));
                return platform::kIdOk;
            });
    }
    void TearDown() override {
        // The window uses the core, so it goes first. The presenter is put back last: it points
        // into this fixture, and a box shown while the window is being destroyed is still
        // recorded.
        dlg_.reset();
        core_.reset();
        platform::setMessageBoxPresenter(previous_);
    }

    // Opens the lobby window and waits until the lobby page has loaded and,
    // when wanted, its version check is over.
    hall::ChallDlg* open(bool waitForCheck = true) {
        core_ = std::make_unique<hall::HallCore>(config_, log_);
        dlg_ = std::make_unique<hall::ChallDlg>(*core_);
        dlg_->setEndLobby([this] { ++lobbyEnded_; });
        // Connected before OnInitDialog, so that no check can finish unseen.
        QObject::connect(dlg_.get(), &hall::ChallDlg::versionChecked, [this] { ++checks_; });
        dlg_->OnInitDialog();
        if (waitForCheck) {
            // An installer that starts ends the lobby, so either event ends the wait.
            EXPECT_TRUE(waitUntil([&] { return checks_ > 0 || lobbyEnded_ > 0; }));
        }
        return dlg_.get();
    }
    QVariant eval(const QString& js) { return ui::test::evaluate(dlg_->view()->page(), js); }
    std::vector<std::string> boxes() {
        std::lock_guard lock(boxMutex_);
        return boxes_;
    }
    std::string logText() const { return readFile(lobby_.file("hall.log")).value_or(""); }

    static hall::test::SigningKey* key_;
    TempDir served_;
    TempDir lobby_;
    std::unique_ptr<LobbyServer> server_;
    hall::HallConfig config_;
    platform::Log log_;
    std::unique_ptr<hall::HallCore> core_;
    std::unique_ptr<hall::ChallDlg> dlg_;
    int checks_ = 0;
    int lobbyEnded_ = 0;
    platform::MessageBoxPresenter previous_;
    std::mutex boxMutex_;
    std::vector<std::string> boxes_;
};

hall::test::SigningKey* LobbyWindowTest::key_ = nullptr;

TEST_F(LobbyWindowTest, WindowOpensMaximisedWithItsTitleAndTheBlock) {
    writeFile(config_.iniPath, "[HALL]\nVERSION=1.0\n");
    // The answer names the installed version, so no update gets in the way. Other tests below use
    // the same pair for a quiet start.
    server_->setVersion("1.0;" + server_->url("/dl/setup.sh"));
    auto* dlg = open();
    EXPECT_EQ(dlg->windowTitle(), QString::fromUtf8("Rivo音乐社区 - 大厅"));
    EXPECT_TRUE(dlg->windowState() & Qt::WindowMaximized);
    EXPECT_TRUE(core_->blockOpen());
    EXPECT_EQ(dlg->view()->page()->url(), QUrl(QString::fromStdString(config_.lobbyUrl)));
    ASSERT_NE(dlg->findChild<QAction*>(QStringLiteral("16")), nullptr);
}

TEST_F(LobbyWindowTest, JsonNavigationHandsTheRecordOverAndThePageStays) {
    writeFile(config_.iniPath, "[HALL]\nVERSION=1.0\n");
    server_->setVersion("1.0;" + server_->url("/dl/setup.sh"));
    auto* dlg = open();
    // A reload would run the script again and set marker back to 42, so reading 7 later proves
    // that the document stayed.
    eval(QStringLiteral("marker = 7"));
    const std::string record =
        R"({"GID":10001,"TOKEN":"abc","NICKNAME":"YWxpY2U=","ROOMNAME":"TG9iYnkgUm9vbQ==","ROOMID":1001})";
    // The record becomes a script string in single quotes, which works because its JSON holds
    // double quotes only.
    eval(QStringLiteral("go(%1)").arg(QString::fromStdString("'" + record + "'")));
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(lobby_.file("seen.txt")); }));
    EXPECT_EQ(readFile(lobby_.file("seen.txt")), record);
    const char* bytes = static_cast<const char*>(core_->block().data());
    EXPECT_EQ(std::string(bytes), record);

    // Still the same document: nothing reloaded, nothing navigated away.
    EXPECT_EQ(eval(QStringLiteral("marker")).toInt(), 7);
    EXPECT_EQ(dlg->view()->page()->url(), QUrl(QString::fromStdString(config_.lobbyUrl)));
    EXPECT_EQ(server_->lobbyLoads(), 1);
    EXPECT_EQ(logText(), "");
}

TEST_F(LobbyWindowTest, VersionAnswersThatStartNoUpdate) {
    // A null ini means no settings file, so the installed version is empty. Even then an answer
    // without a semicolon starts nothing. The last two cases have a new version but no usable file
    // name, so a box appears instead of an update.
    struct Case {
        const char* ini;
        std::string answer;
        std::vector<std::string> boxes;
    } cases[] = {
        {"[HALL]\nVERSION=2.5\n", "2.5;" + server_->url("/dl/setup.sh"), {}},
        {nullptr, "2.5 " + server_->url("/dl/setup.sh"), {}},
        {nullptr, "", {}},
        {nullptr,
         "2.5;" + server_->url("/dl/"),
         {"hall|版本更新的URL错误！\n" + server_->url("/dl/") + "|0"}},
        {"[HALL]\nVERSION=1\n",
         "2.5;" + server_->url("/dl/c:setup.sh"),
         {"hall|版本更新的URL错误！\n" + server_->url("/dl/c:setup.sh") + "|0"}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(config_.iniPath);
        if (c.ini != nullptr) {
            writeFile(config_.iniPath, c.ini);
        }
        server_->setVersion(c.answer);
        // checks_ has to go back to 0, or open() would take the previous round's check for this
        // one and return too early.
        checks_ = 0;
        boxes_.clear();
        // An empty answer brings no versionChecked signal, so waiting for one would run into the
        // timeout.
        open(c.answer.empty() ? false : true);
        if (c.answer.empty()) {
            // No usable answer: no check at all.
            ASSERT_TRUE(
                waitUntil([&] { return !dlg_->view()->isBusy() && server_->lobbyLoads() > 0; }));
            // The condition is never true, so this just keeps events running for 300 ms and gives
            // an unwanted check time to show up.
            waitUntil([] { return false; }, 300);
            EXPECT_EQ(checks_, 0);
        }
        EXPECT_EQ(dlg_->updatesRun(), 0) << c.answer;
        EXPECT_EQ(boxes(), c.boxes) << c.answer;
        // The next open() replaces the core, so the window that refers to it must be gone by then.
        dlg_.reset();
    }
}

TEST_F(LobbyWindowTest, MissingIniAlwaysUpdatesAndAFailedDownloadLeavesTheLobbyOpen) {
    // Nothing of that name lies in the download folder, so the address is well formed but the
    // download fails.
    server_->setVersion("1.0;" + server_->url("/dl/missing.sh"));
    auto* dlg = open();
    EXPECT_EQ(dlg->updatesRun(), 1);
    EXPECT_EQ(lobbyEnded_, 0);
    // Here the error text is the caption and the address is the message. The box for a malformed
    // address has the caption hall and puts both into the message.
    EXPECT_EQ(boxes(), std::vector<std::string>{"版本更新的URL错误！|" +
                                                server_->url("/dl/missing.sh") + "|16"});
    EXPECT_TRUE(core_->blockOpen());
}

TEST_F(LobbyWindowTest, SignedInstallerIsStartedAndEndsTheLobby) {
    const std::string script = served_.file("dl/parla-setup.sh");
    // The script leaves a file behind when it runs, which is the proof that the installer was
    // really executed.
    writeFile(script,
              "#!/bin/sh\necho ran > " + hall::test::shellQuoted(lobby_.file("ran")) + "\n");
    // The signature is a separate file, served beside the installer under the same name with .sig
    // added.
    ASSERT_TRUE(key_->detachSign(script, script + ".sig"));
    writeFile(config_.iniPath, "[HALL]\nVERSION=1.0\n");
    server_->setVersion("1.1;" + server_->url("/dl/parla-setup.sh"));
    open();
    EXPECT_EQ(lobbyEnded_, 1);
    EXPECT_FALSE(core_->blockOpen());
    // The installer runs as a process of its own, so its trace may appear after the lobby has
    // ended.
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(lobby_.file("ran")); }));
    EXPECT_TRUE(boxes().empty());
}

TEST_F(LobbyWindowTest, UnsignedInstallerIsRefusedAndTheLobbyGoesOn) {
    const std::string script = served_.file("dl/parla-setup.sh");
    writeFile(script,
              "#!/bin/sh\necho ran > " + hall::test::shellQuoted(lobby_.file("ran")) + "\n");
    // No signature file was made, and with no settings file the update is due, so the download
    // reaches the signature check and stops there.
    server_->setVersion("1.1;" + server_->url("/dl/parla-setup.sh"));
    open();
    EXPECT_EQ(lobbyEnded_, 0);
    EXPECT_TRUE(core_->blockOpen());
    EXPECT_NE(logText().find("ERROR - Launch Setup.Signature not verified." +
                             lobby_.file("parla-setup.sh")),
              std::string::npos)
        << logText();
    EXPECT_FALSE(std::filesystem::exists(lobby_.file("ran")));
    // The download was stored in the lobby's folder, as the path in the log shows, and the refused
    // file is removed again.
    EXPECT_FALSE(std::filesystem::exists(lobby_.file("parla-setup.sh")));
}

TEST_F(LobbyWindowTest, UpdateDialogShowsTheStatusLineAndProgress) {
    const std::string script = served_.file("dl/big-setup.sh");
    // The filler is a comment after exit 0, so the shell does not run it. It adds 3 x 1048576
    // bytes; with the 19 bytes around it the file has 3145747, which whole-number division turns
    // into 3072 KB.
    writeFile(script, "#!/bin/sh\nexit 0\n#" + std::string(3u << 20, 'p') + "\n");
    ASSERT_TRUE(key_->detachSign(script, script + ".sig"));
    const std::string url = server_->url("/dl/big-setup.sh");
    hall::CDialog_Update dlg({url, lobby_.path(), "big-setup.sh", key_->keyring(), "gpgv"}, log_);
    std::optional<int> result;
    QObject::connect(&dlg, &QDialog::finished, [&](int r) { result = r; });
    // open() returns at once, unlike exec(), so the wait below can run the events that drive the
    // download.
    dlg.open();
    EXPECT_EQ(dlg.windowTitle(), QString::fromUtf8("版本更新"));
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, hall::CDialog_Update::kInstallerStarted);
    const auto kb = std::to_string(std::filesystem::file_size(script) / 1024);
    EXPECT_EQ(dlg.statusText().toStdString(), url + " \t " + kb + "KB / " + kb + "KB");
    EXPECT_EQ(dlg.progress(), 100);
}

TEST_F(LobbyWindowTest, OnlyTheLobbyPageTriggersTheVersionCheck) {
    writeFile(config_.iniPath, "[HALL]\nVERSION=1.0\n");
    server_->setVersion("1.0;" + server_->url("/dl/setup.sh"));
    auto* dlg = open();
    // This answer would bring up the box for a bad address, so a check on the other page would
    // show in the boxes as well as in the counter.
    server_->setVersion("2.0;" + server_->url("/dl/"));
    dlg->view()->navigate(QUrl(QString::fromStdString(server_->url("/other.html"))));
    ASSERT_TRUE(waitUntil([&] { return !dlg->view()->isBusy(); }));
    waitUntil([] { return false; }, 500);
    // The one check is that of the lobby page, made during open().
    EXPECT_EQ(checks_, 1);
    EXPECT_TRUE(boxes().empty());
}

// As the window system delivers a key: the shortcut check, then press and release.
void typeKey(QWidget* target, int key, const QString& text) {
    QKeyEvent check(QEvent::ShortcutOverride, key, Qt::NoModifier, text);
    // Key events are created as accepted. An accepted shortcut check would mean that the widget
    // claims the key, so it has to start out ignored.
    check.ignore();
    QCoreApplication::sendEvent(target, &check);
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(target, &release);
}

// Counts the key events that reach a widget after every application filter.
class KeySpy : public QObject {
  public:
    QStringList seen;

  protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease ||
            e->type() == QEvent::ShortcutOverride) {
            // An entry is the event type and the key in hexadecimal: pressing X gives 6:58,
            // releasing it 7:58.
            seen << QString::number(e->type()) + ":" +
                        QString::number(static_cast<QKeyEvent*>(e)->key(), 16);
        }
        // The spy only watches; returning false lets the event go on to the widget.
        return false;
    }
};

TEST_F(LobbyWindowTest, EnterEscapeAndSpaceDoNothing) {
    EXPECT_TRUE(hall::ChallDlg::isDroppedKey(Qt::Key_Return));
    EXPECT_TRUE(hall::ChallDlg::isDroppedKey(Qt::Key_Enter));
    EXPECT_TRUE(hall::ChallDlg::isDroppedKey(Qt::Key_Escape));
    EXPECT_TRUE(hall::ChallDlg::isDroppedKey(Qt::Key_Space));
    EXPECT_FALSE(hall::ChallDlg::isDroppedKey(Qt::Key_X));
    EXPECT_FALSE(hall::ChallDlg::isDroppedKey(Qt::Key_Tab));

    writeFile(config_.iniPath, "[HALL]\nVERSION=1.0\n");
    server_->setVersion("1.0;" + server_->url("/dl/setup.sh"));
    auto* dlg = open();
    // The browser view hands its keyboard focus to an inner widget, and that one receives the keys
    // meant for the page.
    QWidget* proxy = dlg->view()->browser()->focusProxy();
    ASSERT_NE(proxy, nullptr);
    // The page's own widget and the window itself never see those keys.
    for (QWidget* target : {proxy, static_cast<QWidget*>(dlg)}) {
        KeySpy spy;
        target->installEventFilter(&spy);
        typeKey(target, Qt::Key_Space, QStringLiteral(" "));
        typeKey(target, Qt::Key_Return, QStringLiteral("\r"));
        typeKey(target, Qt::Key_Enter, QStringLiteral("\r"));
        typeKey(target, Qt::Key_Escape, QStringLiteral("\x1b"));
        typeKey(target, Qt::Key_X, QStringLiteral("x"));
        target->removeEventFilter(&spy);
        // Only the x (0x58) arrives: its shortcut check, press and release.
        EXPECT_TRUE(spy.seen.contains(QStringLiteral("6:58"))) << spy.seen.join(',').toStdString();
        EXPECT_TRUE(spy.seen.contains(QStringLiteral("7:58")));
        // A dropped key that got through would leave another code, such as 6:20 for pressing
        // Space.
        for (const QString& k : spy.seen) {
            EXPECT_TRUE(k.endsWith(QStringLiteral(":58"))) << k.toStdString();
        }
    }
    // The page runs in another process, so a submission caused by a key would show only after a
    // moment.
    waitUntil([] { return false; }, 200);
    EXPECT_TRUE(dlg->isVisible());  // Escape did not close the window
    EXPECT_EQ(eval(QStringLiteral("submitted")).toInt(), 0);
}

// A box over the lobby still answers Enter (its default button) and Escape.
TEST_F(LobbyWindowTest, BoxesOverTheLobbyKeepEnterAndEscape) {
    writeFile(config_.iniPath, "[HALL]\nVERSION=1.0\n");
    server_->setVersion("1.0;" + server_->url("/dl/setup.sh"));
    open();
    struct Case {
        int key;
        const char* text;
        QMessageBox::StandardButton answer;
    };
    for (const Case& c : {Case{Qt::Key_Return, "\r", QMessageBox::Yes},
                          Case{Qt::Key_Escape, "\x1b", QMessageBox::No}}) {
        QMessageBox box(QMessageBox::Question, QStringLiteral("hall"), QStringLiteral("?"),
                        QMessageBox::Yes | QMessageBox::No);
        // Enter and Escape lead to different buttons, so the result tells which of the two keys
        // was answered.
        box.setDefaultButton(QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::No);
        // exec() blocks in an event loop of its own, so the key must be scheduled beforehand. With
        // the box as context, a timer still pending is dropped when the box is destroyed.
        QTimer::singleShot(100, &box, [&] { typeKey(&box, c.key, QString::fromLatin1(c.text)); });
        // -1 matches neither button, so a box that ignores the key fails the comparison instead of
        // hanging the test.
        QTimer::singleShot(5000, &box, [&] { box.done(-1); });  // the key did nothing
        EXPECT_EQ(box.exec(), c.answer) << c.text;
    }
}

TEST_F(LobbyWindowTest, ClosingTellsThePageAndReleasesTheBlock) {
    writeFile(config_.iniPath, "[HALL]\nVERSION=1.0\n");
    server_->setVersion("1.0;" + server_->url("/dl/setup.sh"));
    auto* dlg = open();
    // Checked first, so that the missing file after closing proves a removal.
    ASSERT_TRUE(std::filesystem::exists("/dev/shm" + config_.blockName));
    dlg->close();
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_FALSE(core_->blockOpen());
    EXPECT_FALSE(std::filesystem::exists("/dev/shm" + config_.blockName));
    // The page's request comes in after close() has returned, so the page must still be able to
    // run for a moment. It has to be told exactly once.
    EXPECT_TRUE(waitUntil([&] { return server_->closed() == 1; }, 5000));
}

TEST_F(LobbyWindowTest, WithoutTheBlockTheLobbyPageIsNotLoaded) {
    config_.blockName = "/no/such/block";
    // Without the lobby page no version check comes, so open() must not wait for one.
    auto* dlg = open(false);
    // The view still gets a document, just not the lobby page; once it has settled, the load
    // counter can be trusted to stay at 0.
    ASSERT_TRUE(waitUntil([&] { return dlg->view()->hasDocument() && !dlg->view()->isBusy(); }));
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(server_->lobbyLoads(), 0);
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(checks_, 0);
}

}  // namespace

}  // namespace parla::hall::test
