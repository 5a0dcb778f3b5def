// Reading a center's catalog and merging it into the node list.
#include "app/center/catalog.hpp"

#include <set>

namespace tw::app {

// Decodes a center's catalog answer into server records and folds them into the application's node
// list. Reading is forgiving about fields, so an entry without a usable id still becomes a record
// and is dropped only in the merge. The merge sets aside the nodes that came from this link, keyed
// by server id, then rebuilds them in catalog order and reuses their old node ids.
Catalog Catalog::parse(std::string_view jsonText) {
    const Json value = parseJson(jsonText);
    if (!value.is_object()) throw CenterClientException("目录无效");
    return fromJson(value);
}

Catalog Catalog::fromJson(const Json& object) {
    Catalog catalog;
    const Json& servers = member(object, "servers");
    // A missing or non-array list gives an empty catalog, and merging that removes the nodes this
    // center had supplied.
    if (!servers.is_array()) return catalog;
    for (const Json& entry : servers) {
        if (!entry.is_object()) continue;
        CatalogServer s;
        s.id = stringOr(member(entry, "id"), "");
        s.name = stringOr(member(entry, "name"), "未命名");
        s.confidential = isTrue(member(entry, "confidential"));
        // A confidential server's address and credential stay with the center, whatever it sent.
        if (!s.confidential) {
            s.controlUrl = stringOr(member(entry, "controlUrl"), "");
            s.credential = stringOr(member(entry, "credential"), "");
        }
        catalog.servers.push_back(std::move(s));
    }
    return catalog;
}

CenterSyncResult mergeCenterCatalog(const Catalog& catalog, const std::vector<RemoteNode>& nodes,
                                    const CenterLink& link,
                                    const std::function<std::string()>& newId) {
    CenterSyncResult result;
    std::map<std::string, const RemoteNode*> previous;
    for (const RemoteNode& node : nodes) {
        if (node.fromCenter && node.centerLinkId == link.id) {
            // The pointers refer into `nodes`, which outlives the map. When two old nodes share a
            // server id, the later overwrites the earlier, so the later node id survives.
            previous[node.serverId] = &node;
        } else {
            result.nodes.push_back(node);
        }
    }
    // A server listed twice would become two nodes that the next sync folds onto one id.
    std::set<std::string> placed;
    for (const CatalogServer& server : catalog.servers) {
        // insert reports false for an id already placed, so the first listing wins.
        if (server.id.empty() || !placed.insert(server.id).second) continue;
        const auto known = previous.find(server.id);
        RemoteNode node;
        node.id = known != previous.end() ? known->second->id : newId();
        node.name = server.name;
        node.baseUrl = server.confidential ? "" : server.controlUrl;
        node.visibility = server.confidential ? "confidential" : "center";
        node.fromCenter = true;
        node.confidential = server.confidential;
        node.centerLinkId = link.id;
        node.serverId = server.id;
        if (!server.confidential && !server.credential.empty()) {
            result.tokens[node.id] = server.credential;
        }
        result.nodes.push_back(std::move(node));
    }
    return result;
}

}  // namespace tw::app
