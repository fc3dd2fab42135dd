// Shared by the update tests: a signing key made in a private GNUPGHOME, its
// public keyring, and a loopback HTTP server for the installers.
#pragma once

#include <httplib.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "TestFiles.h"

namespace parla::hall::test {

// Runs a shell command of the test (never product code); true on exit 0.
inline bool shell(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

inline std::string shellQuoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

// One signing key; keyring() holds its public key for gpgv.
class SigningKey {
  public:
    explicit SigningKey(const std::string& uid) {
        home_ = dir_.file("gnupg");
        ok_ = shell("mkdir -m 700 " + shellQuoted(home_) + " && " + gpg() + " --quick-gen-key " +
                    shellQuoted(uid) + " ed25519 sign never >/dev/null 2>&1 && " + gpg() +
                    " --export > " + shellQuoted(keyring()) + " 2>/dev/null");
    }
    ~SigningKey() {
        shell("gpgconf --homedir " + shellQuoted(home_) + " --kill gpg-agent >/dev/null 2>&1");
    }
    bool ok() const { return ok_; }
    std::string keyring() const { return dir_.file("keyring.gpg"); }
    bool detachSign(const std::string& file, const std::string& signature) const {
        return shell(gpg() + " --detach-sign -o " + shellQuoted(signature) + " " +
                     shellQuoted(file) + " >/dev/null 2>&1");
    }
    // A signed message that carries the data itself (not a detached signature).
    bool signInline(const std::string& file, const std::string& signature) const {
        return shell(gpg() + " --sign -o " + shellQuoted(signature) + " " + shellQuoted(file) +
                     " >/dev/null 2>&1");
    }

  private:
    std::string gpg() const {
        return "gpg --batch --yes --homedir " + shellQuoted(home_) +
               " --pinentry-mode loopback --passphrase ''";
    }
    TempDir dir_;
    std::string home_;
    bool ok_ = false;
};

// Serves the files of a folder on a free loopback port.
class FileServer {
  public:
    explicit FileServer(const std::string& folder) {
        server_.set_mount_point("/dl", folder);
        // One request per connection, so that stopping never waits for idle ones.
        server_.set_keep_alive_max_count(1);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~FileServer() {
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/dl/" + name;
    }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace parla::hall::test
