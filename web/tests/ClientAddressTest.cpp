// Whose address a request is: X-Forwarded-For counts only from a trusted proxy.
#include <gtest/gtest.h>

#include "web/src/WebServer.h"

namespace parla::web::test {

namespace {

// Runs clientAddress() over a table of peer, header and trusted list. Rows that expect the peer
// back cover each reason to ignore the header: no trusted list, an untrusted peer, no header, or a
// last entry that is no address.
TEST(ClientAddress, ForwardedForCountsOnlyFromATrustedProxy) {
    struct Case {
        const char* name;
        const char* peer;
        const char* header;  // null: none
        const char* trusted;
        const char* expected;
    };
    const Case cases[] = {
        {"no proxies trusted", "127.0.0.1", "10.0.0.7", "", "127.0.0.1"},
        {"trusted proxy", "127.0.0.1", "10.0.0.7", "127.0.0.1", "10.0.0.7"},
        {"one of several", "127.0.0.3", "10.0.0.7", "127.0.0.2, 127.0.0.3", "10.0.0.7"},
        {"untrusted peer", "127.0.0.9", "10.0.0.7", "127.0.0.1", "127.0.0.9"},
        {"no header", "127.0.0.1", nullptr, "127.0.0.1", "127.0.0.1"},
        {"the proxy's entry is the last", "127.0.0.1", "6.6.6.6, 10.0.0.7", "127.0.0.1",
         "10.0.0.7"},
        {"IPv6", "127.0.0.1", "::1", "127.0.0.1", "::1"},
        {"not an address", "127.0.0.1", "10.0.0.7, evil'; --", "127.0.0.1", "127.0.0.1"},
        {"empty", "127.0.0.1", "", "127.0.0.1", "127.0.0.1"},
        {"prefix of a trusted one", "127.0.0.1", "10.0.0.7", "127.0.0.10", "127.0.0.1"},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since all rows share one expectation.
        SCOPED_TRACE(c.name);
        // Holds the text the pointer below refers to. A null header is passed on as null, while ""
        // becomes a pointer to an empty string, so the two rows take different paths.
        std::string header = c.header ? c.header : "";
        EXPECT_EQ(web::clientAddress(c.peer, c.header ? &header : nullptr, c.trusted), c.expected);
    }
}

}  // namespace

}  // namespace parla::web::test
