#include "room/window/views/RunRoomWindow.h"

#include <QApplication>

#include "room/window/views/CdembaDlg.h"
#include "ui/QtMessageBox.h"
#include "ui/WebSchemes.h"
#include "viewlib/ClarvoLib.h"

namespace room {

int runRoomWindow(CdembaApp& app, int& argc, char** argv,
                  const std::function<void(CdembaDlg&)>& opened) {
    ui::registerWebSchemes();
    QApplication qt(argc, argv);
    ui::installQtMessageBoxPresenter();
    ClarvoLib_Initial();
    ClarvoSessionApi session;
    CdembaDlg::Options options;
    options.launch = app.launchParameters();
    options.room = app.roomPara();
    options.user = app.userPara();
    options.settings = app.settings();
    {
        CdembaDlg dlg(options, session, sessionValues());
        dlg.OnInitDialog();
        if (opened)
            opened(dlg);
        dlg.exec();
        ClarvoLib_Uninitial();
    }
    return 0;
}

}  // namespace room
