// Proxy handshakes against scripted proxies on loopback: the bytes the library
// sends, and proxies that answer wrongly or stop half way.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "net/NetlaneLib.h"

namespace parla::net::test {

namespace {

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) {
        s.push_back(static_cast<char>(b));
    }
    return s;
}

std::string portBytes(int port) {
    return bytes({(port >> 8) & 0xff, port & 0xff});
}

class Handshake : public ::testing::Test {
  protected:
    void SetUp() override { ensureInitialised(); }
};

TEST_F(Handshake, HttpConnectRequestBytes) {
    struct Case {
        const char* what;
        int authFlag;
        std::string extraLines;
    };
    const Case cases[] = {
        {"no auth", 0, ""},
        {"basic auth", 1,
         "User-agent: Netlane\r\nProxy-authorization: Basic YWxpY2U6czNjcsOpdCsv\r\n"},
    };
    for (const Case& c : cases) {
        std::string request;
        ScriptedPeer proxy([&](int fd) {
            request = recvUntil(fd, "\r\n\r\n");
            const std::string answer = "HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\n";
            sendAll(fd, answer.data(), answer.size());
            std::string initial = recvUpTo(fd, 4);  // initial data comes after the handshake
            sendAll(fd, initial.data(), initial.size());
            recvUpTo(fd, 1);
        });
        NetHandle h = NetOpen("localhost", 4321, NET_PROTO_TCP, "127.0.0.1", proxy.port(),
                              NET_PROXY_HTTP, "alice", "s3cr\xc3\xa9t+/", c.authFlag, "init", 4);
        ASSERT_GT(h, 0) << c.what;
        char back[4];
        ASSERT_EQ(NetRecv(h, back, 4), 4) << c.what;
        EXPECT_EQ(std::string(back, 4), "init");
        NetClose(h);
        proxy.join();
        EXPECT_EQ(request, "CONNECT 127.0.0.1:4321 HTTP/1.1\r\n" + c.extraLines +
                               "Accept: */*\r\nProxy-Connection: Keep-Alive\r\n\r\n")
            << c.what;
    }
}

TEST_F(Handshake, Socks5TcpRequestBytes) {
    std::string greeting, auth, request;
    ScriptedPeer proxy([&](int fd) {
        greeting = recvUpTo(fd, 4);
        sendAll(fd, "\x05\x02", 2);
        auth = recvUpTo(fd, 2 + 5 + 1 + 6);
        sendAll(fd, "\x01\x00", 2);
        request = recvUpTo(fd, 10);
        const std::string reply = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x30, 0x39});
        sendAll(fd, reply.data(), reply.size());
        std::string initial = recvUpTo(fd, 3);
        sendAll(fd, initial.data(), initial.size());
        recvUpTo(fd, 1);
    });
    NetHandle h = NetOpen("127.0.0.2", 0x1f90, NET_PROTO_TCP, "localhost", proxy.port(),
                          NET_PROXY_SOCKS5, "alice", "secret", 1, "abc", 3);
    ASSERT_GT(h, 0);
    char back[3];
    ASSERT_EQ(NetRecv(h, back, 3), 3);
    EXPECT_EQ(std::string(back, 3), "abc");
    NetClose(h);
    proxy.join();
    EXPECT_EQ(greeting, bytes({5, 2, 0, 2}));
    EXPECT_EQ(auth, bytes({1, 5}) + "alice" + bytes({6}) + "secret");
    EXPECT_EQ(request, bytes({5, 1, 0, 1, 127, 0, 0, 2, 0x1f, 0x90}));
}

