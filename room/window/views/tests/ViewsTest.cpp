// The room window's widgets under the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <thread>

#include "platform/CodePage.h"
#include "platform/ProgramDirectory.h"
#include "room/chat/qt/ConsumeDialogs.h"
#include "room/chat/qt/Dialog_Panel.h"
#include "room/window/RoomLayout.h"
#include "room/window/tests/Fakes.h"
#include "room/window/views/CdembaDlg.h"
#include "room/window/views/MemberPictures.h"
#include "room/window/views/MemberViews.h"
#include "room/window/views/MicPanel.h"
#include "room/window/views/RecordBar.h"
#include "room/window/views/VideoViews.h"
#include "ui/MyHtmlView.h"
#include "ui/WebSchemes.h"

namespace parla::room::test {
namespace {

// Exercises the room window and its widgets by feeding them session events, window messages and
// synthetic mouse input, then checking geometry, captions, pixels and the commands sent. The
// picture tests call the factory directly and compare its result with the image files in the
// program's folder. The window tests share a fixture whose fake session, session values and manual
// clock go into each window they build. Input enters through the window's core or its widgets, and
// effects are read back from the widgets or from the calls the fake session recorded. Posted
// messages and real timers act only while the event loop runs, so tests that depend on them
// process events or wait first.
QString assets() {
    return QString::fromStdString(platform::programDirectory());
}

// Premultiplying leaves opaque pixels unchanged, and those are the only ones shows() compares. A
// file that cannot be read gives a null image of size 0 x 0, which shows() reports as not shown.
QImage loaded(const QString& name) {
    return QImage(assets() + "/" + name).convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// Whether the picture shows `mark` at (x, y): its opaque pixels match.
bool shows(const QImage& picture, const QImage& mark, int x, int y) {
    int compared = 0;
    for (int j = 0; j < mark.height(); ++j) {
        for (int i = 0; i < mark.width(); ++i) {
            const QRgb m = mark.pixel(i, j);
            // Pixels that are not fully opaque let what lies beneath show through, so the composed
            // picture need not hold the mark's own colour there.
            if (qAlpha(m) != 255) {
                continue;
            }
            if (picture.pixel(x + i, y + j) != m) {
                return false;
            }
            ++compared;
        }
    }
    // Without this count a missing file, or a mark with no opaque pixel, would match everywhere
    // because nothing was compared.
    return compared > 0;
}

User member(int icon, int vip, int title, int role, int nickGid = 123) {
    User u;
    u.icon = icon;
    u.vip = vip;
    u.title = title;
    u.role = role;
    u.nickGid = nickGid;
    u.nickName = "测试";
    return u;
}

TEST(MemberPictureTest, ComposedFromTheFiles) {
    QtPictureFactory factory(assets());
    // The role is read bit by bit: 0x81 is 128 + 1, so two role marks are expected, r1.gif at x
    // 146 and r128.gif at x 164. The vip and title numbers pick v5.gif and t2.gif in the row
    // above.
    auto picture = factory.compose(member(3, 5, 2, 0x81), false);
    ASSERT_TRUE(picture);
    const QImage& img = static_cast<QtMemberPicture*>(picture.get())->image();
    EXPECT_EQ(img.size(), QSize(183, 34));
    EXPECT_TRUE(shows(img, loaded("face/3.bmp"), 0, 1));
    EXPECT_TRUE(shows(img, loaded("title/t2.gif"), 130, 2));
    EXPECT_TRUE(shows(img, loaded("title/v5.gif"), 112, 2));
    EXPECT_TRUE(shows(img, loaded("title/r1.gif"), 146, 18));
    EXPECT_TRUE(shows(img, loaded("title/r128.gif"), 164, 18));
    // Fully opaque, with the display id and nickname drawn in black somewhere right of the face.
    int dark = 0;
    // The scanned columns 34 to 109 lie right of the face and end before the first mark at x 112.
    // Dark pixels are counted instead of comparing glyphs, so the check does not depend on one
    // font's shapes.
    for (int y = 0; y < 34; ++y) {
        for (int x = 34; x < 110; ++x) {
            EXPECT_EQ(qAlpha(img.pixel(x, y)), 255);
            if (qGray(img.pixel(x, y)) < 100) {
                ++dark;
            }
        }
    }
    EXPECT_GT(dark, 20);
    // The same mark is tested before and after markVideo(), which proves that this call draws it
    // and not compose(). The later check sees the change only because img refers to the picture's
    // own image.
    EXPECT_FALSE(shows(img, loaded("res/has_video.bmp"), 166, 2));
    picture->markVideo();
    EXPECT_TRUE(shows(img, loaded("res/has_video.bmp"), 166, 2));
}

TEST(MemberPictureTest, LiveRoomHostMarkAndNoMarksWithoutValues) {
    QtPictureFactory factory(assets());
    // Both pictures come from the same member with role 4 and differ only in the live flag, which
    // swaps r4.gif for r_z.gif at the same place.
    auto live = factory.compose(member(1, 0, 0, 4), true);
    auto plain = factory.compose(member(1, 0, 0, 4), false);
    const QImage& a = static_cast<QtMemberPicture*>(live.get())->image();
    const QImage& b = static_cast<QtMemberPicture*>(plain.get())->image();
    EXPECT_TRUE(shows(a, loaded("title/r_z.gif"), 146, 18));
    EXPECT_TRUE(shows(b, loaded("title/r4.gif"), 146, 18));
    auto none = factory.compose(member(1, 0, 0, 0), false);
    const QImage& c = static_cast<QtMemberPicture*>(none.get())->image();
    EXPECT_FALSE(shows(c, loaded("title/r4.gif"), 146, 18));
}

TEST(MemberPictureTest, MissingFaceFallsBackToFaceZeroWithAnErrorLine) {
    QtPictureFactory factory(assets());
    // The error line goes to standard output, so capturing has to begin before compose(). Only one
    // capture can be active at a time; the second one below starts after GetCapturedStdout() has
    // ended this one.
    testing::internal::CaptureStdout();
    auto picture = factory.compose(member(99, 0, 0, 0), false);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(picture);
    EXPECT_TRUE(
        shows(static_cast<QtMemberPicture*>(picture.get())->image(), loaded("face/0.bmp"), 0, 1));
    // The log names the file that was asked for, face/99.bmp, and not the face/0.bmp used in its
    // place.
    EXPECT_NE(out.find("ERROR - LOAD IMG FAILED. face/99.bmp"), std::string::npos) << out;
    // A missing mark is skipped and logged, the picture still made.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(factory.compose(member(1, 0, 77, 0), false));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("LOAD IMG FAILED. title/t77.gif"),
              std::string::npos);
}

// The pictures come from the program's folder whatever the working folder is
// (the main job runs the programs in a folder of their own).
TEST(MemberPictureTest, FilesComeFromTheProgramFolderWhateverTheWorkingFolder) {
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(elsewhere.path()));
    // Built without a folder, the factory has to find the program's folder by itself; the check of
    // folder() below confirms it.
    QtPictureFactory factory;
    auto picture = factory.compose(member(3, 5, 0, 0), false);
    ASSERT_TRUE(picture);
    picture->markVideo();
    // The working folder belongs to the whole process, so it is put back for the tests that
    // follow. This comes after markVideo(), so that the video mark too is looked up while the
    // working folder is elsewhere.
    QDir::setCurrent(before);
    EXPECT_EQ(factory.folder(), assets());
    const QImage& img = static_cast<QtMemberPicture*>(picture.get())->image();
    EXPECT_TRUE(shows(img, loaded("face/3.bmp"), 0, 1));
    EXPECT_TRUE(shows(img, loaded("title/v5.gif"), 112, 2));
    EXPECT_TRUE(shows(img, loaded("res/has_video.bmp"), 166, 2));
}

// A new fixture is made for each test, so recorded calls, session values and the clock start
// afresh. The window is a local of the test body and is destroyed before these members, which it
// was built on.
class WindowTest : public ::testing::Test {
  protected:
    WindowTest() { platform::setCodePage("GBK"); }
    CdembaDlg::Options options(bool live) {
        CdembaDlg::Options o;
        o.launch.gid = 10001;
        o.launch.nickGid = 88001;
        o.launch.nickName = "alice";
        o.launch.roomName = "Lobby Room";
        o.launch.roomId = 1001;
        o.room.serverIp = "127.0.0.1";
        o.room.serverPort = 9;
        o.room.v1 = 300;
        // A live room is described by -1 in v2 and v3. The layout test then expects the login text
        // "43200;-1;-1", so the first number sent for a live room is not the 300 given in v1; an
        // ordinary room sends "300;300;300".
        o.room.v2 = live ? -1 : 300;
        o.room.v3 = live ? -1 : 300;
        // This level lets the tests queue for a mic and use the mic menu. The guest test lowers it
        // to 50 and gets a message box instead.
        o.user.levelInRoom = 900;
        o.pictureFolder = assets();
        o.webViews = false;
        o.settings.volumeControl.clear();  // no mixer program pops up in tests
        return o;
    }
    // Feeds in a member as a session event: the session id in values[1], the gid in values[3] and
    // the user record as the payload. The record's leading 1 is the icon, which is why a list row
    // is later compared with face/1.bmp.
    void join(CdembaDlg& dlg, int sid, int gid, int vip, const std::string& nick) {
        const UserBlock b = block(1, vip, 0, gid, 0, nick);
        SessionEvent e{};
        e.values[0] = EVT_MEMBER_JOIN;
        e.values[1] = sid;
        e.values[3] = gid;
        dlg.core().dispatch(e, b.data(), b.size());
    }
    // Converts by width and height and not by corners, because a QRect built from two points
    // includes the second one and would come out a pixel larger each way.
    static QRect rect(const Rect& r) { return QRect(r.left, r.top, r.width(), r.height()); }

