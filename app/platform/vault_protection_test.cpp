// The envelope that tells protected vault content from plain JSON, and the sealing under a key.
#include "app/platform/vault_protection.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include "app/platform/vault_cipher.hpp"
#endif

namespace tw::app {
namespace {

// Checks the envelope text format on every platform and, outside Windows, the cipher beneath it.
// The envelope cases need no key, while the cipher cases make new random keys on each run, so they
// compare behaviour rather than fixed bytes.
TEST(VaultEnvelope, RoundTrip) {
    // The explicit length is needed because the body starts with a zero byte, which would end a C
    // string at once.
    const VaultEnvelope envelope{"dpapi", QByteArray("\x00\x01\xfe binary", 10)};
    const QByteArray sealed = sealEnvelope(envelope);
    EXPECT_TRUE(sealed.startsWith("TWVAULT1:dpapi:"));
    EXPECT_TRUE(isProtectedVault(sealed));
    EXPECT_EQ(openEnvelope(sealed), envelope);
}

TEST(VaultEnvelope, PlainAndBrokenContent) {
    // The last entry shows that the prefix is case-sensitive.
    for (const char* plain : {"{}", " {\"a\":\"b\"}", "", "[1]", "twvault1:x:AA"}) {
        EXPECT_FALSE(isProtectedVault(plain)) << plain;
        EXPECT_FALSE(openEnvelope(plain)) << plain;
    }
    // In turn: no colon after the prefix, an empty scheme, and a body that isn't base64.
    EXPECT_FALSE(openEnvelope("TWVAULT1:"));
    EXPECT_FALSE(openEnvelope("TWVAULT1::AAAA"));
    EXPECT_FALSE(openEnvelope("TWVAULT1:dpapi:not base64!"));
}

#ifndef _WIN32
TEST(VaultCipher, SealsAndOpens) {
    auto key = newVaultKey();
    ASSERT_TRUE(key);
    ASSERT_EQ(key->size(), vaultKeySize);
    for (const QByteArray& plain : {QByteArray(), QByteArray(R"({"k":"口令"})")}) {
        auto sealed = sealWithKey(*key, plain);
        ASSERT_TRUE(sealed);
        // Every array contains the empty one, so the check makes sense only for real text.
        if (!plain.isEmpty()) {
            EXPECT_FALSE(sealed->contains(plain));
        }
        auto opened = openWithKey(*key, *sealed);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, plain);
    }
    // Two seals of the same text differ (fresh nonce).
    EXPECT_NE(*sealWithKey(*key, "same"), *sealWithKey(*key, "same"));
}

TEST(VaultCipher, RefusesWrongKeyAndChangedBytes) {
    const QByteArray key = *newVaultKey();
    const QByteArray other = *newVaultKey();
    const QByteArray sealed = *sealWithKey(key, "tokens");
    EXPECT_TRUE(openWithKey(other, sealed).error().is(errVaultUndecodable));
    // With a 12-byte nonce in front, these indexes hit the nonce, the first ciphertext byte and
    // the last tag byte.
    for (qsizetype i : {qsizetype(0), qsizetype(12), sealed.size() - 1}) {
        QByteArray changed = sealed;
        changed[i] = char(changed[i] ^ 0x01);
        EXPECT_TRUE(openWithKey(key, changed).error().is(errVaultUndecodable)) << i;
    }
    // 20 bytes is below the 28 that nonce and tag take, so the size check refuses it.
    EXPECT_TRUE(openWithKey(key, sealed.left(20)).error().is(errVaultUndecodable));
    EXPECT_FALSE(sealWithKey(key.left(16), "x"));
}
#endif

}  // namespace
}  // namespace tw::app
