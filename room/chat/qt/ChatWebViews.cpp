/*
 * Acts on special addresses that pages navigate to and passes script calls from the chat display
 * to the right view. Each onBeforeNavigate override tests the address, reports a match through a
 * callback or a posted message, and returns false to cancel the navigation or true to let it go
 * on. QtChatViews holds the views by kind and answers for missing ones, so the display needs no
 * knowledge of their lifetime.
 */
#include "room/chat/qt/ChatWebViews.h"

#include <QResizeEvent>
#include <QUrl>
#include <QWebEngineView>

namespace parla::room::chat {

bool CSmallBannerHtmlView::onBeforeNavigate(const QString& url, bool inPage) {
    (void)inPage;
    const std::string text = url.toStdString();
    // The search starts at index 1, so the marker counts only with something before it. Once it is
    // found the navigation is cancelled, even if the link cannot be parsed and no dialog opens.
    if (text.find("#dlg::", 1) == std::string::npos || text.size() < 2) {
        return true;
    }
    if (const std::optional<DialogRequest> request = parseDialogLink(text)) {
        if (opener_) {
            opener_(*request);
        }
    }
    return false;
}

bool ChatHtmlView::onBeforeNavigate(const QString& url, bool inPage) {
    if (const std::optional<std::int32_t> gid = parseHumanLink(url.toStdString())) {
        if (window_ != nullptr) {
            window_->post(kMsgChooseMember, 0, *gid);
        }
        if (inPage && page() != nullptr) {
            // Drop the anchor again, so that a second click on the same member is a change of
            // address too and reaches this hook.
            page()->runJavaScript(QStringLiteral(
                "history.replaceState(history.state, '', location.pathname + location.search);"));
        }
    }
    return true;
}

bool CConsumeHtmlView::onBeforeNavigate(const QString& url, bool inPage) {
    (void)inPage;
    const std::optional<std::string> text = parseJsonLink(url.toStdString());
    if (!text) {
        return true;
    }
    // Stored before the message is posted, because the owner's handler reads receivedText(). A
    // second request that comes before the handler runs replaces the first.
    received_ = *text;
    if (owner_ != nullptr) {
        owner_->post(kMsgConsumeAnswer, 0, 0);
    }
    return false;
}

namespace {
constexpr const char* kEndOk = "#parla-dialog-ok";
constexpr const char* kEndCancel = "#parla-dialog-cancel";
}  // namespace

PersonalCenterHtmlView::PersonalCenterHtmlView(QWidget* parent, QWebEngineProfile* profile)
    : CMyHtmlView(parent, false, profile) {
    // Each loaded page gets click handlers on its two buttons; a click becomes an anchor
    // change that reaches OnBeforeNavigate.
    connect(browser(), &QWebEngineView::loadFinished, this, [this](bool) {
        if (page() == nullptr) {
            return;
        }
        // The hash is emptied before it is set, so a repeated click on the same button is still a
        // change of address. The __parlaEnd mark keeps a button from getting two handlers if the
        // script runs again on one page.
        page()->runJavaScript(QStringLiteral(
            "(function(){[['ButtonOK','parla-dialog-ok'],['ButtonCancel','parla-dialog-cancel']]"
            ".forEach(function(b){var e=document.getElementById(b[0]);"
            "if(e&&!e.__parlaEnd){e.__parlaEnd=true;e.addEventListener('click',function(){"
            "location.hash='';location.hash=b[1];});}});})();"));
    });
}

bool PersonalCenterHtmlView::onBeforeNavigate(const QString& url, bool inPage) {
    (void)inPage;
    // The step that empties the hash matches neither ending and passes without a report.
    if (url.endsWith(QLatin1String(kEndOk)) || url.endsWith(QLatin1String(kEndCancel))) {
        if (end_) {
            end_(url.endsWith(QLatin1String(kEndOk)));
        }
    }
    return true;
}

CDialog_PersonalCenter::CDialog_PersonalCenter(QWidget* parent, QWebEngineProfile* profile)
    : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("182"));
    setWindowTitle(QStringLiteral("个人中心"));
    view_ = new PersonalCenterHtmlView(this, profile);
    // The window is only hidden, so it can be opened again; result_ keeps the last ending until
    // the next one.
    view_->setEnd([this](bool ok) {
        result_ = ok ? 1 : 2;
        hide();
    });
    hide();
}

void CDialog_PersonalCenter::OpenPersonalCentre(const QString& url, int width, int height) {
    // pos() includes the window frame while geometry() does not. Moving back to the saved position
    // keeps the window in place after the resize.
    const QPoint at = pos();
    view_->navigate(QUrl(url));
    setGeometry(QRect(geometry().topLeft(), QSize(width, height)));
    move(at);
    show();
}

void CDialog_PersonalCenter::resizeEvent(QResizeEvent* e) {
    view_->setGeometry(0, 0, e->size().width(), e->size().height());
}

void QtChatViews::setView(ChatView which, ui::CMyHtmlView* view) {
    views_[static_cast<int>(which)] = view;
}

ui::CMyHtmlView* QtChatViews::view(ChatView which) const {
    // Slots hold QPointers, so a destroyed view reads as null, like one that was never set.
    return views_[static_cast<int>(which)];
}

bool QtChatViews::isBusy(ChatView which) const {
    const ui::CMyHtmlView* v = view(which);
    // A missing view counts as free, since as busy it would hold its entries back for good.
    return v != nullptr && (v->isBusy() || !v->hasDocument());
}

bool QtChatViews::CallScript(ChatView which, std::string_view function,
                             std::optional<std::string_view> text) {
    ui::CMyHtmlView* v = view(which);
    if (v == nullptr) {
        return false;
    }
    const QString name =
        QString::fromUtf8(function.data(), static_cast<qsizetype>(function.size()));
    // No text and empty text differ: the first calls the function without an argument, the second
    // passes an empty string.
    if (!text) {
        return v->CallScript(name);
    }
    return v->CallScript(name,
                         QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size())));
}

}  // namespace parla::room::chat