    FakeSession session;
    SessionValues values;
    platform::ManualClock clock;
};

TEST_F(WindowTest, LayoutOfOrdinaryAndLiveRooms) {
    for (bool live : {false, true}) {
        SCOPED_TRACE(live);
        CdembaDlg dlg(options(live), session, values, clock);
        dlg.resize(1280, 800);
        dlg.OnInitDialog();
        dlg.layoutChildren();
        const RoomLayout l = computeLayout(1280, 800, live);
        EXPECT_EQ(dlg.windowTitle(), "Rivo音乐社区 - [Lobby Room]房间 - alice");
        EXPECT_EQ(dlg.videoWindow(0)->geometry(), rect(l.video0));
        // The window is never shown in this test, so isVisible() would be false for every child.
        // isVisibleTo() asks whether the child would appear if the window were shown. The second
        // video window does so only in an ordinary room, the fourth in neither.
        EXPECT_EQ(dlg.videoWindow(1)->isVisibleTo(&dlg), !live);
        EXPECT_FALSE(dlg.videoWindow(3)->isVisibleTo(&dlg));
        EXPECT_EQ(dlg.micPanel()->geometry(), rect(l.micPanel));
        EXPECT_EQ(dlg.tabs()->geometry(), rect(l.tab));
        EXPECT_EQ(dlg.child("131")->geometry(), rect(l.broadcast));
        EXPECT_EQ(dlg.child("133")->geometry(), rect(l.chatInput));
        EXPECT_EQ(dlg.tabs()->page(0)->geometry(), rect(l.tabPage));
        // A tab page that is not current is parked far outside the window at 1 x 1 pixel, so its
        // geometry tells whether it is the active one.
        EXPECT_EQ(dlg.tabs()->page(1)->geometry(), QRect(5000, 5000, 1, 1));
        ASSERT_FALSE(session.logins.empty());
        EXPECT_STREQ(session.logins.back().roomPara, live ? "43200;-1;-1" : "300;300;300");
        EXPECT_EQ(session.logins.back().window, &dlg.target());
    }
}

TEST_F(WindowTest, PagesFollowTheMemberListAndClicksChooseMembers) {
    CdembaDlg dlg(options(false), session, values, clock);
    dlg.resize(1280, 800);
    dlg.OnInitDialog();
    join(dlg, 1, 101, 0, "one");
    join(dlg, 2, 102, 30, "two");
    // Puts session 1 into the mic queue: values[2] is the session and values[1] the operation. The
    // leave event at the end of the test relies on this, as it takes the queue's count from 1 back
    // to 0.
    dlg.core().dispatch(
        [] {
            SessionEvent e{};
            e.values[0] = EVT_TOKEN_OP;
            e.values[1] = 2;
            e.values[2] = 1;
            return e;
        }(),
        nullptr, 0);
    CMyTabCtrl* tabs = dlg.tabs();
    // The list is not in join order: session 2, which joined second with vip 30, comes before
    // session 1. Row 1, clicked below, is therefore session 1.
    EXPECT_EQ(tabs->page(0)->list()->sessions(), (std::vector<std::int32_t>{2, 1}));
    EXPECT_EQ(tabs->tabText(0), "所有人(2)");
    EXPECT_EQ(tabs->tabText(2), "麦序(1)");
    EXPECT_EQ(tabs->micSeq()->caption(), "麦序: 1");
    tabs->setCurrentIndex(2);
    // Choosing a tab brings its page to x = 1280 - 206 = 1074 and parks the page that was current
    // before.
    EXPECT_EQ(tabs->page(2)->geometry().topLeft(), QPoint(1280 - 206, 71));
    EXPECT_EQ(tabs->page(0)->geometry(), QRect(5000, 5000, 1, 1));
    tabs->setCurrentIndex(0);

    // A left click on a row makes that member the chat addressee (1152 to the window).
    User chosen;
    // Replaces the window's hook, so the chosen member is recorded here instead of being passed on
    // to the chat panel.
    dlg.core().hooks.setChatTarget = [&](const User& u) { chosen = u; };
    dlg.show();
    CMyListCtrl* list = tabs->page(0)->list();
    QApplication::processEvents();
    const QRect row = list->visualItemRect(list->item(1));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
    // The click takes effect through a posted message, so the hook runs only once events are
    // processed. Session id 0 means nothing has arrived yet, and the limit of 20 rounds keeps a
    // lost message from hanging the test.
    for (int i = 0; i < 20 && chosen.sessionId == 0; ++i) {
        QApplication::processEvents();
    }
    EXPECT_EQ(chosen.sessionId, 1);
    EXPECT_EQ(list->selectedSession(), 1);
    // The row shows the member's picture and the blue frame of the selection.
    const QImage shot = list->viewport()->grab().toImage();
    EXPECT_EQ(shot.pixelColor(row.left() + 100, row.top() + 1), QColor(0, 0, 255));
    // The face starts one pixel below the top of the member picture, so row pixel (10, 10) is
    // pixel (10, 9) of the face file.
    EXPECT_EQ(shot.pixelColor(row.left() + 10, row.top() + 10),
              loaded("face/1.bmp").pixelColor(10, 9));
    // Leaving clears the row and the selection.
    SessionEvent leave{};
    leave.values[0] = EVT_MEMBER_LEAVE;
    leave.values[1] = 1;
    dlg.core().dispatch(leave, nullptr, 0);
    EXPECT_EQ(list->sessions(), std::vector<std::int32_t>{2});
    EXPECT_EQ(list->selectedSession(), 0);
    EXPECT_EQ(tabs->tabText(2), "麦序(0)");
}

TEST_F(WindowTest, RightClicksAskForTheMemberMenu) {
    CdembaDlg dlg(options(false), session, values, clock);
    dlg.resize(1280, 800);
    dlg.OnInitDialog();
    join(dlg, 1, 101, 0, "one");
    dlg.show();
    CMyListCtrl* list = dlg.tabs()->page(0)->list();
    platform::ThreadMessageQueue queue;
    // Sends the list's messages to a queue owned by the test, where they can be read in order
    // instead of being handled by the window.
    list->setTarget(&queue);
    QApplication::processEvents();
    const QRect row = list->visualItemRect(list->item(0));
    QTest::mouseClick(list->viewport(), Qt::RightButton, {}, row.center());
    // Outside the rows: only 1153, with the session selected before.
    QTest::mouseClick(list->viewport(), Qt::RightButton, {}, QPoint(20, row.bottom() + 100));
    std::vector<std::pair<std::uint32_t, std::uintptr_t>> posted;
    platform::Message m;
    while (queue.get(m, 0, 0, 0)) {
        posted.push_back({m.msg, m.wParam});
    }
    // The order matters: a right click on a row first chooses the member and then asks for the
    // menu. The third message comes from the click outside the rows and still carries session 1.
    EXPECT_EQ(posted, (std::vector<std::pair<std::uint32_t, std::uintptr_t>>{
                          {kMsgChooseMember, 1}, {kMsgMemberMenu, 1}, {kMsgMemberMenu, 1}}));
}

TEST_F(WindowTest, VideoWindowShowsPlaceholderFramesAndHidesThePicture) {
    CdembaDlg dlg(options(false), session, values, clock);
    dlg.resize(1280, 800);
    dlg.OnInitDialog();
    // Video windows are indexed from 0 while mics are numbered from 1, so this window belongs to
    // mic 2, the mic named in the status event below.
    CVideoWnd* w = dlg.videoWindow(1);
    w->model().setMicConfig(2, 600);
    w->refreshFromModel();
    const QImage placeholder = QImage(assets() + "/res/212.bmp");
    QImage shot = w->grab().toImage();
    // The placeholder fills the picture rectangle (202 x 152 of 320 x 240).
    const Rect pr = VideoWindowModel::pictureRect(w->width(), w->height());
    const QImage scaled = placeholder.scaled(pr.width(), pr.height());
    // No frame has arrived yet, so the picture rectangle must hold the placeholder. The file is
    // scaled to that rectangle's size first, which lets the same offset (100, 20) be read in both
    // images.
    EXPECT_EQ(shot.pixelColor(pr.left + 100, pr.top + 20), scaled.pixelColor(100, 20));

    // A red frame from the library's thread for mic 2's holder.
    join(dlg, 5, 105, 0, "bob");
    // The status event names session 5, mic 2 and status 1, which makes bob the mic's holder. His
    // nickname then appears in the caption after the mic's 600 seconds.
    SessionEvent take{};
    take.values[0] = EVT_TOKEN_STATUS;
    take.values[1] = 5;
    take.values[2] = 2;
    take.values[3] = 1;
    dlg.core().dispatch(take, nullptr, 0);
    EXPECT_EQ(w->panel()->caption(), "麦长:600 bob");
    // A row holds 32 * 3 = 96 bytes of colour, but rows are addressed through strideOf() so that
    // any padding at the row ends is respected.
    std::vector<std::uint8_t> px(static_cast<std::size_t>(CSingleDrawObject::strideOf(32) * 24));
    for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 32; ++x) {
            std::uint8_t* p =
                &px[static_cast<std::size_t>(y * CSingleDrawObject::strideOf(32) + x * 3)];
            p[0] = 0;    // blue
            p[1] = 0;    // green
            p[2] = 255;  // red
        }
    }
    // The header describes 32 x 24 pixels in one plane at 24 bits each. A positive height means
    // rows stored bottom up, which makes no difference here because every pixel is red.
    BitmapInfoHeader h{40, 32, 24, 1, 24, 0, 0, 0, 0, 0, 0};
    // The callback runs on a second thread, with the core as its context and 5 as the holder's
    // session id. Joining the thread makes sure the callback has returned before processEvents()
    // lets the window's own thread take up the frame.
    std::thread library([&] {
        RoomWindowCore::frameCallback(px.data(), static_cast<int>(px.size()), &h, &dlg.core(), 5,
                                      1);
    });
    library.join();
    QApplication::processEvents();
    shot = w->grab().toImage();
    EXPECT_EQ(shot.pixelColor(pr.left + 100, pr.top + 20), QColor(255, 0, 0));
    EXPECT_EQ(shot.pixelColor(0, 0), colorRef(0xF578FF));

    // Hiding the picture brings back the placeholder although a frame has been received; toggling
    // again undoes it.
    w->panel()->togglePicture();
    shot = w->grab().toImage();
    EXPECT_EQ(shot.pixelColor(pr.left + 100, pr.top + 20), scaled.pixelColor(100, 20));
    w->panel()->togglePicture();

    w->panel()->toggleMute();
    ASSERT_EQ(session.slotMutes.size(), 1u);
    // The mute call carries the window's index, 1 for mic 2, and then the new state: 1 when muted,
    // 0 when the second toggle lifts it.
    EXPECT_EQ(session.slotMutes[0], (std::pair<int, int>{1, 1}));
    w->panel()->toggleMute();
    EXPECT_EQ(session.slotMutes[1], (std::pair<int, int>{1, 0}));

    // The caption counts down with the window's one-second timer.
    clock.advance(1000);
    // Advancing the manual clock runs nothing by itself. The core's timers fire only when polled,
    // and one elapsed second takes the caption from 600 to 599.
    dlg.core().pollTimers();
    w->refreshFromModel();
    EXPECT_EQ(w->panel()->caption(), "麦长:599 bob");
}

