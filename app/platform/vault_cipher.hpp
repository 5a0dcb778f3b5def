// AES-256-GCM sealing of the vault content under a 32-byte key, for the platforms whose secret
// store keeps a key rather than protecting data itself.
#pragma once

#ifndef _WIN32

#include <QByteArray>

#include "core/result.hpp"

namespace tw::app {

inline constexpr int vaultKeySize = 32;

// 32 bytes from the system's secure random source.
core::Result<QByteArray> newVaultKey();

// Nonce (12 bytes) + ciphertext + tag (16 bytes).
core::Result<QByteArray> sealWithKey(const QByteArray& key, const QByteArray& plain);

// The plain bytes, or errVaultUndecodable when the key is wrong or the bytes were changed.
core::Result<QByteArray> openWithKey(const QByteArray& key, const QByteArray& sealed);

}  // namespace tw::app

#endif