// A SOCKS5 proxy that answers UDP ASSOCIATE with the port of a UDP socket the test
// holds, so the test sees the relay's side of every datagram.
TEST_F(Handshake, Socks5UdpHeaderBothWays) {
    int relayPort = 0;
    int relay = bindUdp(relayPort);
    ASSERT_GE(relay, 0);
    std::string associate;
    ScriptedPeer proxy([&](int fd) {
        recvUpTo(fd, 4);
        sendAll(fd, "\x05\x00", 2);
        associate = recvUpTo(fd, 10);
        const std::string reply = bytes({5, 0, 0, 1, 0, 0, 0, 0}) + portBytes(relayPort);
        sendAll(fd, reply.data(), reply.size());
        recvUpTo(fd, 1, 20000);  // the association lives as long as this connection
    });
    NetHandle h = NetOpen("127.0.0.3", 5004, NET_PROTO_UDP, "127.0.0.1", proxy.port(),
                          NET_PROXY_SOCKS5, nullptr, nullptr, 0, nullptr, 0);
    ASSERT_GT(h, 0);
    ASSERT_EQ(associate.size(), 10u);
    EXPECT_EQ(associate.substr(0, 8), bytes({5, 3, 0, 1, 0, 0, 0, 0}));

    const std::string payload(44, 'p');
    ASSERT_EQ(NetSend(h, payload.data(), 44), 44);
    ASSERT_TRUE(readableWithin(relay, 10000));
    char datagram[200];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    ssize_t n =
        recvfrom(relay, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &size);
    ASSERT_EQ(n, 54);
    EXPECT_EQ(std::string(datagram, 10), bytes({0, 0, 0, 1, 127, 0, 0, 3, 0x13, 0x8c}));
    EXPECT_EQ(std::string(datagram + 10, 44), payload);
    // The association names the local port the datagrams come from.
    EXPECT_EQ(associate.substr(8, 2), portBytes(ntohs(from.sin_port)));

    struct Reply {
        std::string payload;
        int bufferLength;
        int expected;
    };
    const Reply replies[] = {
        {std::string(44, 'r'), 100, 44}, {std::string(44, 'r'), 20, 20},  // cut to the buffer
    };
    for (const Reply& r : replies) {
        std::string answer = bytes({0, 0, 0, 1, 127, 0, 0, 3, 0x13, 0x8c}) + r.payload;
        sendto(relay, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
        std::vector<char> buffer(static_cast<size_t>(r.bufferLength));
        EXPECT_EQ(NetRecv(h, buffer.data(), r.bufferLength), r.expected);
        if (r.expected > 0) {
            EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(r.expected)),
                      r.payload.substr(0, static_cast<size_t>(r.expected)));
        }
    }
    // A runt datagram shorter than the header, or a header alone, carries no payload: it is
    // skipped and the next datagram is delivered.
    sendto(relay, "\0\0\0", 3, 0, reinterpret_cast<sockaddr*>(&from), size);
    const std::string headerOnly = bytes({0, 0, 0, 1, 127, 0, 0, 3, 0x13, 0x8c});
    sendto(relay, headerOnly.data(), headerOnly.size(), 0, reinterpret_cast<sockaddr*>(&from),
           size);
    const std::string last = headerOnly + "ok";
    sendto(relay, last.data(), last.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
    char small[100];
    EXPECT_EQ(recvWithin(h, small, 100, 5000), 2);

    const std::string tooBig(99991, 'b');
    EXPECT_EQ(NetSend(h, tooBig.data(), 99991), 0);
    NetClose(h);
    proxy.join();
    close(relay);
}

// Proxies that misbehave. Each row scripts what the fake proxy sends at each step;
// an empty step closes the connection there, and a row marked "cut" closes it right
// after its last reply.
struct SocksCase {
    const char* what;
    std::string methodReply;
    std::string authReply;
    std::string requestReply;
    int authFlag;
    int protocol;
    bool opens;
    bool cut = false;
};

