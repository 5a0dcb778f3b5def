// The home page's nodes and centers on the real page against the built center: the node dialog's
// changes selecting and storing nodes, a center added by login and again by token, its tile,
// refreshing, a center that fails, removing it, and attempts that must leave nothing behind.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <filesystem>

#include "app/probe/probe_controller.hpp"
#include "app/storage/app_store.hpp"
#include "app/storage/token_vault.hpp"
#include "app/testing/await.hpp"
#include "app/testing/server_peers.hpp"
#include "app/testing/typing.hpp"
#include "app/ui/center_add_dialog.hpp"
#include "app/ui/center_tile.hpp"
#include "app/ui/clamped_label.hpp"
#include "app/ui/form_parts.hpp"
#include "app/ui/home_page.hpp"
#include "app/ui/node_dialog.hpp"

namespace tw::app::ui {
namespace {

using testing::settle;
using testing::typeInto;
using testing::waitUntil;

// A memory vault that remembers every key written or removed.
class RecordingVault : public MemoryTokenVault {
  public:
    // The key is noted at the call itself, because this is a plain function that hands back the
    // base class's task. addCenter compares the size of `writes` before and after to tell that a
    // token was written.
    QCoro::Task<core::Status> write(std::string key, std::string token) override {
        writes.push_back(key);
        // The key was copied into the list first, since the move here may leave the parameter
        // empty.
        return MemoryTokenVault::write(std::move(key), std::move(token));
    }
    // Works like write: the key is noted before the base class's task is returned, whether or not
    // an entry existed under it.
    QCoro::Task<core::Status> remove(std::string key) override {
        removals.push_back(key);
        return MemoryTokenVault::remove(std::move(key));
    }
    // The outer optional is the outcome of the read and is dereferenced unchecked, so the read
    // must succeed. The inner one is the answer: nullopt means that nothing is stored under the
    // key.
    std::optional<std::string> get(const std::string& key) { return *settle(read(key)).value; }
    std::vector<std::string> writes;
    std::vector<std::string> removals;
};

// The pointer is taken by value, so the coroutine frame holds its own share of the vault for as
// long as the page's load is suspended.
QCoro::Task<std::shared_ptr<TokenVault>> giveVault(std::shared_ptr<TokenVault> vault) {
    co_return vault;
}

// Opens a page on an empty preferences file in a temporary directory and drives it through its
// widgets. Tests compare three views of the state: what the page holds, what the store reads back,
// and what the vault contains.
class HomeCentersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settingsDir = e2e::makeTempDir();
        // The store is kept by the fixture as well as by the page, so stored() can load from it
        // while the page is still open.
        store = std::make_shared<AppStore>(std::make_unique<QSettings>(
            QString::fromStdString(settingsDir + "/prefs.ini"), QSettings::IniFormat));
        HomePage::Services services;
        services.store = store;
        // The lambda is an ordinary function that passes its captured pointer on to the coroutine.
        // Nothing in the coroutine refers to the lambda's own captures after it has returned.
        services.openVault = [v = vault] { return giveVault(v); };
        page = std::make_unique<HomePage>(services);
        page->resize(900, 1200);
        page->show();
        // Loading is asynchronous, and the start button stays disabled until it is done. A fatal
        // failure here makes gtest skip the test body.
        ASSERT_TRUE(waitUntil([&] { return page->loaded(); }));
        // The stored state's own echo token entry is not what these tests are about.
        vault->writes.clear();
    }
    void TearDown() override {
        // The page goes first because destroying it stores the form once more, and that needs the
        // preferences directory to be there still.
        page.reset();
        std::filesystem::remove_all(settingsDir);
    }

