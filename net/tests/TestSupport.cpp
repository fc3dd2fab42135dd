#include "TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "net/NetlaneLib.h"

namespace parla::net::test {

namespace {
using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as no limit. Past the deadline it gives 0,
// so poll still reports data that has already arrived.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}
}  // namespace

void ensureInitialised() {
    static std::once_flag once;
    std::call_once(once, [] { NetInitial(); });
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// The socket must be bound already: after a bind to port 0 this is how the number the system
// picked becomes known.
static int boundPort(int fd) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    return ntohs(a.sin_port);
}

// port is purely an output: the bind asks for port 0. On failure it keeps the caller's value.
int listenTcp(int& port) {
    // SOCK_CLOEXEC keeps the socket out of programs started by Daemon or runCommand, which would
    // otherwise hold the port open.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    port = boundPort(fd);
    return fd;
}

// port is read and written: a non-zero value asks for exactly that port.
int bindUdp(int& port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    port = boundPort(fd);
    return fd;
}

bool readableWithin(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    // poll also reports hang-ups and errors, so true can mean that the next recv returns end of
    // stream or fails instead of giving data.
    return r > 0;
}

int acceptWithin(int listener, int timeoutMs) {
    if (!readableWithin(listener, timeoutMs)) {
        return -1;
    }
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

bool sendAll(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        // With MSG_NOSIGNAL a peer that has closed makes send fail; without it SIGPIPE would end
        // the test program.
        ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        // send may take only part: if 4 of 10 bytes went out, the next turn sends the remaining 6.
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

std::string recvUpTo(int fd, size_t length, int timeoutMs) {
    std::string out;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    while (out.size() < length) {
        if (!readableWithin(fd, remainingMs(deadline))) {
            break;
        }
        // The cap leaves bytes beyond length in the socket for the next reader. For length 5000
        // the first read takes at most 4096 bytes, and after a full one the next takes at most
        // 904.
        ssize_t n = recv(fd, buffer, std::min(sizeof buffer, length - out.size()), 0);
        if (n <= 0) {
            break;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// Reads one byte at a time so that nothing after the delimiter is consumed. The result does not
// tell which end was met; a caller can check whether it ends with the delimiter. An empty
// delimiter returns at once.
std::string recvUntil(int fd, const std::string& delimiter, int timeoutMs) {
    std::string out;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < delimiter.size() ||
           out.compare(out.size() - delimiter.size(), delimiter.size(), delimiter) != 0) {
        if (!readableWithin(fd, remainingMs(deadline))) {
            break;
        }
        char c;
        if (recv(fd, &c, 1, 0) != 1) {
            break;
        }
        out.push_back(c);
    }
    return out;
}

// Returns 0 when no listener could be opened.
int probeFreeTcpPort() {
    int port = 0;
    int fd = listenTcp(port);
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

// Every try uses a fresh socket, since one whose connect failed should not be reused. The
// successful probe is a real connection that closes without sending, so it would use up the single
// accept of a ScriptedPeer.
bool waitForTcpPort(int port, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(port);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TcpEchoServer::TcpEchoServer() {
    listener_ = listenTcp(port_);
    // Started in the body, not the initialiser list: serve() uses workers_, which is declared
    // after thread_ and must be constructed first.
    thread_ = std::thread([this] { serve(); });
}

void TcpEchoServer::serve() {
    while (!stop_.load()) {
        int fd = acceptWithin(listener_, 50);
        if (fd < 0) {
            continue;
        }
        // fd is captured by value, as the accept loop gets a new one on its next turn.
        workers_.emplace_back([this, fd] {
            char buffer[65536];
            while (!stop_.load()) {
                if (!readableWithin(fd, 50)) {
                    continue;
                }
                ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0 || !sendAll(fd, buffer, static_cast<size_t>(n))) {
                    break;
                }
            }
            close(fd);
        });
    }
}

// The accept thread is joined first; after that workers_ can no longer grow while the loop goes
// over it.
TcpEchoServer::~TcpEchoServer() {
    stop_.store(true);
    thread_.join();
    for (auto& w : workers_) {
        w.join();
    }
    close(listener_);
}

UdpEchoServer::UdpEchoServer() {
    fd_ = bindUdp(port_);
    thread_ = std::thread([this] {
        char buffer[65536];
        while (!stop_.load()) {
            if (!readableWithin(fd_, 50)) {
                continue;
            }
            sockaddr_in from{};
            socklen_t size = sizeof from;
            ssize_t n =
                recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
            // A zero-length datagram is valid and is echoed too; unlike on TCP, 0 does not mean
            // the peer has closed.
            if (n >= 0) {
                sendto(fd_, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                       size);
            }
        }
    });
}

UdpEchoServer::~UdpEchoServer() {
    stop_.store(true);
    thread_.join();
    close(fd_);
}

// The script only borrows fd, which is closed here after it returns. When nobody connects within
// 10 seconds the thread ends without running it.
ScriptedPeer::ScriptedPeer(std::function<void(int fd)> script) {
    listener_ = listenTcp(port_);
    thread_ = std::thread([this, script = std::move(script)] {
        int fd = acceptWithin(listener_, 10000);
        if (fd < 0) {
            return;
        }
        script(fd);
        close(fd);
    });
}

void ScriptedPeer::join() {
    // The check lets a test call join() itself and the destructor call it again.
    if (thread_.joinable()) {
        thread_.join();
    }
}

ScriptedPeer::~ScriptedPeer() {
    join();
    close(listener_);
}

// True means only that the fork worked. A program that cannot be executed ends with code 127,
// which waitForTcpPort sees as an ended process. argv[0] must be a path, because execv does not
// search PATH.
bool Daemon::start(const std::vector<std::string>& argv, const std::string& logPath) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        // Parent and child both set the group, so it exists whichever runs first: before the
        // program starts and before stop() can signal it.
        setpgid(0, 0);
        // The daemon goes when the test program goes, also when it crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        execv(args[0], args.data());
        // _exit skips the exit handlers and the buffered output that fork copied from the test
        // program.
        _exit(127);
    }
    setpgid(pid, pid);
    pid_ = pid;
    return true;
}

void Daemon::stop() {
    if (pid_ <= 0) {
        return;
    }
    // A negative id addresses the whole group. The program gets 5 seconds to end before SIGKILL,
    // and waitpid reaps it in either case.
    kill(-pid_, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Children of the daemon left in its group.
    kill(-pid_, SIGKILL);
    pid_ = -1;
}

Daemon::~Daemon() {
    stop();
}

bool Daemon::waitForTcpPort(int port, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        int status = 0;
        // waitpid gives 0 while the program runs and its id once it has ended. That call reaps it,
        // so pid_ is cleared: the system may reuse the number, and stop() must not signal it.
        if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        // The qualified name reaches the free function, which this member hides. Slices of 50 ms
        // let an early exit show long before the full timeout.
        if (net::test::waitForTcpPort(port, 50)) {
            return true;
        }
    }
    return false;
}

int recvWithin(int handle, void* buffer, int length, int timeoutMs) {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> guard(lock);
        if (!done.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return finished; })) {
            NetClose(handle);
        }
    });
    int n = NetRecv(handle, buffer, length);
    {
        std::lock_guard<std::mutex> guard(lock);
        // Set under the lock so that the watchdog cannot miss it between testing the flag and
        // going to sleep.
        finished = true;
    }
    done.notify_one();
    // The watchdog holds references to these locals, so it must end before the function returns.
    watchdog.join();
    return n;
}

