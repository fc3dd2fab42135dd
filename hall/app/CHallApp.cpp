/*
 * Runs the lobby from command line to exit status. run() opens the log, claims the single-instance
 * marker, sets up Qt, builds HallCore from the settings and keeps the lobby window open until its
 * dialog finishes. Stop signals take the same way out: the handler writes a byte to a pipe, and a
 * notifier in the event loop closes the window.
 */
#include "hall/app/CHallApp.h"

#include <QApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "hall/HallCore.h"
#include "hall/app/ChallDlg.h"
#include "platform/ProgramDirectory.h"
#include "platform/UserFolders.h"
#include "ui/QtMessageBox.h"
#include "ui/WebSchemes.h"

namespace parla::hall {

namespace {

// Global because a signal handler gets no context argument. Index 0 is the reading end, 1 the
// writing end.
int gSignalPipe[2] = {-1, -1};

void onStopSignal(int) {
    const char c = 1;
    // write() is one of the few calls allowed inside a signal handler; closing the window directly
    // from here is not.
    [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &c, 1);
}

}  // namespace

bool CHallApp::parseCommandLine(int argc, char** argv, Options& options, std::string& message) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::string flag = "--lobby-url";
        // As the last argument, without a value, the flag fails this test and ends up as an
        // unknown option below. When it is given twice, the later value wins.
        if (arg == flag && i + 1 < argc) {
            options.lobbyUrl = argv[++i];
        } else if (arg.rfind(flag + "=", 0) == 0) {
            options.lobbyUrl = arg.substr(flag.size() + 1);
        } else if (arg == "--help" || arg == "-h") {
            options.usage = true;
        } else if (arg.rfind("-", 0) == 0) {
            // Options of Qt itself (-platform, -style ...) pass through.
            if (arg.rfind("--", 0) == 0) {
                message = "hall: unknown option " + arg + "\nusage: hall [--lobby-url URL]\n";
                return false;
            }
        }
    }
    return true;
}

bool CHallApp::InitInstance() {
    // Any result other than kCreated counts as a refusal, and run() then ends with status 0.
    return instance_.acquire(kInstanceName) == platform::SingleInstance::Result::kCreated;
}

void CHallApp::ExitInstance() {
    instance_.release();
}

int CHallApp::run(int argc, char** argv, const Options& options) {
    log_.open(platform::logFilePath(kLogFile));
    log_.setLevel(0);
    if (!InitInstance()) {
        // Another lobby runs: end without a word.
        return 0;
    }
    ui::registerWebSchemes();
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Parla"));
    QCoreApplication::setApplicationName(QStringLiteral("hall"));
    // The installed desktop entry parla.desktop: the desktop groups the windows under it.
    QGuiApplication::setDesktopFileName(QStringLiteral("parla"));
    ui::installQtMessageBoxPresenter();

    HallCore core(loadHallConfig(platform::programDirectory(), options.lobbyUrl), log_);
    int status = 0;
    {
        ChallDlg dlg(core);
        dlg.OnInitDialog();
        QObject::connect(&dlg, &QDialog::finished, &app, [] { QCoreApplication::exit(0); });
        // SIGTERM and SIGINT close the lobby as its window would be closed.
        std::unique_ptr<QSocketNotifier> stop;
        // The non-blocking mode serves both ends: a full pipe cannot hang the handler, and the
        // reading loop ends once the pipe is empty. If the pipe cannot be made, the signals keep
        // their previous handling.
        if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
            stop = std::make_unique<QSocketNotifier>(gSignalPipe[0], QSocketNotifier::Read);
            QObject::connect(stop.get(), &QSocketNotifier::activated, &dlg, [&dlg] {
                char c = 0;
                // Empties the pipe, so several signals in quick succession lead to one close and
                // the notifier does not fire again for old bytes.
                while (::read(gSignalPipe[0], &c, 1) > 0) {
                }
                dlg.close();
            });
            struct sigaction sa {};
            sa.sa_handler = onStopSignal;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_RESTART;
            ::sigaction(SIGTERM, &sa, nullptr);
            ::sigaction(SIGINT, &sa, nullptr);
        }
        status = app.exec();
    }
    // The block above has ended, so the window and the notifier are gone before the marker is
    // released and another lobby can start.
    ExitInstance();
    return status;
}

}  // namespace parla::hall
