/*
 * Runs the lobby window around an embedded web page. Navigations by the page are offered to the
 * core, which either takes one as a request or lets it load. OnInitDialog comes after
 * construction: it opens the launch block and loads the lobby address. A finished load of that
 * address asks the page for its client version, and the answer can lead to an error box, an update
 * dialog or the end of the lobby. Closing sets closing_, so that later loads start no version
 * check and the shutdown steps run once.
 */
#include "hall/app/ChallDlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFile>
#include <QIcon>
#include <QKeyEvent>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "hall/app/CDialog_Update.h"
#include "platform/MessageBox.h"

namespace parla::hall {

const char* const ChallDlg::kTitle = "Rivo音乐社区 - 大厅";

LobbyView::LobbyView(ChallDlg* dlg) : ui::CMyHtmlView(dlg), dlg_(dlg) {}

bool LobbyView::onBeforeNavigate(const QString& url, bool inPage) {
    if (inPage) {
        return true;
    }
    return dlg_->onBeforeNavigate(url);
}

ChallDlg::ChallDlg(HallCore& core, QWidget* parent) : QDialog(parent), core_(core) {
    setObjectName(QStringLiteral("102"));
    setWindowTitle(QString::fromUtf8(kTitle));
    setWindowFlags(windowFlags() | Qt::WindowMinMaxButtonsHint);
    const QString icon =
        QString::fromStdString(core_.config().programDirectory) + QStringLiteral("/res/128.bmp");
    if (QFile::exists(icon)) {
        setWindowIcon(QIcon(icon));
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The about entry (command 16) stands in the window's own menu.
    auto* menuBar = new QMenuBar(this);
    QMenu* menu = menuBar->addMenu(QStringLiteral("&Help"));
    QAction* about = menu->addAction(QStringLiteral("&About Parla Lobby..."));
    about->setObjectName(QString::number(kAboutCommand));
    connect(about, &QAction::triggered, this, &ChallDlg::showAbout);
    layout->setMenuBar(menuBar);

    view_ = new LobbyView(this);
    layout->addWidget(view_);
    view_->page()->setHtml(initialHtml());
    connect(view_->page(), &QWebEnginePage::loadFinished, this,
            [this](bool) { onDocumentComplete(); });

    // Installed on the application rather than on the dialog, because keys typed into the web view
    // or another window never pass through the dialog's own handlers.
    qApp->installEventFilter(this);
}

ChallDlg::~ChallDlg() {
    qApp->removeEventFilter(this);
    // Covers a dialog destroyed without being closed. After a normal close this is a repeated
    // call, so closeBlock() has to accept one.
    core_.closeBlock();
}

QString ChallDlg::initialHtml() {
    return QStringLiteral(
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Parla</title>"
        "<script>function GetClientVersion() {"
        " return \"1.0.0;http://127.0.0.1:8080/dl/parla-setup.sh\"; }</script>"
        "</head><body><p>Loading the lobby...</p></body></html>");
}

void ChallDlg::OnInitDialog() {
    // Without a window manager "maximised" changes nothing: the window then
    // covers the screen by itself.
    if (QScreen* s = screen()) {
        setGeometry(s->availableGeometry());
    }
    showMaximized();
    // Without the block lobbyUrl_ stays empty: the initial page remains and onDocumentComplete()
    // ignores its load, so no version check runs.
    if (core_.openBlock()) {
        lobbyUrl_ = QUrl(QString::fromStdString(core_.config().lobbyUrl));
        view_->navigate(lobbyUrl_);
    }
}

bool ChallDlg::isDroppedKey(int key) {
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape ||
           key == Qt::Key_Space;
}

// Qt offers a key as ShortcutOverride before KeyPress, so all three event kinds are swallowed.
// Only an active modal QMessageBox lifts the block; under another kind of modal dialog the keys
// stay dropped.
bool ChallDlg::eventFilter(QObject* watched, QEvent* e) {
    switch (e->type()) {
        case QEvent::ShortcutOverride:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            // A message box keeps its keys: Enter and Escape answer it.
            if (isDroppedKey(static_cast<QKeyEvent*>(e)->key()) &&
                qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) == nullptr) {
                return true;
            }
            break;
        default:
            break;
    }
    return QDialog::eventFilter(watched, e);
}

// Only kNotARequest lets the page navigate; every other result keeps the current page in place.
// The string_view borrows the bytes of address, which must therefore outlive the call.
bool ChallDlg::onBeforeNavigate(const QString& url) {
    const QByteArray address = url.toUtf8();
    return core_.onBeforeNavigate(
               std::string_view(address.constData(), static_cast<std::size_t>(address.size()))) ==
           HandOff::kNotARequest;
}

void ChallDlg::onDocumentComplete() {
    // The initial page and other addresses also finish loading, and they must not trigger a check.
    // The comparison is exact, so a lobby address that redirects elsewhere is not checked either.
    if (closing_ || lobbyUrl_.isEmpty() || view_->page()->url() != lobbyUrl_ ||
        !view_->hasDocument()) {
        return;
    }
    // The script answers later, when the dialog may be gone, hence the guarded pointer here and in
    // the timer. A failed script or empty answer ends the check without versionChecked().
    QPointer<ChallDlg> self(this);
    view_->CallScript(QStringLiteral("GetClientVersion"), QStringList{},
                      [self](const ui::ScriptResult& r) {
                          if (!self || !r.ok || r.value.isEmpty()) {
                              return;
                          }
                          // Out of the script callback before any dialog runs.
                          QTimer::singleShot(0, self.data(), [self, answer = r.value] {
                              if (self) {
                                  self->versionCheck(answer);
                              }
                          });
                      });
}

void ChallDlg::versionCheck(const QString& answer) {
    const QByteArray text = answer.toUtf8();
    const VersionCheck check = core_.checkVersion(
        std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
    if (check.action == VersionCheck::Action::kBadUrl) {
        platform::showMessageBox(HallCore::badUrlText(check.url), "hall", platform::kMbOk);
    } else if (check.action == VersionCheck::Action::kUpdate) {
        // Counted before the dialog runs, so an update that is cancelled or fails counts too.
        ++updatesRun_;
        UpdateRequest request{check.url, core_.config().programDirectory, check.fileName,
                              core_.config().keyring, core_.config().gpgv};
        CDialog_Update update(std::move(request), core_.log(), this);
        if (update.exec() == CDialog_Update::kInstallerStarted) {
            // The installer takes over: the lobby ends.
            core_.closeBlock();
            if (endLobby_) {
                endLobby_();
            } else {
                QCoreApplication::exit(0);
            }
            // versionChecked() is not emitted on this path; after any other dialog result the
            // lobby carries on and emits it.
            return;
        }
    }
    emit versionChecked();
}

void ChallDlg::showAbout() {
    QMessageBox box(QMessageBox::Information, QStringLiteral("About Parla Lobby"),
                    QStringLiteral("Parla Lobby\nPick a room to join it."), QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("100"));
    box.exec();
}

// Sends a dismissal through close(), so that closeEvent() runs the shutdown steps; once closing
// has begun, the dialog is dismissed directly.
void ChallDlg::reject() {
    if (closing_) {
        QDialog::reject();
    } else {
        close();
    }
}

void ChallDlg::closeEvent(QCloseEvent* e) {
    if (!closing_) {
        // Set before the nested loop below, which delivers events: a second close arriving during
        // the wait must not start the sequence again.
        closing_ = true;
        view_->CallScript(QStringLiteral("WindowClose"));
        // Give the page its moment to act on it.
        QEventLoop wait;
        QTimer::singleShot(500, &wait, &QEventLoop::quit);
        wait.exec(QEventLoop::ExcludeUserInputEvents);
        // Closed only after the wait, so a request the page makes from WindowClose still reaches
        // the core beforehand.
        core_.closeBlock();
    }
    e->accept();
    QDialog::done(QDialog::Accepted);
}

}  // namespace parla::hall
