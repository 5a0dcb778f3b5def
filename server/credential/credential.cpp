// Identifier rule, hash comparison, random tokens and node credentials (HMAC-SHA-256 over the
// encoded payload, so a node checks the signature before it decodes anything).
#include "server/credential/credential.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <charconv>

#include "core/text.hpp"
#include "server/common/secret_hash.hpp"

namespace tw::server {

namespace {

constexpr std::string_view credentialPrefix = "tw1";
// A character's index is its 6-bit value, and base64Value() is the inverse; the two must change
// together or encoded text no longer decodes to its source.
constexpr char base64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns -1 for anything outside the alphabet, including "=", "+" and "/" of ordinary base64.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Returns the raw 32 digest bytes, not hexadecimal text. Empty means that the computation failed,
// and both callers check for it.
std::string hmacSHA256(std::string_view key, std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // HMAC() with an empty key still works, but callers refuse empty keys before this point.
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len)) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(mac), len);
}

// Rounds down to whole seconds. Minting and verifying both use it, so the expiry and the current
// time are compared on the same scale.
int64_t unixSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Leaving out "|" matters to the credential payload, where the first "|" ends the identifier. The
// explicit ranges do not depend on the locale and refuse every byte of a non-ASCII character.
bool validServerID(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // An empty view may carry a null pointer, so it is answered before the pointers are handed on.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Only the stored form is trimmed; the secret is hashed as given, and the hash text must match in
// letter case too.
bool hashEqual(std::string_view storedHash, std::string_view secret) {
    return constantTimeEqual(core::trimSpace(storedHash), hashSecret(secret));
}

core::Result<std::string> randomToken() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        return core::Error("secure random source failed");
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 0xF];
    }
    // Wipes the raw bytes in a way the compiler may not drop as a dead store; the returned text
    // still holds the token.
    OPENSSL_cleanse(bytes, sizeof bytes);
    return out;
}

std::string base64URLEncode(std::string_view data) {
    std::string out;
    // This is the exact unpadded length: 1 byte gives 6 / 3 = 2 characters, 2 bytes give 3, and 3
    // bytes give 4.
    out.reserve((data.size() * 4 + 2) / 3);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // The uint8_t casts come first because char may be signed, and a byte such as 0xfb would
        // otherwise spread ones over the higher bits.
        const uint32_t v = (uint32_t(uint8_t(data[i])) << 16) |
                           (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
        out += base64Alphabet[(v >> 18) & 63];
        out += base64Alphabet[(v >> 12) & 63];
        out += base64Alphabet[(v >> 6) & 63];
        out += base64Alphabet[v & 63];
    }
    const size_t rest = data.size() - i;
    // One byte fills two characters, the second padded with four zero bits: "f" is 0x66, giving
    // values 25 and 32, so "Zg".
    if (rest == 1) {
        const uint32_t v = uint32_t(uint8_t(data[i])) << 16;
        out += base64Alphabet[(v >> 18) & 63];
        out += base64Alphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        const uint32_t v =
            (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8);
        out += base64Alphabet[(v >> 18) & 63];
        out += base64Alphabet[(v >> 12) & 63];
        out += base64Alphabet[(v >> 6) & 63];
    }
    return out;
}

std::optional<std::string> base64URLDecode(std::string_view text) {
    // One character beyond a multiple of four holds only 6 bits, too few for a byte, so the
    // encoder never produces such a length.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = base64Value(c);
        if (v < 0) return std::nullopt;
        // Bytes already written are never cleared from acc; they shift out at the top, which is
        // well defined for unsigned values. At most 12 low bits are still pending at any time.
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // Only the canonical spelling: left-over bits that carry no byte must be zero, so one
    // signature has exactly one text.
    if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

core::Result<std::string> mintCredential(std::string_view serverID,
                                         std::chrono::system_clock::time_point expiry,
                                         std::string_view key) {
    if (key.empty()) return core::Error("missing center key");
    if (!validServerID(serverID)) return core::Error("bad server id");
    std::string payload(serverID);
    payload += '|';
    payload += std::to_string(unixSeconds(expiry));
    // The signature covers this encoded text, not the payload itself. Its alphabet has no ".", so
    // a dot in the identifier cannot add a part when the credential is split.
    const std::string body = base64URLEncode(payload);
    const std::string mac = hmacSHA256(key, body);
    if (mac.empty()) return core::Error("hmac failed");
    return std::string(credentialPrefix) + "." + body + "." + base64URLEncode(mac);
}

// Checks run from outside inward: shape, signature, identifier, expiry. The payload is decoded
// only after its signature matched, and every failure gives the same plain false.
bool verifyCredential(std::string_view credential, std::string_view key, std::string_view serverID,
                      std::chrono::system_clock::time_point now) {
    if (key.empty() || !validServerID(serverID)) return false;

    const auto parts = core::split(credential, '.');
    if (parts.size() != 3 || parts[0] != credentialPrefix || parts[1].empty() || parts[2].empty()) {
        return false;
    }

    const auto signature = base64URLDecode(parts[2]);
    if (!signature) return false;
    const std::string want = hmacSHA256(key, parts[1]);
    // An empty result means that the HMAC failed, which must refuse the credential and not take
    // part in the comparison.
    if (want.empty() || !constantTimeEqual(*signature, want)) return false;

    const auto payload = base64URLDecode(parts[1]);
    if (!payload) return false;
    const size_t bar = payload->find('|');
    if (bar == std::string::npos) return false;
    if (std::string_view(*payload).substr(0, bar) != serverID) return false;

    std::string_view expiryText = std::string_view(*payload).substr(bar + 1);
    // A leading "+" is a valid sign for a decimal number; from_chars does not take it.
    if (!expiryText.empty() && expiryText.front() == '+') {
        // "+1700000000" is read as 1700000000. "+-5" is refused here, because from_chars would
        // accept the remaining minus sign.
        expiryText.remove_prefix(1);
        if (!expiryText.empty() && expiryText.front() == '-') return false;
    }
    int64_t expiry = 0;
    const auto [end, ec] =
        std::from_chars(expiryText.data(), expiryText.data() + expiryText.size(), expiry);
    // The number must fill the whole text: "17e8" stops after 17 and is refused, and a value
    // beyond int64_t sets ec.
    if (expiryText.empty() || ec != std::errc() || end != expiryText.data() + expiryText.size()) {
        return false;
    }
    // The expiry second itself is already too late: with expiry 1700000000, a time of
    // 1699999999.999 rounds down to 1699999999 and passes, while 1700000000 does not.
    return unixSeconds(now) < expiry;
}

}  // namespace tw::server
