// Login tickets as the room server passes them on from a client: any text is opened without
// harm, never taken for authentic, and a ticket made for a login opens as made.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/src/Access.h"
#include "web/src/Secrets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = parla::web::initSecrets();
    if (!ready) {
        std::abort();
    }
    static const parla::web::LoginTickets tickets(parla::web::deriveKey("fuzz", "tickets"));
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto opened = tickets.open(text, 10001, 1001, "127.0.0.1"); opened && opened->authentic) {
        std::abort();  // forged
    }
    // The same bytes as the login of a ticket made here.
    const std::int64_t issued = static_cast<std::int64_t>(size) * 7919;
    const std::string ticket =
        tickets.issue(static_cast<std::int32_t>(size), 1001, text, issued, issued + 60'000);
    auto opened = tickets.open(ticket, static_cast<std::int32_t>(size), 1001, text);
    if (!opened || !opened->authentic || opened->issuedMs != issued ||
        opened->expiresMs != issued + 60'000 ||
        ticket.size() != parla::web::LoginTickets::kTicketChars) {
        std::abort();
    }
    if (tickets.open(ticket, static_cast<std::int32_t>(size), 1002, text)->authentic) {
        std::abort();  // good for its own room only
    }
    return 0;
}
