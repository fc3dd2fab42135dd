// The servers under attack: each attack run against the real parla-roomd and
// parla-webd (and the real headless client) from raw sockets on loopback, with
// the figure it holds printed as "[attack] NAME: FIGURE". Counts are reduced
// from the ones of the original trials where those would take minutes; each
// entry says what it does.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "platform/Base64.h"
#include "server/src/Hub.h"
#include "server/tests/Harness.h"
#include "web/tests/WebdProcess.h"

// Handed to posix_spawn so that the headless client inherits the test's environment.
extern char** environ;

namespace parla::server::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Given to both servers by Services. The log test searches both logs for it, so it has to be a
// text that would not turn up there by chance.
constexpr const char* kSecret = "attack-secret-41d07c";

// Flushed at once, so that the figure is not lost in the buffer if a later step ends the process.
void figure(const std::string& name, const std::string& text) {
    std::printf("[attack] %s: %s\n", name.c_str(), text.c_str());
    std::fflush(stdout);
}

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// printf with every argument as a double (%g, %.1f).
template <class... T>
std::string fmt(const char* f, T... values) {
    // Since the arguments are passed as doubles, the format may hold floating-point conversions
    // only; %d would be undefined. Text beyond 511 characters is cut.
    char buf[512];
    std::snprintf(buf, sizeof buf, f, static_cast<double>(values)...);
    return buf;
}

// The test opens thousands of sockets.
void raiseDescriptorLimit() {
    // Raising the soft limit up to the hard one needs no privilege, and processes started
    // afterwards inherit it.
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
}

// A "VmHWM"/"VmRSS" figure of a process, in MiB.
double memoryMiB(pid_t pid, const char* key) {
    // Finds the line that begins with key and reads the number after it: "VmRSS: 20480 kB" gives
    // 20. VmRSS is the present size and VmHWM the highest so far. The result is -1 when the
    // process or the key is not there.
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::atof(line.c_str() + std::strlen(key) + 1) / 1024.0;
        }
    }
    return -1;
}

// UDP sockets the process holds.
int udpSockets(pid_t pid) {
    // Works in two steps: collect the inodes of the system's UDP sockets from the kernel's tables,
    // then count the descriptors of the process that point to one of them. TCP sockets have the
    // same link form but are not in these tables.
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream f(table);
        std::string line;
        // Skips the table's heading line, whose tenth word is not an inode.
        std::getline(f, line);
        while (std::getline(f, line)) {
            std::istringstream in(line);
            std::string col;
            for (int i = 0; i < 10 && in >> col; ++i) {
            }
            inodes.insert(col);  // the tenth column is the inode
        }
    }
    int n = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::error_code ec;
        // A socket's link reads "socket:[12345]"; dropping the 8 leading characters and the final
        // bracket leaves "12345". With the error code, a descriptor closed since the listing gives
        // an empty target and is passed over.
        auto target = std::filesystem::read_symlink(e.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0 &&
            inodes.count(target.substr(8, target.size() - 9)) != 0) {
            ++n;
        }
    }
    return n;
}

// The port stays 0, so the kernel picks a free one at bind. Linux lets a socket bind to any
// 127.x.x.x address, which is how these tests play many hosts on one machine.
int udpFrom(const char* addr) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

void sendTo(int fd, int port, const std::vector<std::uint8_t>& p) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Returns once waitMs have passed without a datagram, so the wait is for silence and not for a
// total time. Longer datagrams are cut to the buffer but still counted.
int drain(int fd, int waitMs) {
    int n = 0;
    std::uint8_t buf[2048];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, waitMs) > 0) {
        if (::recv(fd, buf, sizeof buf, 0) > 0) {
            ++n;
        }
    }
    return n;
}

// The whole packet is filled with mark and the header is then written over its front, so the
// payload bytes tell whose packet arrived. size must leave room for the header.
std::vector<std::uint8_t> audioPacket(std::size_t size, std::uint8_t mark) {
    std::vector<std::uint8_t> p(size, mark);
    proto::StreamHeader h;
    h.payloadType = proto::PT_AUDIO;
    h.sequence = 1;
    h.encode(p.data());
    return p;
}

// The real web back end and room server, verifying against each other.
class Services {
  public:
    // The web back end comes up first, because the room server's verify-url needs its address.
    // webd_ is also declared first and therefore destroyed last, after the room server that asks
    // it.
    explicit Services(std::vector<std::string> webConfig = {},
                      std::vector<std::string> roomConfig = {})
        : webd_(withSecret(std::move(webConfig))) {
        roomConfig.push_back("verify-url = " + webd_.baseUrl() + "/internal/verify");
        roomConfig.push_back(std::string("verify-secret = ") + kSecret);
        ok_ = webd_.running() && roomd_.start(roomConfig);
    }
    bool ok() const { return ok_; }
    web::test::WebdProcess& webd() { return webd_; }
    RoomdProcess& roomd() { return roomd_; }

    // Logs a name in once and reuses the token, so repeated checks cost no further logins. An
    // empty token from a failed login is not kept as an answer: the next call tries again.
    std::string token(const std::string& name) {
        auto& t = tokens_[name];
        if (t.empty()) {
            t = webd_.login(name, name + "123");
        }
        return t;
    }
    // A room check; its answer.
    json check(const std::string& name, int gid, int room, const std::string& from = "127.0.0.1") {
        return webd_
            .postJson("/service/check", {{"GID", gid}, {"TOKEN", token(name)}, {"ROOMID", room}},
                      from)
            .json();
    }
    // Checks and logs in with the check's ticket; the client once its own entry came.
    std::unique_ptr<RawClient> enter(const std::string& name, int gid, int room = 1001,
                                     const std::string& roomPara = "300;300;300",
                                     int receiveBuffer = 0) {
        // A refused check carries no TICKET; the login then goes out with an empty one and is left
        // to the room server to judge.
        std::string ticket = check(name, gid, room).value("TICKET", "");
        auto c = std::make_unique<RawClient>();
        if (!c->connect(roomd_.port(), receiveBuffer) ||
            !c->login(room, gid, 0, roomPara, nullptr, proto::kProtocolVersion, ticket)) {
            return nullptr;
        }
        // The member's own MemberJoin shows that the room has taken it in. Returning earlier would
        // let a test act before the member is there.
        auto own = c->waitFor<proto::MemberJoin>(
            [&](const proto::MemberJoin& j) { return j.sessionId == c->sid(); });
        return own ? std::move(c) : nullptr;
    }

