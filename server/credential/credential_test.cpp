// Tests of the identifier rule, hash comparison, session tokens and node credentials, with
// vectors worked out independently by the openssl command line.
#include "server/credential/credential.hpp"

#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include <set>

namespace tw::server {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::seconds;

Clock::time_point unixTime(int64_t s) {
    return Clock::time_point(seconds(s));
}

// A credential signed correctly over an arbitrary payload, to reach the checks after the
// signature.
std::string signedCredential(std::string_view payload, std::string_view key) {
    // Encodes and signs like mintCredential() but skips its identifier check and its own
    // formatting of the expiry, so payloads that minting would never produce can reach
    // verifyCredential() with a matching signature.
    const std::string body = base64URLEncode(payload);
    // 32 bytes is exactly the size of a SHA-256 digest.
    unsigned char mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()),
         reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
    return "tw1." + body + "." +
           base64URLEncode(std::string_view(reinterpret_cast<char*>(mac), len));
}

constexpr std::string_view key = "center-secret-key";
// payload "node-1|1700000000"; signature = HMAC-SHA-256(key, encoded payload)
constexpr std::string_view vector1 =
    "tw1.bm9kZS0xfDE3MDAwMDAwMDA.9Geg_QaiThZrI-59G320tv6M3nAmIigoK8P44ds7EqY";

// The 64 and 65 character rows pin the length limit from both sides. "a|b" matters most to
// credentials, as the bar separates identifier and expiry in the payload.
TEST(ServerID, Rule) {
    const struct {
        std::string id;
        bool ok;
    } cases[] = {
        {"a", true},
        {"node-1.eu_west", true},
        {std::string(64, 'x'), true},
        {std::string(65, 'x'), false},
        {"", false},
        {"a/b", false},
        {"a b", false},
        {"a|b", false},
        {"nöde", false},
        {"a:b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(validServerID(c.id), c.ok) << c.id;
}

TEST(HashEqual, StoredFormTrimmedButCaseExact) {
    const std::string stored =
        "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upper = stored;
    // Starts at 7 to leave the "sha256:" prefix alone, so only the letter case of the digits
    // differs.
    for (size_t i = 7; i < upper.size(); ++i) upper[i] = char(toupper(upper[i]));
    EXPECT_TRUE(hashEqual(stored, "abc"));
    EXPECT_TRUE(hashEqual("  " + stored + "\n\t", "abc"));
    EXPECT_FALSE(hashEqual(upper, "abc"));
    // White space is forgiven around the stored hash but not in the secret, where it changes the
    // hash.
    EXPECT_FALSE(hashEqual(stored, "abc "));
    EXPECT_FALSE(hashEqual(stored.substr(0, stored.size() - 1), "abc"));
    // An empty stored hash matches nothing, not even the empty secret, whose hash is itself
    // non-empty text.
    EXPECT_FALSE(hashEqual("", ""));
}

TEST(RandomToken, SixtyFourLowercaseHexDigitsEachTimeDifferent) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        auto t = randomToken();
        ASSERT_TRUE(t.ok());
        ASSERT_EQ(t->size(), 64u);
        for (char c : *t) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *t;
        seen.insert(*t);
    }
    // A repeated token would collapse in the set and leave fewer than eight entries.
    EXPECT_EQ(seen.size(), 8u);
}

TEST(Base64URL, RoundTripAndStrictAlphabet) {
    EXPECT_EQ(base64URLEncode(""), "");
    EXPECT_EQ(base64URLEncode("f"), "Zg");
    EXPECT_EQ(base64URLEncode("fo"), "Zm8");
    EXPECT_EQ(base64URLEncode("foo"), "Zm9v");
    // Covers both URL-safe characters and bytes with the high bit set: 0xfb 0xff splits into 62,
    // 63 and 60, which are "-", "_" and "8".
    EXPECT_EQ(base64URLEncode("\xfb\xff"), "-_8");
    std::string all;
    for (int i = 0; i < 256; ++i) all += char(i);
    // The step of 37 leaves remainder 1 on division by 3, so the lengths 0, 37, 74 and so on go
    // through all three tail cases of the encoder.
    for (size_t n = 0; n < all.size(); n += 37) {
        auto back = base64URLDecode(base64URLEncode(all.substr(0, n)));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, all.substr(0, n));
    }
    // "Zg==" and "Zm/v" have a possible length and fail on their characters. The other four have
    // one character beyond a multiple of four and are already refused for that.
    for (const char* bad : {"Zg==", "Zm9v+", "Zm/v", "Z", "Zm9vZ", "Zm 9v"}) {
        EXPECT_FALSE(base64URLDecode(bad).has_value()) << bad;
    }
}