    // Looks up a descendant of the page by its object name and gives null if there is none. Tests
    // use the null result to show that a tile has gone.
    template <class T = QWidget>
    T* find(const QString& name) {
        return page->findChild<T*>(name);
    }
    QString selectedNode() {
        return find<QComboBox>(QStringLiteral("node-selector"))->currentText();
    }
    // Loads the configuration afresh from the store instead of asking the page. The page stores
    // asynchronously, so tests wait on this value before comparing the rest of it.
    SessionConfig stored() { return settle(store->load()).value->config; }
    // Finds a node by the id the center gave it, not by the page's own node id. The pointer refers
    // into the page's list, so a test that needs the node after the list changes takes a copy.
    const RemoteNode* node(const std::string& serverId) {
        for (const RemoteNode& n : page->nodes()) {
            if (n.serverId == serverId) return &n;
        }
        return nullptr;
    }
    // The dialog that is open now (an earlier one may still wait for deletion).
    template <class T>
    T* openDialog() {
        T* found = nullptr;
        waitUntil([&] {
            for (T* d : page->findChildren<T*>()) {
                // The search does not stop at the first match, so with several visible dialogs the
                // last child wins. If none shows up in time the result stays null, which callers
                // assert on.
                if (d->isVisible()) found = d;
            }
            return found != nullptr;
        });
        return found;
    }
    // Switches to probing from a remote node. The ASSERT leaves just this helper, but the test is
    // still marked as failed.
    void remoteSource() {
        QTest::mouseClick(find<QPushButton>(QStringLiteral("source-remote")), Qt::LeftButton);
        ASSERT_TRUE(page->remote());
    }
    // Adds a center through the page's button and dialog; waits for the dialog to close.
    void addCenter(const std::string& url, const QString& account, const QString& token,
                   const QString& password) {
        QTest::mouseClick(find<QPushButton>(QStringLiteral("add-center")), Qt::LeftButton);
        // The page deletes the dialog once it has closed.
        QPointer<CenterAddDialog> dialog = openDialog<CenterAddDialog>();
        ASSERT_TRUE(dialog);
        typeInto(dialog->addressField()->edit(), QString::fromStdString(url));
        typeInto(dialog->accountField()->edit(), account);
        typeInto(dialog->tokenField()->edit(), token);
        typeInto(dialog->passwordField()->edit(), password);
        // Counted before the click, so that a write caused by this submission is told apart from
        // those of earlier additions in the same test.
        const size_t writes = vault->writes.size();
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("center-submit")),
                          Qt::LeftButton);
        // Both halves are needed: the dialog has to be hidden or deleted, and the vault has to
        // have seen a new write. With 3 writes before the click, the wait ends when there are at
        // least 4 and the dialog has gone. On failure the dialog's own status is printed, if the
        // dialog still exists.
        ASSERT_TRUE(waitUntil([&] {
            return (!dialog || !dialog->isVisible()) && vault->writes.size() > writes;
        })) << (dialog ? dialog->status().value_or("") : "");
    }
    // Fields are found by their accessible name, which is the text of the label beside them. A
    // missing one is reported here and returned as null.
    QLineEdit* field(const QString& label) {
        for (auto* edit : page->findChildren<QLineEdit*>()) {
            if (edit->accessibleName() == label) return edit;
        }
        ADD_FAILURE() << "no field " << label.toStdString();
        return nullptr;
    }
    void choose(const char* selectorName, const std::string& value) {
        auto* combo = find<QComboBox>(QString::fromLatin1(selectorName));
        ASSERT_TRUE(combo);
        // Entries are matched by their data, such as a profile id or a node id, and not by the
        // text shown. findData gives -1 for an unknown value, which the check below catches.
        const int index = combo->findData(QString::fromStdString(value));
        ASSERT_GE(index, 0) << value;
        combo->setCurrentIndex(index);
        // Setting the index from code does not emit `activated`, which Qt keeps for choices made
        // by the user, so it is emitted by hand.
        Q_EMIT combo->activated(index);
    }
    // Sets the form to a short tcp-connect run from the selected node to `port` on this machine,
    // starts it and waits for its end.
    const ProbeView& runTo(int port) {
        // The profile comes first, because switching it can replace the port and the time-out with
        // its own defaults. Values typed afterwards stay. With 200 ms between probes and a
        // duration of 1 s, a run has room for about five.
        choose("profile", "tcp-connect");
        for (const auto& [label, text] : std::vector<std::pair<QString, QString>>{
                 {QStringLiteral("目标地址"), "127.0.0.1"},
                 {QStringLiteral("端口"), QString::number(port)},
                 {QStringLiteral("间隔（毫秒）"), "200"},
                 {QStringLiteral("时长（秒）"), "1"}}) {
            QLineEdit* edit = field(label);
            edit->clear();
            typeInto(edit, text);
        }
        QTest::mouseClick(find<QPushButton>(QStringLiteral("start")), Qt::LeftButton);
        const ProbeView& view = page->controller().view();
        // Before a first run the view is not running either, so `!running` alone would end the
        // wait at once. The phase must also have left its initial text.
        EXPECT_TRUE(waitUntil([&] { return !view.running && view.phase != "未开始"; }));
        // This is the controller's live view, not a copy: the wait above relies on it changing.
        // Results have to be checked before the next run overwrites them.
        return view;
    }
    // The object name ends in the link's id, so the same tile is found again after a refresh or a
    // second addition of the same center.
    CenterTile* tile(const CenterLink& center) {
        return find<CenterTile>(QStringLiteral("center-tile-") + QString::fromStdString(center.id));
    }

    std::string settingsDir;
    std::shared_ptr<AppStore> store;
    // Created with the fixture, so it is there when SetUp hands it to the page. It is held by its
    // concrete type to let tests read the recorded keys.
    std::shared_ptr<RecordingVault> vault = std::make_shared<RecordingVault>();
    std::unique_ptr<HomePage> page;
};

