// Direct TCP and UDP connections, the handle table and bad input.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "net/NetlaneLib.h"

namespace parla::net::test {

namespace {

// The tests drive the library against small servers on loopback and check exact return values,
// bytes and handle numbers. Most connections are opened through this helper, which fills in the
// arguments for no proxy and no login; the proxy test calls NetOpen itself. The handle table is
// shared by the whole process, so each test has to close what it opens: later ones expect slot 1,
// or all 256, to be free. Blocking calls that must be woken run in threads of their own, and their
// results are checked after the join.
NetHandle openDirect(const char* host, int port, int protocol, const void* initial = nullptr,
                     int initialLength = 0) {
    return NetOpen(host, port, protocol, nullptr, 0, NET_PROXY_DIRECT, nullptr, nullptr, 0, initial,
                   initialLength);
}

class Direct : public ::testing::Test {
  protected:
    // Runs before each test, so one that leaves the library de-initialised does not spoil the
    // next.
    void SetUp() override { ensureInitialised(); }
};

TEST_F(Direct, TcpEchoRoundTripWithInitialDataAndHostName) {
    TcpEchoServer echo;
    const char hello[] = "hello";
    NetHandle h = openDirect("localhost", echo.port(), NET_PROTO_TCP, hello, 5);
    ASSERT_GT(h, 0);
    char buffer[64] = {};
    // Nothing was sent with NetSend yet, so these 5 bytes can only be the echo of the initial
    // data.
    ASSERT_EQ(NetRecv(h, buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    std::vector<char> frame(1600);
    for (size_t i = 0; i < frame.size(); ++i) {
        // 7 and 256 share no factor, so the pattern runs through all 256 byte values before it
        // repeats; index 37 gives 259, stored as byte 3. Lost, shifted or altered bytes show in
        // the comparison.
        frame[i] = static_cast<char>(i * 7);
    }
    ASSERT_EQ(NetSend(h, frame.data(), 1600), 1600);
    std::vector<char> back(1600);
    ASSERT_EQ(NetRecv(h, back.data(), 1600), 1600);
    EXPECT_EQ(back, frame);

    ASSERT_EQ(NetSend(h, "a line\r\n\r\n", 10), 10);
    char line[64];
    // 6 letters and blanks plus the 4 delimiter bytes make 10. The comparison as a C string below
    // works because the buffer has room left for the closing NUL.
    ASSERT_EQ(NetRecvToStr(h, line, sizeof line, "\r\n\r\n", 4), 10);
    EXPECT_STREQ(line, "a line\r\n\r\n");
    EXPECT_EQ(NetClose(h), 1);
    // The slot is already free, so a second close reports 0 and a send on the old number fails.
    EXPECT_EQ(NetClose(h), 0);
    EXPECT_EQ(NetSend(h, "x", 1), 0);
}

TEST_F(Direct, UdpEchoRoundTrip) {
    UdpEchoServer echo;
    NetHandle h = openDirect("127.0.0.1", echo.port(), NET_PROTO_UDP);
    ASSERT_GT(h, 0);
    std::string datagram(1500, 'u');
    // A first byte unlike the rest reveals a payload whose start was lost or moved.
    datagram[0] = 'A';
    ASSERT_EQ(NetSend(h, datagram.data(), 1500), 1500);
    std::vector<char> back(2000);
    ASSERT_EQ(NetRecv(h, back.data(), 2000), 1500);
    EXPECT_EQ(std::string(back.data(), 1500), datagram);

    // A datagram longer than the buffer is cut to it, and the count says so.
    ASSERT_EQ(NetSend(h, datagram.data(), 1500), 1500);
    ASSERT_EQ(NetRecv(h, back.data(), 100), 100);
    // Both echoes have been read by now, so a call that tried the socket would block instead of
    // returning 0.
    EXPECT_EQ(NetRecvToStr(h, back.data(), 100, " ", 1), 0) << "TCP only";
    EXPECT_EQ(NetClose(h), 1);
}

TEST_F(Direct, UdpRecvSkipsEmptyDatagrams) {
    int port = 0;
    const int server = bindUdp(port);
    ASSERT_GE(server, 0);
    NetHandle h = openDirect("127.0.0.1", port, NET_PROTO_UDP);
    ASSERT_GT(h, 0);
    // The server can answer only after a datagram has shown it the client's address.
    ASSERT_EQ(NetSend(h, "hi", 2), 2);
    char in[16];
    sockaddr_in client{};
    socklen_t clientLength = sizeof client;
    ASSERT_TRUE(readableWithin(server, 5000));
    ASSERT_EQ(
        ::recvfrom(server, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&client), &clientLength),
        2);
    // Anybody can send an empty datagram to the client's port; it must not look like an error.
    ASSERT_EQ(::sendto(server, "", 0, 0, reinterpret_cast<sockaddr*>(&client), clientLength), 0);
    ASSERT_EQ(::sendto(server, "real", 4, 0, reinterpret_cast<sockaddr*>(&client), clientLength),
              4);
    char back[16] = {};
    // Both datagrams are queued in order, the empty one first. A plain recv would report it as
    // length 0, the same value that NetRecv uses for failure, so a result of 4 shows it was passed
    // over.
    EXPECT_EQ(recvWithin(h, back, sizeof back, 5000), 4);
    EXPECT_EQ(std::string(back, 4), "real");
    EXPECT_EQ(NetClose(h), 1);
    ::close(server);
}

TEST_F(Direct, TcpRecvWaitsForAllSegmentsAndFailsWhenPeerClosesEarly) {
    struct Case {
        std::vector<std::string> segments;
        int expected;
    };
    // The pieces add up to 10 bytes in the first two cases and to 4 + 5 = 9 in the last, where the
    // caller must get 0 and not a partial count.
    const Case cases[] = {
        {{"012", "3456", "789"}, 10},
        {{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}, 10},
        {{"0123", "45678"}, 0},  // peer closes after 9 bytes
    };
    for (const Case& c : cases) {
        ScriptedPeer peer([&](int fd) {
            for (const auto& s : c.segments) {
                sendAll(fd, s.data(), s.size());
                // The pause makes it likely that the pieces arrive separately, so that one recv on
                // the client finds only part of the 10 bytes.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        NetHandle h = openDirect("127.0.0.1", peer.port(), NET_PROTO_TCP);
        ASSERT_GT(h, 0);
        char buffer[10];
        EXPECT_EQ(NetRecv(h, buffer, 10), c.expected);
        if (c.expected == 10) {
            EXPECT_EQ(std::memcmp(buffer, "0123456789", 10), 0);
        }
        // The script refers to c and its own segments by reference, so it has to finish before the
        // loop moves on.
        peer.join();
        NetClose(h);
    }
}

TEST_F(Direct, RecvToStrStopsAtCapacityAndAtPeerClose) {
    ScriptedPeer peer([](int fd) {
        std::string endless(100, 'x');
        sendAll(fd, endless.data(), endless.size());
        recvUpTo(fd, 1);  // hold the connection until the client is done
    });
    NetHandle h = openDirect("127.0.0.1", peer.port(), NET_PROTO_TCP);
    ASSERT_GT(h, 0);
    char buffer[16];
    // 16 of the 100 bytes are read without meeting the delimiter. The call fails, but those bytes
    // are gone from the stream.
    EXPECT_EQ(NetRecvToStr(h, buffer, sizeof buffer, "\r\n", 2), 0);
    EXPECT_EQ(NetRecvToStr(h, buffer, sizeof buffer, "abc", 0), 0);
    EXPECT_EQ(NetRecvToStr(h, buffer, 2, "abc", 3), 0) << "delimiter longer than capacity";
    EXPECT_EQ(NetRecvToStr(h, nullptr, 16, "x", 1), 0);
    // The whole 16 bytes were consumed by the first call; what is left still reads.
    EXPECT_EQ(NetRecvToStr(h, buffer, sizeof buffer, "x", 1), 1);
    // This is the byte the script waits for before it ends; without it the join would be held up.
    NetSend(h, "q", 1);
    peer.join();
    EXPECT_EQ(NetRecvToStr(h, buffer, sizeof buffer, "\n", 1), 0) << "peer closed";
    NetClose(h);
}

TEST_F(Direct, TableHas256SlotsAndReusesTheLowestFreed) {
    int port = 0;
    int listener = listenTcp(port);
    ASSERT_GE(listener, 0);
    // UDP handles need no peer; the walk gives them ports from 20000 or any port.
    std::vector<NetHandle> handles;
    // UDP opens need no listener at the target port, so the table can be filled without 256
    // servers.
    for (int i = 0; i < 256; ++i) {
        NetHandle h = openDirect("127.0.0.1", 9, NET_PROTO_UDP);
        ASSERT_GT(h, 0) << "open " << i;
        handles.push_back(h);
    }
    std::vector<NetHandle> sorted = handles;
    // Checks that the numbers 1 to 256 were each handed out once, without asking for an order.
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(sorted[i], i + 1);
    }
    EXPECT_EQ(openDirect("127.0.0.1", 9, NET_PROTO_UDP), 0) << "257th open";
    EXPECT_EQ(openDirect("127.0.0.1", port, NET_PROTO_TCP), 0) << "257th open";

    // 200 is freed before 17, so a table that reused slots in the order of freeing would return
    // 200 first. Getting 17 and then 200 fits the lowest-first rule, and both protocols draw on
    // the same slots.
    EXPECT_EQ(NetClose(200), 1);
    EXPECT_EQ(NetClose(17), 1);
    // No accept is needed: the connection completes through the listener's backlog.
    EXPECT_EQ(openDirect("127.0.0.1", port, NET_PROTO_TCP), 17);
    EXPECT_EQ(openDirect("127.0.0.1", 9, NET_PROTO_UDP), 200);
    EXPECT_EQ(openDirect("127.0.0.1", 9, NET_PROTO_UDP), 0);
    // All slots are in use here, so each close must return 1; this also empties the table for
    // later tests.
    for (int h = 1; h <= 256; ++h) {
        EXPECT_EQ(NetClose(h), 1);
    }
    close(listener);
}

TEST_F(Direct, BadInputFailsAndFreesTheSlot) {
    TcpEchoServer echo;
    int closedPort = probeFreeTcpPort();
    // 300 characters is beyond the 255-byte limit for DNS names.
    const std::string tooLong(300, 'a');
    struct Case {
        const char* what;
        const char* host;
        int port;
        int protocol;
    };
    // The out-of-range port is chosen with care. Cut to 16 bits, 65536 + 40000 = 105536 would
    // become 40000, so a library that just truncated would reach the running echo server and
    // return a handle.
    const Case cases[] = {
        {"null host", nullptr, echo.port(), NET_PROTO_TCP},
        {"empty host", "", echo.port(), NET_PROTO_TCP},
        {"overlong host", tooLong.c_str(), echo.port(), NET_PROTO_TCP},
        {"closed port", "127.0.0.1", closedPort, NET_PROTO_TCP},
        {"port 0", "127.0.0.1", 0, NET_PROTO_TCP},
        {"port out of range", "127.0.0.1", 65536 + echo.port(), NET_PROTO_TCP},
        {"negative port", "127.0.0.1", -1, NET_PROTO_UDP},
        {"udp null host", nullptr, 9, NET_PROTO_UDP},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(openDirect(c.host, c.port, c.protocol), 0) << c.what;
    }
    // Nothing leaked: the first slot is free again.
    NetHandle h = openDirect("127.0.0.1", echo.port(), NET_PROTO_TCP);
    // An open that failed but kept its slot would push this one to 2 or higher.
    EXPECT_EQ(h, 1);
    NetClose(h);
}

TEST_F(Direct, CallsOnBadHandlesOrEmptyDataDoNothing) {
    EXPECT_EQ(NetClose(0), 0);
    EXPECT_EQ(NetClose(300), 0);
    EXPECT_EQ(NetClose(-5), 0);
    char buffer[8];
    EXPECT_EQ(NetSend(0, "x", 1), 0);
    // 257 is the first number past the table, and 5 below is inside it but not open; both have to
    // fail alike.
    EXPECT_EQ(NetSend(257, "x", 1), 0);
    EXPECT_EQ(NetRecv(300, buffer, 8), 0);
    EXPECT_EQ(NetRecvToStr(-1, buffer, 8, " ", 1), 0);
    EXPECT_EQ(NetSend(5, "x", 1), 0) << "free slot";

    // Length 0 (or null data) sends nothing: the peer sees only the later byte.
    ScriptedPeer peer([](int fd) {
        std::string got = recvUpTo(fd, 1);
        sendAll(fd, got.data(), got.size());
    });
    NetHandle h = openDirect("127.0.0.1", peer.port(), NET_PROTO_TCP);
    ASSERT_GT(h, 0);
    EXPECT_EQ(NetSend(h, "zzz", 0), 0);
    EXPECT_EQ(NetSend(h, nullptr, 3), 0);
    EXPECT_EQ(NetSend(h, "zzz", -3), 0);
    // The peer has sent nothing yet, so this must return without waiting for data.
    EXPECT_EQ(NetRecv(h, buffer, 0), 0);
    ASSERT_EQ(NetSend(h, "k", 1), 1);
    ASSERT_EQ(NetRecv(h, buffer, 1), 1);
    // The script echoes the first byte it gets. A z here would mean that one of the refused sends
    // had gone out.
    EXPECT_EQ(buffer[0], 'k');
    peer.join();
    NetClose(h);
}

TEST_F(Direct, SendAfterPeerCloseFailsWithoutSignal) {
    // The empty script returns at once, which ends the peer's side of the connection.
    ScriptedPeer peer([](int) {});
    NetHandle h = openDirect("127.0.0.1", peer.port(), NET_PROTO_TCP);
    ASSERT_GT(h, 0);
    peer.join();
    // The first sends may still be accepted; a broken pipe must come back as 0,
    // not end the process.
    std::string chunk(1000, 'p');
    int last = 1;
    // A send to a closed peer can succeed locally; the reset it provokes makes a later one fail.
    // The pause gives that reset time to arrive, and the limit of 200 stops the loop if no failure
    // comes.
    for (int i = 0; i < 200 && last > 0; ++i) {
        last = NetSend(h, chunk.data(), 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(last, 0);
    NetClose(h);
}

TEST_F(Direct, CloseWakesBlockedReceivesAndSends) {
    UdpEchoServer echo;
    // This peer sends nothing and only waits for a byte, so the reader on tcp stays blocked.
    ScriptedPeer peer([](int fd) { recvUpTo(fd, 1, 20000); });
    // A peer that never reads: the sender below fills the buffers and blocks.
    // It gives up after 5 s (its close would free the send too).
    std::atomic<bool> released{false}, gaveUp{false};
    ScriptedPeer silent([&](int) {
        for (int i = 0; i < 1000 && !released; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // True when 1000 waits of 5 ms passed without released being set, which tells an ending by
        // the peer apart from one by NetClose.
        gaveUp = !released;
    });
    NetHandle tcp = openDirect("127.0.0.1", peer.port(), NET_PROTO_TCP);
    NetHandle udp = openDirect("127.0.0.1", echo.port(), NET_PROTO_UDP);
    NetHandle full = openDirect("127.0.0.1", silent.port(), NET_PROTO_TCP);
    ASSERT_GT(tcp, 0);
    ASSERT_GT(udp, 0);
    ASSERT_GT(full, 0);
    // Starts at -1, a value the receives should not return, so the later check for 0 proves that
    // they did come back.
    int tcpResult = -1, udpResult = -1;
    std::thread tcpReader([&] {
        char b[10];
        tcpResult = NetRecv(tcp, b, 10);
    });
    std::thread udpReader([&] {
        char b[10];
        udpResult = NetRecv(udp, b, 10);
    });
    std::atomic<long long> sent{0};
    std::atomic<bool> sendReturned{false};
    std::thread tcpSender([&] {
        std::vector<char> chunk(1 << 16, 's');
        // Keeps sending until NetSend returns 0, which is expected once the handle is closed.
        for (int n; (n = NetSend(full, chunk.data(), static_cast<int>(chunk.size()))) > 0;) {
            sent += n;
        }
        sendReturned = true;
    });
    // Blocked: nothing more goes out for a while.
    long long before = -1;
    // Two equal readings 50 ms apart are taken as a blocked sender. The start value -1 differs
    // from a count of 0, so at least one wait takes place.
    for (int i = 0; i < 200 && sent.load() != before; ++i) {
        before = sent.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(sent.load(), 0);
    EXPECT_FALSE(sendReturned.load()) << "the send never blocked";
    EXPECT_EQ(NetClose(tcp), 1);
    EXPECT_EQ(NetClose(udp), 1);
    EXPECT_EQ(NetClose(full), 1);
    // Waits up to 500 * 10 ms = 5 seconds instead of joining straight away, so a sender that was
    // not woken fails the check below rather than hanging the test.
    for (int i = 0; i < 500 && !sendReturned; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(sendReturned.load()) << "the blocked send was not woken";
    EXPECT_FALSE(gaveUp.load()) << "only the peer's close ended the send";
    released = true;  // lets the sender go in any case
    // The two results are plain ints; the joins make the reads below ordered after the threads'
    // writes.
    tcpReader.join();
    udpReader.join();
    tcpSender.join();
    EXPECT_EQ(tcpResult, 0);
    EXPECT_EQ(udpResult, 0);
    peer.join();
    silent.join();
}

TEST_F(Direct, SendAndReceiveRunConcurrentlyOnOneHandle) {
    TcpEchoServer echo;
    NetHandle h = openDirect("127.0.0.1", echo.port(), NET_PROTO_TCP);
    ASSERT_GT(h, 0);
    constexpr int kFrames = 400;
    constexpr int kSenders = 4;
    // A failing side closes the handle, which releases the others.
    std::atomic<int> received{0}, badFrames{0}, failedSends{0};
    // The reader has to run while the senders do. In all 4 * 400 * 100 = 160000 bytes come back,
    // and leaving them unread could fill the buffers and stall both sides.
    std::thread reader([&] {
        char frame[100];
        for (int i = 0; i < kFrames * kSenders; ++i) {
            if (NetRecv(h, frame, 100) != 100) {
                NetClose(h);
                return;
            }
            ++received;
            // Each sender fills its frames with one letter, a to d. As the stream is read in steps
            // of 100, a frame with two letters means that the bytes of two sends were mixed.
            for (char c : frame) {
                if (c != frame[0]) {
                    ++badFrames;
                    // Stops at the first mismatch so that a bad frame is counted once.
                    break;
                }
            }
        }
    });
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            char frame[100];
            std::memset(frame, 'a' + s, sizeof frame);
            for (int i = 0; i < kFrames; ++i) {
                if (NetSend(h, frame, 100) != 100) {
                    ++failedSends;
                    NetClose(h);
                    return;
                }
            }
        });
    }
    for (auto& t : senders) {
        t.join();
    }
    reader.join();
    EXPECT_EQ(failedSends.load(), 0);
    EXPECT_EQ(received.load(), kFrames * kSenders);
    EXPECT_EQ(badFrames.load(), 0) << "frames interleaved";
    // If a failing thread has already closed the handle, this call is ignored.
    NetClose(h);
}

TEST_F(Direct, UnknownProxyTypeConnectsToTheProxyWithoutHandshake) {
    // TCP: the connection to the proxy endpoint is all there is, and the initial data
    // is not sent; the first byte the far end sees is the later send.
    ScriptedPeer proxy([](int fd) {
        std::string first = recvUpTo(fd, 1);
        sendAll(fd, first.data(), first.size());
        recvUpTo(fd, 1);
    });
    NetHandle tcp = NetOpen("127.0.0.9", 1, NET_PROTO_TCP, "127.0.0.1", proxy.port(), 150, nullptr,
                            nullptr, 0, "init", 4);
    ASSERT_GT(tcp, 0);
    ASSERT_EQ(NetSend(tcp, "Z", 1), 1);
    char c = 0;
    ASSERT_EQ(NetRecv(tcp, &c, 1), 1);
    // Had the initial data been sent, the first echoed byte would be the i of init.
    EXPECT_EQ(c, 'Z');
    // Closing ends the script's second wait, so the join that follows can return.
    NetClose(tcp);
    proxy.join();

    // UDP with any type but SOCKS5 sends its datagrams to the proxy endpoint; any
    // protocol number other than 1 is UDP.
    UdpEchoServer echo;
    // Protocol 7 must act as UDP, and the HTTP type must not start a CONNECT: the echo server gets
    // the bare 5-byte datagram and returns it.
    NetHandle udp = NetOpen("127.0.0.9", 1, 7, "127.0.0.1", echo.port(), NET_PROXY_HTTP, nullptr,
                            nullptr, 0, nullptr, 0);
    ASSERT_GT(udp, 0);
    ASSERT_EQ(NetSend(udp, "dgram", 5), 5);
    char back[8];
    EXPECT_EQ(recvWithin(udp, back, sizeof back, 10000), 5);
    NetClose(udp);
}

TEST_F(Direct, DeInitialStopsNewOpensOnly) {
    TcpEchoServer echo;
    NetHandle h = openDirect("127.0.0.1", echo.port(), NET_PROTO_TCP);
    ASSERT_GT(h, 0);
    EXPECT_EQ(NetDeInitial(), 1);
    // The echo server is still running, so a failure here comes from the library's state and not
    // from the network.
    EXPECT_EQ(openDirect("127.0.0.1", echo.port(), NET_PROTO_TCP), 0);
    EXPECT_EQ(NetSend(h, "ab", 2), 2) << "open handles keep working";
    char b[2];
    EXPECT_EQ(NetRecv(h, b, 2), 2);
    // Called twice because initialising a library that is already usable must also return 1. The
    // open that follows shows that new connections work again.
    EXPECT_EQ(NetInitial(), 1);
    EXPECT_EQ(NetInitial(), 1);
    NetHandle second = openDirect("127.0.0.1", echo.port(), NET_PROTO_TCP);
    EXPECT_GT(second, 0);
    NetClose(second);
    NetClose(h);
}

}  // namespace

}  // namespace parla::net::test