// The record button records the room (mode 1) into the video folder under the
// room's name and time, with the mark and elapsed time; the snapshot button
// saves a video window's picture into the picture folder.
TEST_F(WindowTest, RecordButtonMarkAndSnapshot) {
    QTemporaryDir dir;
    // Both folders are redirected into the temporary directory before the window is built. The
    // variables apply to the whole process, so they are removed at the end of the test.
    qputenv("XDG_VIDEOS_DIR", (dir.path() + "/videos").toUtf8());
    qputenv("XDG_PICTURES_DIR", (dir.path() + "/pictures").toUtf8());
    // Collects the message boxes raised from here on, so that they can be counted.
    BoxRecorder boxes;
    CdembaDlg dlg(options(false), session, values, clock);
    dlg.resize(1280, 800);
    dlg.OnInitDialog();
    RecordBar* bar = dlg.recordBar();
    ASSERT_NE(bar, nullptr);
    // A fixed time makes the file names predictable, since the stamps of the recording and the
    // snapshot are both taken from this function.
    bar->now = [] { return std::time_t{1700000000}; };
    EXPECT_TRUE(bar->isVisibleTo(&dlg));
    // The bar leaves the horn button free.
    dlg.layoutChildren();
    chat::CDialog_SysBroadcast* broadcast = dlg.broadcastPanel();
    ASSERT_NE(broadcast, nullptr);
    // The button's geometry is relative to its panel and the bar's is relative to the window. The
    // corner is mapped into window coordinates before the two are compared.
    const QRect horn(broadcast->mapTo(&dlg, broadcast->publishButton()->geometry().topLeft()),
                     broadcast->publishButton()->size());
    EXPECT_FALSE(bar->geometry().intersects(horn)) << "bar over the horn button";
    EXPECT_EQ(bar->recordButton()->text(), "录像");
    EXPECT_EQ(bar->mark()->text(), "");
    bar->recordButton()->click();
    ASSERT_EQ(session.recordStarts.size(), 1u);
    const std::string expected =
        (dir.path() + "/videos/Lobby Room-").toStdString() + timeStamp(1700000000) + ".wmv";
    EXPECT_EQ(session.recordStarts[0].first, expected);
    EXPECT_EQ(session.recordStarts[0].second, 1);
    EXPECT_EQ(bar->recordButton()->text(), "停止录像");
    EXPECT_EQ(bar->mark()->text(), "● 正在录像 00:00");
    clock.advance(12000);
    // Two clocks are involved: the elapsed time comes from the manual clock, 12000 ms giving
    // 00:12, while the mark is redrawn by a real timer. The wait covers one full tick plus 200 ms
    // of slack.
    QTest::qWait(RecordBar::kMarkTickMs + 200);
    EXPECT_EQ(bar->mark()->text(), "● 正在录像 00:12");
    bar->recordButton()->click();
    EXPECT_EQ(session.recordStops, std::vector<int>{1});
    EXPECT_EQ(bar->mark()->text(), "");

    // No picture in mic 1's window yet: a box, no file.
    EXPECT_EQ(bar->snapshot(1), "");
    ASSERT_EQ(boxes.boxes.size(), 1u);
    std::vector<std::uint8_t> px(static_cast<std::size_t>(CSingleDrawObject::strideOf(32) * 24),
                                 200);
    BitmapInfoHeader h{40, 32, 24, 1, 24, 0, 0, 0, 0, 0, 0};
    // Puts a grey frame straight into the draw object of mic 1's window, without a session event
    // or a holder.
    ASSERT_EQ(
        dlg.videoWindow(0)->model().drawObject().draw(&h, px.data(), px.size(), Rect{0, 0, 32, 24}),
        1);
    // snapshot() takes the mic number, counted from 1, so 1 here means videoWindow(0).
    const std::string shot = bar->snapshot(1);
    EXPECT_EQ(shot, (dir.path() + "/pictures/Lobby Room-mic1-").toStdString() +
                        timeStamp(1700000000) + ".jpg");
    const QImage jpeg(QString::fromStdString(shot));
    // The saved picture has the size of the frame, not that of the window on screen.
    EXPECT_EQ(jpeg.size(), QSize(32, 24));
    // JPEG is lossy, so the grey value 200 is checked with a tolerance of 4.
    EXPECT_NEAR(jpeg.pixelColor(10, 10).red(), 200, 4);
    EXPECT_EQ(boxes.boxes.size(), 1u);
    qunsetenv("XDG_VIDEOS_DIR");
    qunsetenv("XDG_PICTURES_DIR");
}

