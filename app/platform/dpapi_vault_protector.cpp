// Vault protection on Windows: DPAPI for the current user, so only the same account on the same
// machine can read the tokens back.
#ifdef _WIN32

#include <dpapi.h>
#include <windows.h>

#include "app/platform/vault_protection.hpp"

namespace tw::app {

namespace {

// Mixed into the protection so other programs of the same user cannot open the blob blindly.
constexpr char entropyText[] = "tidewell token vault";

// Points into the array without copying, so the array must outlive the blob's use; hence the named
// entropyBytes locals below. The cast is needed because DATA_BLOB has no const form.
DATA_BLOB blobOf(const QByteArray& bytes) {
    return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                     reinterpret_cast<BYTE*>(const_cast<char*>(bytes.constData()))};
}

// DPAPI allocates its output and leaves freeing it to the caller. The bytes are copied first, and
// a blob may be taken only once.
QByteArray takeBlob(DATA_BLOB& blob) {
    QByteArray out(reinterpret_cast<const char*>(blob.pbData), static_cast<qsizetype>(blob.cbData));
    LocalFree(blob.pbData);
    return out;
}

// Both directions must pass the same entropy bytes: after a change to entropyText, vaults stored
// earlier no longer open.
class DpapiVaultProtector : public VaultProtector {
  public:
    QCoro::Task<core::Result<QByteArray>> protect(QByteArray plain) override {
        DATA_BLOB in = blobOf(plain);
        const QByteArray entropyBytes(entropyText);
        DATA_BLOB entropy = blobOf(entropyBytes);
        DATA_BLOB out{};
        // With UI forbidden, the call fails instead of showing a prompt.
        if (!CryptProtectData(&in, L"Tidewell token vault", &entropy, nullptr, nullptr,
                              CRYPTPROTECT_UI_FORBIDDEN, &out)) {
            co_return core::Error("CryptProtectData failed with error " +
                                  std::to_string(GetLastError()));
        }
        co_return sealEnvelope({"dpapi", takeBlob(out)});
    }

    QCoro::Task<core::Result<QByteArray>> unprotect(QByteArray stored) override {
        const auto envelope = openEnvelope(stored);
        // Content sealed under another scheme is turned away before DPAPI sees it.
        if (!envelope || envelope->scheme != "dpapi")
            co_return core::Error::of(errVaultUndecodable);
        DATA_BLOB in = blobOf(envelope->body);
        const QByteArray entropyBytes(entropyText);
        DATA_BLOB entropy = blobOf(entropyBytes);
        DATA_BLOB out{};
        if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                                &out)) {
            // Keeps the same error kind as a bad envelope and adds the system's error number for
            // diagnosis.
            co_return core::Error::wrapping(
                errVaultUndecodable,
                "CryptUnprotectData failed with error " + std::to_string(GetLastError()));
        }
        co_return takeBlob(out);
    }
};

}  // namespace

std::shared_ptr<VaultProtector> platformVaultProtector(const QString&) {
    return std::make_shared<DpapiVaultProtector>();
}

}  // namespace tw::app

#endif
