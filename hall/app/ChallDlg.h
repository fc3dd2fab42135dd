// The lobby window: the lobby page in a web view, the room hand-off of its
// "json::" requests, the version check once the page has loaded, and the
// close sequence. GUI thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <QUrl>

#include <functional>

#include "hall/HallCore.h"
#include "ui/MyHtmlView.h"

namespace parla::hall {

class ChallDlg;

// The lobby's browser: page requests go to the window.
class LobbyView : public ui::CMyHtmlView {
    Q_OBJECT

  public:
    explicit LobbyView(ChallDlg* dlg);

  protected:
    bool onBeforeNavigate(const QString& url, bool inPage) override;

  private:
    ChallDlg* dlg_;
};

class ChallDlg : public QDialog {
    Q_OBJECT

  public:
    static constexpr int kAboutCommand = 16;
    static const char* const kTitle;

    explicit ChallDlg(HallCore& core, QWidget* parent = nullptr);
    ~ChallDlg() override;

    // Opens the launch block and, when it is mapped, loads the lobby page;
    // shows the window maximised.
    void OnInitDialog();

    LobbyView* view() const { return view_; }
    HallCore& core() { return core_; }
    // How many version checks found an update and ran the update dialog.
    int updatesRun() const { return updatesRun_; }

    // Called when a started installer ends the lobby (default: the
    // application quits).
    void setEndLobby(std::function<void()> endLobby) { endLobby_ = std::move(endLobby); }

    // The initial page, shown until the lobby page loads.
    static QString initialHtml();

    // Enter, Escape and Space have no effect anywhere in the lobby.
    static bool isDroppedKey(int key);

  signals:
    void versionChecked();

  protected:
    void closeEvent(QCloseEvent* e) override;
    void reject() override;
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    friend class LobbyView;
    bool onBeforeNavigate(const QString& url);
    void onDocumentComplete();
    void versionCheck(const QString& answer);
    void showAbout();

    HallCore& core_;
    LobbyView* view_ = nullptr;
    QUrl lobbyUrl_;
    bool closing_ = false;
    int updatesRun_ = 0;
    std::function<void()> endLobby_;
};

}  // namespace parla::hall