TEST_F(WindowTest, StripLayoutAndLevelBar) {
    CdembaDlg dlg(options(false), session, values, clock);
    dlg.resize(1280, 800);
    dlg.OnInitDialog();
    dlg.show();
    CVideoPanel* wide = dlg.videoWindow(0)->panel();
    CVideoPanel* narrow = dlg.videoWindow(1)->panel();
    // The strip takes the bottom 15 pixels of the video window, here from y 305 to the edge at
    // 320. Its meter spans x 300 to 402, which leaves 8 pixels free on the right.
    EXPECT_EQ(wide->geometry(), QRect(0, 320 - 15, 410, 15));
    EXPECT_EQ(wide->indicator()->geometry(), QRect(300, 4, 410 - 308, 8));
    EXPECT_EQ(wide->pictureButton()->geometry(), QRect(264, 0, 16, 16));
    EXPECT_EQ(wide->muteButton()->geometry(), QRect(282, 0, 16, 16));
    EXPECT_EQ(narrow->geometry(), QRect(0, 170 - 15, 204, 15));
    // In a narrow strip the parts are placed from the right edge: the meter starts at 204 - 44 =
    // 160 and is 40 wide, and the picture button starts at 204 - 80 = 124.
    EXPECT_EQ(narrow->indicator()->geometry(), QRect(204 - 44, 4, 40, 8));
    EXPECT_EQ(narrow->pictureButton()->geometry(), QRect(204 - 80, 0, 16, 16));

    CVolumeIndicator* bar = narrow->indicator();
    // The message carries the level first and the window's index second, so the meter of
    // videoWindow(1) is the one that changes.
    dlg.core().handleMessage(kMsgAudioLevel, 50, 1);
    EXPECT_EQ(bar->level(), 50);
    const QImage img = bar->grab().toImage();
    ASSERT_EQ(img.size(), QSize(40, 8)) << bar->size().width();
    const QColor fill = colorRef(0x1881FA);
    EXPECT_EQ(img.pixelColor(2, 4), fill);
    EXPECT_EQ(img.pixelColor(2 + 18 - 1, 4), fill);  // (40 - 4) * 50 / 100 = 18 pixels
    // The fill covers x 2 to 19 and the background begins at x 20. Checking both sides of the edge
    // fixes the bar's length to the pixel.
    EXPECT_EQ(img.pixelColor(2 + 18, 4), colorRef(0xF0F0F0));
}