TEST(Base64URL, OnlyTheCanonicalFormDecodes) {
    // Unused low bits of the last character must be zero: "Zg" is "f", "Zh".."Zv" are not.
    for (const char* bad : {"Zh", "Zv", "Zm9", "Zm-", "-_9", "-__"}) {
        // "h" is 33, or 100001 in binary; after one whole byte its low four bits 0001 are left
        // over and not zero. With three characters two bits are left over, as in "Zm9", where "9"
        // is 61 and ends in 01.
        EXPECT_FALSE(base64URLDecode(bad).has_value()) << bad;
    }
    // Empty text decodes to an empty string, which is a result and not a refusal.
    for (const char* good : {"Zg", "Zm8", "-_8", "Zm9v", ""}) {
        EXPECT_TRUE(base64URLDecode(good).has_value()) << good;
    }
}

TEST(Credential, SignatureWithOtherUnusedBitsIsRefused) {
    // One minute before the expiry, so a refusal below cannot come from the time.
    const auto now = unixTime(1700000000 - 60);
    ASSERT_TRUE(verifyCredential(vector1, key, "node-1", now));
    // The signature's last character carries two unused bits; each other value of them spells
    // the same bytes and must not pass as the same signature.
    const std::string base(vector1.substr(0, vector1.size() - 1));
    // The 32 signature bytes are 256 bits in 43 characters of 6, leaving two bits spare. "Y" is 24
    // and "Z", "a", "b" are 25 to 27, which differ from it in just those two bits; another last
    // character in the vector would need other replacements.
    ASSERT_EQ(vector1.back(), 'Y');
    for (char last : {'Z', 'a', 'b'}) {
        EXPECT_FALSE(verifyCredential(base + last, key, "node-1", now)) << last;
    }
}

TEST(Credential, MintsTheFixedVector) {
    // The HMAC uses no random input, so the same identifier, expiry and key give the same text and
    // can be compared with a fixed vector.
    auto c = mintCredential("node-1", unixTime(1700000000), key);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(*c, vector1);
    // Sub-second parts of the expiry are dropped.
    auto d = mintCredential("node-1", unixTime(1700000000) + std::chrono::milliseconds(999), key);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, vector1);
}

TEST(Credential, MintRefusesMissingKeyAndBadIdentifier) {
    auto noKey = mintCredential("node-1", unixTime(1700000000), "");
    ASSERT_FALSE(noKey.ok());
    // The messages tell the two refusals apart; the key is checked before the identifier.
    EXPECT_EQ(noKey.error().message(), "missing center key");
    for (const char* id : {"", "a/b", "a|b"}) {
        auto bad = mintCredential(id, unixTime(1700000000), key);
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error().message(), "bad server id");
    }
}

