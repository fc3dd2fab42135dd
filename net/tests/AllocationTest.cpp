// Sends and receives allocate nothing: every operator new of the calling thread is
// counted while frames go back and forth.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "TestSupport.h"
#include "net/NetlaneLib.h"

namespace {
// Replaces the global operator new and delete so that each plain new adds one to a counter of the
// calling thread. The tests open a connection, note the counter, run send and receive round trips
// and compare. Since the counter is per thread, allocations by servers running in other threads do
// not disturb it. Direct calls to malloc are not counted.
thread_local long t_allocations = 0;
}

void* operator new(std::size_t size) {
    ++t_allocations;
    // malloc(0) may return null, so size 0 asks for 1 byte and null can only mean out of memory.
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
// The replacements pair malloc with free; GCC, seeing the sanitizers' own
// operator new, takes them for a mismatched pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace parla::net::test {

namespace {

TEST(Allocation, TcpSendAndReceiveAllocateNothing) {
    ensureInitialised();
    TcpEchoServer echo;
    NetHandle h = NetOpen("127.0.0.1", echo.port(), NET_PROTO_TCP, nullptr, 0, NET_PROXY_DIRECT,
                          nullptr, nullptr, 0, nullptr, 0);
    ASSERT_GT(h, 0);
    char frame[1600] = {};
    char line[] = "line\r\n";
    char back[64];
    // Taken after NetOpen, so whatever opening allocates is not counted.
    long before = t_allocations;
    int good = 0;
    for (int i = 0; i < 100; ++i) {
        // Each line adds 1 only if both its send and its receive are right: 2 per pass, 200 in
        // all.
        good += NetSend(h, frame, sizeof frame) == 1600 && NetRecv(h, frame, sizeof frame) == 1600;
        good += NetSend(h, line, 6) == 6 && NetRecvToStr(h, back, sizeof back, "\r\n", 2) == 6;
    }
    long used = t_allocations - before;
    EXPECT_EQ(good, 200);
    EXPECT_EQ(used, 0);
    NetClose(h);
}

TEST(Allocation, Socks5UdpSendAndReceiveAllocateNothing) {
    ensureInitialised();
    int relayPort = 0;
    int relay = bindUdp(relayPort);
    ASSERT_GE(relay, 0);
    ScriptedPeer proxy([&](int fd) {
        recvUpTo(fd, 4);
        sendAll(fd, "\x05\x00", 2);
        recvUpTo(fd, 10);
        const char reply[10] = {5,
                                0,
                                0,
                                1,
                                127,
                                0,
                                0,
                                1,
                                static_cast<char>(relayPort >> 8),
                                static_cast<char>(relayPort & 0xff)};
        sendAll(fd, reply, sizeof reply);
        recvUpTo(fd, 1, 20000);
    });
    NetHandle h = NetOpen("127.0.0.1", 5000, NET_PROTO_UDP, "127.0.0.1", proxy.port(),
                          NET_PROXY_SOCKS5, nullptr, nullptr, 0, nullptr, 0);
    ASSERT_GT(h, 0);
    char payload[1500] = {};
    // Room for the 1500-byte payload plus the 10-byte SOCKS5 header for an IPv4 address.
    char datagram[1600];
    long before = t_allocations;
    int good = 0;
    for (int i = 0; i < 50; ++i) {
        // The relay sends each datagram straight back, header and all.
        if (NetSend(h, payload, sizeof payload) != 1500 || !readableWithin(relay, 10000)) {
            break;
        }
        sockaddr_in from{};
        socklen_t size = sizeof from;
        ssize_t n = recvfrom(relay, datagram, sizeof datagram, 0,
                             reinterpret_cast<sockaddr*>(&from), &size);
        sendto(relay, datagram, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
               size);
        good += NetRecv(h, payload, sizeof payload) == 1500;
    }
    // Read before the checks below, which may allocate themselves.
    long used = t_allocations - before;
    EXPECT_EQ(good, 50);
    EXPECT_EQ(used, 0);
    // Closing comes before the join, because the script is still waiting on the control
    // connection.
    NetClose(h);
    proxy.join();
    close(relay);
}

}  // namespace

}  // namespace parla::net::test