TEST_F(WindowTest, MicPanelButtonAndVolumeMarkers) {
    CdembaDlg dlg(options(false), session, values, clock);
    dlg.resize(1280, 800);
    dlg.OnInitDialog();
    CDialog_PanelMic* panel = dlg.micPanel();
    EXPECT_EQ(panel->size(), QSize(410, 35));
    // Built from two points, this rectangle includes both corners, so the button is 49 x 26
    // pixels.
    EXPECT_EQ(panel->micButton()->geometry(), QRect(QPoint(4, 4), QPoint(52, 29)));
    // The panel takes up the mic state on refresh(), so each change of the value is followed by
    // one. The state decides both the bitmap and the command: idle shows 231 and joins the queue,
    // queued shows 230 and sends CMD_TOKEN_OP_3.
    values.ownMicState = kMicIdle;
    panel->refresh();
    EXPECT_EQ(panel->micBitmap(), 231);
    panel->pressMicButton();
    EXPECT_EQ(session.commands.back(), (Call{CMD_TOKEN_OP_2, 0, 0}));
    values.ownMicState = kMicQueued;
    panel->refresh();
    EXPECT_EQ(panel->micBitmap(), 230);
    panel->pressMicButton();
    EXPECT_EQ(session.commands.back(), (Call{CMD_TOKEN_OP_3, 0, 0}));

    // The marker clamps and notifies its target with the position and the id.
    platform::ThreadMessageQueue queue;
    CIconProgress* meter = panel->speakerMeter();
    meter->setTarget(&queue);
    EXPECT_TRUE(meter->setMarker(500));
    EXPECT_EQ(meter->marker(), meter->usableWidth() - 1);
    dlg.show();
    // Starting from 0 shows that the drag itself moves the marker, which must end at the release
    // point, x 40.
    meter->setMarker(0);
    QTest::mousePress(meter, Qt::LeftButton, {}, QPoint(2, 8));
    QTest::mouseMove(meter, QPoint(30, 8));
    QTest::mouseRelease(meter, Qt::LeftButton, {}, QPoint(40, 8));
    platform::Message m;
    ASSERT_TRUE(queue.get(m, 0, 0, 1000));
    EXPECT_EQ(m.msg, kMsgVolumeMarker);
    EXPECT_EQ(m.lParam, 32837);
    EXPECT_EQ(meter->marker(), 40);
}

