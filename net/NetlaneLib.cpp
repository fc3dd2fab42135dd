// The connection table and the socket work behind the Net* exports.
#include "net/NetlaneLib.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/Base64.h"

namespace {

// Opens TCP and UDP connections over IPv4, straight or through an HTTP or SOCKS5 proxy, and hands
// them out as small integer handles into a fixed table. NetInitial has to run before NetOpen,
// which claims a slot, does the connecting and proxy handshakes on a private Connection, and then
// publishes that to the slot in one step. Sends and receives look up the slot, take the lock for
// their direction and work on the published sockets. NetClose first shuts the sockets down to
// release blocked calls, then takes both locks, closes the sockets and frees the slot. Failures of
// any kind come back as 0.
constexpr int kSlotCount = 256;
// Longest host, user or password text accepted; the arrays holding them add one byte for the
// terminator.
constexpr size_t kTextMax = 254;
constexpr int kSocketBufferSize = 32768;
constexpr int kUdpPortFirst = 20000;
constexpr int kUdpPortEnd = 20500;  // exclusive
// Size of the header before each payload relayed through SOCKS5: 3 zero bytes, 1 address type, 4
// address bytes and 2 port bytes.
constexpr int kSocksUdpHeader = 10;
constexpr int kSocksUdpBuffer = 100000;
constexpr int kStatusWordCapacity = 256;
constexpr int kHeaderCapacity = 8192;

// Everything a slot knows about its connection. Plain data, so NetOpen can build
// it on the stack and publish it in one copy.
struct Connection {
    int dataSocket = -1;
    int controlSocket = -1;  // SOCKS5 UDP: the TCP connection holding the association
    // Where the socket work is aimed: the server itself when direct, otherwise the proxy. For
    // SOCKS5 over UDP its port is later replaced by the relay's port.
    sockaddr_in destination{};
    // The real server, kept apart from destination because the SOCKS5 request and each relayed
    // datagram must name it even though the traffic goes to the proxy.
    in_addr serverAddress{};
    char serverHost[kTextMax + 1] = {};
    int serverPort = 0;
    int protocol = NET_PROTO_TCP;
    char proxyHost[kTextMax + 1] = {};
    int proxyPort = 0;
    int proxyType = NET_PROXY_DIRECT;
    char user[kTextMax + 1] = {};
    char password[kTextMax + 1] = {};
    int authFlag = 0;
};

// Two locks let one thread send while another is blocked receiving on the same handle. Changing
// the connection needs both, so holding either one keeps the sockets from being closed or replaced
// underneath a call.
struct Slot {
    std::mutex sendLock;
    std::mutex recvLock;
    bool inUse = false;  // guarded by g_tableLock
    bool open = false;   // written with both slot locks held, read with either
    Connection conn;     // written with both slot locks held, read with either
    // The sockets NetClose shuts down before it waits for the slot locks, so that
    // a call blocked in the kernel returns. Whoever exchanges a socket out owns the
    // shutdown.
    std::atomic<int> wakeData{-1};
    std::atomic<int> wakeControl{-1};
};

// Consulted by NetOpen alone; clearing it stops new connections but leaves the open ones working.
std::atomic<bool> g_initialised{false};
std::mutex g_tableLock;
Slot g_slots[kSlotCount];
// SOCKS5 UDP datagrams are built here, one buffer per slot, guarded by its send lock.
// Zero-initialised storage, so pages are only touched by slots that use them.
unsigned char g_socksSendBuffers[kSlotCount][kSocksUdpBuffer];

// Claims the lowest free slot, or gives -1 when all 256 are taken. The slot is reserved but not
// yet open, so calls using its handle still return 0 until NetOpen publishes the connection.
int allocateSlot() {
    std::lock_guard<std::mutex> lock(g_tableLock);
    for (int i = 0; i < kSlotCount; ++i) {
        if (!g_slots[i].inUse) {
            g_slots[i].inUse = true;
            return i;
        }
    }
    return -1;
}

// Call this only once the slot is no longer open, or was never published: from here on another
// NetOpen may claim it.
void releaseSlot(int index) {
    std::lock_guard<std::mutex> lock(g_tableLock);
    g_slots[index].inUse = false;
}

// True once NetClose has taken the slot's sockets to shut them down.
bool closing(const Slot& slot) {
    // NetClose stores -1 here before it calls shutdown, so a receive that returns 0 bytes because
    // of the shutdown already sees the slot as closing.
    return slot.wakeData.load() < 0;
}

// Handles run from 1 to 256 and map to indexes 0 to 255, which leaves 0 free to mean failure. Only
// the range is checked, so callers must still test open under a slot lock.
Slot* slotFor(NetHandle handle) {
    if (handle < 1 || handle > kSlotCount) {
        return nullptr;
    }
    return &g_slots[handle - 1];
}

// Resets the descriptor to -1, so a second call does nothing and cannot close an unrelated
// descriptor that has since been given the same number.
void closeSocket(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Copies text of at most kTextMax characters; longer or missing text fails.
bool copyText(const char* text, char (&out)[kTextMax + 1]) {
    out[0] = '\0';
    if (text == nullptr) {
        return false;
    }
    // Looking one character past the limit tells a text of exactly 254 characters, which fits,
    // from a longer one, which is refused rather than cut.
    size_t n = strnlen(text, kTextMax + 1);
    if (n > kTextMax) {
        return false;
    }
    std::memcpy(out, text, n);
    out[n] = '\0';
    return true;
}

// Dotted IPv4 text is kept; a name becomes the dotted text of its first IPv4 address.
bool resolveIpv4(const char* name, char (&text)[kTextMax + 1], in_addr& address) {
    text[0] = '\0';
    if (name == nullptr) {
        return false;
    }
    size_t n = strnlen(name, kTextMax + 1);
    if (n == 0 || n > kTextMax) {
        return false;
    }
    if (inet_pton(AF_INET, name, &address) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        // Without a socket type the resolver may list the same address once per type; the choice
        // does not tie the result to TCP, and UDP opens use it too.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) {
            return false;
        }
        // The cast holds because the hints ask for AF_INET only. The address is copied out before
        // the list that owns it is freed.
        address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    // Writes the numeric form even when a name was given, so later users of the text, such as the
    // CONNECT line, send an address and not the name.
    return inet_ntop(AF_INET, &address, text, sizeof text) != nullptr;
}

bool validPort(int port) {
    return port > 0 && port <= 65535;
}

sockaddr_in makeAddress(in_addr address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = address;
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// Repeats until everything is written, since send may take only part of the data. MSG_NOSIGNAL
// makes a connection closed by the peer an ordinary failure instead of a SIGPIPE that would end
// the process.
bool sendAll(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Blocks until the full length has arrived. An orderly close by the peer gives 0 from recv and
// counts as failure, even if part of the data was already stored.
bool recvExact(int fd, void* buffer, size_t length) {
    char* p = static_cast<char*>(buffer);
    while (length > 0) {
        ssize_t n = ::recv(fd, p, length, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Reads until the last bytes read equal the delimiter; the count read, or 0.
int recvUntil(int fd, char* buffer, int capacity, const char* delimiter, int delimiterLength) {
    if (buffer == nullptr || delimiter == nullptr || delimiterLength <= 0 || capacity <= 0 ||
        delimiterLength > capacity) {
        return 0;
    }
    // Reading a whole delimiter's length at once cannot overshoot, because no match can end
    // sooner. After that it goes byte by byte, so data following the delimiter stays in the socket
    // for the next receive.
    if (!recvExact(fd, buffer, static_cast<size_t>(delimiterLength))) {
        return 0;
    }
    int count = delimiterLength;
    while (std::memcmp(buffer + count - delimiterLength, delimiter,
                       static_cast<size_t>(delimiterLength)) != 0) {
        // The buffer is full without a match. The bytes read so far are gone from the stream, so
        // the caller cannot retry with a larger buffer and get them again.
        if (count >= capacity) {
            return 0;
        }
        if (!recvExact(fd, buffer + count, 1)) {
            return 0;
        }
        ++count;
    }
    // The count includes the delimiter. When the text fills the buffer exactly there is no room
    // for a terminator, so callers must rely on the count.
    if (count < capacity) {
        buffer[count] = '\0';
    }
    return count;
}

int connectTcp(const sockaddr_in& to) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Asks the proxy for a tunnel and accepts nothing but status 200. On success the whole answer
// header has been consumed, so the next byte read from the socket belongs to the server.
bool httpConnect(int fd, const Connection& c) {
    char request[2048];
    int n = std::snprintf(request, sizeof request, "CONNECT %s:%d HTTP/1.1\r\n", c.serverHost,
                          c.serverPort);
    if (c.authFlag) {
        // With both texts at their limit this is 254 + 1 + 254 = 509 bytes, which Base64 turns
        // into 680 characters, well within the request buffer.
        std::string credentials = std::string(c.user) + ":" + c.password;
        std::string encoded = parla::platform::base64Encode(credentials);
        n += std::snprintf(request + n, sizeof request - static_cast<size_t>(n),
                           "User-agent: Netlane\r\nProxy-authorization: Basic %s\r\n",
                           encoded.c_str());
    }
    n += std::snprintf(request + n, sizeof request - static_cast<size_t>(n),
                       "Accept: */*\r\nProxy-Connection: Keep-Alive\r\n\r\n");
    if (n <= 0 || static_cast<size_t>(n) >= sizeof request) {
        return false;
    }
    if (!sendAll(fd, request, static_cast<size_t>(n))) {
        return false;
    }

    char answer[kHeaderCapacity];
    // Skips the protocol word: for "HTTP/1.1 200 OK" this reads up to and including the first
    // space, leaving "200" as the next three bytes.
    if (recvUntil(fd, answer, kStatusWordCapacity, " ", 1) == 0) {
        return false;
    }
    char status[3];
    if (!recvExact(fd, status, sizeof status) || std::memcmp(status, "200", 3) != 0) {
        return false;
    }
    // The rest of the header is read just to get it out of the stream; its contents are not used.
    return recvUntil(fd, answer, kHeaderCapacity, "\r\n\r\n", 4) != 0;
}

// Method negotiation (RFC 1928) and, when the proxy asks for it, user/password (RFC 1929).
bool socksGreet(int fd, const Connection& c) {
    // Version 5, two methods offered: 0 for no authentication and 2 for user and password. Method
    // 2 is offered even without credentials, so a proxy that picks it is turned down below when
    // authFlag is 0.
    const unsigned char hello[4] = {5, 2, 0, 2};
    unsigned char reply[2];
    if (!sendAll(fd, hello, sizeof hello) || !recvExact(fd, reply, sizeof reply)) {
        return false;
    }
    if (reply[0] != 5) {
        return false;
    }
    if (reply[1] == 0) {
        return true;
    }
    if (reply[1] != 2 || !c.authFlag) {
        return false;
    }
    unsigned char request[3 + 255 + 255];
    size_t userLength = std::min<size_t>(std::strlen(c.user), 255);
    size_t passwordLength = std::min<size_t>(std::strlen(c.password), 255);
    size_t n = 0;
    // This 1 is the version of the user/password exchange, not of SOCKS. Length-prefixed fields
    // follow: a user of 3 characters and a password of 2 make 3 + 3 + 2 = 8 bytes.
    request[n++] = 1;
    request[n++] = static_cast<unsigned char>(userLength);
    std::memcpy(request + n, c.user, userLength);
    n += userLength;
    request[n++] = static_cast<unsigned char>(passwordLength);
    std::memcpy(request + n, c.password, passwordLength);
    n += passwordLength;
    if (!sendAll(fd, request, n) || !recvExact(fd, reply, sizeof reply)) {
        return false;
    }
    return reply[1] == 0;
}

// Sends a SOCKS5 request for an IPv4 address and reads the reply; the bound port is
// returned through boundPort.
bool socksRequest(int fd, unsigned char command, in_addr address, int port, int& boundPort) {
    unsigned char request[10] = {5, command, 0, 1};
    std::memcpy(request + 4, &address.s_addr, 4);
    // The port goes high byte first: 20001 is 0x4E21 and is sent as 0x4E, 0x21.
    request[8] = static_cast<unsigned char>((port >> 8) & 0xff);
    request[9] = static_cast<unsigned char>(port & 0xff);
    unsigned char reply[2];
    if (!sendAll(fd, request, sizeof request) || !recvExact(fd, reply, sizeof reply)) {
        return false;
    }
    if (reply[0] != 5 || reply[1] != 0) {
        return false;
    }
    // The second half of the four-byte reply head: a reserved byte, then the address type that
    // decides how much is still to come.
    if (!recvExact(fd, reply, sizeof reply)) {
        return false;
    }
    // Sized for the longest form, a 255-byte name and its port; the name's length byte is read
    // separately.
    unsigned char bound[2 + 255 + 2];
    size_t length;
    switch (reply[1]) {
        case 1:
            // Address plus two port bytes: 4 + 2 for IPv4 here, 16 + 2 for IPv6 below. The reply
            // must be read to its end, or the leftover would be taken for the server's data.
            length = 6;
            break;
        case 3: {
            unsigned char nameLength;
            if (!recvExact(fd, &nameLength, 1)) {
                return false;
            }
            length = static_cast<size_t>(nameLength) + 2;
            break;
        }
        case 4:
            length = 18;
            break;
        default:
            return false;
    }
    if (!recvExact(fd, bound, length)) {
        return false;
    }
    // The port is the last two bytes whatever the address type; the bound address itself is not
    // passed on.
    boundPort = (bound[length - 2] << 8) | bound[length - 1];
    return true;
}

// Binds any local address, walking the ports 20000..20499 first; the bound port is returned.
int bindUdp(int& localPort) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    bool bound = false;
    for (int port = kUdpPortFirst; port < kUdpPortEnd && !bound; ++port) {
        local.sin_port = htons(static_cast<uint16_t>(port));
        bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    }
    if (!bound) {
        // Port 0 lets the system choose any free port once the whole range is taken, which is why
        // the actual port is read back with getsockname.
        local.sin_port = 0;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        ::close(fd);
        return -1;
    }
    localPort = ntohs(local.sin_port);
    return fd;
}

// The arguments of NetOpen bundled together. It holds the caller's pointers without copying, so it
// must not outlive that call.
struct OpenRequest {
    const char* host;
    int port;
    int protocol;
    const char* proxyHost;
    int proxyPort;
    int proxyType;
    const char* user;
    const char* password;
    int authFlag;
    const void* initialData;
    int initialLength;
};

// Fills c and leaves its sockets in it, also on failure (the caller closes them).
bool openConnection(Connection& c, const OpenRequest& r) {
    // Any protocol value other than NET_PROTO_TCP is treated as UDP.
    c.protocol = r.protocol == NET_PROTO_TCP ? NET_PROTO_TCP : NET_PROTO_UDP;
    c.serverPort = r.port;
    if (!validPort(r.port) || !resolveIpv4(r.host, c.serverHost, c.serverAddress)) {
        return false;
    }
    in_addr proxyAddress{};
    // Without a proxy host the type stays NET_PROXY_DIRECT, whatever proxyType and proxyPort say.
    if (r.proxyHost != nullptr) {
        c.proxyType = r.proxyType;
        c.proxyPort = r.proxyPort;
        if (c.proxyType != NET_PROXY_DIRECT &&
            (!validPort(r.proxyPort) || !resolveIpv4(r.proxyHost, c.proxyHost, proxyAddress))) {
            return false;
        }
    }
    c.authFlag = r.authFlag ? 1 : 0;
    if (c.authFlag) {
        if (!copyText(r.user ? r.user : "", c.user) ||
            !copyText(r.password ? r.password : "", c.password)) {
            return false;
        }
    }
    const bool direct = c.proxyType == NET_PROXY_DIRECT;
    c.destination = direct ? makeAddress(c.serverAddress, c.serverPort)
                           : makeAddress(proxyAddress, c.proxyPort);

    if (c.protocol == NET_PROTO_TCP) {
        c.dataSocket = connectTcp(c.destination);
        if (c.dataSocket < 0) {
            return false;
        }
        int size = kSocketBufferSize;
        (void)::setsockopt(c.dataSocket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        (void)::setsockopt(c.dataSocket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        if (c.proxyType == NET_PROXY_HTTP) {
            if (!httpConnect(c.dataSocket, c)) {
                return false;
            }
        } else if (c.proxyType == NET_PROXY_SOCKS5) {
            int boundPort = 0;
            if (!socksGreet(c.dataSocket, c) ||
                !socksRequest(c.dataSocket, 1, c.serverAddress, c.serverPort, boundPort)) {
                return false;
            }
        } else if (!direct) {
            return true;  // unknown proxy type: the connection to it is all there is
        }
        // Sent only after the proxy handshake has finished, so the data reaches the server and not
        // the proxy.
        if (r.initialData != nullptr && r.initialLength > 0 &&
            !sendAll(c.dataSocket, r.initialData, static_cast<size_t>(r.initialLength))) {
            return false;
        }
        return true;
    }

    int localPort = 0;
    // The local socket is bound before the proxy is contacted because the association request
    // below has to state its port.
    c.dataSocket = bindUdp(localPort);
    if (c.dataSocket < 0) {
        return false;
    }
    if (c.proxyType == NET_PROXY_SOCKS5) {
        // Uses destination while it still holds the proxy's TCP port. The socket is kept in the
        // connection because a SOCKS5 proxy ends the association when this TCP connection closes.
        c.controlSocket = connectTcp(c.destination);
        if (c.controlSocket < 0 || !socksGreet(c.controlSocket, c)) {
            return false;
        }
        in_addr any{};
        any.s_addr = htonl(INADDR_ANY);
        int relayPort = 0;
        if (!socksRequest(c.controlSocket, 3, any, localPort, relayPort) || !validPort(relayPort)) {
            return false;
        }
        // Datagrams go to the proxy's own address at the relay port from the reply; the address in
        // the reply is ignored.
        c.destination.sin_port = htons(static_cast<uint16_t>(relayPort));
    }
    return true;
}

}  // namespace

extern "C" {

int NetInitial(void) {
    g_initialised.store(true);
    return 1;
}

int NetDeInitial(void) {
    g_initialised.store(false);
    return 1;
}

NetHandle NetOpen(const char* host, int port, int protocol, const char* proxyHost, int proxyPort,
                  int proxyType, const char* user, const char* password, int authFlag,
                  const void* initialData, int initialLength) {
    if (!g_initialised.load() || host == nullptr) {
        return 0;
    }
    // The slot is reserved first, but no lock is held while resolving and connecting, so a slow
    // open does not hold up other handles.
    const int index = allocateSlot();
    if (index < 0) {
        return 0;
    }
    const OpenRequest request{host, port,     protocol, proxyHost,   proxyPort,    proxyType,
                              user, password, authFlag, initialData, initialLength};
    Connection c;
    bool ok = false;
    // Building the proxy credentials can throw, for example when out of memory. No exception may
    // leave an extern "C" function here, and the sockets and the slot still have to be given back.
    try {
        ok = openConnection(c, request);
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        closeSocket(c.dataSocket);
        closeSocket(c.controlSocket);
        releaseSlot(index);
        return 0;
    }
    Slot& slot = g_slots[index];
    {
        // scoped_lock takes the two mutexes without risk of deadlock, in NetClose as well.
        // Connection and wake sockets are set together, so other calls never see an open slot that
        // is half filled.
        std::scoped_lock lock(slot.sendLock, slot.recvLock);
        slot.conn = c;
        slot.open = true;
        slot.wakeData.store(c.dataSocket);
        slot.wakeControl.store(c.controlSocket);
    }
    return index + 1;
}

int NetSend(NetHandle handle, const void* data, int length) {
    Slot* slot = slotFor(handle);
    if (slot == nullptr || data == nullptr || length <= 0) {
        return 0;
    }
    try {
        // Held through the send, so NetClose cannot close the descriptor, and let its number be
        // reused, while the kernel call is still using it.
        std::lock_guard<std::mutex> lock(slot->sendLock);
        if (!slot->open) {
            return 0;
        }
        const Connection& c = slot->conn;
        ssize_t n;
        if (c.protocol == NET_PROTO_TCP) {
            do {
                n = ::send(c.dataSocket, data, static_cast<size_t>(length), MSG_NOSIGNAL);
            } while (n < 0 && errno == EINTR);
            // One send, not a loop: over TCP the result may be smaller than length, and the caller
            // has to send the remainder.
            return n > 0 ? static_cast<int>(n) : 0;
        }
        const sockaddr* to = reinterpret_cast<const sockaddr*>(&c.destination);
        if (c.proxyType == NET_PROXY_SOCKS5) {
            // The header shares the buffer with the payload, so at most 100000 - 10 = 99990 bytes
            // fit.
            if (length > kSocksUdpBuffer - kSocksUdpHeader) {
                return 0;
            }
            unsigned char* datagram = g_socksSendBuffers[handle - 1];
            // Two reserved bytes, fragment number 0 for an unfragmented datagram, then address
            // type 1 for IPv4, followed by the real server's address and port.
            datagram[0] = 0;
            datagram[1] = 0;
            datagram[2] = 0;
            datagram[3] = 1;
            std::memcpy(datagram + 4, &c.serverAddress.s_addr, 4);
            datagram[8] = static_cast<unsigned char>((c.serverPort >> 8) & 0xff);
            datagram[9] = static_cast<unsigned char>(c.serverPort & 0xff);
            std::memcpy(datagram + kSocksUdpHeader, data, static_cast<size_t>(length));
            do {
                n = ::sendto(c.dataSocket, datagram, static_cast<size_t>(length) + kSocksUdpHeader,
                             MSG_NOSIGNAL, to, sizeof c.destination);
            } while (n < 0 && errno == EINTR);
            // Reports payload bytes only: a 110-byte datagram on the wire counts as 100 sent.
            return n > kSocksUdpHeader ? static_cast<int>(n) - kSocksUdpHeader : 0;
        }
        do {
            n = ::sendto(c.dataSocket, data, static_cast<size_t>(length), MSG_NOSIGNAL, to,
                         sizeof c.destination);
        } while (n < 0 && errno == EINTR);
        return n > 0 ? static_cast<int>(n) : 0;
    } catch (...) {
        return 0;
    }
}

int NetRecv(NetHandle handle, void* buffer, int length) {
    Slot* slot = slotFor(handle);
    if (slot == nullptr || buffer == nullptr || length <= 0) {
        return 0;
    }
    try {
        std::lock_guard<std::mutex> lock(slot->recvLock);
        if (!slot->open) {
            return 0;
        }
        const Connection& c = slot->conn;
        if (c.protocol == NET_PROTO_TCP) {
            // Over TCP the buffer is filled completely or the call returns 0; bytes that arrived
            // before a failure are not reported. Over UDP, below, one datagram ends the call even
            // if it is shorter than length.
            return recvExact(c.dataSocket, buffer, static_cast<size_t>(length)) ? length : 0;
        }
        ssize_t n;
        if (c.proxyType == NET_PROXY_SOCKS5) {
            // The relay's header lands apart from the payload, which goes straight to the caller.
            unsigned char header[kSocksUdpHeader];
            iovec parts[2] = {{header, sizeof header}, {buffer, static_cast<size_t>(length)}};
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = 2;
            // Runt datagrams carry no payload: skip them rather than report an error.
            do {
                // After a shutdown this returns 0 at once, each time. Without the closing test the
                // loop would spin with the receive lock held, and NetClose would wait for that
                // lock forever.
                n = ::recvmsg(c.dataSocket, &message, 0);
            } while ((n < 0 && errno == EINTR) ||
                     (n >= 0 && n <= kSocksUdpHeader && !closing(*slot)));
            return n > kSocksUdpHeader ? static_cast<int>(n) - kSocksUdpHeader : 0;
        }
        // An empty datagram is not an error (0 means one): wait for the next one.
        do {
            n = ::recv(c.dataSocket, buffer, static_cast<size_t>(length), 0);
        } while ((n < 0 && errno == EINTR) || (n == 0 && !closing(*slot)));
        return n > 0 ? static_cast<int>(n) : 0;
    } catch (...) {
        return 0;
    }
}

int NetRecvToStr(NetHandle handle, char* buffer, int capacity, const char* delimiter,
                 int delimiterLength) {
    Slot* slot = slotFor(handle);
    if (slot == nullptr) {
        return 0;
    }
    try {
        std::lock_guard<std::mutex> lock(slot->recvLock);
        // Searching for a delimiter needs a byte stream, so UDP handles get 0 here.
        if (!slot->open || slot->conn.protocol != NET_PROTO_TCP) {
            return 0;
        }
        return recvUntil(slot->conn.dataSocket, buffer, capacity, delimiter, delimiterLength);
    } catch (...) {
        return 0;
    }
}

int NetClose(NetHandle handle) {
    Slot* slot = slotFor(handle);
    if (slot == nullptr) {
        return 0;
    }
    try {
        // Wake calls blocked on these sockets, then wait for them to leave.
        const int data = slot->wakeData.exchange(-1);
        // With two closes at once, only one gets each real descriptor; the other gets -1 and skips
        // the shutdown.
        const int control = slot->wakeControl.exchange(-1);
        if (data >= 0) {
            (void)::shutdown(data, SHUT_RDWR);
        }
        if (control >= 0) {
            (void)::shutdown(control, SHUT_RDWR);
        }
        bool closed = false;
        {
            // The shutdowns above make blocked calls return and drop their locks. Closing waits
            // until both are held, when no send or receive can still be using the descriptors.
            std::scoped_lock lock(slot->sendLock, slot->recvLock);
            if (slot->open) {
                closeSocket(slot->conn.dataSocket);
                closeSocket(slot->conn.controlSocket);
                // Puts the slot back to its defaults, so the next user of it inherits neither old
                // descriptors nor old credentials.
                slot->conn = Connection{};
                slot->open = false;
                closed = true;
            }
        }
        // Only the call that really closed the connection frees the slot. A repeated close, or one
        // on a slot that NetOpen is still filling, finds open false and returns 0 without touching
        // the reservation.
        if (closed) {
            releaseSlot(handle - 1);
        }
        return closed ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
