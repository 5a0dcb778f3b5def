// Editing a node entry and its token.
#include "app/models/node_edit.hpp"

#include <gtest/gtest.h>

#include "app/storage/token_vault.hpp"

namespace tw::app {
namespace {

// Checks how edited texts turn into a stored token and a changed node. The vault case runs against
// an in-memory vault, waits for each task before the next step and reads the key back to see what
// was stored. The node cases compare fields after an edit, to show which are carried over and
// which are reset.
TEST(NodeEdit, ReplacementToken) {
    EXPECT_EQ(replacementNodeToken("  abc \n"), "abc");
    EXPECT_EQ(replacementNodeToken(" \t "), std::nullopt);
    EXPECT_EQ(replacementNodeToken(""), std::nullopt);
}

TEST(NodeEdit, BlankTokenKeepsTheStoredOne) {
    MemoryTokenVault vault;
    ASSERT_TRUE(QCoro::waitFor(vault.write(nodeTokenKey("n1"), "old")));

    auto saved = QCoro::waitFor(saveEditedNodeToken(vault, "n1", "   "));
    // This tests that the call succeeded; the bool inside, tested next, tells whether a token was
    // written.
    ASSERT_TRUE(saved);
    EXPECT_FALSE(*saved);
    // The literal key pins the format that nodeTokenKey builds, since tokens already stored are
    // found only under it.
    EXPECT_EQ(QCoro::waitFor(vault.read("node-token.n1")), "old");

    saved = QCoro::waitFor(saveEditedNodeToken(vault, "n1", " new "));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(*saved);
    EXPECT_EQ(QCoro::waitFor(vault.read("node-token.n1")), "new");
}

TEST(NodeEdit, ApplyNodeEdit) {
    const RemoteNode node{"id1", "旧名", "https://a.example", "public", true, false, "c1", "s1"};

    RemoteNode same = applyNodeEdit(node, "https://a.example", "新名");
    EXPECT_EQ(same.visibility, "public");
    EXPECT_EQ(same.name, "新名");

    RemoteNode moved = applyNodeEdit(node, "https://b.example", "旧名");
    EXPECT_EQ(moved.visibility, "");
    EXPECT_EQ(moved.baseUrl, "https://b.example");
    EXPECT_EQ(moved.id, "id1");
    EXPECT_TRUE(moved.fromCenter);
    EXPECT_EQ(moved.centerLinkId, "c1");
    EXPECT_EQ(moved.serverId, "s1");

    RemoteNode secret = node;
    secret.confidential = true;
    secret.baseUrl = "";
    // The given address is dropped, because copyWith clears it last for a confidential node.
    EXPECT_EQ(applyNodeEdit(secret, "https://leak.example", "x").baseUrl, "");
}

TEST(NodeEdit, CopyWithReplacesOnlyWhatIsGiven) {
    const RemoteNode node{"id1", "n", "https://a.example", "public", false, false, "", ""};
    const RemoteNode v = node.copyWith("private");
    EXPECT_EQ(v.visibility, "private");
    EXPECT_EQ(v.name, "n");
    EXPECT_EQ(v.baseUrl, "https://a.example");
    EXPECT_EQ(node.copyWith("", std::nullopt, "http://b").baseUrl, "http://b");
}

}  // namespace
}  // namespace tw::app
