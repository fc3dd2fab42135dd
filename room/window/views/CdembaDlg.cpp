/*
 * Builds the room's main window and ties its child widgets to the core that runs the session. The
 * constructor connects the core to the message target and the data; OnInitDialog then creates the
 * children, installs the hooks through which the core reaches them, lays them out and logs in.
 * Messages sent to the target come back through onMessage to the core, and a timer flushes the
 * chat queues. The window ends by quit or by a close event, and ended_ makes sure that finished is
 * emitted once. exec waits for that signal.
 */
#include "room/window/views/CdembaDlg.h"

#include <QCloseEvent>
#include <QCursor>
#include <QEventLoop>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QScreen>

#include "platform/Clock.h"
#include "platform/MessageBox.h"
#include "platform/Process.h"
#include "room/app/CdembaApp.h"
#include "room/chat/qt/ConsumeDialogs.h"
#include "room/chat/qt/Dialog_Panel.h"
#include "room/window/RoomLayout.h"
#include "room/window/views/MemberMenuView.h"
#include "room/window/views/MemberViews.h"
#include "room/window/views/MicPanel.h"
#include "room/window/views/RecordBar.h"
#include "room/window/views/Resources.h"
#include "room/window/views/VideoDialogs.h"
#include "room/window/views/VideoViews.h"
#include "ui/MyHtmlView.h"