TEST_F(Handshake, Socks5ProxyAnswers) {
    const std::string ok4 = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x10, 0x00});
    const std::string okName = bytes({5, 0, 0, 3, 9}) + "relay.lan" + bytes({0x10, 0x00});
    const std::string ok6 = bytes({5, 0, 0, 4}) + std::string(16, '\1') + bytes({0x10, 0x00});
    const SocksCase cases[] = {
        {"plain", bytes({5, 0}), "", ok4, 0, NET_PROTO_TCP, true},
        {"user/password", bytes({5, 2}), bytes({1, 0}), ok4, 1, NET_PROTO_TCP, true},
        {"bound name", bytes({5, 0}), "", okName, 0, NET_PROTO_TCP, true},
        {"bound IPv6", bytes({5, 0}), "", ok6, 0, NET_PROTO_TCP, true},
        {"udp plain", bytes({5, 0}), "", ok4, 0, NET_PROTO_UDP, true},
        {"wrong version", bytes({4, 0}), "", ok4, 0, NET_PROTO_TCP, false},
        {"no acceptable method", bytes({5, 0xff}), "", ok4, 1, NET_PROTO_TCP, false},
        {"password asked, none set", bytes({5, 2}), bytes({1, 0}), ok4, 0, NET_PROTO_TCP, false},
        {"password refused", bytes({5, 2}), bytes({1, 1}), ok4, 1, NET_PROTO_TCP, false},
        {"auth reply cut", bytes({5, 2}), bytes({1}), "", 1, NET_PROTO_TCP, false, true},
        {"method reply cut", bytes({5}), "", "", 0, NET_PROTO_TCP, false, true},
        {"nothing at all", "", "", "", 0, NET_PROTO_TCP, false},
        {"connect refused", bytes({5, 0}), "", bytes({5, 5, 0, 1}), 0, NET_PROTO_TCP, false},
        {"reply version wrong", bytes({5, 0}), "", bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}), 0,
         NET_PROTO_TCP, false},
        {"reply cut", bytes({5, 0}), "", bytes({5, 0, 0, 1, 127, 0}), 0, NET_PROTO_TCP, false,
         true},
        {"unknown address type", bytes({5, 0}), "", bytes({5, 0, 0, 9, 1, 2, 3, 4, 5, 6}), 0,
         NET_PROTO_TCP, false},
        {"name cut", bytes({5, 0}), "", bytes({5, 0, 0, 3, 200}) + "short", 0, NET_PROTO_TCP, false,
         true},
        {"udp associate refused", bytes({5, 0}), "", bytes({5, 1, 0, 1}), 0, NET_PROTO_UDP, false},
        {"udp relay port 0", bytes({5, 0}), "", bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 0}), 0,
         NET_PROTO_UDP, false},
    };
    for (const SocksCase& c : cases) {
        ScriptedPeer proxy([&](int fd) {
            if (recvUpTo(fd, 4).size() != 4 || c.methodReply.empty()) {
                return;
            }
            sendAll(fd, c.methodReply.data(), c.methodReply.size());
            if (c.cut && c.authReply.empty() && c.requestReply.empty()) {
                return;
            }
            if (c.methodReply == bytes({5, 2}) && c.authFlag) {
                std::string head = recvUpTo(fd, 2);
                if (head.size() != 2) {
                    return;
                }
                recvUpTo(fd, static_cast<unsigned char>(head[1]));
                std::string passwordLength = recvUpTo(fd, 1);
                if (passwordLength.size() != 1) {
                    return;
                }
                recvUpTo(fd, static_cast<unsigned char>(passwordLength[0]));
                if (c.authReply.empty()) {
                    return;
                }
                sendAll(fd, c.authReply.data(), c.authReply.size());
                if (c.cut && c.requestReply.empty()) {
                    return;
                }
            }
            if (recvUpTo(fd, 10).size() != 10 || c.requestReply.empty()) {
                return;
            }
            sendAll(fd, c.requestReply.data(), c.requestReply.size());
            if (c.cut) {
                return;
            }
            recvUpTo(fd, 1);  // until the client closes
        });
        NetHandle h = NetOpen("127.0.0.1", 9999, c.protocol, "127.0.0.1", proxy.port(),
                              NET_PROXY_SOCKS5, "user", "pw", c.authFlag, nullptr, 0);
        if (c.opens) {
            EXPECT_EQ(h, 1) << c.what;
        } else {
            EXPECT_EQ(h, 0) << c.what;
        }
        NetClose(h);
        proxy.join();
    }
    // Every failed open gave its slot back.
    NetHandle h =
        NetOpen("127.0.0.1", 9, NET_PROTO_UDP, nullptr, 0, 0, nullptr, nullptr, 0, nullptr, 0);
    EXPECT_EQ(h, 1);
    NetClose(h);
}