TEST_F(WindowTest, JoiningTheQueueOpensTheVolumeControlUnlessItRuns) {
    QTemporaryDir dir;
    const QString script = dir.filePath("parla-voltest");
    const QString out = dir.filePath("runs.txt");
    {
        QFile f(script);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\necho run >> \"$1\"\nsleep 2\n");
    }
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    CdembaDlg::Options o = options(false);
    o.settings.volumeControl = (script + " " + out).toStdString();
    CdembaDlg dlg(o, session, values, clock);
    dlg.resize(1280, 800);
    dlg.OnInitDialog();
    const auto runs = [&] {
        QFile f(out);
        // Until the script has first run there is no output file, and that counts as no runs.
        return f.open(QIODevice::ReadOnly) ? f.readAll().count('\n') : 0;
    };
    values.ownMicState = kMicIdle;
    dlg.micPanel()->pressMicButton();
    for (int i = 0; i < 100 && runs() < 1; ++i) {
        QTest::qWait(50);
    }
    EXPECT_EQ(runs(), 1);
    EXPECT_EQ(session.commands.back(), (Call{CMD_TOKEN_OP_2, 0, 0}));
    // Still open: joining again does not start a second one.
    dlg.micPanel()->pressMicButton();
    // A start that must not happen gives no signal to wait for, so a fixed time passes instead. It
    // is well inside the script's two seconds of sleep.
    QTest::qWait(300);
    EXPECT_EQ(runs(), 1);
    EXPECT_EQ(session.commands.back(), (Call{CMD_TOKEN_OP_2, 0, 0}));
}

