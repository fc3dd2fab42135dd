// The web view of the room client and the lobby: a Qt WebEngine browser inside
// a widget, with the browser host behaviour the pages are written for (no
// context menu, no new windows, no script dialogs, no refresh/select-all/open/
// print/new-window keys) and script calls into the loaded page.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWebEnginePage>
#include <QWidget>

#include "ui/ScriptCall.h"

class QWebEngineProfile;
class QWebEngineView;

namespace parla::ui {

class CMyHtmlView;

// The page of a CMyHtmlView: refuses new windows, suppresses script dialogs
// and hands navigation requests to its view.
class HostPage : public QWebEnginePage {
    Q_OBJECT

  public:
    HostPage(QWebEngineProfile* profile, CMyHtmlView* view);

  signals:
    // A page tried to open a window (window.open, target=_blank); it was refused.
    void newWindowRefused();

  protected:
    QWebEnginePage* createWindow(WebWindowType type) override;
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    void javaScriptAlert(const QUrl& securityOrigin, const QString& msg) override;
    bool javaScriptConfirm(const QUrl& securityOrigin, const QString& msg) override;
    bool javaScriptPrompt(const QUrl& securityOrigin, const QString& msg,
                          const QString& defaultValue, QString* result) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                  int lineNumber, const QString& sourceID) override;

  private:
    QPointer<CMyHtmlView> view_;
};

// GUI thread only.
class CMyHtmlView : public QWidget {
    Q_OBJECT

  public:
    // Background of the one-pixel frame of a bordered view.
    static constexpr QRgb kBorderColour = 0xFFFF78F5;  // RGB(255,120,245)

    // profile: null for the default profile. Installs the "json:" and "res:"
    // handlers in the profile unless it has them (installWebSchemeHandlers).
    explicit CMyHtmlView(QWidget* parent = nullptr, bool bordered = false,
                         QWebEngineProfile* profile = nullptr);
    ~CMyHtmlView() override;

    bool isBordered() const { return bordered_; }

    void navigate(const QUrl& url);
    // True from the start of a navigation until its page has finished loading.
    bool isBusy() const { return busy_; }
    // True once a page has finished loading (successfully or not).
    bool hasDocument() const { return hasDocument_; }

    // Calls the page's global function name with string arguments. Returns
    // false, recording "Cannot GetScript", when no page is ready (none loaded
    // yet, or still loading). Otherwise the outcome arrives through done.
    bool CallScript(const QString& name, const QStringList& args = {}, CWebPage::Done done = {});
    bool CallScript(const QString& name, const QString& text, CWebPage::Done done = {}) {
        return CallScript(name, QStringList{text}, std::move(done));
    }
    // Text of the last failed script call.
    QString lastScriptError() const { return script_.lastError(); }

    QWebEngineView* browser() const { return browser_; }
    HostPage* page() const { return page_; }

    // Keys the browser never sees: F5, and Ctrl with A, O, P or N.
    static bool isIgnoredKey(int key, Qt::KeyboardModifiers modifiers);

  protected:
    // Where pages ask the client for actions. Called with the decoded address
    // for every navigation request of the page or its frames ("json::..."
    // arrives here; inPage false; return false to cancel it) and for every
    // change of the page's in-page anchor ("#human::...", "#dlg::..." arrive
    // here as the whole address; inPage true; the anchor has already been
    // followed and the result is ignored; following the same anchor twice in
    // a row changes nothing and is not reported again). The default lets every
    // navigation go on; views that handle links override it.
    virtual bool onBeforeNavigate(const QString& url, bool inPage);

    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    friend class HostPage;
    bool navigationRequested(const QUrl& url, bool isMainFrame);
    void urlChanged(const QUrl& url);
    void watchChild(QObject* child);
    void layoutBrowser();

    const bool bordered_;
    QWebEngineView* browser_ = nullptr;
    HostPage* page_ = nullptr;
    CWebPage script_;
    bool busy_ = false;
    bool hasDocument_ = false;
    QUrl lastRequested_;  // the last main-frame navigation let through
    QUrl currentUrl_;
};

// The script calls of the room client and the lobby.
inline bool CallScript(CMyHtmlView& view, const QString& name) {
    return view.CallScript(name);
}
inline bool CallScript(CMyHtmlView& view, const QString& name, const QString& text) {
    return view.CallScript(name, text);
}

}  // namespace parla::ui
