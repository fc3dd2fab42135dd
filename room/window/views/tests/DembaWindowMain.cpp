// The room client's start-up followed by the room window, as the program's
// main runs them; for the end-to-end run. Arguments: settings file, log file
// and, optionally, a path prefix: the text of the chat pages is then written
// to PREFIX.prv and PREFIX.pub twice a second.
#include <QFile>
#include <QTimer>

#include <string>

#include "room/app/CdembaApp.h"
#include "room/window/views/CdembaDlg.h"
#include "room/window/views/RunRoomWindow.h"
#include "ui/MyHtmlView.h"

namespace {

void dumpPage(ui::CMyHtmlView* view, const QString& path) {
    if (view == nullptr)
        return;
    view->page()->runJavaScript(
        "(document.getElementById('chat') || document.body || {innerText: ''}).innerText",
        [path](const QVariant& text) {
            QFile f(path + ".part");
            if (!f.open(QIODevice::WriteOnly))
                return;
            f.write(text.toString().toUtf8());
            f.close();
            QFile::remove(path);
            QFile::rename(path + ".part", path);
        });
}

}  // namespace

int main(int argc, char** argv) {
    room::AppConfig config;
    if (argc > 1)
        config.settingsPath = argv[1];
    if (argc > 2)
        config.logPath = argv[2];
    const QString dump = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();
    room::CdembaApp app(config);
    app.InitInstance();
    int rc = 1;
    if (app.outcome() == room::CdembaApp::Outcome::kReady) {
        int qtArgc = 1;
        rc = room::runRoomWindow(app, qtArgc, argv, [&dump](room::CdembaDlg& dlg) {
            if (dump.isEmpty())
                return;
            auto* timer = new QTimer(&dlg);
            QObject::connect(timer, &QTimer::timeout, &dlg, [&dlg, dump] {
                dumpPage(dlg.chatView(chat::ChatView::kPrivateChat), dump + ".prv");
                dumpPage(dlg.chatView(chat::ChatView::kPublicChat), dump + ".pub");
            });
            timer->start(500);
        });
    }
    app.ExitInstance();
    return rc;
}