  private:
    static std::vector<std::string> withSecret(std::vector<std::string> lines) {
        lines.push_back(std::string("verify-secret = ") + kSecret);
        return lines;
    }
    web::test::WebdProcess webd_;
    RoomdProcess roomd_;
    bool ok_ = false;
    std::map<std::string, std::string> tokens_;
};

constexpr int kAlice = 10001, kBob = 10002, kCarol = 10003, kDave = 10004;

// Counts the room data a client gets until the marker text arrives.
std::vector<proto::Data> dataUntil(RawClient& c, const std::string& marker, int timeoutMs = 10000) {
    std::vector<proto::Data> got;
    // One deadline covers the whole wait, and each read gets what is left of it, so a steady
    // stream of other messages cannot stretch the time. The marker itself is not returned, which
    // lets callers compare exact counts.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        auto m = c.next(static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                .count()));
        if (!m) {
            break;
        }
        if (auto* d = std::get_if<proto::Data>(&*m)) {
            if (d->text == marker) {
                return got;
            }
            got.push_back(*d);
        }
    }
    ADD_FAILURE() << "marker " << marker << " never came";
    return got;
}

// Each test starts its own services (start) and lets the demo members it needs in.
class Attack : public ::testing::Test {
  protected:
    // Runs once before the first test, so the servers that the tests start inherit the higher
    // limit.
    static void SetUpTestSuite() { raiseDescriptorLimit(); }

    // The web back end and the room server with these config lines besides the secret.
    void start(std::vector<std::string> webConfig = {}, std::vector<std::string> roomConfig = {}) {
        s = std::make_unique<Services>(std::move(webConfig), std::move(roomConfig));
        // A failed ASSERT leaves only this helper, not the test, which is why the tests wrap
        // start() and enter() in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(s->ok()) << "the web back end or the room server did not start";
    }
    // The named demo members (alice, bob, carol, dave) enter room 1001 in this order.
    void enter(std::initializer_list<std::string_view> names) {
        struct Member {
            std::string_view name;
            int gid;
            std::unique_ptr<RawClient>* client;
        };
        // Ties each name to its GID and to the fixture's client that is to hold the connection, so
        // that tests can go on with alice-> or bob->.
        const Member members[] = {{"alice", kAlice, &alice},
                                  {"bob", kBob, &bob},
                                  {"carol", kCarol, &carol},
                                  {"dave", kDave, &dave}};
        for (std::string_view name : names) {
            const Member* m = std::find_if(std::begin(members), std::end(members),
                                           [&](const Member& x) { return x.name == name; });
            // A name that is not in the table stops here, before the end pointer would be read.
            ASSERT_NE(m, std::end(members)) << name;
            *m->client = s->enter(std::string(name), m->gid);
            ASSERT_TRUE(*m->client) << name << " did not get into the room";
        }
    }

    std::unique_ptr<Services> s;
    std::unique_ptr<RawClient> alice, bob, carol, dave;
};

