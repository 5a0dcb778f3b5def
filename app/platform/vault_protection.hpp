// Protection of the token vault's file content with the operating system's per-user secrets:
// DPAPI on Windows; on Linux a key kept by the Secret Service, or a key file where none runs.
// Protected content starts with a fixed prefix, so a file holding the plain JSON object is
// still recognised and read.
#pragma once

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

#include "core/result.hpp"

namespace tw::app {

// The key that protected the content cannot be reached now (the Secret Service is not running):
// the file must be left alone, not replaced by an empty vault.
inline constexpr core::ErrorKind errVaultKeyUnavailable{"vault key unavailable"};
// The content cannot be turned back into the plain text (damaged, foreign, or its key is lost).
inline constexpr core::ErrorKind errVaultUndecodable{"vault content undecodable"};

// "TWVAULT1:" + scheme + ":" + base64 of the protected bytes + "\n".
inline constexpr char vaultEnvelopePrefix[] = "TWVAULT1:";

struct VaultEnvelope {
    QByteArray scheme;  // which protection produced `body`: "dpapi", "secret-service", "key-file"
    QByteArray body;    // the protected bytes

    bool operator==(const VaultEnvelope&) const = default;
};

// True when the content was written in the protected form (as opposed to the plain JSON object).
bool isProtectedVault(const QByteArray& content);
QByteArray sealEnvelope(const VaultEnvelope& envelope);
// None when the content is not a well-formed envelope.
std::optional<VaultEnvelope> openEnvelope(const QByteArray& content);

class VaultProtector {
  public:
    virtual ~VaultProtector() = default;
    // The stored form of the plain vault text (envelope included).
    virtual QCoro::Task<core::Result<QByteArray>> protect(QByteArray plain) = 0;
    // The plain vault text of a protected content; errVaultKeyUnavailable or errVaultUndecodable.
    virtual QCoro::Task<core::Result<QByteArray>> unprotect(QByteArray stored) = 0;
};

// The protection of this platform for the vault file at `vaultPath`.
std::shared_ptr<VaultProtector> platformVaultProtector(const QString& vaultPath);

}  // namespace tw::app
