// Who may get in: the one-time login tickets of room checks and the bound on
// concurrent password hashing. What several back ends must agree on (tickets
// used up or taken back, members kept out after a kick, login attempts) is in
// the store; each class here is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <semaphore>
#include <string>

namespace parla::web {

// One-time tickets that a room check hands out and the room server's login redeems. A
// ticket carries its issue and expiry times and a keyed digest over them and the login it
// is for (GID, room, address): every back end with the same key checks it without a
// lookup. That it was used, or taken back after a kick or a ban, is the store's to know.
class LoginTickets {
  public:
    // Hex digits of a ticket (fits the room server's limit of 128).
    static constexpr std::size_t kTicketChars = 112;

    // key: kKeyBytes (Secrets.h).
    explicit LoginTickets(std::string key) : key_(std::move(key)) {}

    std::string issue(std::int32_t gid, std::int32_t roomId, const std::string& addr,
                      std::int64_t issuedMs, std::int64_t expiresMs) const;

    struct Opened {
        std::int64_t issuedMs = 0;
        std::int64_t expiresMs = 0;
        std::string digest;      // what the store keeps of a used ticket
        bool authentic = false;  // issued with this key for exactly this login
    };
    // Nothing when the text is not shaped like a ticket.
    std::optional<Opened> open(const std::string& ticket, std::int32_t gid, std::int32_t roomId,
                               const std::string& addr) const;

  private:
    std::string mac(std::string_view payload, std::int32_t gid, std::int32_t roomId,
                    const std::string& addr) const;
    const std::string key_;
};

// At most `slots` password hashes at once (each takes tens of MiB).
class HashGate {
  public:
    explicit HashGate(int slots) : slots_(slots) {}
    // Waits at most `wait` for a slot; false when none came.
    bool enter(std::chrono::milliseconds wait) { return slots_.try_acquire_for(wait); }
    void leave() { slots_.release(); }

  private:
    std::counting_semaphore<1024> slots_;
};

}  // namespace parla::web