TEST_F(WindowTest, MemberDetailsOpenTheDetailPageOfThatMember) {
    CdembaDlg::Options o = options(false);
    o.launch.userDetailUrl = "http://127.0.0.1:9/pages/userdetail.html";
    o.launch.token = "tok123";
    CdembaDlg dlg(o, session, values, clock);
    dlg.resize(1280, 800);
    dlg.OnInitDialog();
    EXPECT_EQ(dlg.memberDetails(), nullptr);
    // A posted message is handled only when the event loop runs, so the loop below waits for the
    // details view, for up to 100 * 20 ms = 2 s.
    dlg.target().post(kMsgMemberDetail, 10002, 0);
    for (int i = 0; i < 100 && dlg.memberDetails() == nullptr; ++i) {
        QTest::qWait(20);
    }
    ASSERT_NE(dlg.memberDetails(), nullptr);
    EXPECT_TRUE(dlg.memberDetails()->isVisible());
    // Compares the address that was requested, so no server has to answer. The vgid is the member
    // id from the message; gid and t are the user's own id and token from the launch options.
    EXPECT_EQ(dlg.memberDetails()->page()->requestedUrl().toString(),
              "http://127.0.0.1:9/pages/userdetail.html?vgid=10002&gid=10001&t=tok123");
}

// Triggers the item with the text of the popup menu that opens next (the
// menu runs its own loop); true when such an item was there and enabled.
bool chooseFromNextMenu(const QString& text, const std::function<void()>& open) {
    bool chosen = false;
    QTimer poll;  // stops with this function, whether a menu came or not
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr) {
            return;
        }
        // Polling stops before the action is triggered, so the timer cannot fire again while the
        // action is still at work.
        poll.stop();
        for (QAction* a : menu->actions()) {
            if (a->text() == text && a->isEnabled()) {
                menu->close();
                a->trigger();
                chosen = true;
            }
        }
        // Closing the menu even when the item is absent or greyed ends the menu's own loop;
        // otherwise open() would not return.
        menu->close();
    });
    // The timer has to be running before open() is called, because open() does not return while
    // the menu is up. The timer's handler then runs inside the menu's loop.
    poll.start();
    open();
    return chosen;
}

// An administrator's click on a video window opens its mic menu; each item
// sends its command for that mic (and "收麦" names the holder).
TEST_F(WindowTest, MicMenuItemsSendTheirCommands) {
    CdembaDlg dlg(options(false), session, values, clock);
    dlg.resize(1280, 800);
    dlg.OnInitDialog();
    dlg.show();
    struct Case {
        int mic, mode, holder;
        const char* item;
        Call expected;
    };
    // The enable and disable items expect the mic number and its new mode: 0 for off, 1 for free,
    // 2 for locked. "收麦" expects the holder's session id in place of the mic, such as 8 for mic 2.
    const Case cases[] = {
        {1, 1, 8, "(使用中)停用", {CMD_TOKEN_EX_1, 1, 0}},
        {1, 1, 8, "启用-锁定麦", {CMD_TOKEN_EX_1, 1, 2}},
        {2, 2, 0, "启用-自由麦", {CMD_TOKEN_EX_1, 2, 1}},
        {3, 0, 0, "启用-锁定麦", {CMD_TOKEN_EX_1, 3, 2}},
        {3, 0, 0, "启用-自由麦", {CMD_TOKEN_EX_1, 3, 1}},
        {2, 1, 8, "收麦", {CMD_TOKEN_OP_1_FOR, 8, 0}},
        {1, 2, 9, "收麦", {CMD_TOKEN_OP_1_FOR, 9, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item + std::string(" on mic ") + std::to_string(c.mic));
        CVideoWnd* w = dlg.videoWindow(c.mic - 1);
        w->model().setMicConfig(c.mode, 300);
        w->model().setHolder(c.holder);
        const std::size_t before = session.commands.size();
        ASSERT_TRUE(chooseFromNextMenu(QString::fromUtf8(c.item), [&] {
            QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, 40));
        }));
        // Exactly one command may be added; checking only the last one would miss a duplicate.
        ASSERT_EQ(session.commands.size(), before + 1);
        EXPECT_EQ(session.commands.back(), c.expected);
    }
    // Without a holder the take-away item is greyed and sends nothing.
    CVideoWnd* w = dlg.videoWindow(0);
    w->model().setHolder(0);
    const std::size_t before = session.commands.size();
    EXPECT_FALSE(chooseFromNextMenu(
        "收麦", [&] { QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, 40)); }));
    EXPECT_EQ(session.commands.size(), before);
}

TEST_F(WindowTest, GuestGetsTheBoxAndDurationDialogValidates) {
    auto o = options(false);
    o.user.levelInRoom = 50;
    CdembaDlg dlg(o, session, values, clock);
    dlg.OnInitDialog();
    values.ownMicState = kMicIdle;
    BoxRecorder boxes;
    const std::size_t before = session.commands.size();
    dlg.micPanel()->pressMicButton();
    EXPECT_EQ(boxes.boxes, std::vector<std::string>{"呀，游客不能排麦！请您去注册个帐号吧！"});
    EXPECT_EQ(session.commands.size(), before);

    CDialog_MicDuration duration(&dlg, session, 2);
    // Zero and 10000 lie outside the accepted range and "x" is not a number. In each case accept()
    // leaves the result at 0 and sends nothing.
    for (const char* bad : {"0", "10000", "x"}) {
        duration.field()->setText(bad);
        duration.accept();
        EXPECT_EQ(duration.result(), 0) << bad;
    }
    EXPECT_EQ(session.commands.size(), before);
    duration.field()->setText("600");
    duration.accept();
    EXPECT_EQ(duration.result(), QDialog::Accepted);
    EXPECT_EQ(session.commands.back(), (Call{CMD_TOKEN_EX_2, 2, 600}));
}

