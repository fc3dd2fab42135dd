// The six kinds of web views of the room client, their link handling, the personal-centre
// window that "#dlg::" links open, and the display's view of them (room::chat::ChatViews).
#pragma once

#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <string>

#include "platform/MessageTarget.h"
#include "room/chat/ChatDisplay.h"
#include "room/chat/ChatLinks.h"
#include "ui/MyHtmlView.h"

namespace parla::room::chat {

// Lower-left banner: "#dlg::" links open the personal centre (navigation cancelled).
class CSmallBannerHtmlView : public ui::CMyHtmlView {
    Q_OBJECT

  public:
    using DialogOpener = std::function<void(const DialogRequest&)>;
    explicit CSmallBannerHtmlView(QWidget* parent = nullptr, QWebEngineProfile* profile = nullptr)
        : CMyHtmlView(parent, true, profile) {}
    void setDialogOpener(DialogOpener opener) { opener_ = std::move(opener); }

  protected:
    bool onBeforeNavigate(const QString& url, bool inPage) override;

  private:
    DialogOpener opener_;
};

// Top strip; no link handling.
class CBannerHtmlView : public ui::CMyHtmlView {
    Q_OBJECT

  public:
    explicit CBannerHtmlView(QWidget* parent = nullptr, QWebEngineProfile* profile = nullptr)
        : CMyHtmlView(parent, false, profile) {}
};

// The chat views: a "#human::<GID>" link posts kMsgChooseMember (0, GID) to the room window.
class ChatHtmlView : public ui::CMyHtmlView {
    Q_OBJECT

  public:
    explicit ChatHtmlView(QWidget* parent = nullptr, QWebEngineProfile* profile = nullptr)
        : CMyHtmlView(parent, true, profile) {}
    void setRoomWindow(platform::MessageTarget* window) { window_ = window; }

  protected:
    bool onBeforeNavigate(const QString& url, bool inPage) override;

  private:
    platform::MessageTarget* window_ = nullptr;
};

class CPrivateChatHtmlView : public ChatHtmlView {
    Q_OBJECT

  public:
    using ChatHtmlView::ChatHtmlView;
};

class CPublicChatHtmlView : public ChatHtmlView {
    Q_OBJECT

  public:
    using ChatHtmlView::ChatHtmlView;
};

// Horn page of the broadcast panel; no link handling.
class CHornHtmlView : public ui::CMyHtmlView {
    Q_OBJECT

  public:
    explicit CHornHtmlView(QWidget* parent = nullptr, QWebEngineProfile* profile = nullptr)
        : CMyHtmlView(parent, false, profile) {}
};

// The gift shop of the gift dialog: a "json::" address is kept as the received text,
// kMsgConsumeAnswer (0, 0) is posted to the owner and the navigation is cancelled.
class CConsumeHtmlView : public ui::CMyHtmlView {
    Q_OBJECT

  public:
    explicit CConsumeHtmlView(QWidget* parent = nullptr, QWebEngineProfile* profile = nullptr)
        : CMyHtmlView(parent, false, profile) {}
    void setOwner(platform::MessageTarget* owner) { owner_ = owner; }
    // The text after "json::" of the last such request (UTF-8).
    const std::string& receivedText() const { return received_; }

  protected:
    bool onBeforeNavigate(const QString& url, bool inPage) override;

  private:
    platform::MessageTarget* owner_ = nullptr;
    std::string received_;
};

// The personal centre's page: clicks on its "ButtonOK" and "ButtonCancel" elements end the
// dialog (reported through SetEnd with true for OK).
class PersonalCenterHtmlView : public ui::CMyHtmlView {
    Q_OBJECT

  public:
    explicit PersonalCenterHtmlView(QWidget* parent = nullptr,
                                    QWebEngineProfile* profile = nullptr);
    void setEnd(std::function<void(bool ok)> end) { end_ = std::move(end); }

  protected:
    bool onBeforeNavigate(const QString& url, bool inPage) override;

  private:
    std::function<void(bool ok)> end_;
};

// "个人中心": a window with one web view, hidden until a page asks for it.
class CDialog_PersonalCenter : public QWidget {
    Q_OBJECT

  public:
    explicit CDialog_PersonalCenter(QWidget* parent = nullptr,
                                    QWebEngineProfile* profile = nullptr);
    // Navigates to url, resizes to width x height at the current position, shows the window.
    void OpenPersonalCentre(const QString& url, int width, int height);
    ui::CMyHtmlView* view() const { return view_; }
    // How the dialog last ended: 1 OK, 2 cancel, 0 not yet.
    int result() const { return result_; }

  protected:
    void resizeEvent(QResizeEvent* e) override;

  private:
    PersonalCenterHtmlView* view_ = nullptr;
    int result_ = 0;
};

// The display's view of the room window's web views. Views not set (or gone) take no calls:
// their queues drain and the entries are lost, as with any failed call.
class QtChatViews final : public ChatViews {
  public:
    void setView(ChatView which, ui::CMyHtmlView* view);
    ui::CMyHtmlView* view(ChatView which) const;

    // Busy: loading, or no page loaded yet.
    bool isBusy(ChatView which) const override;
    bool CallScript(ChatView which, std::string_view function,
                    std::optional<std::string_view> text) override;

  private:
    QPointer<ui::CMyHtmlView> views_[5];
};

}  // namespace parla::room::chat
