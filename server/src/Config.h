// The room server's settings: a config file of "key = value" lines and a
// command line (the command line wins). Keys are the long option names.
#pragma once

#include <cstdint>
#include <string>

#include "server/src/Hub.h"

namespace parla::server {

struct ServerConfig {
    std::string listenHost = "127.0.0.1";
    int port = 9100;         // 0: any free port (see portFile)
    std::string streamHost;  // address of the per-session UDP sockets; empty: listenHost
    std::string portFile;    // written with the bound control port once listening
    std::string verifyUrl = "http://127.0.0.1:8080/internal/verify";
    std::string verifySecret;
    int verifyTimeoutMs = 5000;
    int verifyWorkers = 4;
    std::string roomsUrl;     // member count reports; empty: /internal/rooms beside verifyUrl
    int roomReportMs = 5000;  // 0: no reports
    // Registration with the back end (several room servers behind one service): a heartbeat
    // every registerMs (0: none) to registerUrl (empty: /internal/servers beside verifyUrl),
    // naming publicHost (empty: listenHost) and the control port as where clients are sent.
    std::string registerUrl;
    int registerMs = 0;
    std::string publicHost;
    // The internal endpoint the back end tells of new horns: -1 none, 0 any free port.
    std::string internalHost;  // empty: listenHost
    int internalPort = -1;
    std::string logFile;  // empty: standard output
    int logLevel = 1;     // 0 debug .. 4 nothing
    std::int64_t sendQueueLimit =
        4 * 1024 *
        1024;  // bytes (and per-frame overhead) queued for one session before it is dropped
    int videoRepair = 1;   // 1: resend requests are answered from the server's video history
    int maxPending = 256;  // connections not logged in yet, on the whole server
    int maxPendingPerAddress = 16;  // the same, from one address
    // Stream packets of one session: audio (a block each 20-40 ms), video fragments (up to 1400
    // bytes each), and the rest (keep-alives, resend requests).
    TrafficLimit streamAudioLimit{100, 32 * 1024};
    TrafficLimit streamVideoLimit{1000, 1024 * 1024};
    TrafficLimit streamOtherLimit{200, 16 * 1024};
    // Dropped stream packets within a minute after which a session is disconnected.
    std::int64_t streamFloodDropLimit = 6000;
    HubConfig hub;
};

// Fills config from argv. Returns -1 to go on, otherwise the exit code (help
// shown: 0; bad arguments: non-zero), with the text to print in message.
int parseCommandLine(int argc, char** argv, ServerConfig& config, std::string& message);

}  // namespace parla::server
