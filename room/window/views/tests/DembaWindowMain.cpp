// The room client's start-up followed by the room window, as the program's
// main runs them; for the end-to-end run. Arguments: settings file, log file.
#include "room/app/CdembaApp.h"
#include "room/window/views/RunRoomWindow.h"

int main(int argc, char** argv) {
    room::AppConfig config;
    if (argc > 1)
        config.settingsPath = argv[1];
    if (argc > 2)
        config.logPath = argv[2];
    room::CdembaApp app(config);
    app.InitInstance();
    int rc = 1;
    if (app.outcome() == room::CdembaApp::Outcome::kReady) {
        int qtArgc = 1;
        rc = room::runRoomWindow(app, qtArgc, argv);
    }
    app.ExitInstance();
    return rc;
}
