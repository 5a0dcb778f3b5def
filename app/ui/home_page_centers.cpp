// The home page's nodes and centers: the node dialog's changes, the center tiles, and adding,
// refreshing and removing a center with its servers and their tokens.
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "app/center/catalog.hpp"
#include "app/center/center_client.hpp"
#include "app/storage/token_vault.hpp"
#include "app/ui/center_add_dialog.hpp"
#include "app/ui/center_tile.hpp"
#include "app/ui/home_page.hpp"
#include "app/ui/node_dialog.hpp"

namespace tw::app::ui {

namespace {

bool belongsTo(const RemoteNode& node, const CenterLink& center) {
    return node.centerLinkId == center.id;
}

// The nodes the merge replaces: those a center supplied (the same rule as the merge's).
bool suppliedBy(const RemoteNode& node, const CenterLink& center) {
    return node.fromCenter && node.centerLinkId == center.id;
}

}  // namespace

// ----- nodes -----

void HomePage::manageNodes() {
    // Until the stored state is there, the vault is a stand-in whose tokens would be lost.
    if (!loaded_) return;
    QPointer<HomePage> self(this);
    auto* dialog = new NodeDialog(
        nodes_, vault_,
        [self](const std::vector<RemoteNode>& nodes, const std::optional<std::string>& id) {
            if (self) self->nodesChanged(nodes, id);
        },
        this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

void HomePage::nodesChanged(const std::vector<RemoteNode>& nodes,
                            const std::optional<std::string>& id) {
    nodes_ = nodes;
    if (id) {
        nodeId_ = *id;
        remote_ = true;
    } else if (std::none_of(nodes_.begin(), nodes_.end(),
                            [&](const RemoteNode& n) { return n.id == nodeId_; })) {
        nodeId_.clear();
    }
    rebuild();
    persist();
}

// ----- centers -----

QCoro::Task<> HomePage::addCenter() {
    if (!loaded_) co_return;
    QPointer<HomePage> self(this);
    // Every task is made first and awaited on its own: GCC 12 mishandles temporaries inside an
    // awaited expression.
    auto showing = showCenterAddDialog(this);
    const std::optional<AddedCenter> added = co_await showing;
    if (!self || !added) co_return;

    // The same center and account again: one entry, with the new token.
    CenterLink center = added->link;
    bool isNew = true;
    for (const CenterLink& known : centers_) {
        if (known.url == center.url && known.account == center.account) {
            center = known;
            isNew = false;
            break;
        }
    }
    auto vault = vault_;
    const std::string key = centerTokenKey(center.id);
    auto writing = vault->write(key, added->token);
    const core::Status written = co_await writing;
    if (!self) {
        if (written && isNew) {
            auto removing = vault->remove(key);
            const core::Status removed = co_await removing;
        }
        co_return;
    }
    if (!written) {
        centerStatus_ = "中心口令没能存进本机，这次没有添加。";
        rebuild();
        co_return;
    }
    const std::string message =
        "已添加 " + std::to_string(added->catalog.servers.size()) + " 台服务器";
    auto applying = applyCatalog(center, added->catalog, message);
    const bool applied = co_await applying;
    // A new center whose servers could not be stored leaves no token behind.
    if (!applied && isNew) {
        auto removing = vault->remove(key);
        const core::Status removed = co_await removing;
    }
}

QCoro::Task<> HomePage::refreshCenter(CenterLink center) {
    QPointer<HomePage> self(this);
    auto vault = vault_;
    auto reading = vault->read(centerTokenKey(center.id));
    const std::optional<std::string> stored = co_await reading;
    const std::string token = stored.value_or("");
    if (!self) co_return;
    std::optional<Catalog> catalog;
    std::string failure;
    try {
        auto fetching = fetchCatalog(center.url, token);
        catalog = co_await fetching;
    } catch (const CenterClientException& e) {
        failure = e.message();
    } catch (const MessageError& e) {
        // A time-out or a broken connection: the user still learns why nothing changed.
        failure = e.message();
    }
    if (!self) co_return;
    if (!catalog) {
        centerStatus_ = failure;
        rebuild();
        co_return;
    }
    // Removed while its catalog was on the way: nothing to bring back.
    if (std::none_of(centers_.begin(), centers_.end(),
                     [&](const CenterLink& c) { return c.id == center.id; })) {
        co_return;
    }
    auto applying = applyCatalog(center, std::move(*catalog), "已按中心重新同步");
    co_await applying;
}

QCoro::Task<bool> HomePage::applyCatalog(CenterLink center, Catalog catalog, std::string message) {
    QPointer<HomePage> self(this);
    auto vault = vault_;
    std::set<std::string> before;
    for (const RemoteNode& node : nodes_) {
        if (belongsTo(node, center)) before.insert(node.id);
    }
    const CenterSyncResult merged =
        mergeCenterCatalog(catalog, nodes_, center, [this] { return newId(); });
    std::vector<RemoteNode> own;
    for (const RemoteNode& node : merged.nodes) {
        if (belongsTo(node, center)) own.push_back(node);
    }

    // Tokens of servers that are gone, and of confidential ones (reached with the center's
    // token), are no longer needed.
    for (const std::string& id : before) {
        const bool stays =
            std::any_of(own.begin(), own.end(), [&](const RemoteNode& n) { return n.id == id; });
        if (stays) continue;
        auto removing = vault->remove(nodeTokenKey(id));
        const core::Status removed = co_await removing;
    }
    for (const RemoteNode& node : own) {
        if (!node.confidential) continue;
        auto removing = vault->remove(nodeTokenKey(node.id));
        const core::Status removed = co_await removing;
    }
    bool stored = true;
    for (const auto& [id, token] : merged.tokens) {
        auto writing = vault->write(nodeTokenKey(id), token);
        const core::Status written = co_await writing;
        stored = stored && written.ok();
    }
    if (!stored) {
        // The list stays as it was; tokens written for servers it does not hold go again.
        for (const auto& [id, token] : merged.tokens) {
            if (before.contains(id)) continue;
            auto removing = vault->remove(nodeTokenKey(id));
            const core::Status removed = co_await removing;
        }
    }
    if (!self) co_return false;
    if (!stored) {
        centerStatus_ = "服务器口令没能存进本机，这次同步没有生效。";
        rebuild();
        co_return false;
    }

    // Another center's change may have landed during the waits above: this center's servers
    // replace its own entries in the list as it is now.
    std::vector<RemoteNode> next;
    for (const RemoteNode& node : nodes_) {
        if (!suppliedBy(node, center)) next.push_back(node);
    }
    next.insert(next.end(), own.begin(), own.end());
    if (std::none_of(centers_.begin(), centers_.end(),
                     [&](const CenterLink& c) { return c.id == center.id; })) {
        centers_.push_back(center);
    }
    nodes_ = std::move(next);
    centerStatus_ = message;
    rebuild();
    persist();
    co_return true;
}

QCoro::Task<> HomePage::removeCenter(CenterLink center) {
    QPointer<HomePage> self(this);
    auto vault = vault_;
    std::vector<std::string> ids;
    for (const RemoteNode& node : nodes_) {
        if (belongsTo(node, center)) ids.push_back(node.id);
    }
    bool removed = true;
    for (const std::string& id : ids) {
        auto removing = vault->remove(nodeTokenKey(id));
        const core::Status gone = co_await removing;
        removed = removed && gone.ok();
    }
    auto removingCenter = vault->remove(centerTokenKey(center.id));
    const core::Status centerGone = co_await removingCenter;
    removed = removed && centerGone.ok();
    if (!self) co_return;

    std::erase_if(centers_, [&](const CenterLink& c) { return c.id == center.id; });
    std::erase_if(nodes_, [&](const RemoteNode& n) { return belongsTo(n, center); });
    if (std::none_of(nodes_.begin(), nodes_.end(),
                     [&](const RemoteNode& n) { return n.id == nodeId_; })) {
        nodeId_.clear();
    }
    centerStatus_ = removed ? "已移除这个中心口令及其服务器"
                            : "已移除这个中心及其服务器，但有口令没能从本机删除。";
    rebuild();
    persist();
}

// ----- tiles -----

void HomePage::rebuildCenterTiles(bool running) {
    // Tiles follow their center, so an expanded tile stays expanded when others come and go.
    QWidget* focus = focusWidget();
    bool focusLost = false;
    bool changed = centerTileWidgets_.size() != centers_.size();
    std::vector<CenterTile*> tiles;
    for (const CenterLink& center : centers_) {
        auto it = std::find_if(centerTileWidgets_.begin(), centerTileWidgets_.end(),
                               [&](CenterTile* t) { return t->centerId() == center.id; });
        CenterTile* tile = it != centerTileWidgets_.end() ? *it : nullptr;
        if (!tile) {
            tile = new CenterTile;
            connect(tile, &CenterTile::refreshRequested, this, [this, tile] {
                for (const CenterLink& c : centers_) {
                    if (c.id == tile->centerId()) {
                        refreshCenter(c);
                        break;
                    }
                }
            });
            connect(tile, &CenterTile::removeRequested, this, [this, tile] {
                for (const CenterLink& c : centers_) {
                    if (c.id == tile->centerId()) {
                        removeCenter(c);
                        break;
                    }
                }
            });
            changed = true;
        } else {
            centerTileWidgets_.erase(it);
        }
        tile->setCenter(center, nodes_, running);
        tiles.push_back(tile);
    }
    for (CenterTile* gone : centerTileWidgets_) {
        focusLost = focusLost || (focus && gone->isAncestorOf(focus));
        gone->hide();
        gone->setParent(nullptr);
        gone->deleteLater();
    }
    centerTileWidgets_ = std::move(tiles);
    if (!changed) {
        for (size_t i = 0; i < centerTileWidgets_.size(); ++i) {
            changed = changed || centerTiles_->itemAt(int(i)) == nullptr ||
                      centerTiles_->itemAt(int(i))->widget() != centerTileWidgets_[i];
        }
    }
    if (!changed) return;
    while (QLayoutItem* item = centerTiles_->takeAt(0)) delete item;
    for (CenterTile* tile : centerTileWidgets_) {
        centerTiles_->addWidget(tile);
        // Shown now rather than when the layout gets to it, so the tile is there for the
        // keyboard and screen readers at once.
        tile->show();
    }
    buildTabOrder();
    if (focusLost) addCenter_->setFocus();
}

}  // namespace tw::app::ui
