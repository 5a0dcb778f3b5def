// The vault envelope, shared by every platform's protection.
#include "app/platform/vault_protection.hpp"

namespace tw::app {

// Wraps protected bytes in one line of text and parses it back; openEnvelope accepts only what
// passes the prefix test here, then splits scheme from body at the first colon.
bool isProtectedVault(const QByteArray& content) {
    return content.startsWith(vaultEnvelopePrefix);
}

QByteArray sealEnvelope(const VaultEnvelope& envelope) {
    return QByteArray(vaultEnvelopePrefix) + envelope.scheme + ':' + envelope.body.toBase64() +
           '\n';
}

std::optional<VaultEnvelope> openEnvelope(const QByteArray& content) {
    if (!isProtectedVault(content)) return std::nullopt;
    // Trimming drops the closing newline, which the strict base64 decoding below would reject.
    const QByteArray rest = content.mid(qsizetype(sizeof(vaultEnvelopePrefix) - 1)).trimmed();
    const auto colon = rest.indexOf(':');
    // Covers both a missing colon (-1) and an empty scheme (0).
    if (colon <= 0) return std::nullopt;
    VaultEnvelope envelope{rest.left(colon), {}};
    auto decoded = QByteArray::fromBase64Encoding(rest.mid(colon + 1),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    envelope.body = std::move(decoded.decoded);
    return envelope;
}

}  // namespace tw::app
