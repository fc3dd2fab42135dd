// Through real proxies started by the test on loopback: tinyproxy for HTTP CONNECT
// and Dante's danted for SOCKS5 (CONNECT and UDP ASSOCIATE).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "net/NetlaneLib.h"
#include "tools/testenv/MissingPart.h"

namespace parla::net::test {

namespace {

constexpr const char* kTestUser = "netlanetest";
constexpr const char* kTestPassword = "Nl-test-7341";

// One proxy process with its own config, log and pid file in a temporary folder.
class ProxyProcess {
  public:
    int port() const { return port_; }
    std::string log() const {
        std::string text;
        for (const char* name : {"proxy.log", "stdout.log"}) {
            FILE* f = fopen(dir_.file(name).c_str(), "r");
            if (!f) {
                continue;
            }
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) {
                text.append(buffer, n);
            }
            fclose(f);
        }
        return text;
    }

    // Starts tinyproxy allowing CONNECT to connectPort; with a user, BasicAuth is on.
    bool startTinyproxy(int connectPort, const std::string& user, const std::string& password,
                        std::string& why) {
        std::string program = findProgram("tinyproxy");
        if (program.empty()) {
            why = "tinyproxy is not installed (Debian package tinyproxy)";
            return false;
        }
        port_ = probeFreeTcpPort();
        std::string config = "Port " + std::to_string(port_) +
                             "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
                             "PidFile \"" +
                             dir_.file("proxy.pid") + "\"\nLogFile \"" + dir_.file("proxy.log") +
                             "\"\nLogLevel Info\nAllow 127.0.0.1\nConnectPort " +
                             std::to_string(connectPort) + "\n";
        if (!user.empty()) {
            config += "BasicAuth " + user + " " + password + "\n";
        }
        dir_.write("tinyproxy.conf", config);
        return launch({program, "-d", "-c", dir_.file("tinyproxy.conf")}, why);
    }

    // Starts danted with one SOCKS method: "none" or "username" (system accounts).
    bool startDante(const std::string& method, std::string& why) {
        std::string program = findProgram("danted");
        if (program.empty()) {
            why = "danted is not installed (Debian package dante-server)";
            return false;
        }
        port_ = probeFreeTcpPort();
        std::string config = "logoutput: " + dir_.file("proxy.log") +
                             "\ninternal: 127.0.0.1 port = " + std::to_string(port_) +
                             "\nexternal: 127.0.0.1\nsocksmethod: " + method +
                             "\nclientmethod: none\n";
        if (geteuid() == 0) {
            config += "user.privileged: root\nuser.unprivileged: nobody\n";
        }
        config +=
            "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
            "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: bind connect udpassociate "
            "udpreply }\n"
            "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n";
        dir_.write("danted.conf", config);
        return launch({program, "-f", dir_.file("danted.conf"), "-p", dir_.file("proxy.pid")}, why);
    }

  private:
    bool launch(const std::vector<std::string>& argv, std::string& why) {
        if (!daemon_.start(argv, dir_.file("stdout.log")) ||
            !daemon_.waitForTcpPort(port_, 20000)) {
            why = argv[0] + " did not start listening on port " + std::to_string(port_) + ":\n" +
                  log();
            daemon_.stop();
            return false;
        }
        return true;
    }

    TempDir dir_;
    Daemon daemon_;
    int port_ = 0;
};

class ThroughProxy : public ::testing::Test {
  protected:
    void SetUp() override { ensureInitialised(); }

    // Sends a few frames through an open TCP handle and expects them back.
    static void expectTcpEcho(NetHandle h) {
        for (int size : {1, 1600, 40000}) {
            std::string frame(static_cast<size_t>(size), static_cast<char>('a' + size % 26));
            frame[0] = '<';
            ASSERT_EQ(NetSend(h, frame.data(), size), size);
            std::string back(static_cast<size_t>(size), '\0');
            ASSERT_EQ(NetRecv(h, back.data(), size), size);
            EXPECT_EQ(back, frame);
        }
    }

