/*
 * Runs the peers that view library tests talk to, and records what comes back from them. Scripted
 * loopback sockets stand in for a server or a UDP receiver, while real daemons, proxies and a
 * client program run as child processes. Session callbacks and client output lines are gathered
 * under a mutex on another thread, and tests wait for them by predicate with a deadline. Waits are
 * bounded, so a missing event shows up as an empty optional, false or -1. Child processes are
 * started, polled until usable, then stopped and reaped before their temporary directory goes.
 */
#include "Support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace parla::viewlib::test {

using namespace parla::protocol;
using Clock = std::chrono::steady_clock;

// user must point to an EventLog. The payload is copied into the event, so a stored event does not
// lean on the caller's buffer; a null data or a length of zero or less leaves it empty. The event
// is built before the lock is taken, to keep the locked part short.
void EventLog::callback(const SessionEvent* event, const void* data, std::int32_t length,
                        void* user) {
    auto* self = static_cast<EventLog*>(user);
    Event e;
    e.record = *event;
    if (data != nullptr && length > 0) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        e.data.assign(p, p + length);
    }
    {
        std::lock_guard lock(self->mutex_);
        self->events_.push_back(std::move(e));
    }
    self->cv_.notify_all();
}

void CallbackWatch::callback(const SessionEvent* event, const void* data, std::int32_t length,
                             void* user) {
    auto* self = static_cast<CallbackWatch*>(user);
    // inside_ is raised before closed_ is read, while noteClosed writes closed_ before it reads
    // inside_. With that crossed order, a call overlapping the close is seen by at least one side:
    // it counts as late here, or as running there. Swapping either pair would let an overlap slip
    // through.
    self->inside_.fetch_add(1);
    EventLog::callback(event, data, length, &self->events);
    if (self->closed_.load()) {
        self->late_.fetch_add(1);
    }
    self->calls_.fetch_add(1);
    // The pause stretches the time during which inside_ is above zero, so that a close racing with
    // this call is more likely to be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    self->inside_.fetch_sub(1);
}

// Call this right after the close under test returns. Callbacks that check closed_ from then on
// are counted in late_, and runningAtClose_ tells whether one was still in progress at that
// moment.
void CallbackWatch::noteClosed() {
    closed_.store(true);
    runningAtClose_.store(inside_.load() != 0);
}

// Returns a copy of the oldest event that matches, including events logged before the call;
// nothing is consumed, so a second call with the same predicate finds the same event. Call clear
// first when only new events should count. pred runs with mutex_ held and must not call this log's
// other methods.
std::optional<EventLog::Event> EventLog::waitFor(const std::function<bool(const Event&)>& pred,
                                                 int timeoutMs) {
    std::unique_lock lock(mutex_);
    std::optional<Event> found;
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const Event& e : events_) {
            if (pred(e)) {
                found = e;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::size_t EventLog::count(std::int32_t kind) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Event& e : events_) {
        n += e.kind() == kind ? 1 : 0;
    }
    return n;
}

std::size_t EventLog::size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

// Returns a copy, so the caller can walk the events while callbacks keep adding new ones.
std::vector<EventLog::Event> EventLog::all() const {
    std::lock_guard lock(mutex_);
    return events_;
}

void EventLog::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

// Checks cond before looking at the clock, so it runs at least once even with a timeout of zero.
// It then polls every 5 ms, and false means that a check failed and the deadline had passed by
// then. A slow cond can overrun the timeout, as it is not interrupted.
bool eventually(const std::function<bool()>& cond, int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (Clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Sockets here bind to port 0, which lets the kernel choose a free port; getsockname reads back
// which one it chose.
int boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// poll also returns a positive count for a hang-up or an error, so true means that the next recv
// or accept will not wait, not that data is there. A negative timeout would wait forever, which is
// why callers holding a deadline test for left <= 0 first.
bool readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

}  // namespace

// Once listen has run, the kernel completes incoming connections by itself, so a client can
// connect before the test calls accept.
FakeServer::FakeServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    port_ = boundPort(listener_);
}

