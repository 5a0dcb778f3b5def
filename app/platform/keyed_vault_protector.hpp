// Vault protection for platforms whose secret store keeps a key: the vault text is sealed with
// AES-256-GCM under a random key held by the first reachable key store (the Secret Service, then
// a private key file).
#pragma once

#ifndef _WIN32

#include <QByteArray>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/platform/vault_protection.hpp"

namespace tw::app {

// A place that keeps the vault key.
class VaultKeyStore {
  public:
    virtual ~VaultKeyStore() = default;
    // Written into the envelope, so the content names the store that holds its key.
    virtual QByteArray scheme() const = 0;
    // The stored key, none when there is none yet, errVaultKeyUnavailable when the store cannot
    // be reached.
    virtual core::Result<std::optional<QByteArray>> find() = 0;
    virtual core::Status save(const QByteArray& key) = 0;
};

// The key in the user's Secret Service collection (GNOME Keyring, KWallet and the like), found
// by the vault file's path.
std::shared_ptr<VaultKeyStore> secretServiceKeyStore(const QString& vaultPath);

// The key in a file of mode 0600, for sessions without a Secret Service.
std::shared_ptr<VaultKeyStore> keyFileStore(const QString& keyPath);

class KeyedVaultProtector : public VaultProtector {
  public:
    // `stores` in order of preference; new content is sealed with the first reachable one.
    explicit KeyedVaultProtector(std::vector<std::shared_ptr<VaultKeyStore>> stores);

    QCoro::Task<core::Result<QByteArray>> protect(QByteArray plain) override;
    QCoro::Task<core::Result<QByteArray>> unprotect(QByteArray stored) override;

  private:
    // The store's key; with `create`, a missing key is made and saved.
    core::Result<std::optional<QByteArray>> keyOf(VaultKeyStore& store, bool create);

    std::vector<std::shared_ptr<VaultKeyStore>> stores_;
    std::map<QByteArray, QByteArray> keys_;  // by scheme, so the store is asked once
};

}  // namespace tw::app

#endif
