/*
 * Drives the chat's web views with test pages in a running web engine and reads the outcome back
 * through scripts. Text goes in either as a room message through ChatDisplay, whose queues
 * QtChatViews hands to the pages, or by a direct script call. What comes out is the page's DOM, or
 * a message in a ThreadMessageQueue when a link or an address change asks the program for
 * something. Loading, script output and link clicks finish later than the calls that start them,
 * so the tests poll with waitUntil before checking results. A page must have loaded before the
 * queues are flushed, since lines for a busy view stay queued.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <QVariant>
#include <QWebEnginePage>

#include <optional>

#include "platform/CodePage.h"
#include "platform/MessageTarget.h"
#include "room/chat/ChatDisplay.h"
#include "room/chat/RoomData.h"
#include "room/chat/qt/ChatWebViews.h"
#include "room/chat/tests/ChatFakes.h"
#include "ui/tests/TestSupport.h"

namespace parla::room::chat::test {

namespace {

using ui::test::waitUntil;

// CHAT_TEST_PAGES must be a macro that expands to a string literal, because QStringLiteral accepts
// nothing else. It names a directory without needing a trailing slash, which the callers add.
const QString kPages = QStringLiteral(CHAT_TEST_PAGES);

// Evaluates script in the view's page and waits for its value.
QVariant evaluate(ui::CMyHtmlView& view, const QString& script) {
    // A script without a result fails the test but does not stop it, and the caller gets an
    // invalid QVariant that toInt reads as 0. Checks that expect a count of 0 would pass on that
    // value, so the expectation below is what reports the failure. Scripts run only for their
    // effect end in "; 1" to give them a value.
    const std::optional<QVariant> result = ui::test::runScript(view.page(), script);
    EXPECT_TRUE(result.has_value()) << script.toStdString();
    return result.value_or(QVariant());
}

// Goes through fromLocalFile so that the path becomes a proper file URL, with characters such as
// spaces handled.
QUrl pageUrl(const QString& name) {
    return QUrl::fromLocalFile(kPages + "/" + name);
}

// Hostile texts from other members reach the public page as inert text or not at all.
TEST(ChatPages, PublicPageShowsHostileTextInert) {
    // Checked before anything is loaded, so that an absent file is reported as such and not as a
    // timeout further down.
    ASSERT_TRUE(QFile::exists(kPages + "/pub.html"));
    ASSERT_TRUE(QFile::exists(kPages + "/purify.js"));
    chat::CPublicChatHtmlView view;
    view.resize(600, 400);
    platform::ThreadMessageQueue window;
    view.setRoomWindow(&window);
    chat::QtChatViews views;
    views.setView(chat::ChatView::kPublicChat, &view);
    chat::test::Directory members;
    // Each payload in this test sets window.hacked to its own number, this nickname to 1, the
    // bodies to 6, 2, 3 and 4 and the flower to 5. Finding the variable defined at all therefore
    // means that some text ran as script.
    members.members[8] = {"\"><img src=x onerror=\"window.hacked=1\">", 10002};
    members.members[9] = {"carol'\"", 10003};
    chat::ChatDisplay display(views, members);
    // Messages below go from 8 to 9, so with 7 as the own session they are chat between others and
    // land in the public queues alone.
    display.setOwnSessionId(7);

    // Only starts the load. Everything queued up to the first flush therefore meets a page that is
    // still busy.
    view.navigate(pageUrl("pub.html"));
    // Each body tries another way in: closing a script block early, an event handler, a script
    // element and a javascript link. The first and last are harmless and must survive, so a page
    // that simply dropped everything would fail.
    const std::string bodies[] = {
        "quotes ' \" and &lt;/script&gt; end",  // typed text, escaped by the sender
        "raw</script><script>window.hacked=6</script>tail",
        "<img src=x onerror=\"window.hacked=2\">img",
        "<script>window.hacked=3</script>script",
        "<a href=\"javascript:window.hacked=4\">js link</a>",
        "<font color=red>red</font> <img src=res://glyphpack.dll/G5.gif>",
    };
    // The leading "A" marks chat text. The body is converted because room data arrives in the code
    // page, not in UTF-8.
    for (const std::string& body : bodies) {
        display.showRoomData({"A" + platform::utf8ToCodePage(body), 8, 9, 0});
    }
    // The nickname inside the flower body starts with a closing script tag, so it would break out
    // if the body were pasted into script text unescaped.
    const std::string flower = chat::buildFlowerBody(
        {"</script><img src=x onerror=\"window.hacked=5\">", 10002, 1}, {"carol", 10003, 2});
    display.showRoomData({"F" + platform::utf8ToCodePage(flower), 8, 9, 0});
    // Arrivals do not come through showRoomData here; the record is put straight into its queue.
    display.enqueue(chat::ChatQueue::kArrivals,
                    chat::buildArrivalRecord(1, 10002, 1, "<b onmouseover=x>\"bob\"</b>", 0, 0));

    display.FlushChatQueues();  // still loading: everything waits
    EXPECT_EQ(display.queue(chat::ChatQueue::kPublicInfo).size(), 6u);
    // Waiting runs until the load ends. A flush before that would leave the queues as they were,
    // as the check above shows.
    ASSERT_TRUE(waitUntil([&] { return !views.isBusy(chat::ChatView::kPublicChat); }));
    display.FlushChatQueues();
    EXPECT_TRUE(display.queue(chat::ChatQueue::kPublicInfo).empty());
    EXPECT_TRUE(display.queue(chat::ChatQueue::kPublicFlower).empty());
    // Six chat lines, one flower and one arrival make 8. An empty queue only means that the calls
    // were made, so the DOM has to be polled until the page has added the lines.
    ASSERT_TRUE(waitUntil([&] {
        return evaluate(view, "document.querySelectorAll('#chat .line').length").toInt() == 8;
    }));

    // typeof yields the string "undefined" even for a variable that was never set, so this
    // compares text and does not depend on how an undefined result is passed back.
    EXPECT_EQ(evaluate(view, "typeof window.hacked").toString(), "undefined");
    EXPECT_EQ(evaluate(view,
                       "document.querySelectorAll('#chat script, #chat [onerror], "
                       "#chat [onmouseover]').length")
                  .toInt(),
              0);
    // Counts the links that break the rule: an href must be exactly "#human::" and digits.
    // "#human::10003" passes, while the javascript link from the bodies would be counted if its
    // href had stayed.
    EXPECT_EQ(evaluate(view,
                       "Array.from(document.querySelectorAll('#chat a[href]')).filter("
                       "a => !/^#human::\\d+$/.test(a.getAttribute('href') || '')).length")
                  .toInt(),
              0);
    EXPECT_EQ(evaluate(view,
                       "Array.from(document.querySelectorAll('#chat img[src]')).filter("
                       "i => !/^res:\\/\\/glyphpack\\.dll\\//.test(i.getAttribute('src'))).length")
                  .toInt(),
              0);
    const QString text = evaluate(view, "document.getElementById('chat').textContent").toString();
    // The sender's "&lt;/script&gt;" must read as "</script>" here. This proves it was decoded
    // once as text, neither turned into a tag nor escaped a second time.
    EXPECT_TRUE(text.contains("quotes ' \" and </script> end")) << text.toStdString();
    EXPECT_TRUE(text.contains("carol'\"")) << text.toStdString();
    EXPECT_TRUE(text.contains("\"><img src=x onerror=")) << text.toStdString();  // nickname as text
    EXPECT_TRUE(text.contains("<b onmouseover=x>\"bob\"</b>")) << text.toStdString();
    EXPECT_EQ(evaluate(view, "document.querySelectorAll('#chat font[color=red]').length").toInt(),
              1);
    EXPECT_EQ(evaluate(view,
                       "document.querySelectorAll('#chat img[src=\"res://glyphpack.dll/G5.gif\"]')"
                       ".length")
                  .toInt(),
              1);

    // A nickname link makes that member the chat target.
    evaluate(view, "document.querySelector('#chat a[href=\"#human::10003\"]').click(); 1");
    // Session 9 is the target of all six chat lines, so there are several links for 10003 and
    // querySelector clicks the first. The view answers by posting to the room window's queue.
    platform::Message message;
    ASSERT_TRUE(waitUntil([&] { return window.peek(message); }));
    EXPECT_EQ(message.msg, chat::kMsgChooseMember);
    EXPECT_EQ(message.wParam, 0u);
    // The number after "#human::" travels in lParam. It is the member's number from the directory,
    // 10003, and not the session id 9.
    EXPECT_EQ(message.lParam, 10003);
    // The same link again chooses the member again (peek took the first message).
    ASSERT_TRUE(waitUntil([&] { return !view.page()->url().hasFragment(); }));
    // Clicked only after the address has lost its fragment, so that this click changes the address
    // again just as the first one did.
    evaluate(view, "document.querySelector('#chat a[href=\"#human::10003\"]').click(); 1");
    // Cleared so that the checks below cannot pass on values left from the first click.
    message = {};
    ASSERT_TRUE(waitUntil([&] { return window.peek(message); }));
    EXPECT_EQ(message.msg, chat::kMsgChooseMember);
    EXPECT_EQ(message.lParam, 10003);
}

// Each view's queues wait for that view only; a whisper reaches the private page alone, a
// member's own chat reaches both.
TEST(ChatPages, PrivateAndPublicPagesDrainOnTheirOwn) {
    chat::CPrivateChatHtmlView prv;
    chat::CPublicChatHtmlView pub;
    chat::QtChatViews views;
    views.setView(chat::ChatView::kPrivateChat, &prv);
    views.setView(chat::ChatView::kPublicChat, &pub);
    chat::test::Directory members;
    members.members[7] = {"me", 10001};
    members.members[8] = {"bob", 10002};
    chat::ChatDisplay display(views, members);
    // With 7 as the own session, the whisper from 8 is addressed to the user and the second
    // message is the user's own. Flag 1 marks the whisper, flag 0 open chat.
    display.setOwnSessionId(7);
    display.showRoomData({"Apsst", 8, 7, 1});
    display.showRoomData({"Ahello", 7, 8, 0});

    prv.navigate(pageUrl("prv.html"));
    // Only the private page has been asked to load, so this wait must not depend on the public
    // one.
    ASSERT_TRUE(waitUntil([&] { return !views.isBusy(chat::ChatView::kPrivateChat); }));
    display.FlushChatQueues();  // the public page was never loaded: its line waits
    EXPECT_EQ(display.queue(chat::ChatQueue::kPublicInfo).size(), 1u);
    EXPECT_TRUE(display.queue(chat::ChatQueue::kPrivateInfo).empty());
    // Both messages concern the user, so the private page gets two lines: the whisper, then the
    // user's own chat.
    ASSERT_TRUE(waitUntil([&] {
        return evaluate(prv, "document.querySelectorAll('#chat .line').length").toInt() == 2;
    }));
    const QString privateText =
        evaluate(prv, "document.getElementById('chat').textContent").toString();
    // Matching the start and the end of the joined text also fixes the order in which the two
    // lines were added.
    EXPECT_TRUE(privateText.startsWith("[悄悄话]bob 对 me 说 : psst")) << privateText.toStdString();
    EXPECT_TRUE(privateText.endsWith("me 对 bob 说 : hello")) << privateText.toStdString();

    pub.navigate(pageUrl("pub.html"));
    ASSERT_TRUE(waitUntil([&] { return !views.isBusy(chat::ChatView::kPublicChat); }));
    display.FlushChatQueues();
    // Compares the whole text and not just a part, so a whisper that leaked onto the public page
    // would keep this from ever becoming true.
    ASSERT_TRUE(waitUntil([&] {
        return evaluate(pub, "document.getElementById('chat').textContent").toString() ==
               "me 对 bob 说 : hello";
    }));
}

// Setting the address to "json::" plus an object must be caught by the view: it keeps the text
// after the prefix, tells its owner with a message and stays on the page. The owner's message
// carries no text, so the test reads that from receivedText.
TEST(ChatPages, ConsumeViewKeepsJsonRequests) {
    chat::CConsumeHtmlView view;
    platform::ThreadMessageQueue owner;
    view.setOwner(&owner);
    view.navigate(pageUrl("pub.html"));
    // The script below assigns location.href, so a finished document has to be there to run it.
    ASSERT_TRUE(waitUntil([&] { return view.hasDocument() && !view.isBusy(); }));
    evaluate(view, "location.href = 'json::{\"RES\":1,\"MSG\":\"a b\"}'; 1");
    platform::Message message;
    ASSERT_TRUE(waitUntil([&] { return owner.peek(message); }));
    EXPECT_EQ(message.msg, chat::kMsgConsumeAnswer);
    // The text must come back exactly as written, with the quotes and the space in "a b" not left
    // percent-encoded as they may be in an address.
    EXPECT_EQ(view.receivedText(), "{\"RES\":1,\"MSG\":\"a b\"}");
    EXPECT_TRUE(view.page()->url().toString().endsWith("pub.html"));  // not navigated away
}

// Follows a request from page to dialog: a "#dlg::" fragment holding an object with URL, W and H
// reaches the opener as a DialogRequest, which opens the centre at that size. A second request
// must reuse the open window, resizing it without moving it, and a malformed one must do nothing.
TEST(ChatPages, DialogLinksOpenThePersonalCentre) {
    chat::CSmallBannerHtmlView view;
    chat::CDialog_PersonalCenter centre;
    centre.move(100, 80);
    view.setDialogOpener([&](const chat::DialogRequest& r) {
        centre.OpenPersonalCentre(QString::fromStdString(r.url), r.width, r.height);
    });
    view.navigate(pageUrl("pub.html"));
    ASSERT_TRUE(waitUntil([&] { return view.hasDocument() && !view.isBusy(); }));
    const QString target = pageUrl("prv.html").toString();
    evaluate(view, "location.hash = '#dlg::{\"URL\":\"" + target + "\",\"W\":300,\"H\":200}'; 1");
    ASSERT_TRUE(waitUntil([&] { return centre.isVisible(); }));
    EXPECT_EQ(centre.size(), QSize(300, 200));
    // Read back after opening instead of assuming the (100, 80) asked for above, so the later
    // check only demands that the second request leaves the window where it was.
    const QPoint at = centre.pos();
    ASSERT_TRUE(waitUntil([&] { return centre.view()->hasDocument(); }));
    EXPECT_EQ(centre.view()->page()->url().toString(), target);
    // Same address with another size. The differing W and H also make the fragment differ from the
    // first, so the hash really changes.
    evaluate(view, "location.hash = '#dlg::{\"URL\":\"" + target + "\",\"W\":420,\"H\":260}'; 1");
    ASSERT_TRUE(waitUntil([&] { return centre.size() == QSize(420, 260); }));
    EXPECT_EQ(centre.pos(), at);
    // Text that is not such an object opens nothing.
    centre.hide();
    // URL is a number here and W and H are absent. The dialog was just hidden, so seeing it again
    // would mean the request had been accepted.
    evaluate(view, "location.hash = '#dlg::{\"URL\":1}'; 1");
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    EXPECT_FALSE(centre.isVisible());
}

// Formatting chosen in the font dialog (size, face, colour, alignment) reaches the page;
// hostile styles and attributes around it do not. Each case is one line of the public
// page; the check runs on that line (l) and its value must be "ok".
TEST(ChatPages, PublicPageKeepsFormattingAndDropsHostileStyles) {
    // No ChatDisplay is involved: the fragments go straight to the page's OutputPublicInfo, so the
    // result depends on the page's own filtering alone.
    chat::CPublicChatHtmlView view;
    view.resize(600, 400);
    view.navigate(pageUrl("pub.html"));
    ASSERT_TRUE(waitUntil([&] { return view.hasDocument() && !view.isBusy(); }));
    // The check reads the finished DOM and computed styles, so it tests what the page shows and
    // not how the fragment was rewritten.
    struct Case {
        const char* fragment;
        const char* check;  // body of a function of l, the line, returning whether it holds
    };
    // Expected values follow from CSS: 18pt is 18 * 96 / 72 = 24px, and #0000ff is rgb(0, 0, 255).
    // The alignment patterns are tied only to the end, so a prefixed form such as "-webkit-center"
    // passes too. Allowed properties must survive beside refused ones: of the background and
    // colour pair exactly "color: red;" stays. A refused 500px size shows as the body's own size.
    // The align attribute stays on a paragraph with a known value but goes from span and img.
    const Case cases[] = {
        {"<font color=\"#0000ff\" style=\"font-size: 18pt; font-family:WenQuanYi Zen Hei;\">big"
         "</font>",
         "var s = getComputedStyle(l.querySelector('font')); return s.fontSize === '24px' && "
         "s.fontFamily.indexOf('WenQuanYi Zen Hei') >= 0 && s.color === 'rgb(0, 0, 255)'"},
        {"<p align=\"center\">mid</p><p align=\"RIGHT\">right</p>",
         "var p = l.querySelectorAll('p'); return /center$/.test(getComputedStyle(p[0]).textAlign) "
         "&& "
         "/right$/.test(getComputedStyle(p[1]).textAlign)"},
        {"<b style=\"font-weight: 900; font-style: italic; text-decoration: underline "
         "line-through\">deco</b>",
         "var s = getComputedStyle(l.querySelector('b')); return s.fontWeight === '900' && "
         "s.fontStyle === 'italic' && s.textDecorationLine === 'underline line-through'"},
        {"<span style=\"background-image: url(http://127.0.0.1:9/x.png); color: red\">u</span>",
         "var e = l.querySelector('span'); return e.getAttribute('style') === 'color: red;' && "
         "getComputedStyle(e).backgroundImage === 'none'"},
        {"<span style=\"color: expression(alert(1)); font-size: 500px; font-family: var(--x)\">"
         "e</span>",
         "return !l.querySelector('[style]') && getComputedStyle(l.querySelector('span')).fontSize "
         "=== "
         "getComputedStyle(document.body).fontSize"},
        {"<p align=\"left\" style=\"position: fixed; top: 0; left: 0; width: 100%; height: "
         "100%; z-index: 9\">cover</p>",
         "var p = l.querySelector('p'); return !p.hasAttribute('style') && p.getAttribute('align') "
         "=== "
         "'left' && getComputedStyle(p).position === 'static'"},
        {"<span style='font-family: x\";}body{display:none}'>q</span><span "
         "style=\"font-family: a;}</style><script>window.owned=1</script>\">z</span>",
         "return getComputedStyle(document.body).display !== 'none' && "
         "!document.querySelector('style') "
         "&& !l.querySelector('script') && Array.from(l.querySelectorAll('[style]')).every(e => "
         "!/[{}<]/.test(e.getAttribute('style')))"},
        {"<span align=\"center\" style=\"-webkit-user-modify: read-write; behavior: "
         "url(x.htc)\">s</span><p align=\"javascript:alert(1)\">j</p>",
         "return !l.querySelector('[align]') && !l.querySelector('[style]')"},
        {"<img src=\"res://glyphpack.dll/G5.gif\" style=\"width: 2000px\" align=\"left\">",
         "var i = l.querySelector('img'); return i && !i.hasAttribute('style') && "
         "!i.hasAttribute('align')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fragment);
        // Empties the page so that exactly one line exists afterwards; the wait for a count of 1
        // and the "#chat .line" lookup both rely on that.
        evaluate(view, "document.getElementById('chat').textContent = ''; 1");
        ASSERT_TRUE(
            view.CallScript(QStringLiteral("OutputPublicInfo"), QString::fromUtf8(c.fragment)));
        ASSERT_TRUE(waitUntil([&] {
            return evaluate(view, "document.querySelectorAll('#chat .line').length").toInt() == 1;
        }));
        // Wraps the check so that a failure yields the line's remaining HTML instead of false. The
        // failed comparison with "ok" then prints what the page kept.
        const QString check =
            QStringLiteral(
                "(function (l) { return (function () { %1 })() ? 'ok' : l.innerHTML; })"
                "(document.querySelector('#chat .line'))")
                .arg(QString::fromUtf8(c.check));
        EXPECT_EQ(evaluate(view, check).toString().toStdString(), "ok");
    }
    // Looked at once after all cases, because a script that ran in any of them would leave the
    // variable set on the same page.
    EXPECT_EQ(evaluate(view, "typeof window.owned").toString(), "undefined");
}

// A flower shows as a line a person reads, with the members as links that pick them.
TEST(ChatPages, FlowerShowsAsAReadableLine) {
    chat::CPublicChatHtmlView view;
    view.resize(600, 400);
    platform::ThreadMessageQueue window;
    view.setRoomWindow(&window);
    chat::QtChatViews views;
    views.setView(chat::ChatView::kPublicChat, &view);
    chat::test::Directory members;
    // These names differ in case from the ones in the flower body below, so the expected line
    // shows that the body's names are used and not the directory's.
    members.members[8] = {"alice", 10001};
    members.members[9] = {"carol", 10003};
    chat::ChatDisplay display(views, members);
    display.setOwnSessionId(7);
    view.navigate(pageUrl("pub.html"));
    ASSERT_TRUE(waitUntil([&] { return !views.isBusy(chat::ChatView::kPublicChat); }));
    // Alice's numbers differ on purpose: the line must print 8001 and not 10001. The "<b>" in her
    // name must appear as text.
    const std::string flower =
        chat::buildFlowerBody({"Alice <b>", 10001, 8001}, {"Carol", 10003, 10003});
    display.showRoomData({"F" + platform::utf8ToCodePage(flower), 8, 9, 0});
    display.FlushChatQueues();
    ASSERT_TRUE(waitUntil([&] {
        return evaluate(view, "document.querySelectorAll('#chat .flower').length").toInt() == 1;
    }));
    EXPECT_EQ(evaluate(view, "document.querySelector('#chat .flower').textContent").toString(),
              QString::fromUtf8("\u273F Alice <b> (8001) gives a flower to Carol (10003)"));
    // A brace would mean that the raw JSON body was shown. A failed script would read as 0 and not
    // -1, so it cannot pass by accident.
    EXPECT_EQ(
        evaluate(view, "document.querySelector('#chat .flower').innerHTML.indexOf('{')").toInt(),
        -1);
    evaluate(view, "document.querySelector('#chat .flower a[href=\"#human::10003\"]').click(); 1");
    platform::Message message;
    // Carol's link inside the flower must post the same choose message as a nickname in a chat
    // line.
    ASSERT_TRUE(waitUntil([&] { return window.peek(message); }));
    EXPECT_EQ(message.msg, chat::kMsgChooseMember);
    EXPECT_EQ(message.lParam, 10003);
}

}  // namespace

}  // namespace parla::room::chat::test
