/*
 * Drives the HTML view with real pages and checks script calls, load state, navigation, input and
 * what the view suppresses. The fixture gives a test its own profile, temporary folder and list of
 * views. Its helpers load a page from a file, call a page function or evaluate script, and run the
 * event loop until the outcome is there. A small loopback server takes the place of the file where
 * a test needs an http address or a page that stops halfway. Views have to be destroyed before the
 * profile they use.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <memory>
#include <optional>

#include "TestSupport.h"
#include "ui/MyHtmlView.h"
#include "ui/WebSchemes.h"

namespace parla::ui::test {

namespace {

// Serves one page over HTTP on loopback. With hold set, only the head of the
// body goes out until release(), so the page stays loading.
class PageServer {
  public:
    PageServer(QByteArray head, QByteArray tail, bool hold)
        : head_(std::move(head)), tail_(std::move(tail)), hold_(hold) {
        QObject::connect(&server_, &QTcpServer::newConnection, [this] { accept(); });
        // Port 0 lets the system pick a free port, which url() reads back.
        server_.listen(QHostAddress::LocalHost, 0);
    }
    QUrl url() const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1/page.html").arg(server_.serverPort()));
    }
    // Sends the missing tail and closes the waiting connections. A socket deletes itself after
    // disconnecting, so one that the browser has dropped meanwhile is null here. With hold_ off,
    // later requests get the whole page at once.
    void release() {
        hold_ = false;
        for (auto& s : held_) {
            if (s) {
                s->write(tail_);
                s->disconnectFromHost();
            }
        }
        held_.clear();
    }

  private:
    void accept() {
        while (QTcpSocket* s = server_.nextPendingConnection()) {
            // The socket is the context of its own connection, so the lambda cannot run after the
            // socket is gone.
            QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] { answer(s); });
            QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        }
    }
    void answer(QTcpSocket* s) {
        request_ += s->readAll();
        // A request can arrive in pieces; the blank line marks the end of its head.
        if (!request_.contains("\r\n\r\n")) {
            return;
        }
        // Other paths, such as an icon the browser asks for by itself, get an empty 404 and never
        // join the held sockets.
        const bool page = request_.startsWith("GET /page.html ");
        request_.clear();
        if (!page) {
            s->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            s->disconnectFromHost();
            return;
        }
        // The length counts head and tail together. While the tail is held back, the browser has
        // fewer bytes than announced and keeps the page loading.
        s->write("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                 QByteArray::number(head_.size() + tail_.size()) +
                 "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
        s->write(head_);
        if (hold_) {
            held_.push_back(s);
        } else {
            s->write(tail_);
            s->disconnectFromHost();
        }
    }

    QTcpServer server_;
    QByteArray head_, tail_, request_;
    bool hold_;
    std::vector<QPointer<QTcpSocket>> held_;
};

class HtmlView : public ::testing::Test {
  protected:
    void SetUp() override {
        // A profile made without a name is off the record, so cookies and cache do not carry over
        // from one test to the next.
        profile_ = std::make_unique<QWebEngineProfile>();
        // The res scheme reads from lib; files written straight into dir_ lie outside the library.
        ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("lib")));
        ui::installWebSchemeHandlers(profile_.get(), dir_.filePath(QStringLiteral("lib")));
    }
    void TearDown() override {
        views_.clear();  // pages go before their profile
        profile_.reset();
    }

    template <typename View = ui::CMyHtmlView>
    View* makeView(bool bordered = true) {
        auto v = std::make_unique<View>(nullptr, bordered, profile_.get());
        v->resize(400, 300);
        View* raw = v.get();
        // views_ owns the view. The raw pointer is valid until views_ is cleared, by TearDown() or
        // by the test itself.
        views_.push_back(std::move(v));
        return raw;
    }

    QUrl writePage(const QByteArray& html) {
        // The counter gives page1.html, page2.html and so on, so a second page in one test has an
        // address of its own. The file is closed, and so fully written, when f goes out of scope.
        const QString path = dir_.filePath(QStringLiteral("page%1.html").arg(++pages_));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(html);
        return QUrl::fromLocalFile(path);
    }

    bool load(ui::CMyHtmlView* view, const QByteArray& html) {
        view->navigate(writePage(html));
        // Being idle is not enough, since a view can be idle without having a document.
        return waitUntil([&] { return !view->isBusy() && view->hasDocument(); });
    }

    // Nothing comes back when the call could not be started or when no outcome came within the
    // default 30 seconds. A page function that is missing or throws still gives a result, with ok
    // false.
    static std::optional<ui::ScriptResult> call(ui::CMyHtmlView* view, const QString& name,
                                                const QStringList& args = {}) {
        std::optional<ui::ScriptResult> r;
        if (!view->CallScript(name, args, [&](const ui::ScriptResult& x) { r = x; })) {
            return std::nullopt;
        }
        waitUntil([&] { return r.has_value(); });
        return r;
    }

    static QVariant eval(ui::CMyHtmlView* view, const QString& js) {
        return ui::test::evaluate(view->page(), js);
    }

    std::unique_ptr<QWebEngineProfile> profile_;
    // Declared after profile_, so the views are destroyed before it even if TearDown() has not
    // run.
    std::vector<std::unique_ptr<QWidget>> views_;
    QTemporaryDir dir_;
    int pages_ = 0;
};

// got records what the functions received, which shows whether a call ran and in what order. It
// also serves as a global name that is not a function.
const QByteArray kChatPage = R"(<!doctype html><html><body><script>
var got = [];
function OutputPublicInfo(s) { got.push(s); return s; }
function Throws() { throw new Error('no'); }
function NoArgs() { got.push('none'); }
</script></body></html>)";

TEST_F(HtmlView, CallScriptPassesArgumentsIntact) {
    auto* view = makeView();
    ASSERT_TRUE(load(view, kChatPage));

    // Quotes, backslashes, a closing script tag, line breaks and the two Unicode separators could
    // each end a carelessly built literal or script. The assignments to window.pwned run only if
    // part of the text is taken as code.
    const QString tricky = QStringLiteral(
                               "a \"quoted\" 'word', back\\slash \\\" \\n, </script><script>"
                               "window.pwned=1</script>, line\nbreak\r\n, sep\u2028para\u2029end, "
                               "\");window.pwned=2;(\" 大家 ") +
                           QChar(0x1F600);
    const auto r = call(view, QStringLiteral("OutputPublicInfo"), {tricky});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->ok) << r->error.toStdString();
    EXPECT_EQ(r->value, tricky);
    // Read without the call wrapper, so this checks the argument as the page got it, apart from
    // how the result came back.
    EXPECT_EQ(eval(view, QStringLiteral("got[0]")).toString(), tricky);
    EXPECT_EQ(eval(view, QStringLiteral("typeof window.pwned")).toString(), "undefined");
}

TEST_F(HtmlView, CallsReachThePageInCallOrder) {
    auto* view = makeView();
    ASSERT_TRUE(load(view, kChatPage));
    // Started without waiting in between. Outcomes come in call order, so waiting for the one of
    // NoArgs is enough, and got then reads 0,1, and so on up to 49,none.
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(view->CallScript(QStringLiteral("OutputPublicInfo"), QString::number(i)));
    }
    const auto last = call(view, QStringLiteral("NoArgs"));
    ASSERT_TRUE(last && last->ok);
    QStringList expected;
    for (int i = 0; i < 50; ++i) {
        expected << QString::number(i);
    }
    expected << QStringLiteral("none");
    EXPECT_EQ(eval(view, QStringLiteral("got.join(',')")).toString(), expected.join(','));
}

TEST_F(HtmlView, FailedCallsRecordTheirErrorText) {
    auto* view = makeView();
    ASSERT_TRUE(load(view, kChatPage));
    struct Case {
        QString name;
        const char* error;
    };
    // The texts are written out instead of being taken from the constants, so a change to the
    // prefix or to a reason shows up here.
    const Case cases[] = {
        {QStringLiteral("NoSuchFunction"), "JSCall Error:\nUnknown name."},
        {QStringLiteral("got"), "JSCall Error:\nUnknown name."},  // exists, not a function
        {QStringLiteral("OutputPublicInfo('x');NoArgs"), "JSCall Error:\nUnknown name."},
        {QStringLiteral("Throws"), "JSCall Error:\nException occurred."},
    };
    for (const auto& c : cases) {
        const auto r = call(view, c.name, {QStringLiteral("x")});
        ASSERT_TRUE(r.has_value()) << c.name.toStdString();
        EXPECT_FALSE(r->ok) << c.name.toStdString();
        EXPECT_EQ(r->error.toStdString(), c.error) << c.name.toStdString();
        // The view keeps the text after the outcome was delivered, and the next failing case
        // replaces it.
        EXPECT_EQ(view->lastScriptError().toStdString(), c.error);
    }
    // Names are never evaluated: the expression above called nothing.
    EXPECT_EQ(eval(view, QStringLiteral("got.length")).toInt(), 0);
}

TEST_F(HtmlView, NoCallWhileThePageIsStillLoading) {
    auto* view = makeView();
    EXPECT_FALSE(view->CallScript(QStringLiteral("OutputPublicInfo"), QStringLiteral("x")));
    // A call that was never started records the bare text, without the "JSCall Error:" prefix.
    EXPECT_EQ(view->lastScriptError().toStdString(), "Cannot GetScript");

    // The page's script has arrived and runs, but the page is not complete.
    const QByteArray head =
        "<!doctype html><html><body><script>var got=[];"
        "function OutputPublicInfo(s){got.push(s);}"
        "document.title='head';</script>";
    // The tail is 4096 blanks and 14 characters of closing tags, so the browser still waits for
    // 4110 bytes.
    PageServer server(head, QByteArray(4096, ' ') + "</body></html>", true);
    view->navigate(server.url());
    EXPECT_TRUE(view->isBusy());
    // The title is set after the function is defined. Once it is seen the function exists, and the
    // refusal below can only come from the load state.
    ASSERT_TRUE(waitUntil([&] { return view->page()->title() == QStringLiteral("head"); }));
    EXPECT_TRUE(view->isBusy());
    EXPECT_FALSE(view->CallScript(QStringLiteral("OutputPublicInfo"), QStringLiteral("early")));
    EXPECT_EQ(view->lastScriptError().toStdString(), "Cannot GetScript");

    server.release();
    ASSERT_TRUE(waitUntil([&] { return !view->isBusy(); }));
    const auto r = call(view, QStringLiteral("OutputPublicInfo"), {QStringLiteral("late")});
    ASSERT_TRUE(r && r->ok);
    // The early call was turned down, not queued, so it does not show up after the page is
    // complete.
    EXPECT_EQ(eval(view, QStringLiteral("got.join(',')")).toString(), QStringLiteral("late"));
}

TEST_F(HtmlView, NewWindowsAreRefused) {
    auto* view = makeView();
    ASSERT_TRUE(load(view, R"(<!doctype html><html><body>
<a id="l" href="about:blank" target="_blank">x</a></body></html>)"));
    int refused = 0;
    QObject::connect(view->page(), &ui::HostPage::newWindowRefused, [&] { ++refused; });
    const int before = QApplication::topLevelWidgets().size();

    // The final 1 gives the script a plain value in place of whatever window.open returned.
    eval(view, QStringLiteral("window.open('about:blank'); 1"));
    ASSERT_TRUE(waitUntil([&] { return refused == 1; }));
    // A link with target _blank is the second way to ask for a window. Waiting for the count after
    // each attempt shows that both were refused, not one of them twice.
    eval(view, QStringLiteral("document.getElementById('l').click()"));
    ASSERT_TRUE(waitUntil([&] { return refused == 2; }));
    EXPECT_EQ(QApplication::topLevelWidgets().size(), before);
}

TEST_F(HtmlView, ScriptDialogsAreSuppressed) {
    auto* view = makeView();
    view->show();
    ASSERT_TRUE(load(view, "<!doctype html><html><body></body></html>"));
    // These dialogs block a script until they are answered, so a value coming back at all shows
    // that none was waiting for a user.
    const QVariantList r =
        eval(view, QStringLiteral("alert('a'); [confirm('b'), prompt('c', 'd')]")).toList();
    ASSERT_EQ(r.size(), 2);
    EXPECT_EQ(r[0], QVariant(false));
    // A cancelled prompt returns null in script, which may arrive as an invalid or as a null
    // variant; both are accepted.
    EXPECT_FALSE(r[1].isValid() && !r[1].isNull());
    for (QWidget* w : QApplication::topLevelWidgets()) {
        EXPECT_EQ(qobject_cast<QDialog*>(w), nullptr);
    }
}

// The listener notes the keys that reach the page, so a key stopped by the view leaves no trace in
// keys.
const QByteArray kKeyPage = R"(<!doctype html><html><body>
<input id="i" value="abc"><script>
var keys = [];
document.addEventListener('keydown', function (e) { keys.push(e.key); });
</script></body></html>)";

// As the window system delivers a key: the shortcut check, then press and release.
void typeKey(QWidget* target, int key, Qt::KeyboardModifiers mods, const QString& text) {
    QKeyEvent check(QEvent::ShortcutOverride, key, mods, text);
    // Events start out accepted. Ignoring this one first means that it ends up accepted only if a
    // receiver accepts it.
    check.ignore();
    QCoreApplication::sendEvent(target, &check);
    QKeyEvent press(QEvent::KeyPress, key, mods, text);
    QCoreApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, mods, text);
    QCoreApplication::sendEvent(target, &release);
}

TEST_F(HtmlView, BrowserNeverSeesRefreshSelectAllOpenPrintOrNewWindowKeys) {
    auto* view = makeView();
    view->show();
    ASSERT_TRUE(load(view, kKeyPage));
    view->activateWindow();
    view->browser()->setFocus();
    // Keys go to the focus proxy, the inner widget that takes the browser's input. It may not
    // exist or have the focus right after show().
    ASSERT_TRUE(waitUntil([&] {
        return view->browser()->focusProxy() && view->browser()->focusProxy()->hasFocus();
    }));
    // An empty selection at 3 puts the caret behind abc, so a typed x gives abcx.
    eval(view, QStringLiteral("var i=document.getElementById('i'); i.focus();"
                              "i.setSelectionRange(3,3); document.activeElement.id"));
    QWidget* proxy = view->browser()->focusProxy();
    ASSERT_NE(proxy, nullptr);

    typeKey(proxy, Qt::Key_F5, Qt::NoModifier, {});
    // With Ctrl held, the text of a letter key is its control character: A is the 1st letter and
    // gives 0x01, O the 15th and gives 0x0f.
    typeKey(proxy, Qt::Key_A, Qt::ControlModifier, QStringLiteral("\x01"));
    typeKey(proxy, Qt::Key_O, Qt::ControlModifier, QStringLiteral("\x0f"));
    typeKey(proxy, Qt::Key_P, Qt::ControlModifier, QStringLiteral("\x10"));
    typeKey(proxy, Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier, QStringLiteral("\x0e"));
    // Typed last as a marker: keys arrive in order, so once the x is in the field, an earlier key
    // that got through would be in keys as well.
    typeKey(proxy, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));

    // Had select-all got through, the x would have replaced the text.
    ASSERT_TRUE(waitUntil([&] {
        return eval(view, QStringLiteral("document.getElementById('i').value")).toString() ==
               QStringLiteral("abcx");
    }));
    EXPECT_EQ(eval(view, QStringLiteral("keys.join(',')")).toString(), QStringLiteral("x"));
}

// isIgnoredKey is static, so the table needs no view and no page. F5 is ignored with or without
// Ctrl, while A is ignored with Ctrl but not alone, and N with Ctrl but not with Alt.
TEST(HtmlViewKeys, IgnoredKeyTable) {
    struct Case {
        int key;
        Qt::KeyboardModifiers mods;
        bool ignored;
    };
    const Case cases[] = {
        {Qt::Key_F5, Qt::NoModifier, true},      {Qt::Key_F5, Qt::ControlModifier, true},
        {Qt::Key_A, Qt::ControlModifier, true},  {Qt::Key_O, Qt::ControlModifier, true},
        {Qt::Key_P, Qt::ControlModifier, true},  {Qt::Key_N, Qt::ControlModifier, true},
        {Qt::Key_A, Qt::NoModifier, false},      {Qt::Key_C, Qt::ControlModifier, false},
        {Qt::Key_V, Qt::ControlModifier, false}, {Qt::Key_F4, Qt::NoModifier, false},
        {Qt::Key_N, Qt::AltModifier, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ui::CMyHtmlView::isIgnoredKey(c.key, c.mods), c.ignored) << c.key;
    }
}

TEST_F(HtmlView, BorderedViewsFrameTheBrowserWithOnePixel) {
    auto* bordered = makeView(true);
    auto* plain = makeView(false);
    bordered->show();
    plain->show();
    // One pixel on each side: 400 by 300 leaves 398 by 298, starting at 1,1.
    EXPECT_EQ(bordered->browser()->geometry(), QRect(1, 1, 398, 298));
    EXPECT_EQ(plain->browser()->geometry(), QRect(0, 0, 400, 300));
    bordered->resize(200, 100);
    EXPECT_EQ(bordered->browser()->geometry(), QRect(1, 1, 198, 98));
    const QImage shot = bordered->grab().toImage();
    EXPECT_EQ(shot.pixel(0, 0), ui::CMyHtmlView::kBorderColour);
    // The last pixel of the 200 by 100 view, so the frame is checked at the opposite corner and
    // after the resize.
    EXPECT_EQ(shot.pixel(199, 99), ui::CMyHtmlView::kBorderColour);
}

// Notes the navigations that the hook is asked about, marked in: for those within the page and go:
// for the others. Addresses that begin with json:: are turned down, so the page stays where it is.
class RecordingView : public ui::CMyHtmlView {
  public:
    using CMyHtmlView::CMyHtmlView;
    QStringList seen;

  protected:
    bool onBeforeNavigate(const QString& url, bool inPage) override {
        seen << (inPage ? QStringLiteral("in:") : QStringLiteral("go:")) + url;
        return !url.startsWith(QStringLiteral("json::"));
    }
};

TEST_F(HtmlView, PageRequestsReachTheNavigationHook) {
    auto* view = makeView<RecordingView>();
    PageServer server("<!doctype html><html><body>x</body></html>", {}, false);
    const QUrl page = server.url();
    view->navigate(page);
    ASSERT_TRUE(waitUntil([&] { return !view->isBusy() && view->hasDocument(); }));
    ASSERT_EQ(view->seen.size(), 1);
    EXPECT_EQ(view->seen[0], QStringLiteral("go:") + page.toString());

    eval(view, QStringLiteral(R"(location.href = 'json::{"ID":5,"NAME":"a b"}')"));
    ASSERT_TRUE(waitUntil([&] { return view->seen.size() == 2; }));
    // The braces, quotes and the blank arrive as the page wrote them, not percent-encoded, so the
    // text after json:: can be parsed directly.
    EXPECT_EQ(view->seen[1], QStringLiteral(R"(go:json::{"ID":5,"NAME":"a b"})"));

    // The json request was refused, so the served page is still there. Changing its hash loads
    // nothing, yet the hook is asked, with inPage set and the full address.
    eval(view, QStringLiteral("location.hash = '#human::42'"));
    ASSERT_TRUE(waitUntil([&] { return view->seen.size() == 3; }));
    EXPECT_EQ(view->seen[2], QStringLiteral("in:") + page.toString() + "#human::42");
    EXPECT_EQ(view->page()->url().fragment(), QStringLiteral("human::42"));
}

}  // namespace

namespace {

TEST_F(HtmlView, PagesShowPicturesOfTheImageLibraryOnly) {
    // The width of 24 is what the final check looks for; a picture that failed to load has width
    // 0.
    QImage picture(24, 20, QImage::Format_RGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(dir_.filePath(QStringLiteral("lib/G5.png"))));
    // This file exists but lies one folder above the library, so b fails because of its name and
    // not because the file is missing.
    ASSERT_TRUE(picture.save(dir_.filePath(QStringLiteral("secret.png"))));

    // Only a is valid. b hides a slash in %2F, d names another host and e a missing file. c fails
    // whether or not its dots are resolved first: unresolved it contains slashes, resolved it asks
    // for secret.png, which lib does not hold.
    PageServer server(R"(<!doctype html><html><body>
<img id="a" src="res://glyphpack.dll/G5.png">
<img id="b" src="res://glyphpack.dll/..%2Fsecret.png">
<img id="c" src="res://glyphpack.dll/sub/../../secret.png">
<img id="d" src="res://other.dll/G5.png">
<img id="e" src="res://glyphpack.dll/G6.png">
</body></html>)",
                      {}, false);
    auto* view = makeView();
    view->navigate(server.url());
    ASSERT_TRUE(waitUntil([&] { return !view->isBusy() && view->hasDocument(); }));
    // An image counts as complete after a failed load too, so this waits until all five are
    // settled, not until they succeeded.
    ASSERT_TRUE(waitUntil([&] {
        return eval(view, QStringLiteral("Array.from(document.images).every(i => i.complete)"))
            .toBool();
    }));
    EXPECT_EQ(eval(view, QStringLiteral("Array.from(document.images).map(i => i.naturalWidth)"
                                        ".join(',')"))
                  .toString(),
              QStringLiteral("24,0,0,0,0"));
}

}  // namespace

namespace {

// Sends the events straight to the widget, so the real pointer is not involved. The right button
// counts as held during the press and no longer during the release.
void rightClick(QWidget* target, QPoint at) {
    QMouseEvent press(QEvent::MouseButtonPress, at, target->mapToGlobal(at), Qt::RightButton,
                      Qt::RightButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, target->mapToGlobal(at), Qt::RightButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &release);
}

bool menuOpen() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        // A closed menu can live on as a hidden top-level widget, so only visible ones count.
        if (qobject_cast<QMenu*>(w) && w->isVisible()) {
            return true;
        }
    }
    return false;
}

TEST_F(HtmlView, NoContextMenu) {
    const QByteArray page =
        "<!doctype html><html><body><p>text</p><script>var menus = 0;"
        "document.addEventListener('contextmenu', () => ++menus);"
        "</script></body></html>";
    // A plain browser opens its menu on the same click, so the click does arrive.
    QWebEngineView plain;
    // Local to the test, so it is destroyed before TearDown() frees the profile it uses.
    QWebEnginePage plainPage(profile_.get());
    plain.setPage(&plainPage);
    plain.resize(400, 300);
    plain.show();
    bool loaded = false;
    QObject::connect(&plainPage, &QWebEnginePage::loadFinished, [&] { loaded = true; });
    plainPage.load(writePage(page));
    ASSERT_TRUE(waitUntil([&] { return loaded && plain.focusProxy(); }));
    rightClick(plain.focusProxy(), QPoint(20, 20));
    ASSERT_TRUE(waitUntil(menuOpen));
    // The plain browser's menu has to go, or the last check would find it and blame the view.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (qobject_cast<QMenu*>(w)) {
            w->close();
        }
    }

    auto* view = makeView();
    view->show();
    ASSERT_TRUE(load(view, page));
    ASSERT_NE(view->browser()->focusProxy(), nullptr);
    rightClick(view->browser()->focusProxy(), QPoint(20, 20));
    // The page saw the click; no menu came of it.
    ASSERT_TRUE(waitUntil([&] { return eval(view, QStringLiteral("menus")).toInt() == 1; }));
    // A menu could follow shortly after the page's own event, so pending events get up to 100 ms
    // to bring it up.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_FALSE(menuOpen());
}

}  // namespace

namespace {

TEST_F(HtmlView, OutcomesOfCallsPendingWhenTheViewGoesAreDropped) {
    auto* view = makeView();
    ASSERT_TRUE(load(view, kChatPage));
    int outcomes = 0;
    // The event loop does not run between these calls and the clearing below, so the outcomes are
    // still to come when the view goes.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(view->CallScript(QStringLiteral("OutputPublicInfo"), QStringLiteral("x"),
                                     [&](const ui::ScriptResult&) { ++outcomes; }));
    }
    views_.clear();
    // Gives late outcomes up to 200 ms to arrive; one that was not dropped would raise the count.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    EXPECT_EQ(outcomes, 0);
}

}  // namespace

}  // namespace parla::ui::test
