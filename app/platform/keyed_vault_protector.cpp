// Vault protection by a key kept in the Secret Service or in a private key file.
#ifndef _WIN32

#include "app/platform/keyed_vault_protector.hpp"

#include <QFile>
#include <QFileInfo>

#include "app/platform/private_file.hpp"
#include "app/platform/vault_cipher.hpp"

// glib's headers name struct members "signals"; QT_NO_KEYWORDS keeps Qt's macro out of the way.
#include <libsecret/secret.h>

namespace tw::app {

namespace {

// Seals and opens vault content with a key held in one of two stores: a Secret Service entry found
// by the vault's absolute path, or a base64 text file. KeyedVaultProtector tries its stores in the
// order given; protect() uses the first that can supply or save a key and puts that store's scheme
// name into the envelope. unprotect() reads the name back and turns only to the matching store.
// Keys already found are kept in keys_ by scheme, so a store is asked again only while it has
// given none.
const SecretSchema* vaultKeySchema() {
    static const SecretSchema schema = {
        "app.tidewell.VaultKey",
        SECRET_SCHEMA_NONE,
        {{"vault", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &schema;
}

// The key travels through the Secret Service as text.
std::optional<QByteArray> decodeKey(const QByteArray& text) {
    // Trimming comes first because the key file ends in a newline, which strict decoding would
    // reject.
    auto decoded =
        QByteArray::fromBase64Encoding(text.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != vaultKeySize) return std::nullopt;
    return decoded.decoded;
}

class SecretServiceKeyStore : public VaultKeyStore {
  public:
    // The absolute path gives each vault its own entry, however the path was written. A vault
    // moved elsewhere no longer finds its key.
    explicit SecretServiceKeyStore(QString vaultPath)
        : attribute_(QFileInfo(vaultPath).absoluteFilePath().toUtf8()) {}

    // This name is stored in every envelope sealed with the key, so changing it would cut existing
    // vaults off from their store.
    QByteArray scheme() const override { return "secret-service"; }

    // The calls are synchronous: they run once per process (the protector keeps the key), and
    // a locked keyring has to be unlocked by the user before the vault can be used anyway.
    core::Result<std::optional<QByteArray>> find() override {
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(vaultKeySchema(), nullptr, &error, "vault",
                                                    attribute_.constData(), nullptr);
        if (error) {
            std::string message = error->message ? error->message : "";
            g_error_free(error);
            return core::Error::wrapping(errVaultKeyUnavailable,
                                         "the Secret Service is not reachable: " + message);
        }
        // No error and no secret means there is no entry yet, and keyOf() may then create one. An
        // unreachable service must not look like that.
        if (!secret) return std::optional<QByteArray>();
        const QByteArray text(secret);
        secret_password_free(secret);
        // A damaged entry is no key: the content it sealed cannot be opened anyway.
        return decodeKey(text);
    }

    core::Status save(const QByteArray& key) override {
        GError* error = nullptr;
        // The service takes a zero-terminated string, and a raw key may contain zero bytes.
        const QByteArray text = key.toBase64();
        const gboolean stored = secret_password_store_sync(
            vaultKeySchema(), SECRET_COLLECTION_DEFAULT, "Tidewell token vault key",
            text.constData(), nullptr, &error, "vault", attribute_.constData(), nullptr);
        if (error || !stored) {
            std::string message = error && error->message ? error->message : "";
            if (error) g_error_free(error);
            return core::Error::wrapping(errVaultKeyUnavailable,
                                         "the Secret Service did not store the key: " + message);
        }
        return {};
    }

  private:
    QByteArray attribute_;
};

class KeyFileStore : public VaultKeyStore {
  public:
    explicit KeyFileStore(QString path) : path_(std::move(path)) {}

    QByteArray scheme() const override { return "key-file"; }

    core::Result<std::optional<QByteArray>> find() override {
        QFile file(path_);
        // Only a missing file counts as "no key". One that exists but cannot be read is an error;
        // otherwise keyOf() would go on to save a new key over it.
        if (!file.exists()) return std::optional<QByteArray>();
        if (!file.open(QIODevice::ReadOnly)) {
            return core::Error::wrapping(
                errVaultKeyUnavailable,
                "cannot read the vault key file: " + file.errorString().toStdString());
        }
        return decodeKey(file.readAll());
    }

    core::Status save(const QByteArray& key) override {
        return writePrivateFile(path_, key.toBase64() + '\n');
    }

  private:
    QString path_;
};

}  // namespace

std::shared_ptr<VaultKeyStore> secretServiceKeyStore(const QString& vaultPath) {
    return std::make_shared<SecretServiceKeyStore>(vaultPath);
}

std::shared_ptr<VaultKeyStore> keyFileStore(const QString& keyPath) {
    return std::make_shared<KeyFileStore>(keyPath);
}

KeyedVaultProtector::KeyedVaultProtector(std::vector<std::shared_ptr<VaultKeyStore>> stores)
    : stores_(std::move(stores)) {}

// Gives an error if the store failed, an empty optional if it has no key, or the key. With create
// set, success always carries a key, which protect() relies on when it dereferences the result.
core::Result<std::optional<QByteArray>> KeyedVaultProtector::keyOf(VaultKeyStore& store,
                                                                   bool create) {
    const QByteArray scheme = store.scheme();
    if (auto it = keys_.find(scheme); it != keys_.end()) return std::optional(it->second);
    auto found = store.find();
    if (!found) return found.error();
    // Creating is for sealing only, since a new key could not open existing content. A damaged
    // entry also reads as no key and is replaced here.
    if (!*found && create) {
        auto key = newVaultKey();
        if (!key) return key.error();
        // The key is saved before anything is sealed with it; if saving fails, no content depends
        // on a key that was never kept.
        if (auto saved = store.save(*key); !saved) return saved.error();
        *found = *key;
    }
    // An empty result is not remembered, so a later call asks the store again.
    if (*found) keys_[scheme] = **found;
    return found;
}

QCoro::Task<core::Result<QByteArray>> KeyedVaultProtector::protect(QByteArray plain) {
    std::optional<core::Error> lastError;
    for (const auto& store : stores_) {
        auto key = keyOf(*store, true);
        if (!key) {
            // A store that fails is passed over for the next, and its error is reported only if
            // none works. With no stores at all, the general error is used.
            lastError = key.error();
            continue;
        }
        auto sealed = sealWithKey(**key, plain);
        // A failure to seal is not the store's fault, so the next store is not tried.
        if (!sealed) co_return sealed.error();
        co_return sealEnvelope({store->scheme(), *sealed});
    }
    co_return lastError ? *lastError : core::Error::of(errVaultKeyUnavailable);
}

QCoro::Task<core::Result<QByteArray>> KeyedVaultProtector::unprotect(QByteArray stored) {
    const auto envelope = openEnvelope(stored);
    if (!envelope) co_return core::Error::of(errVaultUndecodable);
    for (const auto& store : stores_) {
        if (store->scheme() != envelope->scheme) continue;
        auto key = keyOf(*store, false);
        // There is no fallback here: another store's key could not open this content.
        if (!key) co_return key.error();
        if (!*key) {
            co_return core::Error::wrapping(errVaultUndecodable, "the vault key is gone");
        }
        co_return openWithKey(**key, envelope->body);
    }
    co_return core::Error::wrapping(errVaultUndecodable, "the vault was sealed elsewhere");
}

std::shared_ptr<VaultProtector> platformVaultProtector(const QString& vaultPath) {
    const QFileInfo info(vaultPath);
    // The key file sits beside the vault, and only the last suffix is replaced:
    // "/data/my.vault.json" gives "/data/my.vault.key".
    const QString keyPath = info.absolutePath() + "/" + info.completeBaseName() + ".key";
    // The order is the preference: the key file is used for sealing only if the Secret Service
    // fails.
    return std::make_shared<KeyedVaultProtector>(std::vector<std::shared_ptr<VaultKeyStore>>{
        secretServiceKeyStore(vaultPath), keyFileStore(keyPath)});
}

}  // namespace tw::app

#endif