FakeServer::~FakeServer() {
    closeClient();
    if (listener_ >= 0) {
        ::close(listener_);
    }
}

// Only looks at the listener: the connection stays queued for a later accept or acceptOther.
bool FakeServer::connectionPending(int timeoutMs) {
    return readable(listener_, timeoutMs);
}

// Replaces the current client, but only once a new connection is waiting; on a timeout the old one
// stays open.
bool FakeServer::accept(int timeoutMs) {
    if (!readable(listener_, timeoutMs)) {
        return false;
    }
    closeClient();
    client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // A fresh reader drops any half-received frame of the previous client, which would otherwise
    // be joined to the first bytes of this one.
    reader_ = FrameReader();
    return client_ >= 0;
}

std::optional<ParsedFrame> FakeServer::readFrame(int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    ParsedFrame out;
    while (true) {
        // Buffered bytes are tried before the socket, since one recv may bring several frames.
        // Later frames stay in reader_ for the next call, and can be returned even when no time is
        // left or the client is closed.
        const auto status = reader_.next(out);
        if (status == FrameReader::Status::kFrame) {
            return out;
        }
        if (status == FrameReader::Status::kError || client_ < 0) {
            return std::nullopt;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0 || !readable(client_, static_cast<int>(left))) {
            return std::nullopt;
        }
        std::uint8_t buf[4096];
        const ssize_t n = ::recv(client_, buf, sizeof buf, 0);
        if (n <= 0) {
            return std::nullopt;
        }
        reader_.append({buf, static_cast<std::size_t>(n)});
    }
}

// Frames of other types read on the way are thrown away, so a test that needs them must read them
// in order with readFrame. The deadline covers the whole search, not each frame.
std::optional<ParsedFrame> FakeServer::readUntil(std::uint32_t type, int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < until) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        auto f = readFrame(static_cast<int>(left));
        if (!f) {
            return std::nullopt;
        }
        if (f->header.type == type) {
            return f;
        }
    }
    return std::nullopt;
}

// Reads straight from the socket and does not see bytes that readFrame has already moved into
// reader_, so use it before framed reading starts. On a timeout or a closed peer the bytes
// gathered so far are lost.
std::optional<std::vector<std::uint8_t>> FakeServer::readBytes(std::size_t n, int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<std::uint8_t> out;
    while (client_ >= 0 && out.size() < n) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        std::uint8_t buf[256];
        // Never asks for more than is still missing, so what follows stays in the socket. For n =
        // 300 the first request is for 256 bytes and, if that is filled, the second for 44.
        const std::size_t want = std::min(sizeof buf, n - out.size());
        ssize_t got = 0;
        if (left <= 0 || !readable(client_, static_cast<int>(left)) ||
            (got = ::recv(client_, buf, want, 0)) <= 0) {
            return std::nullopt;
        }
        out.insert(out.end(), buf, buf + got);
    }
    return client_ >= 0 ? std::optional(out) : std::nullopt;
}

// Takes a further connection without touching client_ or reader_. The caller owns the returned
// descriptor and must close it; -1 means none came in time.
int FakeServer::acceptOther(int timeoutMs) {
    if (!readable(listener_, timeoutMs)) {
        return -1;
    }
    return ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
}

// Reads one byte at a time so that nothing after end is taken from the socket, which lets a text
// exchange be followed by readFrame or readBytes on the same connection. The returned text
// includes end.
std::optional<std::string> FakeServer::readText(const std::string& end, int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string text;
    while (client_ >= 0 && !text.ends_with(end)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        char c = 0;
        if (left <= 0 || !readable(client_, static_cast<int>(left)) ||
            ::recv(client_, &c, 1, 0) != 1) {
            return std::nullopt;
        }
        text += c;
    }
    return client_ >= 0 ? std::optional<std::string>(text) : std::nullopt;
}

