#include "ui/MyHtmlView.h"

#include <QChildEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "platform/Debug.h"
#include "ui/WebSchemes.h"

namespace parla::ui {

namespace {

QString decodedAddress(const QUrl& url) {
    return QString::fromUtf8(QByteArray::fromPercentEncoding(url.toEncoded()));
}

}  // namespace

HostPage::HostPage(QWebEngineProfile* profile, CMyHtmlView* view)
    : QWebEnginePage(profile ? profile : QWebEngineProfile::defaultProfile(), view), view_(view) {}

QWebEnginePage* HostPage::createWindow(WebWindowType) {
    emit newWindowRefused();
    return nullptr;
}

bool HostPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) {
    return view_ ? view_->navigationRequested(url, isMainFrame) : true;
}

// Script message boxes of the pages are suppressed: nothing is shown, confirm
// answers no and prompt is cancelled.
void HostPage::javaScriptAlert(const QUrl&, const QString&) {}

bool HostPage::javaScriptConfirm(const QUrl&, const QString&) {
    return false;
}

bool HostPage::javaScriptPrompt(const QUrl&, const QString&, const QString&, QString*) {
    return false;
}

void HostPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message,
                                        int lineNumber, const QString& sourceID) {
    if (platform::debugEnabled()) {
        platform::debugOutput(QStringLiteral("js %1:%2: %3\n")
                                  .arg(sourceID)
                                  .arg(lineNumber)
                                  .arg(message)
                                  .toStdString());
    }
}

CMyHtmlView::CMyHtmlView(QWidget* parent, bool bordered, QWebEngineProfile* profile)
    : QWidget(parent), bordered_(bordered) {
    browser_ = new QWebEngineView(this);
    page_ = new HostPage(profile, this);
    // Page requests ("json:") only reach the view when their scheme has a handler.
    installWebSchemeHandlers(page_->profile(), defaultImageFolder());
    browser_->setPage(page_);
    script_.setPage(page_);

    // No context menu, and nothing can be dropped on the page.
    browser_->setContextMenuPolicy(Qt::NoContextMenu);
    browser_->setAcceptDrops(false);

    // Key events reach the browser through child widgets that it creates (and
    // may replace) itself; every one of them is filtered.
    browser_->installEventFilter(this);
    for (QObject* child : browser_->children()) {
        watchChild(child);
    }

    connect(page_, &QWebEnginePage::loadStarted, this, [this] { busy_ = true; });
    connect(page_, &QWebEnginePage::loadFinished, this, [this](bool) {
        busy_ = false;
        hasDocument_ = true;
    });
    connect(page_, &QWebEnginePage::urlChanged, this, &CMyHtmlView::urlChanged);

    if (!bordered_) {
        setAttribute(Qt::WA_OpaquePaintEvent);
    }
    layoutBrowser();
}

CMyHtmlView::~CMyHtmlView() {
    // Outcomes of script calls still running are dropped, then the page goes.
    script_.setPage(nullptr);
    delete browser_;
    browser_ = nullptr;
    delete page_;
    page_ = nullptr;
}

void CMyHtmlView::navigate(const QUrl& url) {
    // Busy at once, so that nothing is delivered to the page being replaced.
    busy_ = true;
    page_->load(url);
}

bool CMyHtmlView::CallScript(const QString& name, const QStringList& args, CWebPage::Done done) {
    if (busy_ || !hasDocument_) {
        script_.setLastError(QString::fromLatin1(kScriptErrorNoScript));
        return false;
    }
    return script_.callJScript(name, args, std::move(done));
}

bool CMyHtmlView::isIgnoredKey(int key, Qt::KeyboardModifiers modifiers) {
    if (key == Qt::Key_F5) {
        return true;
    }
    if (modifiers & Qt::ControlModifier) {
        return key == Qt::Key_A || key == Qt::Key_O || key == Qt::Key_P || key == Qt::Key_N;
    }
    return false;
}

bool CMyHtmlView::onBeforeNavigate(const QString&, bool) {
    return true;
}

bool CMyHtmlView::navigationRequested(const QUrl& url, bool isMainFrame) {
    if (!onBeforeNavigate(decodedAddress(url), false)) {
        return false;
    }
    if (isMainFrame) {
        lastRequested_ = url;
    }
    return true;
}

void CMyHtmlView::urlChanged(const QUrl& url) {
    const QUrl previous = currentUrl_;
    currentUrl_ = url;
    // Same-page anchors never pass through navigation requests; they show up
    // here as a change of the fragment only.
    const bool inPage =
        url.hasFragment() && url != previous && url != lastRequested_ &&
        url.adjusted(QUrl::RemoveFragment) == previous.adjusted(QUrl::RemoveFragment);
    if (inPage) {
        onBeforeNavigate(decodedAddress(url), true);
    }
}

void CMyHtmlView::watchChild(QObject* child) {
    if (child && child->isWidgetType()) {
        child->installEventFilter(this);
    }
}

bool CMyHtmlView::eventFilter(QObject* watched, QEvent* e) {
    switch (e->type()) {
        case QEvent::ChildAdded:
            if (watched == browser_) {
                watchChild(static_cast<QChildEvent*>(e)->child());
            }
            break;
        // The browser takes editing commands such as select-all from the
        // shortcut check that precedes a key press, so that is filtered too.
        case QEvent::ShortcutOverride:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            if (watched != this) {
                const auto* k = static_cast<QKeyEvent*>(e);
                if (isIgnoredKey(k->key(), k->modifiers())) {
                    return true;
                }
            }
            break;
        default:
            break;
    }
    return QWidget::eventFilter(watched, e);
}

void CMyHtmlView::layoutBrowser() {
    if (browser_) {
        browser_->setGeometry(bordered_ ? rect().adjusted(1, 1, -1, -1) : rect());
    }
}

void CMyHtmlView::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    layoutBrowser();
}

void CMyHtmlView::paintEvent(QPaintEvent*) {
    if (bordered_) {
        QPainter p(this);
        p.fillRect(rect(), QColor::fromRgb(kBorderColour));
    }
}

}  // namespace parla::ui