TEST_F(WindowTest, ChatEnableSwitchesThePanelAndChosenMembersBecomeItsTarget) {
    CdembaDlg dlg(options(false), session, values, clock);
    dlg.resize(1280, 800);
    dlg.OnInitDialog();
    chat::CDialog_Panel* panel = dlg.chatPanel();
    ASSERT_NE(panel, nullptr);
    // Fills the event's values from the front and leaves the rest at zero, so the first number in
    // each list is the event type.
    auto event = [&](std::initializer_list<std::int32_t> v) {
        SessionEvent e{};
        int i = 0;
        for (std::int32_t x : v) {
            e.values[i++] = x;
        }
        dlg.core().dispatch(e, nullptr, 0);
    };
    // Makes 7 the window's own session id. The chat-enable events below count only when they carry
    // that id.
    event({EVT_LOGGED_IN, 7, 0});
    event({EVT_CHAT_ENABLE, 8, 0});  // somebody else's: not ours
    EXPECT_TRUE(panel->chatEnabled());
    event({EVT_CHAT_ENABLE, 7, 0});
    EXPECT_FALSE(panel->chatEnabled());
    event({EVT_CHAT_ENABLE, 7, 1});
    EXPECT_TRUE(panel->chatEnabled());
    EXPECT_EQ(dlg.core().chat().queue(chat::ChatQueue::kPrivateInfo).back(), kChatEnabledText);
    // 1152 by session id or by GID; the addressee who leaves is cleared.
    join(dlg, 3, 103, 0, "three");
    dlg.core().handleMessage(kMsgChooseMember, 3, 0);
    EXPECT_EQ(panel->chatTargetSessionId(), 3);
    EXPECT_EQ(panel->targetBox()->currentText(), "three");
    dlg.core().handleMessage(kMsgChooseMember, 0, 999);  // nobody: unchanged
    EXPECT_EQ(panel->chatTargetSessionId(), 3);
    event({EVT_MEMBER_LEAVE, 3});
    EXPECT_EQ(panel->chatTargetSessionId(), 0);
}

TEST_F(WindowTest, QueuesDrainIntoTheChatPages) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The page replaces the real chat scripts with functions that record each call under its own
    // prefix. This shows both which function was called and the text it received.
    const QString page =
        "<html><body><script>var got=[];"
        "function OutputPrivateInfo(t){got.push('prv:'+t);}"
        "function OutputPublicInfo(t){got.push('pub:'+t);}"
        "function someone_in_out_info(t){got.push('in:'+t);}"
        "</script></body></html>";
    QFile f(dir.filePath("chat.html"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(page.toUtf8());
    f.close();
    auto o = options(false);
    o.webViews = true;
    // Both chat views load the same file and differ only in the query, yet each page keeps its own
    // list of calls.
    o.launch.prvUrl =
        QUrl::fromLocalFile(dir.filePath("chat.html")).toString().toStdString() + "?prv";
    o.launch.pubUrl =
        QUrl::fromLocalFile(dir.filePath("chat.html")).toString().toStdString() + "?pub";
    CdembaDlg dlg(o, session, values, clock);
    dlg.resize(1280, 800);
    dlg.OnInitDialog();
    SessionEvent in{};
    in.values[0] = EVT_LOGGED_IN;
    in.values[1] = 7;
    dlg.core().dispatch(in, nullptr, 0);
    // The text contains both kinds of quote, so it arrives unchanged only if it is escaped
    // properly on its way into the script call.
    dlg.core().chat().enqueue(chat::ChatQueue::kPublicInfo, "it's \"quoted\"");
    // The chat pages are the chat library's views.
    auto* prv =
        qobject_cast<chat::CPrivateChatHtmlView*>(dlg.chatView(chat::ChatView::kPrivateChat));
    auto* pub = qobject_cast<chat::CPublicChatHtmlView*>(dlg.chatView(chat::ChatView::kPublicChat));
    ASSERT_NE(prv, nullptr);
    ASSERT_NE(pub, nullptr);
    EXPECT_NE(qobject_cast<chat::CSmallBannerHtmlView*>(dlg.chatView(chat::ChatView::kSmallBanner)),
              nullptr);
    EXPECT_NE(qobject_cast<chat::CBannerHtmlView*>(dlg.chatView(chat::ChatView::kBanner)), nullptr);
    auto read = [](ui::CMyHtmlView* v) {
        QString result;
        bool done = false;
        // The script's result comes back later through the callback, so the event loop has to keep
        // running until then, for at most 500 * 10 ms = 5 s.
        v->page()->runJavaScript("got.join('|')", [&](const QVariant& r) {
            result = r.toString();
            done = true;
        });
        for (int i = 0; i < 500 && !done; ++i) {
            QTest::qWait(10);
        }
        return result;
    };
    // The 100 ms timer drains once the pages have loaded.
    for (int i = 0; i < 3000 && !(dlg.core().chat().queue(chat::ChatQueue::kPrivateInfo).empty() &&
                                  dlg.core().chat().queue(chat::ChatQueue::kPublicInfo).empty());
         ++i) {
        QTest::qWait(10);
    }
    // The login event queued this line by itself, and each page must show only the text from its
    // own queue.
    EXPECT_EQ(read(prv), QString("prv:") + kLoginSuccessText);
    EXPECT_EQ(read(pub), "pub:it's \"quoted\"");
}

}  // namespace
}  // namespace parla::room::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no screen.
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    // Qt WebEngine requires custom URL schemes to be registered before the application object
    // exists, so this line has to stay above the QApplication.
    parla::ui::registerWebSchemes();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
