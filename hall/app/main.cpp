// The lobby "hall".
#include <cstdio>

#include "hall/app/CHallApp.h"
#include "parla/Version.h"

// Exits with 0 after printing the version or usage, and with 2 and a message on stderr when the
// command line is rejected; otherwise run() decides the status.
int main(int argc, char** argv) {
    if (parla::printVersionIfAsked("hall", argc, argv)) {
        return 0;
    }
    parla::hall::CHallApp::Options options;
    std::string message;
    if (!parla::hall::CHallApp::parseCommandLine(argc, argv, options, message)) {
        std::fputs(message.c_str(), stderr);
        return 2;
    }
    if (options.usage) {
        std::fputs(parla::hall::CHallApp::kUsage, stdout);
        return 0;
    }
    parla::hall::CHallApp app;
    return app.run(argc, argv, options);
}
