#include "web/src/Config.h"

#include <sstream>

#include <CLI/CLI.hpp>

namespace parla::web {

bool parseCommandLine(int argc, char** argv, Config& c, std::string& message, int& exitCode) {
    CLI::App app{"parla-webd: the service web back end and its pages"};
    app.config_formatter(std::make_shared<CLI::ConfigINI>());
    app.set_config("--config", "", "config file of key = value lines");
    app.add_option("--bind", c.bind, "address to listen on")->capture_default_str();
    app.add_option("--port", c.port, "port to listen on; 0 picks a free one")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    app.add_option("--port-file", c.portFile, "write the bound port to this file");
    app.add_option("--public-url", c.publicUrl,
                   "base address of the service in handed-out URLs (default http://bind:port)");
    app.add_option("--database", c.database,
                   "SQLite file (PATH or sqlite:PATH) or PostgreSQL URI (postgresql://...)")
        ->capture_default_str();
    app.add_option("--database-connections", c.databaseConnections,
                   "database connections at most (PostgreSQL; readers of SQLite)")
        ->check(CLI::Range(1, 256))
        ->capture_default_str();
    app.add_option("--pages-dir", c.pagesDir, "folder of the served pages");
    app.add_option("--log-file", c.logFile, "log file (default standard output)");
    app.add_option("--log-level", c.logLevel, "0 debug, 1 info, 2 warn, 3 error, 4 none")
        ->check(CLI::Range(0, 4))
        ->capture_default_str();
    app.add_option("--threads", c.threads, "request threads")
        ->check(CLI::Range(1, 256))
        ->capture_default_str();
    app.add_option("--verify-secret", c.verifySecret,
                   "shared secret of the room server's verification requests");
    app.add_option("--check-valid-seconds", c.checkValidSeconds,
                   "how long a room check backs a room-server login")
        ->check(CLI::Range(1, 86400))
        ->capture_default_str();
    app.add_option("--kick-minutes", c.kickMinutes,
                   "how long a kicked member's room checks are refused for that room")
        ->check(CLI::Range(0, 100000))
        ->capture_default_str();
    app.add_option("--logins-per-minute-per-account", c.loginsPerMinutePerAccount,
                   "lobby login attempts of one account name within a minute")
        ->check(CLI::Range(1, 100000))
        ->capture_default_str();
    app.add_option("--logins-per-minute-per-address", c.loginsPerMinutePerAddress,
                   "lobby login attempts from one address within a minute")
        ->check(CLI::Range(1, 100000))
        ->capture_default_str();
    app.add_option("--password-hash-slots", c.passwordHashSlots,
                   "password checks running at once (64 MiB each)")
        ->check(CLI::Range(1, 64))
        ->capture_default_str();
    app.add_option("--connections-per-address", c.connectionsPerAddress,
                   "open HTTP connections from one address")
        ->check(CLI::Range(1, 10000))
        ->capture_default_str();
    app.add_option("--trusted-proxies", c.trustedProxies,
                   "addresses of load balancers whose X-Forwarded-For names the client "
                   "(comma-separated; empty: the header is ignored)")
        ->delimiter(',')
        ->multi_option_policy(CLI::MultiOptionPolicy::Join);
    app.add_option("--connection-seconds", c.connectionSeconds,
                   "the longest an HTTP connection may stay open (slow clients are cut)")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str();
    app.add_option("--token-ttl-minutes", c.tokenTtlMinutes, "lifetime of a login token")
        ->check(CLI::Range(1, 100000))
        ->capture_default_str();
    app.add_option("--drain-ms", c.drainMs,
                   "on SIGTERM, answer the health check with 503 this long before stopping, "
                   "still serving requests (behind a load balancer)")
        ->check(CLI::Range(0, 60'000))
        ->capture_default_str();
    app.add_option("--server-timeout-ms", c.serverTimeoutMs,
                   "a registered room server missing heartbeats this long is taken for gone")
        ->check(CLI::Range(100, 3'600'000))
        ->capture_default_str();
    app.add_option("--room-server-hosts", c.roomServerHosts,
                   "hosts room servers may register from another address (comma-separated); "
                   "any other host only from a heartbeat that comes from it")
        ->delimiter(',')
        ->multi_option_policy(CLI::MultiOptionPolicy::Join);
    app.add_flag("--seed", c.seed, "create or reset the demo accounts and rooms, then serve");
    app.add_flag("--seed-only", c.seedOnly, "create or reset the demo data and exit");
    app.add_option("--room-server-ip", c.roomServerIp, "room server address of the demo rooms")
        ->capture_default_str();
    app.add_option("--room-server-port", c.roomServerPort, "room server port of the demo rooms")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    app.add_option("--seed-balance", c.seedBalance, "balance of each demo account")
        ->check(CLI::Range(static_cast<std::int64_t>(0), static_cast<std::int64_t>(1) << 40))
        ->capture_default_str();
    app.add_option("--seed-rooms", c.seedRooms, "more demo rooms, numbered from 2001")
        ->check(CLI::Range(0, 10000))
        ->capture_default_str();
    app.add_option("--seed-members", c.seedMembers,
                   "more demo accounts member1.. (GID 20001..), password member123")
        ->check(CLI::Range(0, 100000))
        ->capture_default_str();
    app.add_option("--client-version", c.clientVersion,
                   "client version the lobby page reports (with --installer-url: this build's "
                   "version unless given)");
    app.add_option("--installer-url", c.installerUrl, "installer address the lobby page reports");
    app.add_option("--horn-price", c.hornPrice, "price of one horn")
        ->check(CLI::Range(0, 1000000))
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out;
        std::ostringstream err;
        exitCode = app.exit(e, out, err);
        message = out.str() + err.str();
        return false;
    }
    return true;
}

}  // namespace parla::web