TEST_F(Handshake, HttpProxyAnswers) {
    struct Case {
        const char* what;
        std::string answer;  // sent after the request, then the proxy holds until the client closes
        bool opens;
    };
    const Case cases[] = {
        {"200", "HTTP/1.1 200 Connection established\r\n\r\n", true},
        {"200 bare", "HTTP/1.0 200\r\n\r\n", true},
        {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false},
        {"500", "HTTP/1.1 500 Unable to connect\r\n\r\n", false},
        {"status cut", "HTTP/1.1 20", false},
        {"no status", "HTTP/1.1 ", false},
        {"nothing", "", false},
        {"header never ends", "HTTP/1.1 200 OK\r\n" + std::string(20000, 'h'), false},
        {"no space ever", std::string(20000, 'H'), false},
        {"header cut", "HTTP/1.1 200 OK\r\nVia: x\r\n", false},
    };
    for (const Case& c : cases) {
        ScriptedPeer proxy([&](int fd) {
            recvUntil(fd, "\r\n\r\n");
            sendAll(fd, c.answer.data(), c.answer.size());
            shutdown(fd, SHUT_WR);
            recvUpTo(fd, 1);
        });
        NetHandle h = NetOpen("127.0.0.1", 9999, NET_PROTO_TCP, "127.0.0.1", proxy.port(),
                              NET_PROXY_HTTP, nullptr, nullptr, 0, nullptr, 0);
        EXPECT_EQ(h, c.opens ? 1 : 0) << c.what;
        NetClose(h);
        proxy.join();
    }
}

// The endless header must be stopped by the capacity bound while the proxy keeps the
// connection open and keeps sending.
TEST_F(Handshake, HttpEndlessHeaderWithOpenConnection) {
    ScriptedPeer proxy([](int fd) {
        recvUntil(fd, "\r\n\r\n");
        const std::string start = "HTTP/1.1 200 OK\r\n";
        sendAll(fd, start.data(), start.size());
        const std::string filler(1024, 'x');
        while (sendAll(fd, filler.data(), filler.size())) {
        }
    });
    EXPECT_EQ(NetOpen("127.0.0.1", 9999, NET_PROTO_TCP, "127.0.0.1", proxy.port(), NET_PROXY_HTTP,
                      nullptr, nullptr, 0, nullptr, 0),
              0);
    proxy.join();
}

TEST_F(Handshake, UnresolvableOrMissingProxyFails) {
    TcpEchoServer echo;
    const std::string tooLong(255, 'p');
    EXPECT_EQ(NetOpen("127.0.0.1", echo.port(), NET_PROTO_TCP, "", 8080, NET_PROXY_HTTP, nullptr,
                      nullptr, 0, nullptr, 0),
              0);
    EXPECT_EQ(NetOpen("127.0.0.1", echo.port(), NET_PROTO_TCP, tooLong.c_str(), 8080,
                      NET_PROXY_SOCKS5, nullptr, nullptr, 0, nullptr, 0),
              0);
    EXPECT_EQ(NetOpen("127.0.0.1", echo.port(), NET_PROTO_TCP, "127.0.0.1", 0, NET_PROXY_SOCKS5,
                      nullptr, nullptr, 0, nullptr, 0),
              0);
    // Overlong credentials are refused rather than cut.
    EXPECT_EQ(NetOpen("127.0.0.1", echo.port(), NET_PROTO_TCP, "127.0.0.1", echo.port(),
                      NET_PROXY_HTTP, tooLong.c_str(), "pw", 1, nullptr, 0),
              0);
    // A null proxy host means direct, whatever the type says.
    NetHandle h = NetOpen("127.0.0.1", echo.port(), NET_PROTO_TCP, nullptr, 1, NET_PROXY_SOCKS5,
                          nullptr, nullptr, 0, nullptr, 0);
    EXPECT_EQ(h, 1);
    ASSERT_EQ(NetSend(h, "ok", 2), 2);
    char b[2];
    EXPECT_EQ(NetRecv(h, b, 2), 2);
    NetClose(h);
}

}  // namespace

}  // namespace parla::net::test