TEST(Credential, VerifiesForItsOwnKeyIdentifierAndTimeOnly) {
    const std::string cred(vector1);
    const auto exp = unixTime(1700000000);
    // Most rows change one thing from the valid first row. The padded signature has 44 characters,
    // a possible length, so it is the "=" that is refused. The rows built with signedCredential()
    // pass the signature check and so test the payload parsing: 9223372036854775808 is one more
    // than int64_t can hold, while 9223372036854775807 is its largest value and still counts as a
    // valid expiry.
    const struct {
        const char* what;
        std::string cred;
        std::string key;
        std::string id;
        Clock::time_point now;
        bool ok;
    } cases[] = {
        {"same key and id", cred, std::string(key), "node-1", exp - seconds(600), true},
        {"last moment", cred, std::string(key), "node-1", exp - std::chrono::milliseconds(1), true},
        {"expiry second", cred, std::string(key), "node-1", exp, false},
        {"after expiry", cred, std::string(key), "node-1", exp + seconds(1), false},
        {"other id", cred, std::string(key), "node-2", exp - seconds(1), false},
        {"id prefix", cred, std::string(key), "node", exp - seconds(1), false},
        {"other key", cred, "center-secret-kez", "node-1", exp - seconds(1), false},
        {"empty key", cred, "", "node-1", exp - seconds(1), false},
        {"invalid id", cred, std::string(key), "node|1", exp - seconds(1), false},
        {"empty", "", std::string(key), "node-1", exp - seconds(1), false},
        {"other version", "tw2" + cred.substr(3), std::string(key), "node-1", exp - seconds(1),
         false},
        {"four parts", cred + ".x", std::string(key), "node-1", exp - seconds(1), false},
        {"empty signature", cred.substr(0, cred.rfind('.') + 1), std::string(key), "node-1",
         exp - seconds(1), false},
        {"padded signature", cred + "=", std::string(key), "node-1", exp - seconds(1), false},
        {"no bar", signedCredential("node-1:1700000000", key), std::string(key), "node-1",
         exp - seconds(1), false},
        {"bad expiry", signedCredential("node-1|17e8", key), std::string(key), "node-1",
         exp - seconds(1), false},
        {"empty expiry", signedCredential("node-1|", key), std::string(key), "node-1",
         exp - seconds(1), false},
        {"expiry overflows", signedCredential("node-1|9223372036854775808", key), std::string(key),
         "node-1", exp, false},
        {"signed expiry", signedCredential("node-1|+1700000000", key), std::string(key), "node-1",
         exp - seconds(1), true},
        {"far expiry", signedCredential("node-1|9223372036854775807", key), std::string(key),
         "node-1", exp, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verifyCredential(c.cred, c.key, c.id, c.now), c.ok) << c.what;
    }
}

TEST(Credential, AnyChangedCharacterOfPayloadOrSignatureBreaksIt) {
    const std::string cred(vector1);
    const auto now = unixTime(1700000000 - 60);
    ASSERT_TRUE(verifyCredential(cred, key, "node-1", now));
    // The search starts at 4, just past "tw1.", so it finds the dot that ends the payload.
    const size_t payloadEnd = cred.find('.', 4);
    for (size_t i = 4; i < payloadEnd; ++i) {
        for (char repl : {'A', 'z', '0', '-', '_'}) {
            // Putting the same character back would leave the credential valid and fail the check
            // below.
            if (repl == cred[i]) continue;
            std::string t = cred;
            t[i] = repl;
            // The signature is computed over the encoded text, so each change fails there,
            // whatever the altered payload would decode to.
            EXPECT_FALSE(verifyCredential(t, key, "node-1", now)) << t;
        }
    }
    // Signature characters other than the last carry only significant bits.
    for (size_t i = payloadEnd + 1; i + 1 < cred.size(); ++i) {
        std::string t = cred;
        // The replacement must differ from the original character, hence "B" where an "A" already
        // stands.
        t[i] = cred[i] == 'A' ? 'B' : 'A';
        EXPECT_FALSE(verifyCredential(t, key, "node-1", now)) << t;
    }
}

TEST(Credential, RoundTripForManyIdentifiers) {
    // Uses the real clock, with an expiry far enough ahead that dropping its sub-second part and a
    // slow run do not matter.
    const auto exp = Clock::now() + std::chrono::minutes(15);
    // Covers the shortest and longest identifiers allowed, and one with a dot, which must not be
    // taken for a separator between the credential's parts.
    for (const std::string& id :
         {std::string("a"), std::string("node-1.eu_west"), std::string(64, 'Z')}) {
        auto c = mintCredential(id, exp, "k");
        ASSERT_TRUE(c.ok());
        EXPECT_TRUE(verifyCredential(*c, "k", id, Clock::now()));
        // Checked with the right identifier and time, so only the different key can cause the
        // refusal.
        EXPECT_FALSE(verifyCredential(*c, "k2", id, Clock::now()));
    }
}

}  // namespace
}  // namespace tw::server