bool FakeServer::send(const Message& message) {
    Frame f;
    if (buildFrame(message, f) != Error::kNone) {
        return false;
    }
    return sendRaw(std::vector<std::uint8_t>(f.view().begin(), f.view().end()));
}

bool FakeServer::sendRaw(const std::vector<std::uint8_t>& bytes) {
    if (client_ < 0) {
        return false;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test program. A partial write also counts as failure.
    return ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

// Data still arriving is read and discarded until the peer ends the connection. An orderly end and
// a reset both count as closed, while having no client at all gives false.
bool FakeServer::waitPeerClosed(int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (client_ >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0 || !readable(client_, static_cast<int>(left))) {
            return false;
        }
        std::uint8_t buf[4096];
        const ssize_t n = ::recv(client_, buf, sizeof buf, 0);
        if (n <= 0) {
            return true;
        }
    }
    return false;
}

void FakeServer::closeClient() {
    if (client_ >= 0) {
        ::close(client_);
        client_ = -1;
    }
}

void FakeServer::resetClient() {
    if (client_ >= 0) {
        // Lingering with a time of zero makes close drop the connection with a reset, so the peer
        // sees an error rather than a normal end of stream.
        const linger abort{1, 0};
        ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    closeClient();
}

UdpSink::UdpSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    port_ = boundPort(fd_);
}

UdpSink::~UdpSink() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::optional<std::vector<std::uint8_t>> UdpSink::recv(int timeoutMs) {
    if (!readable(fd_, timeoutMs)) {
        return std::nullopt;
    }
    // One call returns one datagram; anything beyond 2048 bytes is cut off by recv. An empty
    // datagram gives an empty vector, which differs from the nullopt of a timeout.
    std::vector<std::uint8_t> buf(2048);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
        return std::nullopt;
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

std::string RoomdProcess::programPath() {
#ifdef PARLA_ROOMD_PATH
    return PARLA_ROOMD_PATH;
#else
    return {};
#endif
}

RoomdProcess::~RoomdProcess() {
    stop();
}

// Returns false when the program is not built in or not on disk, so a caller can tell that before
// relying on port(). On success port_ holds the port read from the daemon's port file.
bool RoomdProcess::start(const std::vector<std::string>& extraConfigLines) {
    const std::string program = programPath();
    if (program.empty() || !std::filesystem::exists(program)) {
        return false;
    }
    dir_ = std::make_unique<testsupport::TempDir>("viewlib-roomd");
    const std::string& dir = dir_->path();
    const std::string config = dir + "/roomd.conf";
    const std::string portFile = dir + "/port";
    {
        // The block closes the stream, so the whole configuration is written out before the daemon
        // is started.
        std::ofstream out(config);
        out << "listen = 127.0.0.1\nport = 0\nport-file = " << portFile << "\nlog-file = " << dir
            << "/roomd.log\nlog-level = 1\n";
        for (const std::string& line : extraConfigLines) {
            out << line << "\n";
        }
    }
    pid_ = spawnDaemon({program, "--config", config});
    if (pid_ <= 0) {
        return false;
    }
    // The wait ends on either of two outcomes: a positive number in the port file, or the daemon
    // having exited. The second sets pid_ to -1, so the wait stops early instead of using up the
    // deadline, and the return line below turns it into false.
    const bool up = eventually(
        [&] {
            std::ifstream in(portFile);
            int p = 0;
            if (in >> p && p > 0) {
                port_ = p;
                return true;
            }
            int status = 0;
            return ::waitpid(pid_, &status, WNOHANG) == pid_ ? (pid_ = -1, true) : false;
        },
        kDeadlineMs);
    return up && pid_ > 0 && port_ > 0;
}

// The daemon goes first, because its configuration, log and port file live in the directory
// removed next.
void RoomdProcess::stop() {
    stopDaemon(pid_);
    dir_.reset();
}

// args must hold at least the program path. The argument array is built before fork, since the
// child of a threaded process should avoid allocating memory. A positive pid only means that fork
// worked: a failed exec appears later as exit status 127.
pid_t spawnDaemon(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that ends after prctl. If it ended between fork
        // and prctl, the child already has another parent, so it leaves by itself. On Linux the
        // signal follows the thread that forked, so start daemons from a thread that outlives
        // them.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Asks with SIGTERM, polls for up to 5 seconds, then kills and waits. pid is set to -1 so that a
// second call, such as stop followed by the destructor, does nothing and cannot signal a reused
// process number.
void stopDaemon(pid_t& pid) {
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 5000)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    pid = -1;
}

// The port is free only at the moment of return, as nothing holds it after close.
// ProxyProcess::start therefore picks a new one on each attempt.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int port = boundPort(fd);
    ::close(fd);
    return port;
}

bool canConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

ProxyProcess::~ProxyProcess() {
    stop();
}

// Tries up to three times, each with a new port and a rewritten configuration, because another
// process may take the port before the proxy binds it. targetPort matters only for the HTTP kind,
// where it is the one port that CONNECT requests may reach.
bool ProxyProcess::start(Kind kind, int targetPort) {
    const std::string program = kind == Kind::kHttp ? "/usr/bin/tinyproxy" : "/usr/sbin/danted";
    if (!std::filesystem::exists(program)) {
        return false;
    }
    dir_ = std::make_unique<testsupport::TempDir>("viewlib-proxy");
    const std::string& dir = dir_->path();
    const std::string config = dir + "/proxy.conf";
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = freePort();
        {
            std::ofstream out(config);
            if (kind == Kind::kHttp) {
                out << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\nConnectPort "
                    << targetPort << "\nTimeout 600\nMaxClients 50\nLogFile \"" << dir
                    << "/proxy.log\"\n";
            } else {
                out << "logoutput: " << dir << "/proxy.log\ninternal: 127.0.0.1 port = " << port_
                    << "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                    << "user.privileged: root\nuser.unprivileged: nobody\n"
                    << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                    << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 "
                    << "command: bind connect udpassociate udpreply }\n";
            }
        }
        // Both programs stay in the foreground with these options, so pid_ is the proxy itself and
        // stopDaemon can signal and reap it.
        if (kind == Kind::kHttp) {
            pid_ = spawnDaemon({program, "-d", "-c", config});
        } else {
            pid_ = spawnDaemon({program, "-f", config, "-p", dir + "/proxy.pid"});
        }
        if (pid_ > 0 && eventually([&] { return canConnect(port_); }, 5000)) {
            return true;
        }
        stopDaemon(pid_);
    }
    return false;
}

