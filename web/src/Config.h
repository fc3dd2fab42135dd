// Settings of parla-webd: a config file of "key = value" lines and the
// command line (the command line wins).
#pragma once

#include <cstdint>
#include <string>

namespace parla::web {

struct Config {
    std::string bind = "127.0.0.1";
    int port = 8080;        // 0: any free port (see portFile)
    std::string portFile;   // the bound port is written here when set
    std::string publicUrl;  // base of every address handed out; default http://bind:port
    // An SQLite file ("sqlite:PATH" or a plain PATH) or "postgresql://..." shared with
    // other back ends.
    std::string database = "parla-webd.sqlite";
    int databaseConnections = 16;  // the pool: PostgreSQL connections, SQLite readers
    std::string pagesDir;          // default: "pages" beside the program
    std::string logFile;           // empty: standard output
    int logLevel = 1;
    int threads = 128;  // each open keep-alive connection holds one

    // Login verification for the room server; disabled while empty.
    std::string verifySecret;
    int checkValidSeconds = 60;  // a room check backs one login within this time
    int kickMinutes = 10;        // a kicked member stays out of the room this long
    int tokenTtlMinutes = 720;
    // Room servers registering themselves: one that misses heartbeats this long is taken for
    // gone, and its rooms move to a live one on their next check.
    int serverTimeoutMs = 6000;
    // After SIGTERM: how long the health check answers 503 while requests are still served,
    // so that a load balancer takes the back end out before it stops (0: stop at once).
    int drainMs = 0;
    // Hosts a room server may register from another address than the host itself (public
    // names, NAT; comma-separated). Any other is taken only from a heartbeat from that address.
    std::string roomServerHosts;

    // Demo data.
    bool seed = false;
    bool seedOnly = false;
    std::string roomServerIp = "127.0.0.1";
    int roomServerPort = 9100;
    std::int64_t seedBalance = 10000;
    // More demo data for trying several servers: rooms 2001.., accounts "member1".. (GID
    // 20001.., password "member123", one hash shared by all).
    int seedRooms = 0;
    int seedMembers = 0;

    // What the lobby page's GetClientVersion answers; empty: no update check.
    std::string clientVersion;
    std::string installerUrl;

    int hornPrice = 100;

    // Abuse limits.
    int loginsPerMinutePerAccount = 10;
    int loginsPerMinutePerAddress = 30;
    int passwordHashSlots = 2;  // password hashes at once (each takes 64 MiB)
    // Open HTTP connections of one address. A room window's web views keep up to six open, the
    // lobby six more, and members behind one NAT share an address: a lower cap breaks pages.
    int connectionsPerAddress = 24;
    // Load balancers in front of the back end (comma-separated addresses): of their requests
    // the client's address is the last one in X-Forwarded-For. Empty: the header is ignored.
    std::string trustedProxies;
    int connectionSeconds = 10;  // the longest one HTTP connection may stay open
};

// Fills config from argv (and the file named by --config). On a bad command
// line, or for --help, returns false with the text to print and the exit code.
bool parseCommandLine(int argc, char** argv, Config& config, std::string& message, int& exitCode);

}  // namespace parla::web
