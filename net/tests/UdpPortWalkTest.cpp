// The local port walk of UDP opens. Runs alone (RUN_SERIAL): other UDP opens in the
// same test run would take ports from the same range.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "TestSupport.h"
#include "net/NetlaneLib.h"
#include "tools/testenv/MissingPart.h"

namespace parla::net::test {

namespace {

constexpr int kFirst = 20000;
constexpr int kEnd = 20500;

// A UDP socket on any address at port, or -1 when the port is taken.
int takePort(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class UdpPortWalk : public ::testing::Test {
  protected:
    void SetUp() override {
        ensureInitialised();
        receiver_ = bindUdp(receiverPort_);
        ASSERT_GE(receiver_, 0);
    }
    void TearDown() override {
        for (int fd : held_) {
            close(fd);
        }
        close(receiver_);
    }
    void release() {
        for (int fd : held_) {
            close(fd);
        }
        held_.clear();
    }

    // Opens a UDP handle and learns its local port from a datagram it sends.
    int openAndSeePort(NetHandle& h) {
        h = NetOpen("127.0.0.1", receiverPort_, NET_PROTO_UDP, nullptr, 0, NET_PROXY_DIRECT,
                    nullptr, nullptr, 0, nullptr, 0);
        if (h == 0 || NetSend(h, "p", 1) != 1 || !readableWithin(receiver_, 10000)) {
            return -1;
        }
        char c;
        sockaddr_in from{};
        socklen_t size = sizeof from;
        if (recvfrom(receiver_, &c, 1, 0, reinterpret_cast<sockaddr*>(&from), &size) != 1) {
            return -1;
        }
        return ntohs(from.sin_port);
    }

    int receiver_ = -1;
    int receiverPort_ = 0;
    std::vector<int> held_;
};

TEST_F(UdpPortWalk, SkipsPortsInUse) {
    // Programs outside this test run may take ports of the range at any time, so a
    // few tries are allowed; one must see the walk land right after the held ports.
    bool seen = false;
    int lastExpected = 0, lastGot = 0;
    for (int attempt = 0; attempt < 5 && !seen; ++attempt) {
        int p = kFirst;
        int fd = -1;
        while (p < kEnd && (fd = takePort(p)) < 0) {
            ++p;
        }
        if (p + 4 >= kEnd) {
            PARLA_MISSING_PART("ports 20000..20499 are nearly all in use");
        }
        held_.push_back(fd);
        for (int q = p + 1; q <= p + 3; ++q) {
            int other = takePort(q);
            if (other >= 0) {
                held_.push_back(other);
            }
        }
        // Other programs may hold ports after ours too: the walk must land on the
        // first one that is free.
        int expected = p + 4;
        for (; expected < kEnd; ++expected) {
            const int probe = takePort(expected);
            if (probe >= 0) {
                close(probe);
                break;
            }
        }
        NetHandle h = 0;
        lastExpected = expected;
        lastGot = openAndSeePort(h);
        seen = lastGot == lastExpected;
        NetClose(h);
        release();
    }
    EXPECT_TRUE(seen) << "expected local port " << lastExpected << ", got " << lastGot;
}

TEST_F(UdpPortWalk, FallsBackToAnyPortWhenTheRangeIsFull) {
    for (int p = kFirst; p < kEnd; ++p) {
        int fd = takePort(p);
        if (fd >= 0) {
            held_.push_back(fd);
        }
    }
    NetHandle h = 0;
    int port = openAndSeePort(h);
    ASSERT_GT(h, 0);
    EXPECT_GT(port, 0);
    EXPECT_TRUE(port < kFirst || port >= kEnd) << port;
    NetClose(h);
}

}  // namespace

}  // namespace parla::net::test