void ProxyProcess::stop() {
    stopDaemon(pid_);
    dir_.reset();
}

std::string ClientProcess::programPath() {
#ifdef PARLA_CLIENT_PATH
    return PARLA_CLIENT_PATH;
#else
    return {};
#endif
}

// quit joins the reader only when the client ends in time, so the join here covers the case where
// it had to be killed. A thread still joinable at destruction would terminate the program.
ClientProcess::~ClientProcess() {
    if (pid_ > 0) {
        quit();
    }
    if (reader_.joinable()) {
        reader_.join();
    }
}

bool ClientProcess::start(const std::vector<std::string>& args) {
    const std::string program = programPath();
    if (program.empty() || !std::filesystem::exists(program)) {
        return false;
    }
    int toChild[2], fromChild[2];
    // With O_CLOEXEC the child keeps only the copies that dup2 places on descriptors 0 and 1. The
    // parent closes its own copies of the child's ends after the spawn; otherwise readLoop would
    // not see the end of output when the client exits.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (rc != 0) {
        pid_ = -1;
        ::close(toChild[1]);
        ::close(fromChild[0]);
        return false;
    }
    in_ = toChild[1];
    out_ = fromChild[0];
    reader_ = std::thread([this] { readLoop(); });
    return true;
}

void ClientProcess::readLoop() {
    // Holds text whose newline has not arrived yet. Reading "ab\ncd" stores the line "ab" and
    // keeps "cd" for the next read; text left without a newline at the end of output is not
    // stored.
    std::string pending;
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(pending.substr(0, nl));
            }
            cv_.notify_all();
            pending.erase(0, nl + 1);
        }
    }
    ::close(out_);
    out_ = -1;
}