TEST_F(HomeCentersTest, NodeDialogChangesSelectAndStoreTheNode) {
    testing::NodePeer reachable;
    EXPECT_FALSE(page->remote());
    page->manageNodes();
    auto* dialog = openDialog<NodeDialog>();
    ASSERT_TRUE(dialog);
    // Fills in and saves the dialog's form. It can be used twice in a row because the dialog stays
    // open after saving.
    auto add = [&](const QString& name, const std::string& url) {
        typeInto(dialog->findChild<QLineEdit*>(QStringLiteral("node-name")), name);
        typeInto(dialog->findChild<QLineEdit*>(QStringLiteral("node-url")),
                 QString::fromStdString(url));
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("node-save")),
                          Qt::LeftButton);
    };

    // Plain http to a public address: selected, and the page warns about the token.
    add(QStringLiteral("远端"), "http://203.0.113.7:8443");
    ASSERT_TRUE(waitUntil([&] { return page->nodes().size() == 1; }));
    // The id is copied, because the list it comes from changes when nodes are added and deleted
    // further down.
    const std::string far = page->nodes()[0].id;
    EXPECT_EQ(page->nodeId(), far);
    EXPECT_TRUE(page->remote()) << "a node chosen in the dialog switches to remote probing";
    EXPECT_EQ(selectedNode(), QStringLiteral("远端 · 未检查"));
    EXPECT_TRUE(find<QLabel>(QStringLiteral("https-warning"))->isVisible());
    // The page changes first and the store follows later, hence the wait before the stored list is
    // compared.
    ASSERT_TRUE(waitUntil([&] { return stored().nodeId == far; }));
    EXPECT_EQ(stored().nodes, page->nodes());
    EXPECT_TRUE(stored().remote);

    add(QStringLiteral("本地"), reachable.url());
    ASSERT_TRUE(waitUntil([&] { return page->nodes().size() == 2; }));
    const std::string near = page->nodes()[1].id;
    // Saving a second node moves the selection to it, and the warning that belonged to the first
    // node's address disappears with that selection.
    EXPECT_EQ(page->nodeId(), near);
    EXPECT_FALSE(find<QLabel>(QStringLiteral("https-warning"))->isVisible());

    // Checking a node selects it too.
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("check-node-") +
                                                      QString::fromStdString(near)),
                      Qt::LeftButton);
    // The answer arrives over the network, so the visibility is waited for. This peer was started
    // without a token and reports itself as public.
    ASSERT_TRUE(waitUntil([&] { return page->nodes()[1].visibility == "public"; }));
    EXPECT_EQ(selectedNode(), QStringLiteral("本地 · 公开"));

    // Deleting another node keeps the selection; deleting the selected one clears it.
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("delete-node-") +
                                                      QString::fromStdString(far)),
                      Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page->nodes().size() == 1; }));
    // With the first node gone, the remaining one has moved from index 1 to 0. The selection is by
    // id and does not shift with it.
    EXPECT_EQ(page->nodeId(), near);
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("delete-node-") +
                                                      QString::fromStdString(near)),
                      Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page->nodes().empty(); }));
    EXPECT_EQ(page->nodeId(), "");
    EXPECT_EQ(selectedNode(), QStringLiteral("未选择"));
    // Deletion has to reach the store as well, or both the node and the selection would be back at
    // the next start.
    ASSERT_TRUE(waitUntil([&] { return stored().nodes.empty(); }));
    EXPECT_EQ(stored().nodeId, "");
    EXPECT_EQ(vault->get(nodeTokenKey(near)), std::nullopt);
}

