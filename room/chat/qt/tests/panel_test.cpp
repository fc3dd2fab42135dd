/*
 * Drives the input panel and its emoticon picker with key presses, clicks and direct calls, then
 * checks the messages, box contents and signals that result. The fixture replaces the
 * surroundings: a recording channel keeps what is sent, a manual clock moves only when told, and a
 * message box presenter stores the text instead of showing a dialog. The picker is also tested
 * alone, for its grid, its shape and its handling of missing pictures. Both use pictures from the
 * folder named by CHAT_TEST_RESOURCES.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QToolButton>

#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/MessageBox.h"
#include "room/chat/ChatHtml.h"
#include "room/chat/qt/Dialog_Panel.h"
#include "room/chat/tests/ChatFakes.h"

namespace parla::room::chat::test {

namespace {

using chat::CDialog_Panel;
using Outcome = chat::ChatInput::Outcome;

// The build defines this folder. It needs an emotions folder with all 82 pictures readable, since
// one test counts them.
const QString kResources = QStringLiteral(CHAT_TEST_RESOURCES);

// clock and channel are declared before panel because the panel is built with references to them:
// members are constructed in this order and destroyed in reverse.
class PanelTest : public testing::Test {
  protected:
    PanelTest()
        : clock(1000000),
          panel(channel, clock, chat::OwnIdentity{"我", 10001, 8001}, nullptr, kResources) {
        // Answers OK at once, so a refusal cannot block the test in a modal dialog. The lambda
        // captures the fixture, so the destructor has to put the previous presenter back.
        previous = platform::setMessageBoxPresenter(
            [this](const std::string& text, const std::string&, unsigned) {
                boxes.push_back(text);
                return platform::kIdOk;
            });
        panel.resize(600, 115);
        // Connected after the panel is built, so giftTargets holds only changes made by the test
        // itself.
        QObject::connect(&panel, &CDialog_Panel::giftTargetChanged, [this](int gid, int sid) {
            giftTargets.push_back({gid, sid});
        });
    }
    ~PanelTest() override { platform::setMessageBoxPresenter(previous); }

    QString editText() const { return panel.edit()->toPlainText(); }

    platform::ManualClock clock;
    chat::test::RecordingChannel channel;
    CDialog_Panel panel;
    std::vector<std::string> boxes;
    std::vector<std::pair<int, int>> giftTargets;
    platform::MessageBoxPresenter previous;
};

TEST_F(PanelTest, TypedAngleBracketsAreSentEscapedAndTheBoxIsCleared) {
    QTest::keyClicks(panel.edit(), "a<b>");
    // Goes through the button, so the connection made in the panel's constructor is tested along
    // with sendChat().
    panel.button(CDialog_Panel::kIdSend)->click();
    ASSERT_EQ(channel.sent.size(), 1u);
    EXPECT_EQ(channel.sent[0].text.front(), 'A');
    EXPECT_NE(channel.sent[0].text.find("a&lt;b&gt;"), std::string::npos) << channel.sent[0].text;
    // Target 0 addresses everybody, which is the choice in a new panel.
    EXPECT_EQ(channel.sent[0].target, 0);
    EXPECT_EQ(channel.sent[0].flag, 0);
    EXPECT_TRUE(editText().isEmpty());
    // Empty box: nothing more is sent.
    EXPECT_EQ(panel.sendChat(), Outcome::kEmpty);
    EXPECT_EQ(channel.sent.size(), 1u);
}

TEST_F(PanelTest, EmoticonsFiveThenTwelve) {
    ASSERT_TRUE(panel.insertEmoticon(5));
    // The picker inserts what its button shows, and hides.
    panel.showEmotions();
    // Checked first, as the button would be null if picture 12 could not be read, and the click
    // would crash.
    ASSERT_NE(panel.emotionWnd()->button(12), nullptr);
    panel.emotionWnd()->button(12)->click();
    EXPECT_FALSE(panel.emotionWnd()->isVisible());
    // The directly inserted emoticon and the one from the picker end up in the same list, in the
    // order of insertion.
    EXPECT_EQ(panel.edit()->emoticons(), (std::vector<int>{5, 12}));
    EXPECT_EQ(panel.sendChat(), Outcome::kSent);
    ASSERT_EQ(channel.sent.size(), 1u);
    const std::string& text = channel.sent[0].text;
    // The search text includes the space before the tag and the closing bracket, so G5 cannot
    // match part of another number.
    const std::size_t g5 = text.find(" <img src=res://glyphpack.dll/G5.gif>");
    const std::size_t g12 = text.find(" <img src=res://glyphpack.dll/G12.gif>");
    ASSERT_NE(g5, std::string::npos) << text;
    ASSERT_NE(g12, std::string::npos) << text;
    EXPECT_LT(g5, g12);
    EXPECT_FALSE(panel.insertEmoticon(83));  // no such picture: nothing inserted
}

TEST_F(PanelTest, WhisperToEverybodyIsRefusedAndTheInputStays) {
    QTest::keyClicks(panel.edit(), "hi");
    // No member has been chosen, so the whisper would go to everybody.
    panel.whisperBox()->setChecked(true);
    EXPECT_EQ(panel.sendChat(), Outcome::kWhisperToAll);
    EXPECT_EQ(boxes, std::vector<std::string>{chat::kWhisperToAllText});
    EXPECT_TRUE(channel.sent.empty());
    EXPECT_EQ(editText(), "hi");
}

TEST_F(PanelTest, LongTextIsRefusedAndTheInputStays) {
    // The box accepts all twenty, well under its own limit of 64, so the refusal comes from
    // sendChat(). As an img tag with its leading space each emoticon takes 37 characters, 740 in
    // all.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(panel.insertEmoticon(7));
    }
    EXPECT_EQ(panel.sendChat(), Outcome::kTooLong);
    EXPECT_EQ(boxes, std::vector<std::string>{chat::kTooLongText});
    EXPECT_TRUE(channel.sent.empty());
    // A refused message leaves all its emoticons in the box.
    EXPECT_EQ(panel.edit()->objectCount(), 20);
}

TEST_F(PanelTest, ChosenMemberWithoutWhisperGetsFlagZero) {
    panel.SetChatTarget(QStringLiteral("bob"), 10002, 8002, 42);
    QTest::keyClicks(panel.edit(), "hello");
    EXPECT_EQ(panel.sendChat(), Outcome::kSent);
    ASSERT_EQ(channel.sent.size(), 1u);
    EXPECT_EQ(channel.sent[0].target, 42);
    // The whisper box is not ticked, so the message is addressed to bob but carries no whisper
    // flag.
    EXPECT_EQ(channel.sent[0].flag, 0);
    // Choosing "大家" in the box addresses everybody again.
    panel.targetBox()->setCurrentIndex(0);
    QTest::keyClicks(panel.edit(), "all");
    EXPECT_EQ(panel.sendChat(), Outcome::kSent);
    EXPECT_EQ(channel.sent[1].target, 0);
}

TEST_F(PanelTest, FlowerButtonFollowsTheFifteenSecondRule) {
    panel.SetChatTarget(QStringLiteral("bob"), 10002, 8002, 42);
    QToolButton* flower = panel.button(CDialog_Panel::kIdFlower);
    flower->click();
    // Ten seconds after the first flower the second click is refused.
    clock.advance(10000);
    flower->click();
    EXPECT_EQ(channel.sent.size(), 1u);
    // Now 16 seconds after the first flower but only 6 after the refused click, so a refused click
    // does not start the wait again.
    clock.advance(6000);
    flower->click();
    ASSERT_EQ(channel.sent.size(), 2u);
    EXPECT_EQ(channel.sent[1].text.front(), 'F');
    EXPECT_EQ(channel.sent[1].target, 42);
}

TEST_F(PanelTest, ComboBoxHoldsAtMostTwoEntriesAndFallsBack) {
    QComboBox* box = panel.targetBox();
    ASSERT_EQ(box->count(), 1);
    EXPECT_EQ(box->itemText(0), "大家");
    panel.SetChatTarget(QStringLiteral("bob"), 10002, 8002, 42);
    // carol takes bob's place: the box holds the entry for everybody and at most one member.
    panel.SetChatTarget(QStringLiteral("carol"), 10003, 8003, 43);
    ASSERT_EQ(box->count(), 2);
    EXPECT_EQ(box->itemText(1), "carol");
    EXPECT_EQ(box->currentIndex(), 1);
    EXPECT_EQ(panel.chatTargetSessionId(), 43);
    panel.ClearChatTarget();
    ASSERT_EQ(box->count(), 1);
    EXPECT_EQ(box->currentText(), "大家");
    EXPECT_EQ(panel.chatTargetSessionId(), 0);
    // One signal for each of the three calls, and none from the refilling of the combo box.
    const std::vector<std::pair<int, int>> gifts = {{10002, 42}, {10003, 43}, {0, 0}};
    EXPECT_EQ(giftTargets, gifts);
}

TEST_F(PanelTest, BoxTakesAtMostSixtyFourCharacters) {
    QTest::keyClicks(panel.edit(), QString(70, 'a'));
    // Of 70 typed letters the last 6 are dropped.
    EXPECT_EQ(panel.edit()->characterCount(), 64);
    panel.edit()->clear();
    ASSERT_TRUE(panel.insertEmoticon(1));
    QTest::keyClicks(panel.edit(), QString(70, 'b'));
    // An emoticon counts as one character, so 63 letters fit beside it.
    EXPECT_EQ(panel.edit()->characterCount(), 64);
    EXPECT_EQ(panel.edit()->objectCount(), 1);
    EXPECT_FALSE(panel.insertEmoticon(2));  // full
}

TEST_F(PanelTest, DisabledChatSendsNothing) {
    panel.setChatEnabled(false);
    // A target is chosen first, so the refusals cannot be put down to there being none.
    panel.SetChatTarget(QStringLiteral("bob"), 10002, 8002, 42);
    QTest::keyClicks(panel.edit(), "hi");
    EXPECT_EQ(panel.sendChat(), Outcome::kDisabled);
    EXPECT_EQ(panel.sendFlower(), Outcome::kDisabled);
    EXPECT_TRUE(channel.sent.empty());
    // As with the other refusals, the typed text is kept.
    EXPECT_EQ(editText(), "hi");
}

// The converter reads what the box writes: formats, emoticons and text in the code page.
TEST_F(PanelTest, ConverterReadsTheBoxRtf) {
    chat::ChatEdit* edit = panel.edit();
    edit->insertPlainText(QStringLiteral("你好 "));
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    bold.setForeground(QColor(255, 0, 0));
    // Merging changes only the properties set in bold, so face and size stay as the panel set
    // them.
    edit->mergeCurrentCharFormat(bold);
    // Braces and the backslash are control characters in RTF. They have to be escaped by the box
    // and come back as plain text from the converter.
    edit->insertPlainText(QStringLiteral("粗{x}\\"));
    ASSERT_TRUE(panel.insertEmoticon(3));
    QTextCharFormat plain;
    plain.setFontWeight(QFont::Normal);
    // Black is set explicitly, as merging a format without a colour would leave the red in place.
    plain.setForeground(QColor(0, 0, 0));
    edit->mergeCurrentCharFormat(plain);
    edit->insertPlainText(QStringLiteral("end"));

    const chat::ChatInputContent content = edit->content();
    // The RTF names code page 936, which is why the expected Chinese text below is converted with
    // utf8ToCodePage().
    EXPECT_NE(content.rtf.find("\\ansicpg936"), std::string::npos);
    EXPECT_EQ(content.objectCount, 1);
    const chat::ChatHtml html = chat::buildChatHtml(content.rtf, content.objectValue);
    ASSERT_EQ(html.status, chat::ChatHtml::kOk);
    const std::string gbk = platform::utf8ToCodePage("你好 ");
    const std::vector<std::string> inOrder = {"#000000",
                                              gbk,
                                              "<b>",
                                              "#ff0000",
                                              platform::utf8ToCodePage("粗{x}\\"),
                                              "</b>",
                                              "#000000",
                                              " <img src=res://glyphpack.dll/G3.gif>",
                                              "end"};
    // Each part is searched from the end of the one before, so the loop checks order as well as
    // presence. The second #000000, for example, counts only if it follows the closing bold tag.
    std::size_t at = 0;
    for (const std::string& part : inOrder) {
        const std::size_t found = html.html.find(part, at);
        ASSERT_NE(found, std::string::npos) << "missing " << part << " in " << html.html;
        at = found + part.size();
    }
}

TEST_F(PanelTest, FontSizesStayWithinTenToTwenty) {
    // Three cases: 30 is cut to 20, 6 is raised to 10, and 12 passes unchanged and is followed
    // into the typed text.
    panel.applyFont(QFont(QStringLiteral("Arial"), 30));
    EXPECT_EQ(panel.characterFormat().font().pointSizeF(), 20.0);
    panel.applyFont(QFont(QStringLiteral("Arial"), 6));
    EXPECT_EQ(panel.characterFormat().font().pointSizeF(), 10.0);
    panel.applyFont(QFont(QStringLiteral("Arial"), 12));
    QTest::keyClicks(panel.edit(), "x");
    const std::vector<chat::RtfPiece> pieces = panel.edit()->pieces();
    ASSERT_FALSE(pieces.empty());
    // RTF measures font size in half points, so 12 points are 24.
    EXPECT_EQ(pieces.back().format.halfPoints, 24);
    EXPECT_EQ(pieces.back().format.face, "Arial");
}

TEST_F(PanelTest, ButtonsCarryTheirTooltips) {
    // A hidden widget gets its resize event only when it is shown. Without this call the send
    // button and the edit would still have the geometry from the constructor.
    panel.show();
    const std::vector<std::pair<int, QString>> tips = {{CDialog_Panel::kIdGift, "礼物"},
                                                       {CDialog_Panel::kIdFont, "字体"},
                                                       {CDialog_Panel::kIdEmotion, "表情"},
                                                       {CDialog_Panel::kIdFlower, "献花"}};
    for (const auto& [id, tip] : tips) {
        ASSERT_NE(panel.button(id), nullptr) << id;
        EXPECT_EQ(panel.button(id)->toolTip(), tip);
    }
    // At a width of 600 the button moves to 600 - 60 = 540.
    EXPECT_EQ(panel.button(CDialog_Panel::kIdSend)->geometry().topLeft(), QPoint(540, 50));
    // right() is the last column inside the rectangle, hence the + 1.
    EXPECT_EQ(panel.edit()->geometry().right() + 1, 600 - 60);
}

TEST(EmotionWnd, GridPositionsAndShape) {
    chat::CEmotionWnd wnd;
    EXPECT_EQ(wnd.size(), QSize(334, 219));
    EXPECT_EQ(wnd.loadEmoticons(kResources), 82);
    EXPECT_EQ(chat::CEmotionWnd::buttonPosition(1), QPoint(5, 5));
    // The step is 27, a button of 25 and a gap of 2. Emoticon 12 ends the first row and 13 starts
    // the second.
    EXPECT_EQ(chat::CEmotionWnd::buttonPosition(12), QPoint(5 + 11 * 27, 5));
    EXPECT_EQ(chat::CEmotionWnd::buttonPosition(13), QPoint(5, 32));
    EXPECT_EQ(wnd.button(82)->geometry(), QRect(5 + 9 * 27, 5 + 6 * 27, 25, 25));
    EXPECT_EQ(wnd.button(1)->objectName(), "1000");
    // Object names count from 1000 for emoticon 1, so 82 gets 1000 + 81.
    EXPECT_EQ(wnd.button(82)->objectName(), "1081");
    // Rounded corners: the corner pixel is outside the window's shape.
    EXPECT_FALSE(wnd.mask().contains(QPoint(0, 0)));
    // About the middle of the 334 x 219 window, which the mask must leave visible.
    EXPECT_TRUE(wnd.mask().contains(QPoint(167, 109)));
    EXPECT_TRUE(wnd.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(wnd.windowFlags() & Qt::WindowStaysOnTopHint);
}

TEST(EmotionWnd, MissingPicturesAreLeftOut) {
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath("emotions"));
    for (int n : {2, 40}) {
        ASSERT_TRUE(QFile::copy(chat::CEmotionWnd::pictureFile(kResources, n),
                                chat::CEmotionWnd::pictureFile(dir.path(), n)));
    }
    // File 3 exists but is no image, while file 1 does not exist; both must end up without a
    // button.
    QFile broken(chat::CEmotionWnd::pictureFile(dir.path(), 3));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a picture");
    broken.close();
    chat::CEmotionWnd wnd;
    EXPECT_EQ(wnd.loadEmoticons(dir.path()), 2);
    EXPECT_EQ(wnd.button(1), nullptr);
    EXPECT_EQ(wnd.button(3), nullptr);
    ASSERT_NE(wnd.button(40), nullptr);
    // Emoticon 40 keeps the place its number gives, column 3 of row 3 at (86, 86), although only
    // two buttons exist.
    EXPECT_EQ(wnd.button(40)->pos(), chat::CEmotionWnd::buttonPosition(40));
}

TEST_F(PanelTest, PickerHidesWhenTheFocusLeavesIt) {
    // The panel has no parent here, so its position is a screen position and the picker's place
    // follows from it directly.
    panel.move(414, 600);
    panel.showEmotions();
    chat::CEmotionWnd* wnd = panel.emotionWnd();
    ASSERT_TRUE(wnd->isVisible());
    EXPECT_EQ(wnd->geometry().left(), 414 + 200);
    EXPECT_EQ(wnd->geometry().bottom() + 1, 600 + 50);
    // The slot is called directly, so the rule is tested without real focus changes from the
    // window system. Focus on one of its own buttons keeps the picker open.
    wnd->onFocusChanged(nullptr, wnd->button(4));
    EXPECT_TRUE(wnd->isVisible());
    // The edit belongs to the panel and not to the picker, so this counts as leaving.
    wnd->onFocusChanged(wnd->button(4), panel.edit());
    EXPECT_FALSE(wnd->isVisible());
}

}  // namespace

}  // namespace parla::room::chat::test
