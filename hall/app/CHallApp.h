// The lobby program: one lobby per user, its log, and the lobby window.
#pragma once

#include <string>

#include "platform/Log.h"
#include "platform/SingleInstance.h"

namespace parla::hall {

class CHallApp {
  public:
    static constexpr const char* kInstanceName = "PARLA_HALL Event";
    static constexpr const char* kLogFile = "hall.log";

    static constexpr const char* kUsage =
        "usage: hall [--lobby-url URL]\n"
        "The lobby: shows the lobby page, and starts the room client demba for the room\n"
        "picked there.\n"
        "  --lobby-url URL  the lobby page (default: LOBBY_URL in section [HALL] of\n"
        "                   parla.ini beside the program or in\n"
        "                   $XDG_CONFIG_HOME/parla/, else\n"
        "                   http://127.0.0.1:8080/pages/lobby.html)\n"
        "  -h, --help       this text\n"
        "  --version        the version, as \"hall VERSION\"\n"
        "Log: hall.log in the current folder, or in $XDG_STATE_HOME/parla/\n"
        "(~/.local/state/parla/) when the program folder cannot be written.\n";

    struct Options {
        std::string lobbyUrl;  // empty: the setting, else the default
        bool usage = false;    // --help: print kUsage and end
    };

    // Reads the command line: --lobby-url URL (or --lobby-url=URL), --help.
    // False with a message for anything else.
    static bool parseCommandLine(int argc, char** argv, Options& options, std::string& message);

    // The whole program; returns the exit status.
    int run(int argc, char** argv, const Options& options);

  private:
    // False when another lobby runs (or the marker cannot be made).
    bool InitInstance();
    void ExitInstance();

    platform::Log log_;
    platform::SingleInstance instance_;
};

}  // namespace parla::hall
