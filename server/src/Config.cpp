/*
 * Binds the long options to the fields of a ServerConfig, parses the command line with an optional
 * config file, then settles the values that depend on others. What the caller left in the struct
 * serves as the defaults, so it must be filled before the call. Parsing writes straight into it,
 * and a run that ends with an exit code may leave it partly changed. Fallbacks and the check for
 * the secret come after parsing, when both sources have been read.
 */
#include "server/src/Config.h"

#include <CLI/CLI.hpp>

namespace parla::server {

int parseCommandLine(int argc, char** argv, ServerConfig& c, std::string& message) {
    CLI::App app{"parla-roomd: the room server"};
    // The empty default name means that no config file is read unless --config is given.
    app.set_config("--config", "", "config file of \"key = value\" lines (keys: the long options)");
    // An unknown key, such as a misspelt option name, stops the start with an error; by default
    // CLI11 would ignore it and the setting would silently keep its default.
    app.allow_config_extras(CLI::config_extras_mode::error);

    // capture_default_str copies the field's present value into the help text, so it has to run
    // before parsing changes the field.
    app.add_option("--listen", c.listenHost, "address of the control port")->capture_default_str();
    // Range includes both ends; a value outside it throws a ParseError, handled below with a
    // non-zero exit code.
    app.add_option("--port", c.port, "control (TCP) port, 0 for any free one")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    app.add_option("--stream-host", c.streamHost,
                   "address of the per-session stream (UDP) sockets; default: --listen");
    app.add_option("--port-file", c.portFile, "write the bound control port into this file");
    app.add_option("--verify-url", c.verifyUrl, "web back end's login verification endpoint")
        ->capture_default_str();
    // Without capture_default_str, the help text does not print a secret that is already in the
    // struct.
    app.add_option("--verify-secret", c.verifySecret,
                   "shared secret sent as X-Parla-Secret (prefer the config file)");
    app.add_option("--verify-timeout-ms", c.verifyTimeoutMs, "time-out of one verification")
        ->check(CLI::Range(100, 60000))
        ->capture_default_str();
    app.add_option("--verify-workers", c.verifyWorkers, "threads asking the back end")
        ->check(CLI::Range(1, 64))
        ->capture_default_str();
    app.add_option("--rooms-url", c.roomsUrl,
                   "web back end's member count endpoint; default: /internal/rooms on the "
                   "host of --verify-url");
    app.add_option("--room-report-ms", c.roomReportMs,
                   "period of the member count reports (also sent soon after a change); 0: none")
        ->check(CLI::Range(0, 3600000))
        ->capture_default_str();
    app.add_option("--register-ms", c.registerMs,
                   "period of the heartbeats that register this server with the back end; 0: "
                   "none (one room server, named by the rooms' records)")
        ->check(CLI::Range(0, 600000))
        ->capture_default_str();
    app.add_option("--register-url", c.registerUrl,
                   "web back end's registration endpoint; default: /internal/servers on the "
                   "host of --verify-url");
    app.add_option("--public-host", c.publicHost,
                   "address the back end sends clients to; default: --listen");
    app.add_option("--internal-host", c.internalHost,
                   "address of the internal endpoint (new horns); default: --listen");
    // The range starts at -1 because 0 already means any free port, so switching the endpoint off
    // needs a value of its own.
    app.add_option("--internal-port", c.internalPort,
                   "port of the internal endpoint, 0 for any free one; -1: none")
        ->check(CLI::Range(-1, 65535))
        ->capture_default_str();
    // Besides its effect in the hub, this flag lifts the demand for a verify-secret at the end of
    // the function.
    app.add_flag("--trust-claimed-level", c.hub.trustClaimedLevel,
                 "development only: take the LEVEL a client claims, ask no back end");
    app.add_option("--max-sessions", c.hub.maxSessions, "sessions on the whole server")
        ->check(CLI::Range(1, 1000000))
        ->capture_default_str();
    app.add_option("--max-room-members", c.hub.maxRoomMembers, "members of one room")
        ->check(CLI::Range(1, 1000000))
        ->capture_default_str();
    // The option takes a word but the hub keeps a bool, so this local carries the value through
    // parsing. It starts from the current bool so that the help text shows the right default.
    std::string duplicate = c.hub.replaceDuplicate ? "replace" : "refuse";
    app.add_option("--duplicate-login", duplicate,
                   "second login of an account in a room: replace the older session "
                   "(REASON 5) or refuse the newer one (REASON 4)")
        ->check(CLI::IsMember({"replace", "refuse"}))
        ->capture_default_str();
    // Takes a number instead of being a flag, so either source can switch it off as well as on.
    app.add_option("--video-on-tcp", c.hub.videoOnTcp, "VIDEOONTCP announced to clients")
        ->check(CLI::Range(0, 1))
        ->capture_default_str();
    app.add_option("--video-repair", c.videoRepair,
                   "answer resend requests from the last second of each video stream")
        ->check(CLI::Range(0, 1))
        ->capture_default_str();
    // Range needs both bounds to have one type; the braces make them 64-bit. The upper bound is
    // one day in milliseconds.
    app.add_option("--idle-timeout-ms", c.hub.idleTimeoutMs,
                   "drop a session silent for longer than this")
        ->check(CLI::Range(std::int64_t{100}, std::int64_t{86400000}))
        ->capture_default_str();
    app.add_option("--heartbeat-ms", c.hub.heartbeatMs, "period of the server's heartbeat frames")
        ->check(CLI::Range(std::int64_t{100}, std::int64_t{30000}))
        ->capture_default_str();
    app.add_option("--chat-mute-ms", c.hub.chatMuteMs, "how long a member is muted")
        ->check(CLI::Range(std::int64_t{1}, std::int64_t{86400000}))
        ->capture_default_str();
    app.add_option("--default-room-para", c.hub.defaultRoomPara,
                   "mic durations \"V1;V2;V3\" when the first login's ROOMPARA has none")
        ->capture_default_str();
    // The upper bound is 4294967296 bytes (4 GiB). The 1 must be 64-bit before the shift, since
    // shifting a 32-bit int by 32 is undefined.
    app.add_option("--send-queue-limit", c.sendQueueLimit,
                   "bytes queued for one session before it is dropped")
        ->check(CLI::Range(std::int64_t{4096}, std::int64_t{1} << 32))
        ->capture_default_str();
    app.add_option("--login-timeout-ms", c.hub.loginTimeoutMs,
                   "a connection that has not logged in by then is closed")
        ->check(CLI::Range(std::int64_t{100}, std::int64_t{600000}))
        ->capture_default_str();
    app.add_flag("--allow-ticketless-login", c.hub.allowTicketless,
                 "verify logins that carry no room-check ticket (older clients) by GID and "
                 "address alone");
    app.add_option("--max-pending", c.maxPending,
                   "connections waiting for their login, on the whole server")
        ->check(CLI::Range(1, 100000))
        ->capture_default_str();
    // Works beside --max-pending: with the defaults of 16 and 256, it takes 16 addresses at their
    // limit to use up the server's total.
    app.add_option("--max-pending-per-address", c.maxPendingPerAddress,
                   "connections waiting for their login, from one address")
        ->check(CLI::Range(1, 100000))
        ->capture_default_str();
    app.add_option("--data-messages-per-second", c.hub.dataLimit.messagesPerSecond,
                   "room data messages of one member (twice as many may come at once); 0: no "
                   "limit")
        ->check(CLI::Range(0.0, 1e6))
        ->capture_default_str();
    app.add_option("--data-bytes-per-second", c.hub.dataLimit.bytesPerSecond,
                   "room data bytes of one member; 0: no limit")
        ->check(CLI::Range(0.0, 1e9))
        ->capture_default_str();
    // Packets and bytes are separate fields of one limit, so setting this to 0 leaves the byte
    // limit in force. streamOtherLimit and streamFloodDropLimit have no option here and keep the
    // values from the struct.
    app.add_option("--stream-audio-packets-per-second", c.streamAudioLimit.messagesPerSecond,
                   "audio stream packets of one member (twice as many may come at once); 0: no "
                   "limit")
        ->check(CLI::Range(0.0, 1e6))
        ->capture_default_str();
    app.add_option("--stream-video-packets-per-second", c.streamVideoLimit.messagesPerSecond,
                   "video stream packets of one member (twice as many may come at once); 0: no "
                   "limit")
        ->check(CLI::Range(0.0, 1e6))
        ->capture_default_str();
    app.add_option("--stream-audio-bytes-per-second", c.streamAudioLimit.bytesPerSecond,
                   "audio stream bytes of one member; 0: no limit")
        ->check(CLI::Range(0.0, 1e9))
        ->capture_default_str();
    app.add_option("--stream-video-bytes-per-second", c.streamVideoLimit.bytesPerSecond,
                   "video stream bytes of one member; 0: no limit")
        ->check(CLI::Range(0.0, 1e9))
        ->capture_default_str();
    app.add_option("--log-file", c.logFile, "log file (appended); default: standard output");
    app.add_option("--log-level", c.logLevel, "0 debug, 1 info, 2 warn, 3 error, 4 nothing")
        ->check(CLI::Range(0, 4))
        ->capture_default_str();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        message = app.help();
        return 0;
    } catch (const CLI::ParseError& e) {
        message = e.what();
        // A ParseError can carry exit code 0, which the caller would take for a normal end; 2
        // replaces it.
        return e.get_exit_code() == 0 ? 2 : e.get_exit_code();
    }
    // Reached only after a successful parse, when IsMember has limited the word to replace or
    // refuse, so anything but replace means refuse.
    c.hub.replaceDuplicate = duplicate == "replace";
    // Done after parsing so that it follows the final --listen, whatever the order of the options.
    // The other hosts that default to --listen stay empty here.
    if (c.streamHost.empty()) {
        c.streamHost = c.listenHost;
    }
    // Tested on the final values, so a secret from the config file counts as much as one from the
    // command line.
    if (!c.hub.trustClaimedLevel && c.verifySecret.empty()) {
        message = "verify-secret is required (or --trust-claimed-level for development)";
        return 2;
    }
    // Not 0, because 0 is the exit code after help and would end the program.
    return -1;
}

}  // namespace parla::server
