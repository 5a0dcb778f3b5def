// Node credentials and the base64 inside them: no forged or mangled credential verifies,
// decoding and encoding round trip, and a credential minted for the input's identifier verifies
// for that identifier only.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "server/credential/credential.hpp"

using namespace tw::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
    const std::string key = "fuzz-key-0123456789abcdef";

    // Nobody without the key makes a credential that verifies.
    TW_FUZZ_CHECK(!verifyCredential(text, key, "node-1", now));

    if (auto raw = base64URLDecode(text)) TW_FUZZ_CHECK(base64URLEncode(*raw) == text);
    auto back = base64URLDecode(base64URLEncode(text));
    TW_FUZZ_CHECK(back && *back == text);

    if (validServerID(text)) {
        auto minted = mintCredential(text, now + std::chrono::minutes(5), key);
        TW_FUZZ_CHECK(minted.ok());
        TW_FUZZ_CHECK(verifyCredential(*minted, key, text, now));
        TW_FUZZ_CHECK(!verifyCredential(*minted, key, std::string(text) + "x", now));
        TW_FUZZ_CHECK(!verifyCredential(*minted, key + "x", text, now));
        TW_FUZZ_CHECK(!verifyCredential(*minted, key, text, now + std::chrono::minutes(6)));
        std::string bent = *minted;
        bent[bent.size() / 2] ^= 1;
        TW_FUZZ_CHECK(!verifyCredential(bent, key, text, now));
    }
    TW_FUZZ_CHECK(constantTimeEqual(text, text));
    return 0;
}
