// NetlaneLib: numbered TCP and UDP connections to a server, direct or through
// an HTTP CONNECT or SOCKS5 proxy. Every call blocks in the socket calls; no
// threads, timers or time-outs of its own. Every export returns 0 on failure.
#pragma once

#if defined(__GNUC__)
#define NETLANE_API __attribute__((visibility("default")))
#else
#define NETLANE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// 1..256; 0 means no connection.
typedef int NetHandle;

enum {
    NET_PROTO_TCP = 1,
    NET_PROTO_UDP = 2,  // any value other than 1 opens UDP
};

enum {
    NET_PROXY_DIRECT = 128,
    NET_PROXY_HTTP = 133,
    NET_PROXY_SOCKS5 = 144,
};

// Marks the library usable. 1, also when already initialised.
NETLANE_API int NetInitial(void);
// Marks the library unusable for new opens; open handles are left alone. Always 1.
NETLANE_API int NetDeInitial(void);

// Opens a connection to host:port. host is a name or dotted IPv4 text.
// protocol: 1 TCP, anything else UDP. proxyHost may be null (no proxy, type stays 128);
// proxyType: 128 direct, 133 HTTP CONNECT, 144 SOCKS5. user and password are used only
// when authFlag is nonzero. initialData/initialLength are sent once a TCP connection is
// ready (may be null/0). Returns a handle 1..256, or 0.
NETLANE_API NetHandle NetOpen(const char* host, int port, int protocol, const char* proxyHost,
                              int proxyPort, int proxyType, const char* user, const char* password,
                              int authFlag, const void* initialData, int initialLength);

// Sends data: bytes handed to the socket (> 0), or 0. UDP: one datagram
// (through SOCKS5 at most 99990 payload bytes).
NETLANE_API int NetSend(NetHandle handle, const void* data, int length);

// TCP: reads exactly length bytes and returns length; 0 when the peer closes or on error.
// UDP: receives one datagram and returns its payload length (at most length bytes are
// copied; a longer datagram is cut to length). 0 on error or bad handle.
// A receive blocked in this call returns 0 when another thread closes the handle.
NETLANE_API int NetRecv(NetHandle handle, void* buffer, int length);

// TCP only: reads into buffer until the last bytes read equal the delimiter. Returns the
// count read including the delimiter, or 0 when the connection ends, on error, for UDP, or
// when capacity bytes were read without meeting the delimiter. When room remains, a NUL
// follows the bytes read (not counted).
NETLANE_API int NetRecvToStr(NetHandle handle, char* buffer, int capacity, const char* delimiter,
                             int delimiterLength);

// Closes both sockets and frees the handle. Handles outside 1..256 and free handles are
// ignored (result 0); 1 when a connection was closed.
NETLANE_API int NetClose(NetHandle handle);

#ifdef __cplusplus
}
#endif