bool ClientProcess::send(const std::string& line) {
    if (in_ < 0) {
        return false;
    }
    const std::string text = line + "\n";
    // A client that has already ended closes its end: the write fails with
    // EPIPE instead of raising SIGPIPE in the test program.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const ssize_t written = ::write(in_, text.data(), text.size());
    if (written < 0 && errno == EPIPE) {
        // The blocked SIGPIPE is now pending for this thread. It is taken off here with no
        // waiting, because restoring the old mask would otherwise deliver it.
        const timespec noWait{};
        ::sigtimedwait(&pipeSignal, nullptr, &noWait);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written == static_cast<ssize_t>(text.size());
}

namespace {
// The pieces may occur in any order and may overlap; an empty list matches every line.
bool hasAll(const std::string& line, const std::vector<std::string>& pieces) {
    for (const std::string& p : pieces) {
        if (line.find(p) == std::string::npos) {
            return false;
        }
    }
    return true;
}
}  // namespace

// Searches from the first line ever received, so an old line can satisfy a new wait. Use more
// specific pieces, or compare countLines before and after, to detect a repeat.
std::optional<std::string> ClientProcess::waitLine(const std::vector<std::string>& pieces,
                                                   int timeoutMs) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const std::string& l : lines_) {
            if (hasAll(l, pieces)) {
                found = l;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::size_t ClientProcess::countLines(const std::vector<std::string>& pieces) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const std::string& l : lines_) {
        n += hasAll(l, pieces) ? 1 : 0;
    }
    return n;
}

std::vector<std::string> ClientProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

// Returns the client's exit code, or -1 if it was not running, was ended by a signal or had to be
// killed. Closing in_ after the command also gives the client an end of input.
int ClientProcess::quit() {
    if (pid_ <= 0) {
        return -1;
    }
    send("quit");
    ::close(in_);
    in_ = -1;
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, kDeadlineMs)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
    }
    pid_ = -1;
    if (reader_.joinable()) {
        // Joining after the exit lets the reader take in what is left in the pipe, so lines() is
        // complete once quit returns this way.
        reader_.join();
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int field(const std::string& line, const std::string& name) {
    // The leading space keeps a name from matching the tail of a longer one: in "x gid=5 id=3",
    // asking for id gives 3. A name at the very start of the line is not found, and a missing
    // field gives 0, just like a real zero.
    const std::string key = " " + name + "=";
    const auto at = line.find(key);
    if (at == std::string::npos) {
        return 0;
    }
    return std::atoi(line.c_str() + at + key.size());
}

LoginRequest makeRequest(int port, std::int32_t gid, std::int32_t roomId, std::int32_t level,
                         const std::string& nickname, const std::string& roomPara) {
    // Zeroes the whole request first, so fields not set below have a known value.
    LoginRequest r{};
    std::snprintf(r.serverHost, sizeof r.serverHost, "127.0.0.1");
    r.serverPort = port;
    r.gid = gid;
    r.roomId = roomId;
    std::snprintf(r.roomPara, sizeof r.roomPara, "%s", roomPara.c_str());
    r.level = level;
    r.userValues[0] = gid;
    r.userValues[3] = -7;
    r.memberBlock[0] = 3;
    r.memberBlock[1] = 1;
    std::snprintf(reinterpret_cast<char*>(r.memberBlock + 32), 96, "%s", nickname.c_str());
    // Set after the nickname, whose 96 bytes from offset 32 also end at 127. A nickname of up to
    // 94 bytes keeps its terminating zero, which then lies at 126 or earlier.
    r.memberBlock[127] = 0xA5;
    return r;
}

}  // namespace parla::viewlib::test