namespace parla::room {

// Creates no child widgets; those come with OnInitDialog. The options parameter is moved from at
// once, so the later initialisers read options_ instead, and options_ has to be declared before
// pictures_ in the class.
CdembaDlg::CdembaDlg(Options options, SessionApi& session, SessionValues& values,
                     const platform::Clock& clock)
    : QWidget(nullptr),
      options_(std::move(options)),
      pictures_(options_.pictureFolder),
      clock_(clock),
      core_(values, session, &pictures_, clock),
      target_(
          [this](std::uint32_t msg, std::uintptr_t w, std::intptr_t l) { onMessage(msg, w, l); }) {
    setObjectName("102");
    core_.setTarget(&target_);
    core_.setRoomData(&roomData_);
    core_.setChatViews(&chatViews_);
}

CdembaDlg::~CdembaDlg() {
    // The order matters: closing is announced, then messages and the timer stop, and then the core
    // lets go of the views and hooks. The hooks capture this window and use its widgets, so they
    // must be gone before the widgets are deleted.
    core_.beginClose();
    target_.shutdown();
    timer_.stop();
    core_.setChatViews(nullptr);
    core_.setRoomData(nullptr);
    core_.hooks = {};
    core_.members().setView(nullptr);
    // These two were created without a parent, so the sweep over the direct children below does
    // not reach them. After a close event preview_ is already null, and deleting null does
    // nothing.
    delete preview_;
    delete viewUser_;
    viewUser_ = nullptr;
    // The children use the core (the video windows its models): they go before it does.
    qDeleteAll(findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
    tabs_ = nullptr;
    micPanel_ = nullptr;
    recordBar_ = nullptr;
    panel_ = nullptr;
}

QWidget* CdembaDlg::child(const char* name) const {
    return findChild<QWidget*>(name);
}

// Creates the children first, then installs the hooks, lays out and logs in, so that whatever the
// login reports finds its widgets ready. Returns the result of the login.
int CdembaDlg::OnInitDialog() {
    const QPixmap icon = resourceBitmap(128, false);
    if (!icon.isNull()) {
        setWindowIcon(QIcon(icon));
    }
    setWindowTitle(QString::fromStdString(roomWindowTitle(options_.launch)));
    SessionValues& values = core_.values();
    // Set before the layout, because layoutChildren chooses the arrangement by this flag.
    values.liveRoom = isLiveRoom(options_.room.v2, options_.room.v3);

    tabs_ = new CMyTabCtrl(this, &core_.members(), &target_);
    core_.members().setView(tabs_);
    const LaunchParameters& launch = options_.launch;
    // One context serves both the gift dialog and the horn dialog, so it is filled in before the
    // first of them is constructed.
    consume_.roomData = &roomData_;
    consume_.privateInfo = [this](std::string line) {
        core_.chat().enqueue(chat::ChatQueue::kPrivateInfo, std::move(line));
    };
    consume_.post = [](const std::string& url, const std::string& body) {
        chat::PostResult r;
        r.answer = PostForm(url, body.data(), body.size());
        // The error text is fetched straight after the failed request, since it belongs to the
        // last one made.
        if (!r.answer) {
            r.error = PostFormLastError();
        }
        return r;
    };
    consume_.log = &appLog();
    consume_.consumeUrl = launch.consumeUrl;
    consume_.gid = launch.gid;
    consume_.token = launch.token;
    consume_.roomId = launch.roomId;
    // Without web views an empty address is passed, so the dialog is still there for the layout
    // and the horn button.
    broadcast_ = new chat::CDialog_SysBroadcast(
        options_.webViews ? QString::fromStdString(launch.hornUrl) : QString(), resourceBitmap(179),
        this);
    broadcast_->setPublish([this] { runHornDialog(); });
    chatViews_.setView(chat::ChatView::kHorn, broadcast_->hornView());
    panel_ = new chat::CDialog_Panel(
        roomData_, clock_, chat::OwnIdentity{launch.nickName, launch.gid, launch.nickGid}, this);
    panel_->setObjectName("133");
    gift_ = new chat::Dialog_Gift(
        consume_, options_.webViews ? QString::fromStdString(launch.giftUrl) : QString(), this);
    connect(panel_, &chat::CDialog_Panel::giftRequested, this, [this] {
        gift_->show();
        gift_->raise();
    });
    connect(panel_, &chat::CDialog_Panel::giftTargetChanged, this,
            [this](std::int32_t gid, std::int32_t sid) { gift_->setTarget(gid, sid); });
    micPanel_ = new CDialog_PanelMic(this, core_.session(), values, options_.user);
    // The session library's still picture (352 x 288) stands for a camera that does not work.
    preview_ = new CDialog_VideoPreview(
        [](int w, int h) { return w == kStillPictureWidth && h == kStillPictureHeight; });
    micPanel_->showPreview = [this] { preview_->show(); };
    // An explicit settings path takes precedence; an empty one selects the default location.
    videoDevices_ = std::make_unique<VideoDeviceChoice>(
        core_.session(),
        options_.settingsPath.empty() ? defaultSettings()
                                      : platform::SettingsFile(options_.settingsPath),
        appLog());
    // The dialog lives on the stack and exec blocks until it is closed. openVolumeControl is
    // assigned further down, which is in time because this body reads it when it runs, not when it
    // is stored.
    micPanel_->runVideoSettings = [this] {
        VideoDeviceDialog dlg(this, *videoDevices_, micPanel_->openVolumeControl);
        dlg.exec();
    };
    core_.hooks.drawPreview = [this](const void* pixels, std::size_t bytes,
                                     const BitmapInfoHeader* format) {
        // closeEvent deletes the preview and sets the pointer to null while this hook is still
        // installed.
        if (preview_) {
            preview_->draw(pixels, bytes, format);
        }
    };
    // The recording-volume mixer, unless one already runs for this user.
    micPanel_->openVolumeControl = [command = options_.settings.volumeControl] {
        const std::string program = command.substr(0, command.find(' '));
        if (!program.empty() &&
            !platform::isProcessRunning(program.substr(program.rfind('/') + 1))) {
            platform::spawnCommandLine(command);
        }
    };
    for (int i = 0; i < 4; ++i) {
        videos_[i] = new CVideoWnd(this, core_, i);
    }
    recordBar_ = new RecordBar(
        this, core_.session(), clock_, fileStem(launch.roomName, launch.roomId), [this](int mic) {
            // Microphones count from 1 and the windows from 0, so microphone 1 is videos_[0]. The
            // fourth window has no number here, and other numbers give null.
            return mic >= 1 && mic <= 3 ? &videos_[mic - 1]->model().drawObject() : nullptr;
        });

    // Without web views none of these widgets is created; the layout skips those that are null.
    if (options_.webViews) {
        auto navigate = [](ui::CMyHtmlView* v, const std::string& url) {
            // The object name is the number in decimal, "59648", so a search by name must use that
            // form and not the hexadecimal one.
            v->setObjectName(QString::number(0xE900));
            if (!url.empty()) {
                v->navigate(QUrl(QString::fromStdString(url)));
            }
        };
        centre_ = new chat::CDialog_PersonalCenter(this);
        smallBanner_ = new chat::CSmallBannerHtmlView(this);
        smallBanner_->setDialogOpener([this](const chat::DialogRequest& r) {
            if (centre_) {
                centre_->OpenPersonalCentre(QString::fromStdString(r.url), r.width, r.height);
            }
        });
        banner_ = new chat::CBannerHtmlView(this);
        privateChat_ = new chat::CPrivateChatHtmlView(this);
        publicChat_ = new chat::CPublicChatHtmlView(this);
        privateChat_->setRoomWindow(&target_);
        publicChat_->setRoomWindow(&target_);
        chatViews_.setView(chat::ChatView::kSmallBanner, smallBanner_);
        chatViews_.setView(chat::ChatView::kBanner, banner_);
        chatViews_.setView(chat::ChatView::kPrivateChat, privateChat_);
        chatViews_.setView(chat::ChatView::kPublicChat, publicChat_);
        char smallUrl[600];
        std::snprintf(smallUrl, sizeof smallUrl, "%s?gid=%d&roomid=%d",
                      options_.room.smallBannerUrl.c_str(), options_.launch.gid,
                      options_.launch.roomId);
        // Tested on the configured address, because smallUrl is never empty: with no address it
        // would still hold "?gid=" and what follows.
        navigate(smallBanner_, options_.room.smallBannerUrl.empty() ? std::string() : smallUrl);
        navigate(banner_, options_.launch.bannerUrl);
        navigate(privateChat_, options_.launch.prvUrl);
        navigate(publicChat_, options_.launch.pubUrl);
    }

    // Installed before the login, so that calls the core makes during it arrive. The tests for
    // null are needed because closeEvent deletes the preview, the microphone panel and the chat
    // panel while the core lives on.
    RoomHooks& h = core_.hooks;
    h.quit = [this] { quit(); };
    h.showMemberDetails = [this](std::int32_t gid) {
        const LaunchParameters& lp = options_.launch;
        if (lp.userDetailUrl.empty()) {
            return;
        }
        // Created at the first request and kept for later ones. It has no parent, so the
        // destructor deletes it.
        if (viewUser_ == nullptr) {
            viewUser_ = new chat::CDialog_ViewUser(nullptr);
        }
        viewUser_->ShowMemberDetails(lp.userDetailUrl, gid, lp.gid, lp.token);
    };
    h.memberMenu = [this](const MemberMenuState& state) { memberMenu(state); };
    h.refreshMicPanel = [this] {
        if (micPanel_) {
            micPanel_->refresh();
        }
    };
    h.hidePreview = [this] {
        if (preview_) {
            preview_->hide();
        }
    };
    h.videoChanged = [this](int slot) {
        // The slot number comes from the core and is used as an index, so values outside 0 to 3
        // are dropped.
        if (slot >= 0 && slot < 4) {
            videos_[slot]->refreshFromModel();
        }
    };
    h.micInputLevel = [this](int l) {
        if (micPanel_) {
            micPanel_->setInputLevel(l);
        }
    };
    h.micOutputLevel = [this](int l) {
        if (micPanel_) {
            micPanel_->setOutputLevel(l);
        }
    };
    h.chatEnable = [this](int enable) {
        if (panel_) {
            panel_->setChatEnabled(enable != 0);
        }
    };
    h.setChatTarget = [this](const User& u) {
        if (panel_) {
            panel_->SetChatTarget(QString::fromStdString(u.nickName), u.gid, u.nickGid,
                                  u.sessionId);
        }
    };
    h.clearChatTarget = [this] {
        if (panel_) {
            panel_->ClearChatTarget();
        }
    };
    h.chatTargetSid = [this] { return panel_ ? panel_->chatTargetSessionId() : 0; };

    layoutChildren();
    // The session gets its settings before the login uses it.
    core_.configureSession(options_.settings, options_.room);
    const int result = core_.login(options_.launch, options_.room, options_.user);
    // The queues are flushed ten times a second. The timer starts whatever the login returned, so
    // lines queued during a failed login are still shown.
    timer_.setInterval(100);
    connect(&timer_, &QTimer::timeout, this, [this] { flushQueues(); });
    timer_.start();
    return result;
}

// Null until member details have been asked for once, since the dialog is created on demand.
ui::CMyHtmlView* CdembaDlg::memberDetails() const {
    return viewUser_ != nullptr ? viewUser_->view() : nullptr;
}

void CdembaDlg::runHornDialog() {
    const LaunchParameters& lp = options_.launch;
    chat::CDialog_Horn dlg(consume_, this);
    dlg.setSenderText(
        QStringLiteral("%1(%2)").arg(QString::fromStdString(lp.nickName)).arg(lp.gid));
    dlg.setRoomIdText(QString::number(lp.roomId));
    dlg.exec();
}

void CdembaDlg::memberMenu(const MemberMenuState& state) {
    const std::vector<MenuEntry> entries = buildMemberMenu(state);
    // menuRunner, when set, replaces the popup and receives the same entries, so a choice can be
    // made without a screen. 0 means that the menu was closed without a choice.
    const int chosen =
        menuRunner ? menuRunner(entries) : runMemberMenu(this, entries, QCursor::pos());
    if (chosen == 0) {
        return;
    }
    const LaunchParameters& lp = options_.launch;
    MemberActionContext ctx;
    ctx.session = &core_.session();
    ctx.roomData = &roomData_;
    ctx.log = &appLog();
    ctx.gid = lp.gid;
    ctx.token = lp.token;
    ctx.roomId = lp.roomId;
    ctx.persistUrl = lp.persistUrl;
    ctx.ownRole = state.ownRole;
    // Follows the contract of a bool with an error text: error is written on failure and left
    // alone on success.
    ctx.post = [](const std::string& url, const std::string& body, std::string& error) {
        if (PostForm(url, body.data(), body.size())) {
            return true;
        }
        error = PostFormLastError();
        return false;
    };
    ctx.box = [](const std::string& text) { platform::showMessageBox(text, "demba", 0); };
    ctx.askQueuePosition = [this](std::int32_t sid) -> std::optional<int> {
        // As with the menu, a function that has been set takes the place of the dialog. A
        // cancelled dialog gives nullopt, which keeps it apart from any position the user could
        // choose.
        if (queuePositionAsker) {
            return queuePositionAsker(sid);
        }
        CDialog_AdjustMic dlg(this, sid);
        if (dlg.exec() != QDialog::Accepted) {
            return std::nullopt;
        }
        return dlg.position();
    };
    ctx.showDetails = [this](std::int32_t gid) {
        // Goes through the message target, and so through onMessage to the core, instead of
        // opening the details from inside the menu action.
        target_.post(kMsgMemberDetail, static_cast<std::uintptr_t>(gid), 0);
    };
    carryOutMemberAction(chosen, state.member, ctx);
}

void CdembaDlg::layoutChildren() {
    // A resize can arrive before OnInitDialog has created the children; there is nothing to place
    // then.
    if (tabs_ == nullptr) {
        return;
    }
    const RoomLayout l = computeLayout(width(), height(), core_.values().liveRoom);
    auto place = [](QWidget* w, const Rect& r) {
        // Covers the web views when they are switched off and the panels that closeEvent has
        // deleted.
        if (w == nullptr) {
            return;
        }
        w->setGeometry(r.left, r.top, r.width(), r.height());
        w->show();
    };
    place(banner_, l.banner);
    place(tabs_, l.tab);
    tabs_->setPageRect(QRect(l.tabPage.left, l.tabPage.top, l.tabPage.width(), l.tabPage.height()));
    place(broadcast_, l.broadcast);
    if (recordBar_ != nullptr) {
        // At the bottom right of the horn area: the horn button along its top stays clear.
        const int w = std::min(RecordBar::kWidth, l.broadcast.width());
        const int h = std::min(RecordBar::kHeight, l.broadcast.height());
        place(recordBar_, Rect{l.broadcast.right - w, l.broadcast.bottom - h, l.broadcast.right,
                               l.broadcast.bottom});
        // It lies over the broadcast widget, which has the same parent, so it has to be brought to
        // the front.
        recordBar_->raise();
    }
    place(videos_[0], l.video0);
    // When the layout has no room for the small windows they are left as they are: neither moved
    // nor hidden.
    if (l.smallVideos) {
        place(videos_[1], l.video1);
        place(videos_[2], l.video2);
    }
    // The loop expects all four windows, which OnInitDialog creates before it lays out.
    for (CVideoWnd* v : videos_) {
        v->layoutChildren();
    }
    place(micPanel_, l.micPanel);
    place(smallBanner_, l.smallBanner);
    place(panel_, l.chatInput);
    place(publicChat_, l.publicChat);
    place(privateChat_, l.privateChat);
}

void CdembaDlg::flushQueues() {
    core_.chat().FlushChatQueues();
}

void CdembaDlg::onMessage(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam) {
    core_.handleMessage(msg, wParam, lParam);
}

// Ends the room at the core's request. Unlike closeEvent it does not run the closing sequence or
// delete panels; it hides the window and leaves the widgets to the destructor. Further calls do
// nothing.
void CdembaDlg::quit() {
    if (ended_) {
        return;
    }
    ended_ = true;
    core_.beginClose();
    hide();
    emit finished();
}

int CdembaDlg::exec() {
    // The room may have ended before this call, for instance by the quit hook during the login.
    // finished has been emitted by then, and a loop started now would not be woken by it.
    if (!ended_) {
        QEventLoop loop;
        // Connected before the window is shown, so that an end coming right after showing still
        // stops the loop.
        connect(this, &CdembaDlg::finished, &loop, &QEventLoop::quit);
        // Maximised also where no window manager does it.
        if (QScreen* s = QGuiApplication::primaryScreen()) {
            setGeometry(s->availableGeometry());
        }
        showMaximized();
        loop.exec();
    }
    return 0;
}

void CdembaDlg::resizeEvent(QResizeEvent*) {
    layoutChildren();
}

void CdembaDlg::changeEvent(QEvent* e) {
    // The event comes both on gaining and on losing activation; the tabs are refreshed on gaining
    // it, and not before they exist.
    if (e->type() == QEvent::ActivationChange && isActiveWindow() && tabs_ != nullptr) {
        tabs_->refresh();
    }
    QWidget::changeEvent(e);
}

void CdembaDlg::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
}

void CdembaDlg::closeEvent(QCloseEvent* e) {
    // After quit or an earlier close the sequence must not run again, so the event is simply
    // accepted.
    if (ended_) {
        e->accept();
        return;
    }
    // Runs while the widgets still exist, because the hooks may be called during it. Its waits
    // block this thread.
    core_.closeSequence(options_.launch, [](int ms) { platform::sleepMs(ms); });
    // Each pointer is set to null after its delete, since the hooks and layoutChildren test it and
    // the destructor deletes preview_ again.
    delete preview_;
    preview_ = nullptr;
    delete micPanel_;
    micPanel_ = nullptr;
    delete panel_;
    panel_ = nullptr;
    e->accept();
    // Set before the signal, so that a quit called from a slot returns at once and finished is not
    // emitted twice.
    ended_ = true;
    emit finished();
}

}  // namespace parla::room
