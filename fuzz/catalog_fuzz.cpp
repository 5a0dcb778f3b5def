// A center's catalog answer as a hostile center may send it, read and merged into a node list:
// reading fails only for text that is no JSON object, a confidential server never brings an
// address or a credential, and merging keeps the other nodes, gives every node an id of its
// own and is stable when the same catalog arrives again.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/center/catalog.hpp"
#include "fuzz/check.hpp"

using namespace tw::app;

namespace {

RemoteNode node(std::string id, std::string linkId, std::string serverId) {
    RemoteNode n;
    n.id = std::move(id);
    n.baseUrl = "http://192.0.2.1:8080";
    n.fromCenter = !linkId.empty();
    n.centerLinkId = std::move(linkId);
    n.serverId = std::move(serverId);
    return n;
}

void checkMerge(const Catalog& catalog, const std::vector<RemoteNode>& before,
                const CenterLink& link, const CenterSyncResult& result) {
    std::vector<RemoteNode> others;
    for (const RemoteNode& n : before) {
        if (!(n.fromCenter && n.centerLinkId == link.id)) others.push_back(n);
    }
    std::set<std::string> listed;
    for (const CatalogServer& s : catalog.servers) {
        if (!s.id.empty()) listed.insert(s.id);
    }
    TW_FUZZ_CHECK(result.nodes.size() == others.size() + listed.size());
    TW_FUZZ_CHECK(std::equal(others.begin(), others.end(), result.nodes.begin()));

    std::set<std::string> ids;
    for (const RemoteNode& n : result.nodes) TW_FUZZ_CHECK(ids.insert(n.id).second);
    std::set<std::string> ours;
    for (std::size_t i = others.size(); i < result.nodes.size(); ++i) {
        const RemoteNode& n = result.nodes[i];
        TW_FUZZ_CHECK(n.fromCenter && n.centerLinkId == link.id && !n.serverId.empty());
        if (n.confidential) TW_FUZZ_CHECK(n.baseUrl.empty() && !result.tokens.contains(n.id));
        ours.insert(n.id);
    }
    for (const auto& [id, token] : result.tokens) {
        TW_FUZZ_CHECK(ours.contains(id) && !token.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Json value = parseJson(text);
    Catalog catalog;
    try {
        catalog = Catalog::parse(text);
        TW_FUZZ_CHECK(value.is_object());
    } catch (const CenterClientException&) {
        TW_FUZZ_CHECK(!value.is_object());
        return 0;
    }
    TW_FUZZ_CHECK(catalog == Catalog::fromJson(value));

    std::size_t objects = 0;
    const Json& servers = member(value, "servers");
    if (servers.is_array()) {
        for (const Json& s : servers) objects += s.is_object() ? 1 : 0;
    }
    TW_FUZZ_CHECK(catalog.servers.size() == objects);
    for (const CatalogServer& s : catalog.servers) {
        if (s.confidential) TW_FUZZ_CHECK(s.controlUrl.empty() && s.credential.empty());
    }

    // A manual node, a node of another center, and one of this center that the catalog may
    // list again under the first server's id.
    const CenterLink link{"link-1", "https://center.example", "alice"};
    const std::string firstId = catalog.servers.empty() ? "s-gone" : catalog.servers[0].id;
    const std::vector<RemoteNode> before{node("n-manual", "", ""), node("n-other", "link-2", "s1"),
                                         node("n-known", "link-1", firstId)};
    int counter = 0;
    const auto newId = [&] { return "n-new-" + std::to_string(++counter); };
    const CenterSyncResult first = mergeCenterCatalog(catalog, before, link, newId);
    checkMerge(catalog, before, link, first);

    // The same catalog again changes nothing and makes no new node.
    const int made = counter;
    const CenterSyncResult second = mergeCenterCatalog(catalog, first.nodes, link, newId);
    checkMerge(catalog, first.nodes, link, second);
    TW_FUZZ_CHECK(second.nodes == first.nodes);
    TW_FUZZ_CHECK(second.tokens == first.tokens);
    TW_FUZZ_CHECK(counter == made);
    return 0;
}