    static void expectUdpEcho(NetHandle h) {
        for (int size : {44, 1500}) {
            std::string datagram(static_cast<size_t>(size), static_cast<char>('0' + size % 10));
            std::string back(2000, '\0');
            ASSERT_EQ(NetSend(h, datagram.data(), size), size);
            ASSERT_EQ(recvWithin(h, back.data(), 2000, 10000), size);
            EXPECT_EQ(back.substr(0, static_cast<size_t>(size)), datagram);
        }
    }
};

TEST_F(ThroughProxy, TinyproxyConnect) {
    TcpEchoServer echo;
    ProxyProcess proxy;
    std::string why;
    if (findProgram("tinyproxy").empty()) {
        PARLA_MISSING_PART("tinyproxy is not installed (Debian package tinyproxy)");
    }
    ASSERT_TRUE(proxy.startTinyproxy(echo.port(), "", "", why)) << why;
    NetHandle h = NetOpen("127.0.0.1", echo.port(), NET_PROTO_TCP, "127.0.0.1", proxy.port(),
                          NET_PROXY_HTTP, nullptr, nullptr, 0, "hi", 2);
    ASSERT_GT(h, 0) << proxy.log();
    char back[2];
    ASSERT_EQ(NetRecv(h, back, 2), 2);
    EXPECT_EQ(std::string(back, 2), "hi");
    expectTcpEcho(h);
    NetClose(h);
    // A port the proxy does not allow is refused with an error status.
    EXPECT_EQ(NetOpen("127.0.0.1", echo.port() == 65535 ? 1 : echo.port() + 1, NET_PROTO_TCP,
                      "127.0.0.1", proxy.port(), NET_PROXY_HTTP, nullptr, nullptr, 0, nullptr, 0),
              0);
}

TEST_F(ThroughProxy, TinyproxyBasicAuth) {
    TcpEchoServer echo;
    ProxyProcess proxy;
    std::string why;
    if (findProgram("tinyproxy").empty()) {
        PARLA_MISSING_PART("tinyproxy is not installed (Debian package tinyproxy)");
    }
    // tinyproxy's config takes only [-a-z0-9._] in BasicAuth.
    ASSERT_TRUE(proxy.startTinyproxy(echo.port(), "parla", "pa.ss-w0rd_", why)) << why;
    struct Case {
        const char* what;
        const char* user;
        const char* password;
        int authFlag;
        bool opens;
    };
    const Case cases[] = {
        {"right credentials", "parla", "pa.ss-w0rd_", 1, true},
        {"no credentials: 407", "parla", "pa.ss-w0rd_", 0, false},
        {"wrong password", "parla", "pass", 1, false},
    };
    for (const Case& c : cases) {
        NetHandle h = NetOpen("127.0.0.1", echo.port(), NET_PROTO_TCP, "127.0.0.1", proxy.port(),
                              NET_PROXY_HTTP, c.user, c.password, c.authFlag, nullptr, 0);
        if (!c.opens) {
            EXPECT_EQ(h, 0) << c.what;
            continue;
        }
        ASSERT_GT(h, 0) << c.what << "\n" << proxy.log();
        expectTcpEcho(h);
        NetClose(h);
    }
}

TEST_F(ThroughProxy, DanteWithoutAuthentication) {
    TcpEchoServer tcpEcho;
    UdpEchoServer udpEcho;
    ProxyProcess proxy;
    std::string why;
    if (findProgram("danted").empty()) {
        PARLA_MISSING_PART("danted is not installed (Debian package dante-server)");
    }
    ASSERT_TRUE(proxy.startDante("none", why)) << why;
    NetHandle tcp = NetOpen("127.0.0.1", tcpEcho.port(), NET_PROTO_TCP, "127.0.0.1", proxy.port(),
                            NET_PROXY_SOCKS5, nullptr, nullptr, 0, "xy", 2);
    ASSERT_GT(tcp, 0) << proxy.log();
    char back[2];
    ASSERT_EQ(NetRecv(tcp, back, 2), 2);
    EXPECT_EQ(std::string(back, 2), "xy");
    expectTcpEcho(tcp);

    NetHandle udp = NetOpen("127.0.0.1", udpEcho.port(), NET_PROTO_UDP, "127.0.0.1", proxy.port(),
                            NET_PROXY_SOCKS5, nullptr, nullptr, 0, nullptr, 0);
    ASSERT_GT(udp, 0) << proxy.log();
    expectUdpEcho(udp);
    NetClose(udp);
    NetClose(tcp);
}

TEST_F(ThroughProxy, DanteWithUserAndPassword) {
    TcpEchoServer tcpEcho;
    UdpEchoServer udpEcho;
    std::string why;
    if (!ensureSystemUser(kTestUser, kTestPassword, why)) {
        PARLA_MISSING_PART(why);
    }
    if (findProgram("danted").empty()) {
        PARLA_MISSING_PART("danted is not installed (Debian package dante-server)");
    }
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.startDante("username", why)) << why;

    struct Case {
        const char* what;
        const char* password;
        int authFlag;
        bool opens;
    };
    const Case cases[] = {
        {"right password", kTestPassword, 1, true},
        {"wrong password", "wrong", 1, false},
        {"no credentials", kTestPassword, 0, false},
    };
    for (const Case& c : cases) {
        for (int protocol : {NET_PROTO_TCP, NET_PROTO_UDP}) {
            const int port = protocol == NET_PROTO_TCP ? tcpEcho.port() : udpEcho.port();
            NetHandle h = NetOpen("127.0.0.1", port, protocol, "127.0.0.1", proxy.port(),
                                  NET_PROXY_SOCKS5, kTestUser, c.password, c.authFlag, nullptr, 0);
            if (!c.opens) {
                EXPECT_EQ(h, 0) << c.what << " protocol " << protocol;
                continue;
            }
            ASSERT_GT(h, 0) << c.what << " protocol " << protocol << "\n" << proxy.log();
            if (protocol == NET_PROTO_TCP) {
                expectTcpEcho(h);
            } else {
                expectUdpEcho(h);
            }
            NetClose(h);
        }
    }
}

}  // namespace

}  // namespace parla::net::test
