// Reading a center's catalog leniently, and merging it into the node list.
#include "app/center/catalog.hpp"

#include <gtest/gtest.h>

#include "app/center/center_client.hpp"

namespace tw::app {
namespace {

// Exercises catalog reading and merging with literal data, without a running center. The reading
// test feeds JSON texts through Catalog::parse and compares whole server lists, then checks that
// unusable texts give one fixed message. The merge tests build old nodes with node(), run
// mergeCenterCatalog with a predictable id source, and compare the resulting order through idsOf.
// One of them feeds the result of a merge back in, to show that a repeated sync is stable.
TEST(Catalog, ReadsLeniently) {
    struct Case {
        const char* text;
        std::vector<CatalogServer> servers;
    };
    const Case cases[] = {
        {R"({"account":"alice","group":"ops","servers":[
            {"id":"a","name":"A","confidential":false,"controlUrl":"http://n:1","credential":"c",
             "credentialExpiresAt":"2030-01-01T00:00:00Z"},
            {"id":"b","name":"B","confidential":true}]})",
         {{"a", "A", false, "http://n:1", "c"}, {"b", "B", true, "", ""}}},
        // A confidential entry never keeps an address or a credential.
        {R"({"servers":[{"id":"b","confidential":true,"controlUrl":"http://n:1","credential":"c"}]})",
         {{"b", "未命名", true, "", ""}}},
        {R"({"servers":[{"name":"no id"},{"id":7,"name":8,"confidential":"true","controlUrl":1}]})",
         {{"", "no id", false, "", ""}, {"", "未命名", false, "", ""}}},
        {R"({"servers":["a",1,null,[],{"id":"x"}]})", {{"x", "未命名", false, "", ""}}},
        {R"({"servers":{"id":"x"}})", {}},
        {R"({"servers":[]})", {}},
        {R"({})", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Catalog::parse(c.text).servers, c.servers) << c.text;

    // The array and the bare string are valid JSON and fail only the object check; the others must
    // come out of parseJson as something that is not an object.
    for (const char* bad : {"", "not json", "[]", "\"servers\"", "{\"servers\":[]} trailing"}) {
        try {
            Catalog::parse(bad);
            ADD_FAILURE() << bad;
        } catch (const CenterClientException& e) {
            EXPECT_EQ(e.message(), "目录无效") << bad;
        }
    }
}

RemoteNode node(std::string id, std::string link, std::string serverId, bool fromCenter = true) {
    RemoteNode n;
    n.id = std::move(id);
    // The name repeats the id, so a rebuilt node is recognisable by having the server's name
    // instead.
    n.name = n.id;
    n.fromCenter = fromCenter;
    n.centerLinkId = std::move(link);
    n.serverId = std::move(serverId);
    return n;
}

std::vector<std::string> idsOf(const std::vector<RemoteNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.id);
    return out;
}

TEST(CenterMerge, ReplacesOneCentersNodesKeepingTheirIds) {
    const CenterLink link{"c1", "https://center", "alice"};
    const std::vector<RemoteNode> before = {
        node("hand", "", "", false),   node("c1-a", "c1", "a"), node("other", "c2", "a"),
        node("c1-gone", "c1", "gone"), node("c1-b", "c1", "b"), node("hand2", "c1", "b", false),
    };
    // Traced in order: b is known and keeps c1-b, the entry without an id is skipped, new takes
    // fresh-1, and a keeps c1-a although it is now confidential. c1-gone is not listed, so it
    // disappears.
    const Catalog catalog{{{"b", "B", false, "http://b:1", "cred-b"},
                           {"", "no id", false, "http://x:1", "x"},
                           {"new", "New", false, "http://new:1", ""},
                           {"a", "A", true, "", ""}}};
    int made = 0;
    const auto result = mergeCenterCatalog(catalog, before, link,
                                           [&] { return "fresh-" + std::to_string(++made); });

    // Other centers' nodes and hand-made ones stay first, in their order; a hand-made node
    // that happens to carry this center's link id is not this center's.
    EXPECT_EQ(idsOf(result.nodes),
              (std::vector<std::string>{"hand", "other", "hand2", "c1-b", "fresh-1", "c1-a"}));
    // Ids are generated only for unknown servers; neither the known ones nor the skipped entry may
    // use one up.
    EXPECT_EQ(made, 1);
    // hand2 carries server id b and this link's id, yet it is copied whole because fromCenter is
    // false.
    EXPECT_EQ(result.nodes[2], before[5]);

    const RemoteNode& b = result.nodes[3];
    EXPECT_EQ(b.name, "B");
    EXPECT_EQ(b.baseUrl, "http://b:1");
    EXPECT_EQ(b.visibility, "center");
    EXPECT_TRUE(b.fromCenter);
    EXPECT_FALSE(b.confidential);
    EXPECT_EQ(b.centerLinkId, "c1");
    EXPECT_EQ(b.serverId, "b");

    const RemoteNode& a = result.nodes[5];
    EXPECT_EQ(a.baseUrl, "");
    EXPECT_EQ(a.visibility, "confidential");
    EXPECT_TRUE(a.confidential);
    EXPECT_EQ(a.serverId, "a");

    // Only open servers with a credential give a token.
    EXPECT_EQ(result.tokens, (std::map<std::string, std::string>{{"c1-b", "cred-b"}}));
}

TEST(CenterMerge, LaterDuplicateOfAServerWins) {
    const CenterLink link{"c1", "https://center", ""};
    // Both nodes claim server a. The merge's map holds second after the loop, and first is neither
    // rebuilt nor copied to the result.
    const std::vector<RemoteNode> before = {node("first", "c1", "a"), node("second", "c1", "a")};
    const Catalog catalog{{{"a", "A", false, "http://a:1", "cred"}}};
    const auto result = mergeCenterCatalog(catalog, before, link, [] { return "fresh"; });
    EXPECT_EQ(idsOf(result.nodes), (std::vector<std::string>{"second"}));
    EXPECT_EQ(result.tokens.at("second"), "cred");

    // An empty catalog rebuilds nothing, so the nodes from this link go away and no token is
    // produced.
    const auto emptied = mergeCenterCatalog(Catalog{}, before, link, [] { return "fresh"; });
    EXPECT_TRUE(emptied.nodes.empty());
    EXPECT_TRUE(emptied.tokens.empty());
}

TEST(CenterMerge, ServerListedTwiceBecomesOneNode) {
    const CenterLink link{"c1", "https://center", ""};
    const Catalog catalog{{{"x", "First", false, "http://x:1", "cred-1"},
                           {"x", "Second", false, "http://x:2", "cred-2"}}};
    int made = 0;
    const auto newId = [&] { return "fresh-" + std::to_string(++made); };
    // The second x is skipped before newId is called, so its address and credential never replace
    // those of the first.
    const auto first = mergeCenterCatalog(catalog, {node("hand", "", "", false)}, link, newId);
    EXPECT_EQ(idsOf(first.nodes), (std::vector<std::string>{"hand", "fresh-1"}));
    EXPECT_EQ(first.nodes[1].baseUrl, "http://x:1");
    EXPECT_EQ(first.tokens, (std::map<std::string, std::string>{{"fresh-1", "cred-1"}}));

    // The next sync of the same catalog keeps every node id distinct and changes nothing.
    const auto second = mergeCenterCatalog(catalog, first.nodes, link, newId);
    // This time x is found under fresh-1 and keeps it. The token is produced again from the
    // catalog, since it is not taken from the old nodes.
    EXPECT_EQ(second.nodes, first.nodes);
    EXPECT_EQ(second.tokens, first.tokens);
}

}  // namespace
}  // namespace tw::app