// Runs the same probe twice against a node that demands a token, first with a wrong one and then
// with the right one, so the token is the one thing that differs.
TEST_F(HomeCentersTest, PrivateNodeRunsOnlyWithItsToken) {
    testing::CertificateSet certs;
    ASSERT_EQ(certs.error, "");
    testing::NodePeer node({.token = "node-secret", .tls = &certs.files});
    // Held until the end of the test, since both runs reach the node over TLS with a certificate
    // from this authority.
    testing::TrustedAuthority trust(certs.files.caFile());
    page->manageNodes();
    auto* dialog = openDialog<NodeDialog>();
    ASSERT_TRUE(dialog);
    typeInto(dialog->findChild<QLineEdit*>(QStringLiteral("node-name")), QStringLiteral("机房"));
    typeInto(dialog->findChild<QLineEdit*>(QStringLiteral("node-url")),
             QString::fromStdString(node.url()));
    typeInto(dialog->findChild<QLineEdit*>(QStringLiteral("node-token")), QStringLiteral("wrong"));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("node-save")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page->nodes().size() == 1; }));
    // Kept for later: the edit button's name and the vault key of the token are both derived from
    // this id.
    const std::string id = page->nodes()[0].id;
    dialog->close();

    // A wrong token: the node refuses before probing anything, and the page says so.
    const ProbeView& refused = runTo(node.port());
    // The target is the node's own port, which is known to be listening. The failure therefore
    // comes from the token and not from an unreachable target.
    EXPECT_EQ(refused.phase, "出错");
    EXPECT_EQ(refused.banner, "节点口令不正确或未提供");
    // Nothing was sent, so the refusal came before the first probe rather than as a failed probe.
    EXPECT_EQ(refused.summary.sent, 0);
    EXPECT_EQ(find<QLabel>(QStringLiteral("banner"))->text(),
              QStringLiteral("节点口令不正确或未提供"));

    // The right token, given in the editor, and the same run goes through.
    page->manageNodes();
    // The dialog closed earlier may still be a child of the page, so openDialog looks for a
    // visible one, and the pointer has to be fetched anew.
    dialog = openDialog<NodeDialog>();
    ASSERT_TRUE(dialog);
    QTest::mouseClick(
        dialog->findChild<QPushButton*>(QStringLiteral("edit-node-") + QString::fromStdString(id)),
        Qt::LeftButton);
    typeInto(dialog->findChild<QLineEdit*>(QStringLiteral("node-token")),
             QStringLiteral("node-secret"));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("node-save")), Qt::LeftButton);
    // The key already holds the wrong token, so the wait is for the new value and not merely for
    // an entry to exist.
    ASSERT_TRUE(waitUntil([&] { return vault->get(nodeTokenKey(id)) == "node-secret"; }));
    dialog->close();
    const ProbeView& run = runTo(node.port());
    EXPECT_EQ(run.phase, "已停止") << run.banner.value_or("");
    EXPECT_GT(run.summary.ok, 0);
}

