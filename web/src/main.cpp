// parla-webd: the service web back end (check, consume and persist services,
// the room server's login verification, the lobby's login and launch record)
// and its pages.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <pthread.h>
#include <systemd/sd-daemon.h>

#include "parla/Version.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Thread.h"
#include "web/src/Cluster.h"
#include "web/src/Config.h"
#include "web/src/Registry.h"
#include "web/src/Schema.h"
#include "web/src/Secrets.h"
#include "web/src/Service.h"
#include "web/src/Store.h"
#include "web/src/WebServer.h"

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer cannot see the synchronisation inside the uninstrumented
// cpp-httplib library (its function-local statics are read on the guard's fast
// path), so accesses made by that library itself are not reported.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace {

std::string defaultPagesDir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return "pages";
    }
    return (exe.parent_path() / "pages").string();
}

bool writePortFile(const std::string& path, int port) {
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << port << "\n";
        if (!out) {
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    return !ec;
}

int serve(parla::web::Config& config) {
    parla::platform::Log log;
    if (!config.logFile.empty() && !log.open(config.logFile)) {
        std::fprintf(stderr, "parla-webd: cannot open log file %s\n", config.logFile.c_str());
    }
    log.setLevel(config.logLevel);
    if (!parla::web::initSecrets()) {
        log.write(parla::platform::Log::kError, "libsodium could not be initialised");
        return 1;
    }
    if (config.pagesDir.empty()) {
        config.pagesDir = defaultPagesDir();
    }

    std::unique_ptr<parla::web::Store> store;
    try {
        store = std::make_unique<parla::web::Store>(config.database, config.databaseConnections);
        // A file of its own: what an earlier run left is of no use. A shared database keeps
        // what the other back ends hand out.
        if (store->database().embedded()) {
            store->forgetVolatile();
        }
    } catch (const std::exception& e) {
        log.writef(parla::platform::Log::kError, "cannot open database %s: %s",
                   parla::web::db::describeLocation(config.database).c_str(), e.what());
        return 1;
    }
    log.writef(parla::platform::Log::kInfo, "database %s, schema version %d",
               parla::web::db::describeLocation(config.database).c_str(),
               parla::web::schemaVersion(store->database()));
    // Times in the store are wall-clock: other back ends read them.
    parla::web::Service service(*store, config, parla::platform::wallClock(), log);
    if (config.seed || config.seedOnly) {
        try {
            service.seed();
        } catch (const std::exception& e) {
            log.writef(parla::platform::Log::kError, "seeding failed: %s", e.what());
            return 1;
        }
        if (config.seedOnly) {
            return 0;
        }
    }

    // SIGINT and SIGTERM are taken by a thread of their own, which stops the server.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The room servers that register themselves, in the same database; the horn thread starts
    // with the signals blocked.
    std::unique_ptr<parla::web::RegistryStore> registry =
        parla::web::openRegistry(store->database());
    parla::web::Cluster cluster(*registry, parla::platform::wallClock(), config.serverTimeoutMs,
                                config.verifySecret, log);
    cluster.setRegisterableHosts(config.roomServerHosts);
    service.setCluster(&cluster);

    parla::web::WebServer server(service, config, log);
    int port = server.bind();
    if (port <= 0) {
        log.writef(parla::platform::Log::kError, "cannot listen on %s:%d", config.bind.c_str(),
                   config.port);
        return 1;
    }
    service.setBaseUrl(config.publicUrl.empty()
                           ? "http://" + config.bind + ":" + std::to_string(port)
                           : config.publicUrl);
    if (!config.portFile.empty() && !writePortFile(config.portFile, port)) {
        log.writef(parla::platform::Log::kError, "cannot write port file %s",
                   config.portFile.c_str());
        return 1;
    }
    log.writef(parla::platform::Log::kInfo, "listening on %s:%d, lobby page %s%s",
               config.bind.c_str(), port, service.baseUrl().c_str(), parla::web::paths::kLobbyPage);
    if (config.verifySecret.empty()) {
        log.write(parla::platform::Log::kWarn, "no verify-secret: login verification is disabled");
    }

    // Started by systemd (Type=notify): ready once the port is open. Without a
    // service manager this does nothing.
    sd_notify(0, "READY=1");
    std::atomic<bool> ended{false};
    std::thread waiter([&server, &log, &ended, signals, drainMs = config.drainMs] {
        parla::platform::setCurrentThreadName("webd-signals");
        int sig = 0;
        sigwait(&signals, &sig);
        sd_notify(0, "STOPPING=1");
        if (drainMs > 0 && sig == SIGTERM && !ended.load()) {
            // A load balancer's checks now fail and it sends new requests elsewhere;
            // those already on their way here are still answered. A second signal
            // (or the server ending by itself) cuts the wait short.
            log.writef(parla::platform::Log::kInfo, "stopping in %d ms (health check answers 503)",
                       drainMs);
            server.beginDrain();
            const timespec wait{drainMs / 1000, (drainMs % 1000) * 1'000'000L};
            sigtimedwait(&signals, nullptr, &wait);
        }
        server.stop();
    });
    bool ok = server.run();
    // Wake the waiter when the server ended by itself.
    ended = true;
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    log.write(parla::platform::Log::kInfo, "stopped");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (parla::printVersionIfAsked("parla-webd", argc, argv)) {
        return 0;
    }
    parla::web::Config config;
    std::string message;
    int exitCode = 0;
    if (!parla::web::parseCommandLine(argc, argv, config, message, exitCode)) {
        std::fputs(message.c_str(), exitCode == 0 ? stdout : stderr);
        return exitCode;
    }
    // An installer address without a version: the lobby page offers this
    // build's, the version the packages and the installed lobby share.
    if (config.clientVersion.empty() && !config.installerUrl.empty()) {
        config.clientVersion = parla::kVersion;
    }
    return serve(config);
}
