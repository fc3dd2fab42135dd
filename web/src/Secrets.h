// Password hashes, login tokens and secret comparison (libsodium).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace parla::web {

// Must succeed once before any other function here is used.
bool initSecrets();

// Argon2id hash in libsodium's string form; nothing when out of memory.
std::optional<std::string> hashPassword(std::string_view password);
bool verifyPassword(const std::string& hash, std::string_view password);

// A fresh random login token: 64 hex digits (safe to put into JSON unescaped).
std::string newToken();
// What the store keeps instead of a token: hex of its BLAKE2b-256 digest.
std::string tokenDigest(std::string_view token);

// A key of kKeyBytes for one purpose, from a shared secret of any length.
inline constexpr std::size_t kKeyBytes = 32;
std::string deriveKey(std::string_view secret, std::string_view purpose);
// kKeyBytes fresh random bytes.
std::string randomKey();
// Hex of the BLAKE2b-256 digest of text keyed with key (kKeyBytes).
std::string keyedDigest(std::string_view key, std::string_view text);

// Constant-time comparison that does not reveal where or whether the lengths differ.
bool secretEquals(std::string_view a, std::string_view b);

}  // namespace parla::web
