// Editing a node entry in the node dialog: the new address and name, and the token field that
// keeps the old token when left empty.
#pragma once

#include <qcoro/qcorotask.h>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/session_config.hpp"
#include "core/result.hpp"

namespace tw::app {

class TokenVault;

// The trimmed token, or none for a blank field.
std::optional<std::string> replacementNodeToken(std::string_view text);

// Writes the trimmed token under the node's vault key and answers true; a blank text answers
// false and leaves the stored token alone.
QCoro::Task<core::Result<bool>> saveEditedNodeToken(TokenVault& vault, std::string nodeId,
                                                    std::string text);

// The node with the new name and address; a changed address forgets the reported visibility.
RemoteNode applyNodeEdit(const RemoteNode& node, const std::string& baseUrl,
                         const std::string& name);

}  // namespace tw::app