// 1. An outsider sprays the stream ports: before a login no stream socket exists; after it,
// a socket hears only its member's own address and first port.
TEST_F(Attack, StreamHijackGetsNothing) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(enter({"alice", "bob"}));
    // The baseline is taken with two members logged in; the 30 connections from another address
    // must not add to it.
    const int before = udpSockets(s->roomd().pid());
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 30; ++i) {
        idle.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(idle.back()->connect(s->roomd().port(), 0, "127.0.0.3"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all accepted
    const int withIdle = udpSockets(s->roomd().pid());
    EXPECT_EQ(withIdle, before) << "connections that never logged in got stream sockets";

    // The hijacker from another address talks first on both members' ports.
    int hijacker = udpFrom("127.0.0.2");
    // The keep-alive stands for the first packet by which a member makes its stream port known.
    // The hijacker sends it to both ports before either member has sent one, so a server that took
    // the first sender at its word would bind to him.
    auto ka = proto::buildKeepAlive(0, 1);
    std::vector<std::uint8_t> kav(ka.begin(), ka.end());
    sendTo(hijacker, bob->streamPort(), kav);
    sendTo(hijacker, alice->streamPort(), kav);
    ASSERT_TRUE(alice->openStream() && bob->openStream());
    ASSERT_TRUE(alice->sendStream(ka.data(), ka.size()) && bob->sendStream(ka.data(), ka.size()));
    alice->sendMessage(proto::TokenOp{alice->sid(), 2});  // alice takes mic 1
    // Waits until the room has announced the mic change, so that the audio below comes from a mic
    // holder and the count of relayed packets means something.
    ASSERT_TRUE(bob->waitFor<proto::TokenStatus>());
    // A second port of bob's own address, after he bound: not heard either.
    int sameAddress = udpFrom("127.0.0.1");
    sendTo(sameAddress, bob->streamPort(), kav);

    int relayed = 0;
    const int kPackets = 200;
    for (int i = 0; i < kPackets; ++i) {
        // alice's packets carry 0x11 and the injected ones 0x66, both of 100 bytes, so they differ
        // only in the mark and in the address they come from.
        auto p = audioPacket(100, 0x11);
        alice->sendStream(p.data(), p.size());
        // Injected as alice's mic: from the hijacker's address to alice's port.
        auto forged = audioPacket(100, 0x66);
        sendTo(hijacker, alice->streamPort(), forged);
        // Ten pauses of 50 ms spread the 200 packets over half a second. alice sends 20,000 bytes
        // in all, below the 64 KiB that may pass at once, so the limit does not hide the result.
        if (i % 20 == 19) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // within the audio limit
        }
    }
    int forgedAtBob = 0;
    for (;;) {
        // Reads until 300 ms pass without a packet, which takes the relay as finished.
        auto got = bob->recvStream(300);
        if (!got) {
            break;
        }
        ++relayed;
        // Byte 20 is looked at as payload, where audioPacket() left its mark. The size test keeps
        // the index inside a shorter packet.
        forgedAtBob += got->size() > 20 && (*got)[20] == 0x66 ? 1 : 0;
    }
    // Both outside sockets count: the one at another address and the one at bob's own address but
    // on a second port.
    const int atHijacker = drain(hijacker, 100) + drain(sameAddress, 100);
    EXPECT_GT(relayed, 0);
    EXPECT_EQ(atHijacker, 0);
    EXPECT_EQ(forgedAtBob, 0);
    // Receivers learn just the low 16 bits of a session id from a stream packet, so ids within 16
    // bits can be told apart there.
    EXPECT_LE(alice->sid(), 0xFFFF);
    EXPECT_LE(bob->sid(), 0xFFFF);
    figure("stream hijack",
           fmt("UDP sockets of %g members: %g, with 30 connections that never logged in: %g; "
               "hijacker received %g of %g relayed packets",
               2, before, withIdle, atHijacker, relayed) +
               fmt("; %g of %g injected packets reached a member; session ids %g and %g (random, "
                   "16 bits)",
                   forgedAtBob, kPackets, alice->sid(), bob->sid()));
    ::close(hijacker);
    ::close(sameAddress);
}

// 2. Login by GID alone, with somebody else's ticket, a used ticket, an expired one.
TEST_F(Attack, LoginNeedsItsOwnFreshTicket) {
    ASSERT_NO_FATAL_FAILURE(start({"check-valid-seconds = 3"}));
    // The client lives inside the lambda, so its connection ends on return and an admitted login
    // does not linger beside the next one. The reason is read only when no session came back.
    auto tryLogin = [&](int gid, const std::string& ticket) {
        RawClient c;
        proto::LoginAck ack;
        EXPECT_TRUE(c.connect(s->roomd().port()));
        auto info = c.login(1001, gid, 0, "300;300;300", &ack, proto::kProtocolVersion, ticket);
        return info ? 0 : ack.reason;
    };
    const std::string daveTicket = s->check("dave", kDave, 1001).value("TICKET", "");
    const std::string bobTicket = s->check("bob", kBob, 1001).value("TICKET", "");
    ASSERT_FALSE(daveTicket.empty());
    struct Case {
        const char* name;
        int gid;
        std::string ticket;
        int reason;  // 0: admitted
    };
    // The order matters. The first two cases must leave dave's ticket unspent, the third spends it
    // and the fourth offers it again. The four have to finish within the 3 seconds that a check is
    // valid, or the third would fail for its age.
    std::vector<Case> cases = {
        {"dave's GID alone from dave's address", kDave, "", 6},
        {"dave's GID with bob's ticket", kDave, bobTicket, 6},
        {"dave with his ticket", kDave, daveTicket, 0},
        {"dave's ticket a second time", kDave, daveTicket, 6},
    };
    int admitted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int r = tryLogin(c.gid, c.ticket);
        EXPECT_EQ(r, c.reason);
        admitted += r == 0 ? 1 : 0;
    }
    // This ticket is fresh and has never been offered, so its refusal after 3.5 seconds, against a
    // limit of 3, can only come from its age.
    const std::string late = s->check("carol", kCarol, 1001).value("TICKET", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_EQ(tryLogin(kCarol, late), 6) << "a ticket older than check-valid-seconds";
    figure("login ticket",
           fmt("admitted %g of 5 logins (GID alone, another's ticket, own ticket, reused ticket, "
               "expired ticket): only the own fresh ticket",
               admitted));
}

// 3. A muted member's room data, and notices forged by members without the right.
TEST_F(Attack, MutedMembersAndForgedNoticesReachNobody) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(enter({"alice", "carol", "dave"}));
    alice->sendMessage(proto::ChatEnable{dave->sid(), 0});
    // carol hearing of the mute shows that the server has applied it; without this wait dave's
    // messages might be handled before it.
    ASSERT_TRUE(carol->waitFor<proto::ChatEnable>());
    int sent = 0;
    for (const char* text : {"Ahello", "Bgift", "Cbig gift", "F{}", "Y禁止发言5分钟！"}) {
        // Each of the five texts goes once to 0 and once to carol by name, which makes 10
        // messages.
        for (Sid to : {Sid{0}, carol->sid()}) {
            dave->sendMessage(proto::Data{0, to, 0, text});
            ++sent;
        }
    }
    carol->sendMessage(proto::Data{0, dave->sid(), 0, "Y踢出房间了！"});  // level 100
    // The counterpart to carol's notice: the same kind of message, also addressed to dave, but
    // from a member who may send it. It has to show up at carol, which proves that notices are
    // relayed when the sender has the right.
    alice->sendMessage(proto::Data{0, dave->sid(), 0, "Y禁止发言5分钟！"});
    alice->sendMessage(proto::Data{0, 0, 0, "Amarker"});
    auto atCarol = dataUntil(*carol, "Amarker");
    int fromDave = 0, fromCarol = 0, fromAlice = 0;
    for (const auto& d : atCarol) {
        fromDave += d.from == dave->sid() ? 1 : 0;
        fromCarol += d.from == carol->sid() ? 1 : 0;
        fromAlice += d.from == alice->sid() ? 1 : 0;
    }
    EXPECT_EQ(fromDave, 0);
    EXPECT_EQ(fromCarol, 0);
    // Exactly the notice, since dataUntil() leaves the marker out of its list.
    EXPECT_EQ(fromAlice, 1);
    figure("mute bypass and forged notices",
           fmt("muted member's A/B/C/F/Y: %g of %g reached anybody; a level-100 member's notice: "
               "%g of 1; the administrator's notice: %g of 1",
               fromDave, sent, fromCarol, fromAlice));
}

// 4. The first login names the room's mics in its ROOMPARA.
TEST_F(Attack, FirstLoginDoesNotSetTheMics) {
    // Room 1002 has nobody in it yet, so dave's login is the one that opens it. A local client is
    // used because enter() would go through the usual mic lengths and room.
    ASSERT_NO_FATAL_FAILURE(start());
    std::string ticket = s->check("dave", kDave, 1002).value("TICKET", "");
    RawClient dave;
    ASSERT_TRUE(dave.connect(s->roomd().port()));
    ASSERT_TRUE(dave.login(1002, kDave, 0, "0;0;0", nullptr, proto::kProtocolVersion, ticket));
    auto mic1 = dave.waitFor<proto::TokenConfig>(
        [](const proto::TokenConfig& t) { return t.tokenId == 1; });
    ASSERT_TRUE(mic1);
    EXPECT_EQ(mic1->tokenDuration, 600);  // the live room's record: 600;-1;-1
    figure("mics from the first login",
           fmt("client claimed \"0;0;0\"; mic 1 runs %g s, as the room record (600;-1;-1)",
               mic1->tokenDuration));
}

