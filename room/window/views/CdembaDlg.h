// The room window: holds every view of the room, logs in, and hands the
// session library's events and the window messages to RoomWindowCore.
#pragma once

#include <QTimer>
#include <QWidget>

#include <memory>

#include "room/app/LaunchParameters.h"
#include "room/app/RoomSettings.h"
#include "room/chat/Consume.h"
#include "room/chat/RoomDataChannel.h"
#include "room/chat/qt/ChatWebViews.h"
#include "room/window/RoomWindowCore.h"
#include "room/window/views/MemberPictures.h"
#include "ui/QtMessageTarget.h"

namespace parla::room::chat {
class CDialog_Panel;
class CDialog_SysBroadcast;
class CDialog_ViewUser;
class Dialog_Gift;
}  // namespace parla::room::chat

namespace parla::room {

class CDialog_PanelMic;
class CMyTabCtrl;
class CVideoWnd;
class CDialog_VideoPreview;
class VideoDeviceChoice;
class RecordBar;

class CdembaDlg : public QWidget {
    Q_OBJECT

  public:
    struct Options {
        LaunchParameters launch;
        RoomPara room;
        UserPara user;
        RoomSettings settings;
        std::string settingsPath;  // "parla.ini"; empty: defaultSettings()
        QString pictureFolder;     // member pictures; empty: the program's folder
        bool webViews = true;      // tests of the layout may leave the pages out
    };

    CdembaDlg(Options options, SessionApi& session, SessionValues& values,
              const platform::Clock& clock = platform::steadyClock());
    ~CdembaDlg() override;

    // OnInitDialog: views, layout, session parameters, login, timer. The
    // library's result of the login.
    int OnInitDialog();
    // Runs the window until it closes or the session ends it; returns 0.
    int exec();

    RoomWindowCore& core() { return core_; }
    ui::QtMessageTarget& target() { return target_; }
    CMyTabCtrl* tabs() const { return tabs_; }
    CVideoWnd* videoWindow(int i) const { return videos_[i]; }
    CDialog_PanelMic* micPanel() const { return micPanel_; }
    CDialog_VideoPreview* videoPreview() const { return preview_; }
    RecordBar* recordBar() const { return recordBar_; }
    chat::CDialog_Panel* chatPanel() const { return panel_; }
    // The web views the chat display drains into (null when the window has none).
    ui::CMyHtmlView* chatView(chat::ChatView which) const { return chatViews_.view(which); }
    QWidget* child(const char* name) const;
    // The member detail window's page (null until a member's details were asked for).
    ui::CMyHtmlView* memberDetails() const;
    chat::CDialog_ViewUser* viewUser() const { return viewUser_; }
    chat::Dialog_Gift* giftDialog() const { return gift_; }
    chat::CDialog_SysBroadcast* broadcastPanel() const { return broadcast_; }
    chat::CDialog_PersonalCenter* personalCentre() const { return centre_; }
    // What the gift and horn dialogs post with and report to.
    chat::ConsumeContext& consumeContext() { return consume_; }
    // Runs the horn dialog modally (the broadcast panel's button).
    void runHornDialog();
    // Where the member menu pops up and how its insert dialog runs; tests replace them.
    std::function<int(const std::vector<MenuEntry>&)> menuRunner;
    std::function<std::optional<int>(std::int32_t sid)> queuePositionAsker;
    // Lays the children out for the current size.
    void layoutChildren();
    // Drains the chat display's queues into the chat pages (the 100 ms timer).
    void flushQueues();

  signals:
    void finished();

  protected:
    void resizeEvent(QResizeEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void changeEvent(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

  private:
    void onMessage(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam);
    void quit();
    void memberMenu(const MemberMenuState& state);

    Options options_;
    QtPictureFactory pictures_;
    const platform::Clock& clock_;
    RoomWindowCore core_;
    ui::QtMessageTarget target_;
    CMyTabCtrl* tabs_ = nullptr;
    CVideoWnd* videos_[4] = {};
    CDialog_PanelMic* micPanel_ = nullptr;
    chat::CDialog_SysBroadcast* broadcast_ = nullptr;  // 131
    RecordBar* recordBar_ = nullptr;                   // at the right end of the broadcast strip
    chat::Dialog_Gift* gift_ = nullptr;                // 158
    chat::ConsumeContext consume_;
    chat::CDialog_Panel* panel_ = nullptr;  // 133
    CDialog_VideoPreview* preview_ = nullptr;
    std::unique_ptr<VideoDeviceChoice> videoDevices_;
    chat::ClarvoRoomDataChannel roomData_;
    chat::QtChatViews chatViews_;
    chat::CDialog_PersonalCenter* centre_ = nullptr;
    chat::CDialog_ViewUser* viewUser_ = nullptr;  // 160, made on first use
    chat::CSmallBannerHtmlView* smallBanner_ = nullptr;
    chat::CBannerHtmlView* banner_ = nullptr;
    chat::CPrivateChatHtmlView* privateChat_ = nullptr;
    chat::CPublicChatHtmlView* publicChat_ = nullptr;
    QTimer timer_;  // 8755
    bool ended_ = false;
};

}  // namespace parla::room