// A center with an open node (credentials signed with the shared key) and a confidential node
// over HTTPS with its own token, both real.
class HomeCenterPeersTest : public HomeCentersTest {
  protected:
    // Given both to the open node and to the center: credentials signed by the center are accepted
    // by the node because the two share this key.
    static constexpr const char* key = "home-center-key";
    // The nodes start before the center, since their addresses go into its server list. The base
    // SetUp comes last and opens the page with no nodes or centers in it.
    void SetUp() override {
        ASSERT_EQ(certs.error, "");
        openNode = std::make_unique<testing::NodePeer>(
            testing::NodeOptions{.args = {"-center-key", key, "-server-id", "open-a"}});
        secretNode = std::make_unique<testing::NodePeer>(
            testing::NodeOptions{.token = "node-b-token", .tls = &certs.files});
        // Both servers are open to the group ops, which is alice's. She therefore gets two
        // servers, while ida, in the group idle, gets none. The ids and the token of the
        // confidential server match those the two nodes were started with.
        center = std::make_unique<testing::CenterPeer>(
            std::vector<std::string>{"ops", "idle"},
            std::vector<testing::CenterPeer::Account>{{"alice", "ops", "api-alice", "pw-alice"},
                                                      {"ida", "idle", "api-ida", ""}},
            std::vector<testing::CenterPeer::Server>{
                {"open-a", "开放 A", false, openNode->url(), {"ops"}, ""},
                {"secret-b", "保密 B", true, secretNode->url(), {"ops"}, "node-b-token"}},
            key, certs.files.caFile());
        HomeCentersTest::SetUp();
    }

    // Declared before the peers because they are given its files. Members are destroyed in reverse
    // order, so the certificates outlast the center and both nodes.
    testing::CertificateSet certs;
    std::unique_ptr<testing::NodePeer> openNode;
    std::unique_ptr<testing::NodePeer> secretNode;
    std::unique_ptr<testing::CenterPeer> center;
};