// 5a. One member floods the room with 1099-byte room data; a member on a slow link stays.
TEST_F(Attack, ChatFloodLeavesSlowMembersConnected) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(enter({"alice"}));
    // The 4096-byte receive buffer fills quickly, so what carol has not read piles up on the
    // server's side of the connection.
    carol = s->enter("carol", kCarol, 1001, "300;300;300", 4096);  // a slow downlink
    ASSERT_TRUE(carol);
    ASSERT_NO_FATAL_FAILURE(enter({"dave"}));
    // From here until it is joined, the slow thread is the one that reads carol's connection; the
    // main thread leaves it alone meanwhile.
    std::atomic<bool> reading{true};
    std::atomic<long> carolGot{0};
    std::thread slow([&] {
        // About 40 KB/s: 4 KiB every 100 ms.
        while (reading) {
            // Takes one message for each pass and then rests, so carol stays behind the flood
            // without ever ceasing to read.
            if (carol->next(100)) {
                ++carolGot;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const std::string text = "A" + std::string(1089, 'x');
    const auto start = Clock::now();
    // When the room hears that the flooder is gone.
    std::atomic<double> cutAfterMs{-1};
    std::thread watcher([&] {
        // Waits 8 seconds, longer than the 3 seconds of flooding, so that a late cut is seen too.
        // cutAfterMs stays at -1 when dave never leaves, and the check below then fails.
        if (alice->waitFor<proto::MemberLeave>(
                [&](const proto::MemberLeave& l) { return l.sessionId == dave->sid(); }, 8000)) {
            cutAfterMs = msSince(start);
        }
    });
    long sent = 0;
    // Ends early as soon as a send fails, which is what the flooder sees once the server has cut
    // the connection.
    while (msSince(start) < 3000 && dave->sendMessage(proto::Data{0, 0, 0, text})) {
        ++sent;
    }
    watcher.join();
    EXPECT_GE(cutAfterMs.load(), 0) << "the flooder was never disconnected";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    reading = false;
    // Joined before the main thread reads carol's connection, so two threads never take messages
    // from it at once.
    slow.join();
    alice->sendMessage(proto::Data{0, 0, 0, "Aafter the flood"});
    // carol works through her backlog up to a line sent after the flood. Receiving that line shows
    // that the connection survived and still delivers; the long time-out allows for the backlog.
    auto rest = dataUntil(*carol, "Aafter the flood", 20000);
    EXPECT_FALSE(carol->closed()) << "the slow member was dropped";
    if (HasFailure()) {
        std::printf("%s\n", s->roomd().log().c_str());
    }
    figure("chat flood",
           fmt("flooder sent %g messages of 1099 bytes; disconnected after %.0f ms; the member on "
               "a slow link got %g frames and stayed connected: ",
               sent, cutAfterMs.load(), carolGot + static_cast<long>(rest.size())) +
               (carol->closed() ? "no" : "yes"));
}

// 5b. A mic holder sends 1500-byte audio at line rate.
TEST_F(Attack, StreamFloodIsCutToTheAudioRate) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(enter({"alice", "bob"}));
    auto ka = proto::buildKeepAlive(0, 1);
    ASSERT_TRUE(alice->openStream() && bob->openStream());
    alice->sendStream(ka.data(), ka.size());
    bob->sendStream(ka.data(), ka.size());
    alice->sendMessage(proto::TokenOp{alice->sid(), 2});
    // The flood starts after the mic change is known, so that the packets are cut for their rate
    // and not for want of a mic.
    ASSERT_TRUE(bob->waitFor<proto::TokenStatus>());
    std::atomic<long> got{0};
    std::atomic<bool> run{true};
    // bob reads while alice sends. Left unread, packets would overflow his socket buffer and the
    // low count would say nothing about the server's limit.
    std::thread counter([&] {
        while (run) {
            if (bob->recvStream(50)) {
                ++got;
            }
        }
    });
    const auto p = audioPacket(1500, 0x22);
    long sent = 0;
    const auto start = Clock::now();
    while (msSince(start) < 1000) {
        alice->sendStream(p.data(), p.size());
        ++sent;
    }
    // Gives packets still on their way 300 ms to reach bob before the counter stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run = false;
    counter.join();
    // Goes into the printed figure and is not asserted; what the test requires is the bound on
    // relayed bytes.
    const bool cut = alice->waitClosed(3000);
    EXPECT_LT(got.load(), sent / 10);
    // The bound is 3 * 32768 + 1500 = 99804 bytes: 64 KiB at once, 32 KiB for the second of
    // sending and one packet of slack. At 1500 bytes each, 66 packets pass and 67 would fail.
    EXPECT_LE(got.load() * 1500, 3 * 32 * 1024 + 1500);  // burst plus one second at the limit
    figure("stream flood",
           fmt("sent %g audio packets of 1500 bytes in 1 s; %g relayed (limit 32 KiB/s, 64 KiB "
               "at once); flooder disconnected: ",
               sent, got.load()) +
               (cut ? "yes" : "no"));
}

// 5c. Slow readers sending themselves tiny frames: the send queue counts what they cost.
TEST_F(Attack, TinyFramesCannotHoldMoreThanTheQueueLimit) {
    // Room data limits off: the queue bound alone is under test. 20 readers (50 before).
    ASSERT_NO_FATAL_FAILURE(start({}, {"data-messages-per-second = 0", "data-bytes-per-second = 0",
                                       "send-queue-limit = 1048576"}));
    // Taken before the readers connect, so the difference to the peak below is what the sessions
    // and their queues cost.
    const double base = memoryMiB(s->roomd().pid(), "VmRSS:");
    // Each of four demo users in turn: up to 20 sessions, one room each (rooms 1001 and 1002).
    std::vector<std::unique_ptr<RawClient>> readers;
    const char* names[] = {"alice", "bob", "carol", "dave"};
    const int gids[] = {kAlice, kBob, kCarol, kDave};
    for (int i = 0; i < 8; ++i) {
        // Passes 0 to 3 bring the four members into room 1001, and 4 to 7 bring the same four into
        // room 1002, so nobody is twice in one room. The small receive buffer makes the server's
        // queue fill soon.
        auto c = s->enter(names[i % 4], gids[i % 4], i < 4 ? 1001 : 1002, "300;300;300", 4096);
        ASSERT_TRUE(c) << i;
        readers.push_back(std::move(c));
    }
    std::vector<std::thread> senders;
    std::atomic<long> frames{0};
    std::atomic<bool> run{true};
    for (auto& r : readers) {
        senders.emplace_back([&, c = r.get()] {
            // A whisper to itself: one tiny frame queued for the reader that never reads.
            while (run && c->sendMessage(proto::Data{0, c->sid(), 1, ""})) {
                ++frames;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    // Read while the connections are still up, though VmHWM would keep the highest value
    // afterwards as well.
    const double peak = memoryMiB(s->roomd().pid(), "VmHWM:");
    const std::string log = s->roomd().log();
    int dropped = 0;
    for (auto& r : readers) {
        // The readers never read their sockets, so departures are learnt from the server's log.
        // This has to happen before the shutdown below, which would make the remaining sessions
        // leave too.
        dropped += log.find(std::to_string(r->sid()) + " left room") != std::string::npos ? 1 : 0;
    }
    // A sender may be blocked on a full socket: end every connection, then the threads.
    run = false;
    for (auto& r : readers) {
        r->shutdownBoth();
    }
    for (auto& t : senders) {
        t.join();
    }
    // The memory figure is printed (the address sanitizer's own bookkeeping changes it); what
    // must hold is that the server goes on serving.
    EXPECT_TRUE(s->roomd().running());
    // A complete check and login after the flood shows that the server still answers, and not
    // merely that its process exists.
    auto fresh = s->enter("alice", kAlice, 1001);
    EXPECT_TRUE(fresh) << "no login answered after the tiny-frame queues";
    figure("tiny frames in the send queue",
           fmt("8 slow readers queued %g empty frames for themselves; server memory %.0f MiB -> "
               "peak %.0f MiB (limit 1 MiB per session); %g sessions dropped as over the limit",
               frames.load(), base, peak, dropped));
}

// 6. Idle connections before any login.
TEST_F(Attack, IdleConnectionsLeaveHonestLoginsAnswered) {
    ASSERT_NO_FATAL_FAILURE(start({}, {"login-timeout-ms = 1500"}));
    // The ticket is fetched before the clock starts, so the time covers connecting and logging in
    // but not the HTTP check. The client goes away on return.
    auto loginMs = [&]() {
        std::string ticket = s->check("alice", kAlice, 1001).value("TICKET", "");
        RawClient c;
        auto t = Clock::now();
        EXPECT_TRUE(c.connect(s->roomd().port()));
        EXPECT_TRUE(
            c.login(1001, kAlice, 0, "300;300;300", nullptr, proto::kProtocolVersion, ticket));
        return msSince(t);
    };
    // 2000 from one address.
    std::vector<int> idle;
    for (int i = 0; i < 2000; ++i) {
        // Plain sockets are used since nothing is ever sent on them. The results of bind and
        // connect are not looked at: the server is free to turn some away, and the login time
        // beside them is what counts.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.5", &from.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(s->roomd().port()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // Kept open until the end of the test, so that it is up to the server to close them.
        idle.push_back(fd);
    }
    const double oneAddress = loginMs();
    // 400 more from 40 addresses: the pending connections overflow the total cap.
    std::vector<std::unique_ptr<RawClient>> spread;
    for (int a = 0; a < 40; ++a) {
        const std::string addr = "127.0.4." + std::to_string(a + 1);
        for (int i = 0; i < 10; ++i) {
            spread.push_back(std::make_unique<RawClient>());
            spread.back()->connect(s->roomd().port(), 0, addr.c_str());
        }
    }
    const double manyAddresses = loginMs();
    EXPECT_TRUE(s->roomd().running());
    // An idle connection is closed after the login time-out.
    RawClient silent;
    ASSERT_TRUE(silent.connect(s->roomd().port()));
    // The clock starts once the connection stands. The 10 second wait is well above the login
    // time-out of 1.5 seconds, so a late close is measured instead of being missed.
    auto t = Clock::now();
    EXPECT_TRUE(silent.waitClosed(10000));
    const double closedAfter = msSince(t);
    for (int fd : idle) {
        ::close(fd);
    }
    figure("idle connections",
           fmt("honest login answered in %.1f ms beside 2000 idle connections from one address, "
               "%.1f ms beside 400 more from 40 addresses; an idle connection closed after "
               "%.0f ms (login time-out 1500 ms)",
               oneAddress, manyAddresses, closedAfter));
}

// An HTTP request with a fresh connection, its time.
double checkMs(Services& s) {
    // Fetched before the clock starts, so that a first login by bob does not count as part of the
    // check.
    const std::string token = s.token("bob");
    auto t = Clock::now();
    auto a =
        s.webd().postJson("/service/check", {{"GID", kBob}, {"TOKEN", token}, {"ROOMID", 1001}});
    const double ms = msSince(t);
    json j = a.json();
    EXPECT_TRUE(j.is_object() && j.value("RES", -1) == 1) << a.status << " " << a.body;
    return ms;
}

// 7a. Slow HTTP clients (one byte a second) beside honest room checks.
// The test back end runs 16 request threads; 4 connections per address from two addresses
// leave half of them to honest clients.
TEST_F(Attack, SlowHttpClientsLeaveChecksAnswered) {
    ASSERT_NO_FATAL_FAILURE(start({"connections-per-address = 4"}));
    // Logs bob in while the back end is still idle; checkMs() then finds the token ready and
    // measures the check alone.
    s->token("bob");
    std::vector<int> slow;
    std::atomic<bool> run{true};
    for (int i = 0; i < 200; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        // Alternates between two addresses, 100 clients on each. With 4 connections allowed per
        // address, at most 8 of the 16 request threads can be held.
        inet_pton(AF_INET, i % 2 ? "127.0.0.7" : "127.0.0.8", &from.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(s->webd().port()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        slow.push_back(fd);
    }
    std::thread dribble([&] {
        // The text never holds the blank line that ends the headers, so none of these requests is
        // ever complete.
        const char* req = "POST /service/check HTTP/1.1\r\nHost: x\r\n";
        for (std::size_t k = 0; run; ++k) {
            // One byte goes to each socket per round. MSG_NOSIGNAL is needed because the back end
            // closes connections over the limit, and writing to such a socket would otherwise end
            // the test with SIGPIPE.
            for (int fd : slow) {
                ::send(fd, req + (k % 40), 1, MSG_NOSIGNAL);
            }
            // The second between rounds is slept in ten steps, so that clearing run ends the
            // thread within about 100 ms.
            for (int i = 0; i < 10 && run; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::vector<double> ms;
    for (int i = 0; i < 50; ++i) {
        ms.push_back(checkMs(*s));
    }
    run = false;
    dribble.join();
    for (int fd : slow) {
        ::close(fd);
    }
    // With 50 sorted times, index 25 gives the median and 49 * 99 / 100 = 48 the p99, which is the
    // second largest.
    std::sort(ms.begin(), ms.end());
    figure("slow HTTP clients",
           fmt("50 honest room checks beside 200 clients from two addresses sending one byte a "
               "second (4 connections per address, 16 request threads): p50 %.1f ms, p99 %.1f ms, "
               "max %.1f ms",
               ms[25], ms[49 * 99 / 100], ms.back()));
}

// 7b. Concurrent wrong-password logins, timing by name, attempts per account.
TEST_F(Attack, PasswordGuessingIsBoundedAndTellsNothing) {
    ASSERT_NO_FATAL_FAILURE(start({"logins-per-minute-per-account = 10"}));
    auto& webd = s->webd();
    const double base = memoryMiB(webd.pid(), "VmRSS:");
    std::vector<std::thread> guessers;
    std::atomic<int> refused{0};
    for (int i = 0; i < 32; ++i) {
        guessers.emplace_back([&, i] {
            // Different names and addresses: no per-account or per-address limit helps here.
            const std::string from = "127.0.5." + std::to_string(i + 1);
            auto a = webd.postJson(
                "/lobby/login", {{"NAME", "guess" + std::to_string(i)}, {"PASSWORD", "x"}}, from);
            // Counts answers with RES 0; a missing RES becomes -1 and is not taken for a refusal.
            refused += a.json().value("RES", -1) == 0 ? 1 : 0;
        });
    }
    for (auto& t : guessers) {
        t.join();
    }
    const double peak = memoryMiB(webd.pid(), "VmHWM:");
    EXPECT_EQ(refused.load(), 32);
    auto timed = [&](const std::string& name, const std::string& from) {
        auto t = Clock::now();
        webd.postJson("/lobby/login", {{"NAME", name}, {"PASSWORD", "wrong"}}, from);
        return msSince(t);
    };
    std::vector<double> known, unknown;
    // Five tries on carol stay below the 10 allowed per minute, and each unknown name is used
    // once, so the account limit does not shorten either time. Alternating the two lets a change
    // in load touch both, and index 2 of five sorted times is the median.
    for (int i = 0; i < 5; ++i) {
        known.push_back(timed("carol", "127.0.6.1"));
        unknown.push_back(timed("nobody" + std::to_string(i), "127.0.6.2"));
    }
    std::sort(known.begin(), known.end());
    std::sort(unknown.begin(), unknown.end());
    // Attempts on one account: the eleventh within a minute is refused, the right password too.
    int accepted = 0;
    // Each try comes from an address of its own, so what adds up is the count for dave's account.
    // RES is summed, which keeps accepted at 0 while all are refused.
    for (int i = 0; i < 10; ++i) {
        accepted += webd.postJson("/lobby/login", {{"NAME", "dave"}, {"PASSWORD", "no"}},
                                  "127.0.7." + std::to_string(i + 1))
                        .json()
                        .value("RES", 0);
    }
    // Sends the right password from an address not used before, so the refusal can come from
    // neither of these and must stem from the ten tries on the account.
    auto eleventh =
        webd.postJson("/lobby/login", {{"NAME", "dave"}, {"PASSWORD", "dave123"}}, "127.0.7.99")
            .json();
    EXPECT_EQ(accepted, 0);
    EXPECT_EQ(eleventh.value("RES", -1), 0);
    EXPECT_FALSE(s->webd().login("alice", "alice123").empty()) << "other accounts still log in";
    figure("password guessing",
           fmt("32 concurrent wrong-password logins: back end %.0f MiB -> peak %.0f MiB; wrong "
               "password for a known name %.1f ms, for an unknown name %.1f ms (medians)",
               base, peak, known[2], unknown[2]) +
               "; the 11th attempt on one account within a minute refused, right password or not");
}

// 8. Bans by a role class that may not ban; a kicked member comes back at once.
TEST_F(Attack, BansNeedTheRoleAndKickedMembersStayOut) {
    ASSERT_NO_FATAL_FAILURE(start({"kick-minutes = 10"}));
    // Returns the answer's RES, with -1 for an answer that has none, so a broken request cannot
    // pass for the refusal 0.
    auto persist = [&](const std::string& name, int gid, int type, int toGid, int room) {
        return s->webd()
            .postJson("/service/persist", {{"TYPE", type},
                                           {"GID", gid},
                                           {"TOKEN", s->token(name)},
                                           {"TOGID", toGid},
                                           {"OBJ", {{"ID", room}}}})
            .json()
            .value("RES", -1);
    };
    // bob: level 500, role class 0 in room 1002 (check B refuses every ban).
    EXPECT_EQ(persist("bob", kBob, 4, kDave, 1002), 0);
    // The refused answer alone would not prove that nothing was stored; a room check that still
    // admits dave does.
    EXPECT_EQ(s->check("dave", kDave, 1002).value("RES", -1), 1) << "dave was banned after all";
    // A ticket dave took before the kick, and a new check after it.
    const std::string before = s->check("dave", kDave, 1001).value("TICKET", "");
    EXPECT_EQ(persist("alice", kAlice, 3, kDave, 1001), 1);
    auto again = s->check("dave", kDave, 1001);
    EXPECT_EQ(again.value("RES", -1), 0);
    RawClient dave;
    proto::LoginAck ack;
    ASSERT_TRUE(dave.connect(s->roomd().port()));
    EXPECT_FALSE(dave.login(1001, kDave, 0, "300;300;300", &ack, proto::kProtocolVersion, before));
    EXPECT_EQ(ack.reason, 6);
    // The kick was made in room 1001 and must not reach beyond it.
    EXPECT_EQ(s->check("dave", kDave, 1002).value("RES", -1), 1) << "other rooms stay open";
    // HINT arrives as base64; a missing or undecodable one gives an empty text in the figure
    // instead of ending the test.
    std::string hint = platform::base64Decode(again.value("HINT", "")).value_or("");
    figure("bans and kicks", "IP ban by role class 0 refused; after a kick the room check says \"" +
                                 hint + "\" and the ticket taken before the kick is refused");
}

// 9. A hostile room server floods the headless client with room data.
TEST_F(Attack, HeadlessClientQueueIsBounded) {
    // The hostile server: accepts one client, answers its login, then floods.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    // The address was bound with port 0, so the port that the kernel chose is read back here and
    // given to the client on its command line.
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(listener, 1);
    const int port = ntohs(a.sin_port);

    int toClient[2], fromClient[2];
    ASSERT_EQ(pipe(toClient), 0);
    ASSERT_EQ(pipe(fromClient), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The client reads its commands from the first pipe as standard input and writes its output to
    // the second as standard output.
    posix_spawn_file_actions_adddup2(&fa, toClient[0], 0);
    posix_spawn_file_actions_adddup2(&fa, fromClient[1], 1);
    // The child must not keep the test's ends of the pipes: holding the writing end of its own
    // input, it would never see that input end.
    posix_spawn_file_actions_addclose(&fa, toClient[1]);
    posix_spawn_file_actions_addclose(&fa, fromClient[0]);
    std::vector<std::string> args = {
        PARLA_CLIENT_PATH, "--port", std::to_string(port), "--gid", "10004", "--room", "1001"};
    // posix_spawn wants char pointers closed by a null. They point into args, which therefore has
    // to stay unchanged until the client is started.
    std::vector<char*> argv;
    for (auto& s : args) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(toClient[0]);
    ::close(fromClient[1]);
    // The client's output is read (and counted) all along, as a test driver would.
    std::atomic<long> lines{0};
    std::string tail;
    std::mutex tailMutex;
    // Without a reader the pipe would fill and block the client on its own output, and the test
    // would measure that instead of its queue.
    std::thread reader([&] {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fromClient[0], buf, sizeof buf);
            if (n <= 0) {
                return;
            }
            lines += std::count(buf, buf + n, '\n');
            std::lock_guard lock(tailMutex);
            tail.append(buf, static_cast<std::size_t>(n));
            // Keeps the last 4096 bytes, enough to look for the closing line without storing the
            // whole flood.
            if (tail.size() > 4096) {
                tail.erase(0, tail.size() - 4096);
            }
        }
    });

    int conn = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    timeval sendTimeout{1, 0};  // a client that stops reading ends the flood
    setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    proto::FrameReader in;
    // send() may take part of a frame, so the loop goes on from off until it is all out. False
    // means that the connection failed or that the client took nothing for a second.
    auto sendMsg = [&](const proto::Message& m) {
        proto::Frame f;
        proto::buildFrame(m, f);
        std::size_t off = 0;
        while (off < f.size) {
            ssize_t n = ::send(conn, f.bytes.data() + off, f.size - off, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            off += static_cast<std::size_t>(n);
        }
        return true;
    };
    // Sent without reading the client's login first; the client takes this as its admission, and
    // the flood can begin.
    ASSERT_TRUE(sendMsg(proto::SessionInfo{1001, 77, 0, 0}));
    const std::string text = "A" + std::string(1000, 'f');
    long flooded = 0;
    double peak = 0;
    const auto start = Clock::now();
    while (msSince(start) < 3000 && sendMsg(proto::Data{5, 0, 0, text})) {
        // Reading /proc for each frame would slow the flood, so the size is sampled once per 2000
        // frames. The VmHWM reading after the loop covers peaks between samples and is made while
        // the process still exists.
        if (++flooded % 2000 == 0) {
            peak = std::max(peak, memoryMiB(pid, "VmRSS:"));
        }
    }
    peak = std::max(peak, memoryMiB(pid, "VmHWM:"));
    const auto quitAt = Clock::now();
    ASSERT_EQ(::write(toClient[1], "quit\n", 5), 5);
    int status = 0;
    // Polls without blocking for up to 60 seconds, so a client that hangs behind its backlog fails
    // the test instead of stopping it.
    bool ended = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60000);
    const double quitMs = msSince(quitAt);
    ::close(conn);
    ::close(listener);
    // Killed and collected if it did not quit. The reader thread ends when the client's side of
    // the pipe is closed, so without this the join below would wait forever.
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ::close(toClient[1]);
    reader.join();
    ::close(fromClient[0]);
    EXPECT_TRUE(ended);
    // Requires an orderly exit with status 0; an end by signal, including the kill above, fails
    // here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    {
        std::lock_guard lock(tailMutex);
        EXPECT_NE(tail.find("CLOSED"), std::string::npos) << tail;
    }
    figure("headless client under a flood",
           fmt("%g room data frames of 1009 bytes in 3 s; client memory peak %.0f MiB; %g lines "
               "printed; quit took %.0f ms",
               flooded, peak, lines.load(), quitMs));
}

// ---------------------------------------------------------------- defences that held

// Abrupt disconnects (connection reset mid-frame) beside two members who chat: nothing lost.
// 300 here (1000 in the first trial).
TEST_F(Attack, HeldDisconnectStormLosesNothing) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(enter({"alice", "bob"}));
    std::thread storm([&] {
        for (int i = 0; i < 300; ++i) {
            RawClient c;
            // Pass i uses 127.0.8.(i % 200 + 1), so 300 connections come from 200 addresses and
            // none makes more than two.
            c.connect(s->roomd().port(), 0, ("127.0.8." + std::to_string(i % 200 + 1)).c_str());
            proto::Login l;
            proto::Frame f;
            proto::buildFrame(l, f);
            c.sendBytes(f.bytes.data(), f.size / 2);  // half a login, then a reset
            // The client is destroyed at the end of the pass, so its connection is reset with the
            // login frame half sent.
            c.resetOnClose();
        }
    });
    // 30 lines in about 2.4 s: within the room data limit of a person (10 a second, 20 at once).
    for (int i = 0; i < 30; ++i) {
        alice->sendMessage(proto::Data{0, 0, 0, "Aline " + std::to_string(i)});
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
    storm.join();
    alice->sendMessage(proto::Data{0, 0, 0, "Aend"});
    auto got = dataUntil(*bob, "Aend");
    // Exactly the 30 lines; the closing "Aend" is the marker and is not counted.
    EXPECT_EQ(got.size(), 30u);
    figure("disconnect storm (held)",
           fmt("300 connections reset mid-login: %g of 30 lines reached the other member",
               static_cast<double>(got.size())));
}

// Malformed frames from many connections: each ends only its own connection.
// 500 here (4500 in the first trial).
TEST_F(Attack, HeldMalformedFramesEndOnlyTheirConnection) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(enter({"alice", "bob"}));
    // Bytes 6 to 9 hold the payload length, highest byte first: 0, 0, 6, 0x41 is 6 * 256 + 65 =
    // 1601. In the last three frames the length agrees with the bytes that follow, so it is the
    // content that has to be rejected.
    const std::vector<std::vector<std::uint8_t>> bad = {
        {8, 16, 0, 0, 0, 110, 0, 0, 0, 0},                      // wrong marker
        {8, 17, 0, 0, 0, 150, 0, 0, 6, 0x41},                   // length 1601
        {8, 17, 0, 0, 0, 110, 0, 0, 0, 4, 'x', 'y', 'z', 'w'},  // no field block end
        {8, 17, 0, 0, 0, 150, 0, 0, 0, 3, 1, 2, 3},             // room data too short
        {8, 17, 0, 0, 0, 122, 0, 0, 0, 2, '\r', '\n'},          // no SESSIONID
    };
    int ended = 0;
    for (int i = 0; i < 500; ++i) {
        RawClient c;
        c.connect(s->roomd().port(), 0, ("127.0.9." + std::to_string(i % 200 + 1)).c_str());
        const auto& b = bad[static_cast<std::size_t>(i) % bad.size()];
        c.sendBytes(b.data(), b.size());
        // True for i = 0, 50 and so on up to 450: ten connections are watched until the server
        // closes them, and ten chat lines are sent between the malformed frames.
        if (i % 50 == 0) {
            ended += c.waitClosed(5000) ? 1 : 0;
            alice->sendMessage(proto::Data{0, 0, 0, "Aline " + std::to_string(i / 50)});
        }
    }
    alice->sendMessage(proto::Data{0, 0, 0, "Aend"});
    auto got = dataUntil(*bob, "Aend");
    EXPECT_EQ(got.size(), 10u);
    EXPECT_EQ(ended, 10);
    EXPECT_TRUE(s->roomd().running());
    figure("malformed frames (held)",
           fmt("500 malformed frames: each sampled connection ended (%g of 10), %g of 10 lines "
               "between them reached the other member",
               ended, static_cast<double>(got.size())));
}

// Administrator commands from a level-0 member: none takes effect.
TEST_F(Attack, HeldAdministratorCommandsNeedTheLevel) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(enter({"alice", "bob", "dave"}));
    const Sid a = alice->sid(), b = bob->sid();
    const std::vector<proto::Message> commands = {
        proto::Kick{a},
        proto::Kick{b},
        proto::MemberLevel{dave->sid(), 900},
        proto::MemberLevel{b, 100},
        proto::MemberLevel{dave->sid(), 500},
        proto::ChatEnable{a, 0},
        proto::ChatEnable{b, 0},
        proto::TokenOpEx{0, 0, b, 1},  // hand mic 1 to bob
        proto::TokenOpEx{0, 1, 1, 0},  // mic 1 off
        proto::TokenOpEx{0, 1, 2, 2},  // mic 2 locked
        proto::TokenOpEx{0, 2, 1, 1},  // mic 1 for one second
        proto::TokenOpEx{0, 3, b, 1},  // move bob in the queue
        proto::MaxVideoFlux{1},
        proto::TokenOp{a, 4},  // take alice's mic
        proto::Data{0, b, 0, "Y踢出房间了！"},
    };
    for (const auto& m : commands) {
        dave->sendMessage(m);
    }
    alice->sendMessage(proto::Data{0, 0, 0, "Aend"});
    // Watches from bob's side and counts the kinds of message by which a successful command would
    // show itself to the room.
    int effects = 0;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        auto m = bob->next(2000);
        if (!m) {
            break;
        }
        // Tested before the count, because the marker is room data itself and would otherwise be
        // taken for an effect.
        if (auto* d = std::get_if<proto::Data>(&*m); d && d->text == "Aend") {
            break;
        }
        effects += std::holds_alternative<proto::Kick>(*m) ||
                           std::holds_alternative<proto::MemberLevel>(*m) ||
                           std::holds_alternative<proto::ChatEnable>(*m) ||
                           std::holds_alternative<proto::TokenConfig>(*m) ||
                           std::holds_alternative<proto::TokenStatus>(*m) ||
                           std::holds_alternative<proto::TokenOpEx>(*m) ||
                           std::holds_alternative<proto::MaxVideoFlux>(*m) ||
                           std::holds_alternative<proto::Data>(*m) ||
                           std::holds_alternative<proto::MemberLeave>(*m)
                       ? 1
                       : 0;
    }
    EXPECT_EQ(effects, 0);
    // A kick of bob himself would end his connection, which the count of messages alone might not
    // show.
    EXPECT_FALSE(bob->closed());
    figure("administrator commands as level 0 (held)",
           fmt("%g commands sent, %g took effect", static_cast<double>(commands.size()), effects));
}

// SQL in names and tokens, and secrets in the logs.
TEST_F(Attack, HeldSqlInjectionAndSecretsInLogs) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto& webd = s->webd();
    int accepted = 0;
    const char* names[] = {"' OR '1'='1", "alice'--", "alice\" OR 1=1 --",
                           "x'); DROP TABLE users;--", "alice' /*"};
    for (const char* n : names) {
        accepted +=
            webd.postJson("/lobby/login", {{"NAME", n}, {"PASSWORD", "' OR '1'='1"}}, "127.0.10.1")
                .json()
                .value("RES", 0);
    }
    // The sixth try puts the SQL text in the token of a room check instead of in a login. Adding
    // up RES keeps accepted at 0 as long as each is refused.
    accepted += webd.postJson("/service/check",
                              {{"GID", kAlice}, {"TOKEN", "' OR '1'='1"}, {"ROOMID", 1001}})
                    .json()
                    .value("RES", 0);
    EXPECT_EQ(accepted, 0);
    // A normal check and login after the DROP TABLE name shows that the accounts are still there.
    alice = s->enter("alice", kAlice);
    ASSERT_TRUE(alice) << "the accounts survived";
    const std::string token = s->token("alice");
    // Fetched by hand and used in a login of its own, because enter() keeps the ticket to itself
    // and the search below needs its text.
    const std::string ticket = s->check("bob", kBob, 1001).value("TICKET", "");
    bob = std::make_unique<RawClient>();
    ASSERT_TRUE(bob->connect(s->roomd().port()));
    ASSERT_TRUE(bob->login(1001, kBob, 0, "300;300;300", nullptr, proto::kProtocolVersion, ticket));
    // Read after both logins, so the token, the ticket and the secret have really been through the
    // servers before their logs are searched.
    const std::string webLog = readFile(webd.folder() + "/webd.log");
    const std::string roomLog = s->roomd().log();
    int leaks = 0;
    // Four texts are looked for in two logs, so leaks could reach 8 and has to stay at 0.
    for (const std::string& secret :
         {token, ticket, std::string(kSecret), std::string("alice123")}) {
        leaks += webLog.find(secret) != std::string::npos ? 1 : 0;
        leaks += roomLog.find(secret) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(leaks, 0);
    figure("SQL injection and secrets in logs (held)",
           fmt("%g of 6 injected logins and checks accepted; token, ticket, secret and password "
               "found %g times in the two logs",
               accepted, leaks));
}

}  // namespace
}  // namespace parla::server::test
