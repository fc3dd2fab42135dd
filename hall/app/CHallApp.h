// The lobby program: one lobby per user, its log, and the lobby window.
#pragma once

#include <string>

#include "platform/Log.h"
#include "platform/SingleInstance.h"

namespace hall {

class CHallApp {
  public:
    static constexpr const char* kInstanceName = "PARLA_HALL Event";
    static constexpr const char* kLogFile = "hall.log";

    struct Options {
        std::string lobbyUrl;  // empty: the setting, else the default
    };

    // Reads the command line: --lobby-url URL (or --lobby-url=URL). False
    // with a message for anything else.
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

}  // namespace hall
