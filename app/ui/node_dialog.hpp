// The "远程节点" dialog: the known probe nodes with their visibility, and adding, editing,
// checking and deleting them. Node tokens go straight into the vault and are never shown again;
// every change hands the whole list back to the home page at once.
#pragma once

#include <qcoro/qcorotask.h>
#include <QDialog>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/session_config.hpp"

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace tw::app {
class TokenVault;
}

namespace tw::app::ui {

class FormField;

class NodeDialog : public QDialog {
    Q_OBJECT

  public:
    // Called after every change with the whole list and the node concerned (none after a
    // deletion).
    using NodesChanged =
        std::function<void(const std::vector<RemoteNode>&, const std::optional<std::string>&)>;

    NodeDialog(std::vector<RemoteNode> nodes, std::shared_ptr<TokenVault> vault,
               NodesChanged onNodesChanged, QWidget* parent = nullptr);

    const std::vector<RemoteNode>& nodes() const { return nodes_; }
    const std::optional<std::string>& editingId() const { return editingId_; }
    const std::optional<std::string>& status() const { return status_; }

    void beginEdit(const RemoteNode& node);
    void cancelEdit();
    // Adds a node from the form, or stores the edit of the node being edited.
    QCoro::Task<> save();
    // Asks the node itself whether it is public or private.
    QCoro::Task<> check(RemoteNode node);
    // Deletes the node and its token, without asking.
    QCoro::Task<> deleteNode(RemoteNode node);

  private:
    void rebuildRows();
    void rebuildForm();
    void setStatus(std::optional<std::string> status);
    void clearFields();
    void report(const std::optional<std::string>& id);

    std::vector<RemoteNode> nodes_;
    std::shared_ptr<TokenVault> vault_;
    NodesChanged onNodesChanged_;
    std::optional<std::string> editingId_;
    std::optional<std::string> status_;
    // A save or deletion is between its vault write and its list change; another one waits
    // for the user's next click instead of working on a list that is about to change.
    bool changing_ = false;

    QScrollArea* scroll_;
    QVBoxLayout* rows_;
    FormField* name_;
    FormField* url_;
    FormField* token_;
    QLabel* statusLabel_;
    QPushButton* cancelEdit_;
    QPushButton* save_;
    QPushButton* done_;
};

// The text after the node's name in lists: "公开", "需要口令" or "未检查".
QString nodeVisibilityText(const std::string& visibility);

}  // namespace tw::app::ui
