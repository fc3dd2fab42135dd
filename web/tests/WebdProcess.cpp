#include "WebdProcess.h"

#include "TestStore.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace parla::web::test {

nlohmann::json HttpAnswer::json() const {
    return nlohmann::json::parse(body, nullptr, false);
}

HttpAnswer httpRequest(int port, const std::string& method, const std::string& path,
                       const std::string& body, const std::map<std::string, std::string>& headers,
                       const std::string& fromAddr) {
    HttpAnswer answer;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return answer;
    }
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, fromAddr.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return answer;
    }
    std::ostringstream req;
    req << method << " " << path << " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) {
        req << k << ": " << v << "\r\n";
    }
    if (method == "POST") {
        if (headers.count("Content-Type") == 0) {
            req << "Content-Type: application/x-www-form-urlencoded\r\n";
        }
        req << "Content-Length: " << body.size() << "\r\n";
    }
    req << "\r\n" << body;
    std::string out = req.str();
    std::size_t sent = 0;
    while (sent < out.size()) {
        ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            return answer;
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto headerEnd = raw.find("\r\n\r\n");
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || headerEnd == std::string::npos) {
        return answer;
    }
    answer.status = std::atoi(raw.c_str() + 9);
    answer.body = raw.substr(headerEnd + 4);
    return answer;
}

WebdProcess::WebdProcess(const std::vector<std::string>& extraConfig, bool seed,
                         const std::string& database) {
    std::string config = dir_ + "/webd.ini";
    std::string portFile = dir_ + "/port";
    database_ = database.empty() ? freshDatabase(dir_) : database;
    if (database_.empty()) {
        ADD_FAILURE() << storeError();
        return;
    }
    {
        std::ofstream out(config);
        out << "database = " << database_ << "\n"
            << "log-file = " << dir_ << "/webd.log\n"
            << "log-level = 0\n"
            << "port = 0\n"
            << "port-file = " << portFile << "\n"
            << "threads = 16\n";
        for (const auto& line : extraConfig) {
            out << line << "\n";
        }
    }
    std::vector<std::string> args = {PARLA_WEBD_PATH, "--config", config};
    if (seed) {
        args.push_back("--seed");
    }
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, PARLA_WEBD_PATH, nullptr, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
        return;
    }
    // Seeding hashes four passwords: allow for slow sanitizer builds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(portFile);
        int port = 0;
        if (in >> port && port > 0) {
            port_ = port;
            return;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

WebdProcess::~WebdProcess() {
    stop();
}

void WebdProcess::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A clean stop; a sanitizer report in the server shows up here.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "parla-webd ended with status " << status << "; its log: " << dir_ << "/webd.log";
        pid_ = -1;
    }
}

HttpAnswer WebdProcess::post(const std::string& path, const std::string& body,
                             const std::string& fromAddr,
                             const std::map<std::string, std::string>& headers) const {
    return httpRequest(port_, "POST", path, body, headers, fromAddr);
}

HttpAnswer WebdProcess::get(const std::string& path) const {
    return httpRequest(port_, "GET", path, "", {});
}

HttpAnswer WebdProcess::postJson(const std::string& path, const nlohmann::json& object,
                                 const std::string& fromAddr) const {
    return post(path, "p=" + object.dump(), fromAddr);
}

std::string WebdProcess::login(const std::string& name, const std::string& password) const {
    auto j = postJson("/lobby/login", {{"NAME", name}, {"PASSWORD", password}}).json();
    if (!j.is_object() || j.value("RES", 0) != 1 || !j.contains("TOKEN")) {
        return {};
    }
    return j["TOKEN"].get<std::string>();
}

}  // namespace parla::web::test
