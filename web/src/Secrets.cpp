/*
 * Makes hashes, keys and random tokens as strings, on top of libsodium. Tokens and digests come
 * out as hex text; deriveKey and randomKey give raw bytes that may include NUL, so callers must go
 * by the string's length. digest is the shared unkeyed hash behind tokenDigest, deriveKey and
 * secretEquals.
 */
#include "web/src/Secrets.h"

#include <sodium.h>

namespace parla::web {

namespace {

// sodium_bin2hex also writes a closing NUL, hence the extra byte that resize then cuts off: 32
// bytes need 65, and 64 digits remain.
std::string toHex(const unsigned char* bytes, std::size_t n) {
    std::string hex(n * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes, n);
    hex.resize(n * 2);
    return hex;
}

void digest(std::string_view text, unsigned char (&out)[crypto_generichash_BYTES]) {
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), nullptr, 0);
}

}  // namespace

bool initSecrets() {
    // sodium_init gives 1 when it had already run, which counts as success.
    return sodium_init() >= 0;
}

std::optional<std::string> hashPassword(std::string_view password) {
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        return std::nullopt;
    }
    // The string carries its own salt and cost settings, so verifyPassword needs nothing else.
    return std::string(out);
}

bool verifyPassword(const std::string& hash, std::string_view password) {
    if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) {
        return false;
    }
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string newToken() {
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    return toHex(bytes, sizeof bytes);
}

std::string tokenDigest(std::string_view token) {
    unsigned char out[crypto_generichash_BYTES];
    digest(token, out);
    return toHex(out, sizeof out);
}

std::string deriveKey(std::string_view secret, std::string_view purpose) {
    unsigned char root[crypto_generichash_BYTES];
    // BLAKE2b takes keys of at most 64 bytes, so a secret of any length is first hashed to 32.
    // Equal inputs give equal keys.
    digest(secret, root);
    unsigned char key[kKeyBytes];
    crypto_generichash(key, sizeof key, reinterpret_cast<const unsigned char*>(purpose.data()),
                       purpose.size(), root, sizeof root);
    return std::string(reinterpret_cast<const char*>(key), sizeof key);
}

std::string randomKey() {
    unsigned char key[kKeyBytes];
    randombytes_buf(key, sizeof key);
    return std::string(reinterpret_cast<const char*>(key), sizeof key);
}

std::string keyedDigest(std::string_view key, std::string_view text) {
    unsigned char out[crypto_generichash_BYTES];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), reinterpret_cast<const unsigned char*>(key.data()), key.size());
    return toHex(out, sizeof out);
}

bool secretEquals(std::string_view a, std::string_view b) {
    unsigned char da[crypto_generichash_BYTES];
    unsigned char db[crypto_generichash_BYTES];
    // sodium_memcmp wants equal lengths; hashing brings both sides to 32 bytes.
    digest(a, da);
    digest(b, db);
    return sodium_memcmp(da, db, sizeof da) == 0;
}

}  // namespace parla::web
