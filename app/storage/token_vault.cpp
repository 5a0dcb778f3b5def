// The token vault: in memory, or in a protected file in the application-support directory.
#include "app/storage/token_vault.hpp"

#include <QFile>
#include <QStandardPaths>

#include "app/models/json.hpp"
#include "app/platform/private_file.hpp"

namespace tw::app {

// Keeps tokens in a string map, either in memory alone or backed by one protected file. In the
// file variant, reading, writing and removing first go through load(), which fills the map from
// the file; changes then go to the map, and flush() seals the whole map and rewrites the file.
// openTokenVault hands out the file variant only after its load succeeded, and the memory variant
// otherwise, so a caller gets a working vault either way.
std::string nodeTokenKey(std::string_view nodeId) {
    return "node-token." + std::string(nodeId);
}

std::string centerTokenKey(std::string_view centerId) {
    return "center-token." + std::string(centerId);
}

// ---- MemoryTokenVault -------------------------------------------------------------------------

QCoro::Task<std::optional<std::string>> MemoryTokenVault::read(std::string key) {
    auto it = tokens_.find(key);
    if (it == tokens_.end()) co_return std::nullopt;
    // An explicit copy: QCoro 0.8 moves from an lvalue of another type given to co_return.
    co_return std::optional<std::string>(it->second);
}

QCoro::Task<core::Status> MemoryTokenVault::write(std::string key, std::string token) {
    if (token.empty()) {
        tokens_.erase(key);
    } else {
        tokens_[key] = std::move(token);
    }
    co_return core::Status();
}

QCoro::Task<core::Status> MemoryTokenVault::remove(std::string key) {
    // Erasing an absent key changes nothing and still counts as success.
    tokens_.erase(key);
    co_return core::Status();
}

// ---- FileTokenVault ---------------------------------------------------------------------------

namespace {

// Keeps only non-empty string values, so {"a":"1","b":"","n":5} yields just a. Content that is not
// a JSON object yields an empty map.
std::map<std::string, std::string> tokensOf(const QByteArray& plain) {
    std::map<std::string, std::string> tokens;
    const Json object = parseJson(std::string_view(plain.constData(), plain.size()));
    if (!object.is_object()) return tokens;
    for (const auto& [key, value] : object.items()) {
        if (value.is_string() && !value.get<std::string>().empty()) {
            tokens[key] = value.get<std::string>();
        }
    }
    return tokens;
}

}  // namespace

FileTokenVault::FileTokenVault(QString path, std::shared_ptr<VaultProtector> protector)
    : path_(std::move(path)), protector_(std::move(protector)) {}

QCoro::Task<core::Status> FileTokenVault::load() {
    // Once loaded, the map is the authority and the file is not read again. A failed load leaves
    // loaded_ false, so the next call tries anew.
    if (loaded_) co_return core::Status();
    QFile file(path_);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            co_return core::Error("cannot read " + path_.toStdString() + ": " +
                                  file.errorString().toStdString());
        }
        const QByteArray content = file.readAll();
        // readAll() returns the bytes it got without reporting a failure, so a broken read would
        // otherwise pass for short content.
        if (file.error() != QFileDevice::NoError) {
            co_return core::Error("cannot read " + path_.toStdString() + ": " +
                                  file.errorString().toStdString());
        }
        if (isProtectedVault(content)) {
            auto plain = co_await protector_->unprotect(content);
            if (plain) {
                tokens_ = tokensOf(*plain);
            } else if (plain.error().is(errVaultKeyUnavailable)) {
                // The tokens are still there, only their key is out of reach for now: do not
                // let a later write replace them with an empty vault.
                co_return plain.error();
            }
        } else {
            tokens_ = tokensOf(content);
        }
    }
    // Also reached when the file is missing or could not be unsealed for a reason other than the
    // key: the vault then starts empty.
    loaded_ = true;
    co_return core::Status();
}

QCoro::Task<std::optional<std::string>> FileTokenVault::read(std::string key) {
    if (!(co_await load())) co_return std::nullopt;
    auto it = tokens_.find(key);
    if (it == tokens_.end()) co_return std::nullopt;
    // An explicit copy: QCoro 0.8 moves from an lvalue of another type given to co_return.
    co_return std::optional<std::string>(it->second);
}

QCoro::Task<core::Status> FileTokenVault::write(std::string key, std::string token) {
    // flush() writes the whole map, so changing it before loading would drop the tokens that exist
    // only in the file.
    if (auto loaded = co_await load(); !loaded) co_return loaded;
    if (token.empty()) {
        tokens_.erase(key);
    } else {
        tokens_[key] = std::move(token);
    }
    co_return co_await flush();
}

QCoro::Task<core::Status> FileTokenVault::remove(std::string key) {
    if (auto loaded = co_await load(); !loaded) co_return loaded;
    tokens_.erase(key);
    co_return co_await flush();
}

QCoro::Task<core::Status> FileTokenVault::flush() {
    Json object = Json::object();
    for (const auto& [key, token] : tokens_) object[key] = token;
    const std::string plain = dumpJson(object);
    auto sealed = co_await protector_->protect(QByteArray::fromStdString(plain));
    // Never fall back to writing the tokens in the clear.
    if (!sealed) co_return sealed.error();
    co_return writePrivateFile(path_, *sealed);
}

QCoro::Task<std::shared_ptr<TokenVault>> openTokenVault(QString directory,
                                                        std::shared_ptr<VaultProtector> protector) {
    if (directory.isEmpty()) {
        directory = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    }
    // writableLocation() returns an empty string when it finds no location; the memory vault is
    // used then.
    if (!directory.isEmpty()) {
        const QString path = directory + "/" + vaultFileName;
        if (!protector) protector = platformVaultProtector(path);
        auto vault = std::make_shared<FileTokenVault>(path, std::move(protector));
        // A failed load has only read the file, so falling back to memory leaves the stored tokens
        // as they were.
        if (co_await vault->load()) co_return vault;
    }
    co_return std::make_shared<MemoryTokenVault>();
}

}  // namespace tw::app