// Follows one center through its whole life, each stage building on the state left by the one
// before.
TEST_F(HomeCenterPeersTest, CenterAddedRefreshedAndRemoved) {
    remoteSource();
    // The slash at the end of the address and the spaces around the account are there on purpose:
    // the link checked below must have neither.
    addCenter(center->url() + "/", QStringLiteral(" alice "), QString(),
              QStringLiteral("pw-alice"));
    EXPECT_EQ(page->centerStatus(), "已添加 2 台服务器");
    ASSERT_EQ(page->centers().size(), 1u);
    const CenterLink link = page->centers()[0];
    EXPECT_EQ(link.url, center->url());
    EXPECT_EQ(link.account, "alice");
    ASSERT_EQ(page->nodes().size(), 2u);
    // Copies, not pointers into the page's list, because they are compared after the center has
    // been added again and refreshed.
    const RemoteNode open = *node("open-a");
    const RemoteNode secret = *node("secret-b");
    EXPECT_EQ(open.name, "开放 A");
    EXPECT_EQ(open.baseUrl, openNode->url());
    EXPECT_EQ(open.visibility, "center");
    EXPECT_TRUE(open.fromCenter && !open.confidential);
    // The center keeps the address of a confidential server to itself, so the page shows the node
    // but has no address to store.
    EXPECT_EQ(secret.baseUrl, "");
    EXPECT_EQ(secret.visibility, "confidential");
    EXPECT_TRUE(secret.fromCenter && secret.confidential);
    for (const RemoteNode& n : page->nodes()) EXPECT_EQ(n.centerLinkId, link.id);
    const auto session = vault->get(centerTokenKey(link.id));
    ASSERT_TRUE(session);
    EXPECT_NE(*session, "api-alice") << "the login's session token is kept, not the password";
    ASSERT_TRUE(vault->get(nodeTokenKey(open.id)));
    EXPECT_FALSE(vault->get(nodeTokenKey(open.id))->empty()) << "the center's credential";
    // No token for this node is kept here: its runs go through the center and use the center's
    // token.
    EXPECT_EQ(vault->get(nodeTokenKey(secret.id)), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return stored().centers == page->centers(); }));
    EXPECT_EQ(stored().nodes, page->nodes());
    EXPECT_EQ(find<QLabel>(QStringLiteral("center-status"))->text(),
              QStringLiteral("已添加 2 台服务器"));

    // The tile: account and address, the count, and the servers when expanded.
    CenterTile* t = tile(link);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->header()->accessibleName(),
              QStringLiteral("alice · ") + QString::fromStdString(center->url()));
    EXPECT_EQ(t->header()->subtitleLabel()->text(), QStringLiteral("2 台服务器"));
    EXPECT_FALSE(t->expanded());
    EXPECT_FALSE(t->refreshButton()->isVisible());
    QTest::mouseClick(t->header(), Qt::LeftButton);
    EXPECT_TRUE(t->expanded());
    EXPECT_TRUE(t->refreshButton()->isVisible());
    EXPECT_TRUE(t->removeButton()->isEnabled());
    QStringList rows;
    for (auto* label : t->findChildren<ClampedLabel*>()) rows << label->fullText();
    // One row for each server, in the center's order. The open one shows its address, the
    // confidential one a fixed sentence in its place.
    EXPECT_EQ(rows, QStringList({QString::fromStdString(openNode->url()),
                                 QStringLiteral("地址由中心代为连接，本机不保存。")}));

    // The same center and account again, typed without the slash and with a token: one
    // center, the new token, the same node ids.
    addCenter(center->url(), QStringLiteral("alice"), QStringLiteral("  api-alice "), QString());
    ASSERT_EQ(page->centers().size(), 1u);
    // The whole link is equal, its id included, so the second addition updated the first one
    // instead of creating another.
    EXPECT_EQ(page->centers()[0], link);
    EXPECT_EQ(vault->get(centerTokenKey(link.id)), "api-alice");
    EXPECT_EQ(node("open-a")->id, open.id);
    EXPECT_EQ(node("secret-b")->id, secret.id);
    // Comparing pointers shows that the widget itself survived and was not rebuilt, which would
    // have collapsed it.
    EXPECT_EQ(tile(link), t) << "the tile and its expansion stay";
    EXPECT_TRUE(t->expanded());

    // Select the confidential node with the keyboard.
    auto* selector = find<QComboBox>(QStringLiteral("node-selector"));
    selector->setFocus();
    // The index bound ends the loop at the last entry. If the node is missing, the assertion below
    // fails instead of the test pressing keys for ever.
    while (page->nodeId() != secret.id && selector->currentIndex() < selector->count() - 1) {
        QTest::keyClick(selector, Qt::Key_Down);
    }
    ASSERT_EQ(page->nodeId(), secret.id);

    // A server the center no longer lists goes, with its token; the other keeps its id.
    std::filesystem::remove(center->dir() + "/servers/open-a.json");
    QTest::mouseClick(t->refreshButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page->centerStatus() == "已按中心重新同步"; }));
    ASSERT_EQ(page->nodes().size(), 1u);
    EXPECT_EQ(page->nodes()[0].id, secret.id);
    EXPECT_EQ(vault->get(nodeTokenKey(open.id)), std::nullopt);
    // The selected node is still listed, so a refresh must leave the selection on it even though
    // its position has changed.
    EXPECT_EQ(page->nodeId(), secret.id);
    EXPECT_EQ(t->header()->subtitleLabel()->text(), QStringLiteral("1 台服务器"));

    // A center that cannot read its directory answers 500: its message, nothing changes.
    e2e::writeFile(center->dir() + "/servers/copy.json",
                   R"({"id":"secret-b","name":"x","confidential":true,"groups":["ops"]})");
    // Copied before the refresh to have something to compare with. The added file repeats the id
    // secret-b, which already belongs to another server.
    const std::vector<RemoteNode> before = page->nodes();
    QTest::mouseClick(t->refreshButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page->centerStatus() == "中心配置无法读取"; }));
    EXPECT_EQ(page->nodes(), before);
    EXPECT_EQ(page->centers().size(), 1u);

    // Removing asks nothing and leaves nothing: servers, tokens, selection.
    QTest::mouseClick(t->removeButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page->centers().empty(); }));
    EXPECT_EQ(page->centerStatus(), "已移除这个中心口令及其服务器");
    EXPECT_TRUE(page->nodes().empty());
    EXPECT_EQ(page->nodeId(), "");
    EXPECT_EQ(selectedNode(), QStringLiteral("未选择"));
    EXPECT_EQ(vault->get(centerTokenKey(link.id)), std::nullopt);
    EXPECT_EQ(vault->get(nodeTokenKey(secret.id)), std::nullopt);
    // Deleted widgets may still wait for their deferred-delete event. Delivering it now lets the
    // lookup below show that the tile is really gone, and `t` must not be used after this.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(tile(link));
    ASSERT_TRUE(waitUntil([&] { return stored().centers.empty(); }));
    EXPECT_TRUE(stored().nodes.empty());
}

