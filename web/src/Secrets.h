// Password hashes, login tokens and secret comparison (libsodium).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace web {

// Must succeed once before any other function here is used.
bool initSecrets();

// Argon2id hash in libsodium's string form; nothing when out of memory.
std::optional<std::string> hashPassword(std::string_view password);
bool verifyPassword(const std::string& hash, std::string_view password);

// A fresh random login token: 64 hex digits (safe to put into JSON unescaped).
std::string newToken();
// What the store keeps instead of a token: hex of its BLAKE2b-256 digest.
std::string tokenDigest(std::string_view token);

// Constant-time comparison that does not reveal where or whether the lengths differ.
bool secretEquals(std::string_view a, std::string_view b);

}  // namespace web
