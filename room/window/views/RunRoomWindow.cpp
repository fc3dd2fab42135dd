/*
 * Takes the client from start-up to the closed room window. runRoomClient hands over to
 * runRoomWindow, which can also be called by itself; both ask for the Qt application, and
 * whichever call comes first owns it while the other gets null.
 */
#include "room/window/views/RunRoomWindow.h"

#include <QApplication>

#include <memory>

#include "room/window/views/CdembaDlg.h"
#include "ui/QtMessageBox.h"
#include "ui/WebSchemes.h"
#include "viewlib/ClarvoLib.h"

namespace parla::room {

namespace {

// The program's Qt application, made once; null when one exists already.
std::unique_ptr<QApplication> makeApplication(int& argc, char** argv) {
    if (QCoreApplication::instance() != nullptr) {
        return nullptr;
    }
    ui::registerWebSchemes();
    auto qt = std::make_unique<QApplication>(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Parla"));
    QCoreApplication::setApplicationName(QStringLiteral("demba"));
    // parla-room.desktop, an entry without a menu item: the room windows group under it.
    QGuiApplication::setDesktopFileName(QStringLiteral("parla-room"));
    ui::installQtMessageBoxPresenter();
    return qt;
}

}  // namespace

int runRoomClient(AppConfig config, int& argc, char** argv,
                  const std::function<void(CdembaDlg&)>& opened) {
    // Declared first and so destroyed last: the application outlives app and all the windows.
    const auto qt = makeApplication(argc, argv);
    CdembaApp app(std::move(config));
    app.InitInstance();
    // Stays 1 when the start-up does not end in kReady; ExitInstance runs either way.
    int rc = 1;
    if (app.outcome() == CdembaApp::Outcome::kReady) {
        rc = runRoomWindow(app, argc, argv, opened);
    }
    app.ExitInstance();
    return rc;
}

int runRoomWindow(CdembaApp& app, int& argc, char** argv,
                  const std::function<void(CdembaDlg&)>& opened) {
    const auto qt = makeApplication(argc, argv);
    ClarvoLib_Initial();
    // The room check's ticket goes with the login.
    ClarvoLib_SetParameters(PARAM_LOGIN_TICKET, app.loginTicket().c_str(),
                            static_cast<int>(app.loginTicket().size()));
    // Declared outside the window's block, so it is destroyed after the window that uses it.
    ClarvoSessionApi session;
    CdembaDlg::Options options;
    options.launch = app.launchParameters();
    options.room = app.roomPara();
    options.user = app.userPara();
    options.settings = app.settings();
    {
        CdembaDlg dlg(options, session, sessionValues());
        // The login ticket must be set by now, because the window logs in during this call.
        dlg.OnInitDialog();
        if (opened) {
            opened(dlg);
        }
        dlg.exec();
        ClarvoLib_Uninitial();
    }
    return 0;
}

}  // namespace parla::room
