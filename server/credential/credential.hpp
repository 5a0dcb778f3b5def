// What a center and its nodes share: the identifier rule, secret-to-hash comparison, session
// tokens, and the short-lived node credential a center mints and a node verifies with their key.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tw::server {

// 1 to 64 characters, each an ASCII letter or digit, "-", "." or "_".
bool validServerID(std::string_view id);

// Whether `secret` hashes to `storedHash` (surrounding white space of the stored form ignored),
// compared in constant time.
bool hashEqual(std::string_view storedHash, std::string_view secret);

// Equality of two texts in time that depends only on their lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

// 32 bytes from the secure random source as 64 lowercase hexadecimal digits.
core::Result<std::string> randomToken();

// "tw1." + payload + "." + signature; the payload carries the identifier and the expiry.
core::Result<std::string> mintCredential(std::string_view serverID,
                                         std::chrono::system_clock::time_point expiry,
                                         std::string_view key);

// True only for a credential minted with `key` for `serverID` whose expiry lies after `now`.
bool verifyCredential(std::string_view credential, std::string_view key, std::string_view serverID,
                      std::chrono::system_clock::time_point now);

// URL-safe base64 without padding.
std::string base64URLEncode(std::string_view data);
// Refuses padding, characters outside the URL-safe alphabet, impossible lengths and unused
// trailing bits that are not zero.
std::optional<std::string> base64URLDecode(std::string_view text);

}  // namespace tw::server
