// Where the application keeps its tokens (echo token, node tokens, center tokens): never in the
// preferences, only in this vault, whose file is protected for the current user.
#pragma once

#include <qcoro/qcorotask.h>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/platform/vault_protection.hpp"
#include "core/result.hpp"

namespace tw::app {

inline constexpr char echoTokenKey[] = "target-echo-token";

std::string nodeTokenKey(std::string_view nodeId);
std::string centerTokenKey(std::string_view centerId);

class TokenVault {
  public:
    virtual ~TokenVault() = default;
    // The stored token, or none.
    virtual QCoro::Task<std::optional<std::string>> read(std::string key) = 0;
    // Stores a non-empty token; an empty token removes the key.
    virtual QCoro::Task<core::Status> write(std::string key, std::string token) = 0;
    virtual QCoro::Task<core::Status> remove(std::string key) = 0;
};

// Tokens that last only until the application exits.
class MemoryTokenVault : public TokenVault {
  public:
    QCoro::Task<std::optional<std::string>> read(std::string key) override;
    QCoro::Task<core::Status> write(std::string key, std::string token) override;
    QCoro::Task<core::Status> remove(std::string key) override;

  private:
    std::map<std::string, std::string> tokens_;
};

// The vault file: one JSON object of key → token, protected before it is written. A file that
// still holds the plain JSON object is read, and replaced by the protected form at the next write.
class FileTokenVault : public TokenVault {
  public:
    FileTokenVault(QString path, std::shared_ptr<VaultProtector> protector);

    const QString& path() const { return path_; }

    // Reads the file once. Fails when the file exists but cannot be read, or when the key that
    // protected it cannot be reached now; damaged content gives an empty vault instead.
    QCoro::Task<core::Status> load();

    QCoro::Task<std::optional<std::string>> read(std::string key) override;
    QCoro::Task<core::Status> write(std::string key, std::string token) override;
    QCoro::Task<core::Status> remove(std::string key) override;

  private:
    QCoro::Task<core::Status> flush();

    QString path_;
    std::shared_ptr<VaultProtector> protector_;
    std::map<std::string, std::string> tokens_;
    bool loaded_ = false;
};

// The name of the vault file in the application-support directory.
inline constexpr char vaultFileName[] = "node-tokens.json";

// The file vault in `directory` (default: the per-user application-support directory) with
// this platform's protection (or `protector`), loaded; a memory vault when it cannot be opened.
QCoro::Task<std::shared_ptr<TokenVault>> openTokenVault(
    QString directory = {}, std::shared_ptr<VaultProtector> protector = nullptr);

}  // namespace tw::app
