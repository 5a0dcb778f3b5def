// AES-256-GCM sealing of the vault content.
#ifndef _WIN32

#include "app/platform/vault_cipher.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "app/platform/vault_protection.hpp"

namespace tw::app {

namespace {

// Seals and opens byte arrays with OpenSSL's GCM mode, using a single buffer laid out as nonce,
// ciphertext, tag. newVaultKey makes a key of the size both other functions demand, sealWithKey
// draws a new nonce for each call, and openWithKey finds the parts again by the two sizes below.
// Nothing is kept between calls, so the caller has to store the key.
constexpr int nonceSize = 12;
constexpr int tagSize = 16;
// Binds the ciphertext to its use, so a blob sealed for something else does not open here.
constexpr char associatedData[] = "tidewell token vault";

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The const overload reads without detaching; the other calls data(), which detaches a shared
// QByteArray, so writing through it can't alter another copy.
auto bytes(const QByteArray& a) {
    return reinterpret_cast<const unsigned char*>(a.constData());
}
auto bytes(QByteArray& a) {
    return reinterpret_cast<unsigned char*>(a.data());
}

}  // namespace

core::Result<QByteArray> newVaultKey() {
    QByteArray key(vaultKeySize, '\0');
    if (RAND_bytes(bytes(key), vaultKeySize) != 1) {
        return core::Error("no secure random bytes for the vault key");
    }
    return key;
}

core::Result<QByteArray> sealWithKey(const QByteArray& key, const QByteArray& plain) {
    if (key.size() != vaultKeySize) return core::Error("vault key has the wrong size");
    // Sized once and never resized, so pointers into it stay valid. Sealing 6 bytes gives 12 + 6 +
    // 16 = 34.
    QByteArray out(nonceSize + plain.size() + tagSize, '\0');
    auto* nonce = bytes(out);
    if (RAND_bytes(nonce, nonceSize) != 1) return core::Error("no secure random bytes for a nonce");

    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    int total = 0;
    // The order matters: a null output buffer feeds the associated data, which is authenticated
    // but not stored, then comes the text, and the tag exists only after the final step. `total`
    // saves the ciphertext length because the final call overwrites `len`.
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), nonce) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                          reinterpret_cast<const unsigned char*>(associatedData),
                          int(sizeof(associatedData) - 1)) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nonce + nonceSize, &len, bytes(plain), int(plain.size())) ==
            1 &&
        (total = len, true) &&
        EVP_EncryptFinal_ex(ctx.get(), nonce + nonceSize + total, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagSize,
                            nonce + nonceSize + plain.size()) == 1;
    if (!ok) return core::Error("sealing the vault failed");
    return out;
}

core::Result<QByteArray> openWithKey(const QByteArray& key, const QByteArray& sealed) {
    // Keeps cipherSize from going negative. Exactly 28 bytes is allowed: that is a sealed empty
    // text.
    if (key.size() != vaultKeySize || sealed.size() < nonceSize + tagSize) {
        return core::Error::of(errVaultUndecodable);
    }
    const qsizetype cipherSize = sealed.size() - nonceSize - tagSize;
    QByteArray plain(cipherSize, '\0');
    QByteArray tag = sealed.right(tagSize);

    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    // The tag must be set before the final call, which compares it. By then `plain` already holds
    // decrypted but unverified bytes, so it is returned only when the whole chain succeeds.
    const bool ok =
        ctx &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(sealed)) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                          reinterpret_cast<const unsigned char*>(associatedData),
                          int(sizeof(associatedData) - 1)) == 1 &&
        EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(sealed) + nonceSize,
                          int(cipherSize)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagSize, bytes(tag)) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &len) == 1;
    if (!ok) return core::Error::of(errVaultUndecodable);
    return plain;
}

}  // namespace tw::app

#endif
