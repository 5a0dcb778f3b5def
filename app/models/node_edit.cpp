// Editing a node entry.
#include "app/models/node_edit.hpp"

#include "app/storage/token_vault.hpp"
#include "core/text.hpp"

namespace tw::app {

// Turns the texts of an edited node into changes: the token text is trimmed and reaches the vault
// only when something is left, while address and name go into a changed copy of the node.
std::optional<std::string> replacementNodeToken(std::string_view text) {
    const auto trimmed = core::trimSpace(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The vault is held by reference across the await, so it must outlive the task; both strings are
// owned copies.
QCoro::Task<core::Result<bool>> saveEditedNodeToken(TokenVault& vault, std::string nodeId,
                                                    std::string text) {
    const auto token = replacementNodeToken(text);
    if (!token) co_return false;
    auto written = co_await vault.write(nodeTokenKey(nodeId), *token);
    if (!written) co_return written.error();
    co_return true;
}

RemoteNode applyNodeEdit(const RemoteNode& node, const std::string& baseUrl,
                         const std::string& name) {
    // The comparison is by exact text, so an added trailing slash already clears the visibility.
    const std::string visibility = baseUrl == node.baseUrl ? node.visibility : std::string();
    return node.copyWith(visibility, name, baseUrl);
}

}  // namespace tw::app
