// Hashing secrets for storage.
#include "server/common/secret_hash.hpp"

#include <openssl/evp.h>

#include "core/text.hpp"

namespace tw::server {

// Turns bytes into a lowercase SHA-256 hex string, prefixes it to form the stored secret, and
// offers the same as a command that reads one line. printHash goes through hashSecret, so its
// output matches the stored form exactly.
std::string sha256Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

std::string hashSecret(std::string_view secret) { return "sha256:" + sha256Hex(secret); }

core::Status printHash(std::istream& in, std::ostream& out) {
    constexpr size_t maxLine = 1 << 20;
    std::string line;
    bool any = false;
    char ch;
    while (in.get(ch)) {
        any = true;
        if (ch == '\n') break;
        // Tested before appending, so a line of exactly 1048576 bytes still passes.
        if (line.size() >= maxLine) return core::Error("line too long");
        line += ch;
    }
    if (in.bad()) return core::Error("read error");
    if (!any) return core::Error("请从标准输入传入一行要计算哈希的内容");
    // Drops one CR so CRLF input hashes like LF input; other whitespace stays part of the secret.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (core::trimSpace(line).empty()) return core::Error("内容是空的");
    out << hashSecret(line) << "\n";
    out.flush();
    return {};
}

}  // namespace tw::server
