// parla-roomd: the room server.
#include <cstdio>
#include <string>

#include <systemd/sd-daemon.h>

#include "parla/Version.h"
#include "platform/Log.h"
#include "server/src/Config.h"
#include "server/src/Server.h"

// Returns 0 after a normal stop and 1 when the log file or the server cannot be opened.
int main(int argc, char** argv) {
    if (parla::printVersionIfAsked("parla-roomd", argc, argv)) {
        return 0;
    }
    parla::server::ServerConfig config;
    std::string message;
    int rc = parla::server::parseCommandLine(argc, argv, config, message);
    // A negative rc means go on. 0 prints the message to stdout and ends well; a positive rc
    // prints it to stderr and becomes the exit status.
    if (rc >= 0) {
        std::fputs(message.c_str(), rc == 0 ? stdout : stderr);
        std::fputs("\n", rc == 0 ? stdout : stderr);
        return rc;
    }
    // Declared before the server, which keeps a reference to it and so must be destroyed first.
    parla::platform::Log log;
    log.setLevel(config.logLevel);
    if (!config.logFile.empty() && !log.open(config.logFile)) {
        std::fprintf(stderr, "cannot open log file %s\n", config.logFile.c_str());
        return 1;
    }
    if (config.hub.trustClaimedLevel) {
        log.write(parla::platform::Log::kWarn,
                  "--trust-claimed-level: levels are taken from what clients claim and "
                  "gift and horn room data is relayed unconfirmed; for development only");
    }
    // Not repeated when levels are trusted anyway, as the warning above covers that mode.
    if (config.hub.allowTicketless && !config.hub.trustClaimedLevel) {
        log.write(parla::platform::Log::kWarn,
                  "--allow-ticketless-login: logins without a room-check ticket are let in on a "
                  "recent check from the same address; anyone behind that address can use it");
    }
    parla::server::Server server(config, log);
    std::string error;
    // A failure leaves before READY=1 is sent, so systemd does not count the service as started.
    if (!server.start(error)) {
        log.write(parla::platform::Log::kError, error);
        return 1;
    }
    // Started by systemd (Type=notify): ready once the ports are open. Without a
    // service manager these do nothing.
    sd_notify(0, "READY=1");
    // Blocks until the server is stopped.
    server.run();
    sd_notify(0, "STOPPING=1");
    log.write(parla::platform::Log::kInfo, "stopped");
    return 0;
}