TEST_F(HomeCenterPeersTest, FailedEmptyAndCancelledAdditions) {
    remoteSource();
    // A refused login keeps the dialog open; cancelling it then stores nothing.
    QTest::mouseClick(find<QPushButton>(QStringLiteral("add-center")), Qt::LeftButton);
    QPointer<CenterAddDialog> dialog = openDialog<CenterAddDialog>();
    ASSERT_TRUE(dialog);
    typeInto(dialog->addressField()->edit(), QString::fromStdString(center->url()));
    typeInto(dialog->accountField()->edit(), QStringLiteral("alice"));
    typeInto(dialog->passwordField()->edit(), QStringLiteral("wrong"));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("center-submit")),
                      Qt::LeftButton);
    // A refusal shows as a status in the dialog, which stays open. The text names both kinds of
    // credentials.
    ASSERT_TRUE(waitUntil([&] { return dialog->status().has_value(); }));
    EXPECT_EQ(*dialog->status(), "中心口令不正确，或账号密码不对");
    // A valid token is typed just before cancelling, so the checks below show that cancelling
    // stores nothing even when the input would have been accepted.
    typeInto(dialog->tokenField()->edit(), QStringLiteral("api-alice"));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("center-cancel")),
                      Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !dialog || !dialog->isVisible(); }));
    // Lets events that are already queued run, so a late effect of the cancelled dialog would show
    // in the checks.
    QCoreApplication::processEvents();
    EXPECT_TRUE(page->centers().empty());
    EXPECT_TRUE(page->nodes().empty());
    EXPECT_TRUE(vault->writes.empty());

    // A group without servers: the center is kept, with no servers to show.
    addCenter(center->url(), QStringLiteral("ida"), QStringLiteral("api-ida"), QString());
    // Zero servers is a success and not an error: the token is stored and the tile appears with a
    // count of 0.
    EXPECT_EQ(page->centerStatus(), "已添加 0 台服务器");
    ASSERT_EQ(page->centers().size(), 1u);
    EXPECT_TRUE(page->nodes().empty());
    EXPECT_EQ(vault->get(centerTokenKey(page->centers()[0].id)), "api-ida");
    EXPECT_EQ(tile(page->centers()[0])->header()->subtitleLabel()->text(),
              QStringLiteral("0 台服务器"));
}

TEST_F(HomeCenterPeersTest, ProbesRunOnTheCentersNodes) {
    remoteSource();
    addCenter(center->url(), QStringLiteral("alice"), QStringLiteral("api-alice"), QString());
    ASSERT_EQ(page->nodes().size(), 2u);
    // The confidential node has no address here: the run goes through the center, with the
    // center's token; the open node is reached directly with the credential the center signed.
    for (const char* serverId : {"secret-b", "open-a"}) {
        // Nodes are chosen by the page's own id, which is the selector's data, and not by the id
        // used at the center.
        choose("node-selector", node(serverId)->id);
        ASSERT_EQ(page->nodeId(), node(serverId)->id);
        // Both runs aim at the open node's port, so the confidential node connects to its
        // neighbour and the open node to itself.
        const ProbeView& view = runTo(openNode->port());
        EXPECT_EQ(view.phase, "已停止") << serverId << " " << view.banner.value_or("");
        EXPECT_GT(view.summary.ok, 0) << serverId;
        EXPECT_EQ(view.sourceLabel, node(serverId)->name);
    }
    // The run through the center must not have left the confidential address behind in the page.
    EXPECT_EQ(node("secret-b")->baseUrl, "");
}

}  // namespace
}  // namespace tw::app::ui
