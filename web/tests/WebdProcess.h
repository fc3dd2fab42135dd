// Runs the real parla-webd for a test: a temp folder with its config file and
// database, a port chosen by the program (port 0, read back from its port
// file), stopped and removed again by the destructor. Its database is an SQLite file in that
// folder or a fresh PostgreSQL database (TestStore.h).
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/TempDir.h"

namespace parla::web::test {

struct HttpAnswer {
    int status = 0;  // 0: no answer
    std::string body;
    nlohmann::json json() const;  // discarded value when the body is not JSON
};

// One HTTP/1.1 request over a fresh connection from the given loopback source
// address (so that tests can appear as different clients).
HttpAnswer httpRequest(int port, const std::string& method, const std::string& path,
                       const std::string& body, const std::map<std::string, std::string>& headers,
                       const std::string& fromAddr = "127.0.0.1");

class WebdProcess {
  public:
    // extraConfig: more "key = value" lines of the config file. database: the location of
    // another back end's database to share; empty: a fresh one.
    explicit WebdProcess(const std::vector<std::string>& extraConfig = {}, bool seed = true,
                         const std::string& database = {});
    ~WebdProcess();
    WebdProcess(const WebdProcess&) = delete;
    WebdProcess& operator=(const WebdProcess&) = delete;

    bool running() const { return port_ > 0; }
    int port() const { return port_; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::string& folder() const { return dir_; }
    pid_t pid() const { return pid_; }
    std::string databasePath() const { return dir_ + "/webd.sqlite"; }
    // Where its data is: databasePath() or, on PostgreSQL (TestStore.h), a database URI.
    const std::string& databaseLocation() const { return database_; }
    // Ends the process (SIGTERM) and keeps its folder, so that a test can read the database.
    void stop();

    HttpAnswer post(const std::string& path, const std::string& body,
                    const std::string& fromAddr = "127.0.0.1",
                    const std::map<std::string, std::string>& headers = {}) const;
    HttpAnswer get(const std::string& path) const;
    // "p=" + the JSON object.
    HttpAnswer postJson(const std::string& path, const nlohmann::json& object,
                        const std::string& fromAddr = "127.0.0.1") const;

    // Logs in a demo account; returns its token (empty on failure).
    std::string login(const std::string& name, const std::string& password) const;

  private:
    testsupport::TempDir tmp_{"parla-webd-test"};
    const std::string dir_ = tmp_.path();
    std::string database_;
    pid_t pid_ = -1;
    int port_ = -1;
};

}  // namespace parla::web::test