std::string findProgram(const std::string& name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/local/sbin";
    size_t start = 0;
    // For "/bin:/sbin" the first piece ends at 4 and the next starts at 5; that one ends at the
    // size, 10, so start becomes 11 and the loop stops.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string candidate = path.substr(start, end - start) + "/" + name;
        // An empty piece is skipped, as it would turn into a path directly under the root.
        if (end > start && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return "";
}

// Returns the exit code, or -1 when the pipe, fork or wait failed or a signal ended the program.
static int runCommand(const std::vector<std::string>& argv, const std::string& input) {
    int pipeFds[2];
    // O_CLOEXEC drops both pipe ends at exec, while the dup2 copy on descriptor 0 stays. A child
    // still holding the write end would never see the end of its input.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return -1;
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[0], 0);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipeFds[0]);
    if (!input.empty()) {
        (void)!write(pipeFds[1], input.data(), input.size());
    }
    close(pipeFds[1]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ensureSystemUser(const std::string& name, const std::string& password, std::string& why) {
    if (geteuid() != 0) {
        why = "creating the test user " + name + " needs root";
        return false;
    }
    std::string useradd = findProgram("useradd");
    std::string chpasswd = findProgram("chpasswd");
    std::string id = findProgram("id");
    if (useradd.empty() || chpasswd.empty() || id.empty()) {
        why = "useradd, chpasswd or id is missing";
        return false;
    }
    // Other test programs may do the same at the same time: the account files are
    // locked while one of them writes, so retry for a while.
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        bool exists = runCommand({id, "-u", name}, "") == 0;
        if (!exists) {
            runCommand({useradd, "-M", "-r", "-s", "/usr/sbin/nologin", name}, "");
        }
        // Success is judged by the user being there, not by the result of useradd: another program
        // may have created it between the first check and the call.
        if (runCommand({id, "-u", name}, "") == 0 &&
            runCommand({chpasswd}, name + ":" + password + "\n") == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    why = "could not create the test user " + name;
    return false;
}

}  // namespace parla::net::test
