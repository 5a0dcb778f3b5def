// The node dialog on its real widgets against the built node (public, and private over HTTPS
// with a token): adding, checking, editing and deleting, what reaches the vault and the home
// page, the refusals that store nothing, and its keyboard and accessibility habits.
#include "app/ui/node_dialog.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/storage/token_vault.hpp"
#include "app/testing/await.hpp"
#include "app/testing/server_peers.hpp"
#include "app/testing/typing.hpp"
#include "app/ui/clamped_label.hpp"
#include "app/ui/expandable_hint.hpp"

namespace tw::app::ui {
namespace {

using testing::settle;
using testing::typeInto;
using testing::waitUntil;

const QString invalidInput = QStringLiteral("请填写名称，以及不带口令的 http 或 https 地址");
const QString publicNode =
    QStringLiteral("这个节点是公开的，不需要口令。它仍然有并发、时长和带宽上限。");
const QString privateNode =
    QStringLiteral("这个节点是私有的，请求必须带正确的节点口令，否则不会向目标发包。");

// One report to the home page.
struct Change {
    std::vector<RemoteNode> nodes;
    std::optional<std::string> id;
};

class NodeDialogTest : public ::testing::Test {
  protected:
    void open(std::vector<RemoteNode> nodes = {}) {
        dialog = std::make_unique<NodeDialog>(
            std::move(nodes), vault,
            [this](const std::vector<RemoteNode>& n, const std::optional<std::string>& id) {
                changes.push_back({n, id});
            });
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    }

    QLineEdit* field(const char* name) { return dialog->findChild<QLineEdit*>(name); }
    QPushButton* button(const QString& name) { return dialog->findChild<QPushButton*>(name); }
    QPushButton* rowButton(const char* kind, const std::string& id) {
        return button(QLatin1String(kind) + QString::fromStdString(id));
    }
    void type(const char* name, const QString& text) {
        QLineEdit* edit = field(name);
        edit->clear();
        typeInto(edit, text);
    }
    void fill(const QString& name, const QString& url, const QString& token = {}) {
        type("node-name", name);
        type("node-url", url);
        type("node-token", token);
    }
    QString status() {
        auto* label = dialog->findChild<QLabel*>(QStringLiteral("node-status"));
        return label->isVisibleTo(dialog.get()) ? label->text() : QString();
    }
    // Clicks and waits until the status line shows something new.
    QString clickForStatus(QPushButton* target) {
        EXPECT_TRUE(target);
        if (!target) return {};
        const size_t before = changes.size();
        const QString old = status();
        QTest::mouseClick(target, Qt::LeftButton);
        waitUntil([&] { return status() != old || changes.size() != before; });
        return status();
    }
    std::optional<std::string> token(const std::string& id) {
        return *settle(vault->read(nodeTokenKey(id))).value;
    }
    QString rowTitle(const std::string& id) {
        auto* row =
            dialog->findChild<QWidget*>(QStringLiteral("node-row-") + QString::fromStdString(id));
        return row ? row->findChild<QLabel*>(QStringLiteral("node-title"))->text() : QString();
    }

    std::shared_ptr<MemoryTokenVault> vault = std::make_shared<MemoryTokenVault>();
    std::vector<Change> changes;
    std::unique_ptr<NodeDialog> dialog;
};

TEST_F(NodeDialogTest, PublicNodeAddedCheckedEditedAndDeleted) {
    testing::NodePeer node;
    open();
    fill(QStringLiteral("  家里 "), QString::fromStdString(node.url()) + "/");
    EXPECT_EQ(clickForStatus(button("node-save")), QStringLiteral("已保存。口令只留在本机。"));
    ASSERT_EQ(changes.size(), 1u);
    ASSERT_EQ(changes[0].nodes.size(), 1u);
    const RemoteNode added = changes[0].nodes[0];
    EXPECT_EQ(changes[0].id, added.id);
    EXPECT_FALSE(added.id.empty());
    EXPECT_TRUE(std::all_of(added.id.begin(), added.id.end(), ::isdigit)) << added.id;
    EXPECT_EQ(added.name, "家里");
    EXPECT_EQ(added.baseUrl, node.url()) << "normalised";
    EXPECT_EQ(added.visibility, "");
    EXPECT_FALSE(added.fromCenter || added.confidential);
    EXPECT_EQ(token(added.id), std::nullopt) << "a public node stores an empty token";
    for (const char* name : {"node-name", "node-url", "node-token"}) {
        EXPECT_EQ(field(name)->text(), QString()) << name;
    }
    EXPECT_EQ(rowTitle(added.id), QStringLiteral("家里 · 未检查"));
    auto* subtitle = dialog->findChild<ClampedLabel*>(QStringLiteral("node-subtitle"));
    ASSERT_TRUE(subtitle);
    EXPECT_EQ(subtitle->fullText(), QString::fromStdString(node.url()));

    EXPECT_EQ(clickForStatus(rowButton("check-node-", added.id)), publicNode);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].id, added.id);
    EXPECT_EQ(changes[1].nodes[0].visibility, "public");
    EXPECT_EQ(rowTitle(added.id), QStringLiteral("家里 · 公开"));

    // Edit: a new token replaces the old one; the same address keeps the visibility.
    QTest::mouseClick(rowButton("edit-node-", added.id), Qt::LeftButton);
    EXPECT_EQ(dialog->editingId(), added.id);
    EXPECT_EQ(status(),
              QStringLiteral("正在修改「家里」。口令留空则保留已保存的口令，不会显示原口令。"));
    EXPECT_EQ(field("node-name")->text(), QStringLiteral("家里"));
    EXPECT_EQ(field("node-url")->text(), QString::fromStdString(node.url()));
    EXPECT_EQ(field("node-token")->text(), QString()) << "the stored token is never shown";
    EXPECT_EQ(button("node-save")->text(), QStringLiteral("保存修改"));
    EXPECT_TRUE(button("node-cancel-edit")->isVisible());
    type("node-name", QStringLiteral("家里的节点"));
    type("node-token", QStringLiteral(" new-token "));
    EXPECT_EQ(clickForStatus(button("node-save")),
              QStringLiteral("已更新，口令已替换，仍只留在本机。"));
    EXPECT_EQ(token(added.id), "new-token");
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[2].id, added.id);
    EXPECT_EQ(changes[2].nodes[0].name, "家里的节点");
    EXPECT_EQ(changes[2].nodes[0].visibility, "public");
    EXPECT_FALSE(dialog->editingId());
    EXPECT_EQ(button("node-save")->text(), QStringLiteral("添加节点"));

    // Edit again with a blank token and another address: the token stays, visibility resets.
    QTest::mouseClick(rowButton("edit-node-", added.id), Qt::LeftButton);
    type("node-url", QStringLiteral("http://localhost:%1").arg(node.port()));
    type("node-token", QStringLiteral("   "));
    EXPECT_EQ(clickForStatus(button("node-save")),
              QStringLiteral("已更新。口令留空，原来的口令未改。"));
    EXPECT_EQ(token(added.id), "new-token");
    EXPECT_EQ(changes.back().nodes[0].visibility, "");
    EXPECT_EQ(rowTitle(added.id), QStringLiteral("家里的节点 · 未检查"));

    // Deleting needs no confirmation, removes the token and reports no node.
    QTest::mouseClick(rowButton("delete-node-", added.id), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return dialog->nodes().empty(); }));
    EXPECT_EQ(token(added.id), std::nullopt);
    EXPECT_TRUE(changes.back().nodes.empty());
    EXPECT_EQ(changes.back().id, std::nullopt);
    EXPECT_FALSE(rowButton("check-node-", added.id));
}

TEST_F(NodeDialogTest, PrivateNodeOverHttpsKeepsItsTokenInTheVaultOnly) {
    testing::CertificateSet certs;
    ASSERT_EQ(certs.error, "");
    testing::NodePeer node({.token = "node-secret", .tls = &certs.files});
    testing::TrustedAuthority trust(certs.files.caFile());
    open();
    fill(QStringLiteral("机房"), QString::fromStdString(node.url()),
         QStringLiteral("  node-secret  "));
    EXPECT_EQ(clickForStatus(button("node-save")), QStringLiteral("已保存。口令只留在本机。"));
    ASSERT_EQ(dialog->nodes().size(), 1u);
    const RemoteNode added = dialog->nodes()[0];
    EXPECT_EQ(token(added.id), "node-secret");
    // Nothing on screen shows the token again.
    for (QLineEdit* edit : dialog->findChildren<QLineEdit*>()) {
        EXPECT_FALSE(edit->text().contains(QStringLiteral("node-secret")));
    }
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
        EXPECT_FALSE(label->text().contains(QStringLiteral("node-secret")));
    }

    EXPECT_EQ(clickForStatus(rowButton("check-node-", added.id)), privateNode);
    EXPECT_EQ(rowTitle(added.id), QStringLiteral("机房 · 需要口令"));
    EXPECT_EQ(changes.back().nodes[0].visibility, "private");
    EXPECT_EQ(changes.back().id, added.id);
}

TEST_F(NodeDialogTest, RefusedInputAndFailedChecksChangeNothing) {
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(e2e::freePort());
    RemoteNode gone;
    gone.id = "1";
    gone.name = "gone";
    gone.baseUrl = unreachable;
    open({gone});

    struct Case {
        const char* what;
        QString name;
        QString url;
    } cases[] = {
        {"no name", QStringLiteral("  "), QStringLiteral("https://node.example:8443")},
        {"no address", QStringLiteral("a"), QString()},
        {"password in the address", QStringLiteral("a"),
         QStringLiteral("https://user:secret@node.example:8443")},
        {"token in the address", QStringLiteral("a"),
         QStringLiteral("https://secret@node.example:8443")},
        {"not http", QStringLiteral("a"), QStringLiteral("ftp://node.example")},
        {"no scheme", QStringLiteral("a"), QStringLiteral("node.example:8443")},
    };
    for (const Case& c : cases) {
        fill(c.name, c.url, QStringLiteral("typed-token"));
        EXPECT_EQ(clickForStatus(button("node-save")), invalidInput) << c.what;
        EXPECT_EQ(dialog->nodes().size(), 1u) << c.what;
        EXPECT_EQ(field("node-token")->text(), QStringLiteral("typed-token")) << c.what;
        // Clear the status so the next case shows its own.
        dialog->cancelEdit();
    }
    EXPECT_TRUE(changes.empty());

    EXPECT_EQ(clickForStatus(rowButton("check-node-", "1")), QStringLiteral("连不上节点"));
    EXPECT_EQ(dialog->nodes()[0], gone);
    EXPECT_TRUE(changes.empty());
    // Nothing was written anywhere in the vault.
    EXPECT_EQ(token("1"), std::nullopt);
}

TEST_F(NodeDialogTest, TokensOfAbandonedFormsAreNotStored) {
    RemoteNode mine;
    mine.id = "7";
    mine.name = "mine";
    mine.baseUrl = "https://node.example:8443";
    ASSERT_TRUE(settle(vault->write(nodeTokenKey("7"), "old")).value->ok());
    open({mine});

    // An edit given up with "取消编辑" keeps the old token and clears the form.
    QTest::mouseClick(rowButton("edit-node-", "7"), Qt::LeftButton);
    type("node-token", QStringLiteral("typed-then-cancelled"));
    QTest::mouseClick(button("node-cancel-edit"), Qt::LeftButton);
    EXPECT_FALSE(dialog->editingId());
    EXPECT_EQ(status(), QString());
    EXPECT_EQ(field("node-token")->text(), QString());
    EXPECT_EQ(field("node-name")->text(), QString());
    EXPECT_FALSE(button("node-cancel-edit")->isVisible());
    EXPECT_EQ(token("7"), "old");

    // A new node typed but never added leaves nothing when the dialog is closed.
    fill(QStringLiteral("new"), QStringLiteral("https://other.example"), QStringLiteral("t"));
    QTest::mouseClick(button("node-done"), Qt::LeftButton);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(dialog->nodes(), std::vector<RemoteNode>{mine});
    EXPECT_EQ(token("7"), "old");
}

TEST_F(NodeDialogTest, NodesFromACenter) {
    RemoteNode open_;
    open_.id = "c-1";
    open_.name = "开放";
    open_.baseUrl = "https://open.example:8443";
    open_.visibility = "center";
    open_.fromCenter = true;
    open_.centerLinkId = "c";
    open_.serverId = "open";
    RemoteNode secret = open_;
    secret.id = "c-2";
    secret.name = "保密";
    secret.baseUrl = "";
    secret.visibility = "confidential";
    secret.confidential = true;
    secret.serverId = "secret";
    open({open_, secret});

    for (const RemoteNode& node : {open_, secret}) {
        EXPECT_FALSE(rowButton("edit-node-", node.id)) << node.id;
        EXPECT_TRUE(rowButton("check-node-", node.id)) << node.id;
        EXPECT_TRUE(rowButton("delete-node-", node.id)) << node.id;
        EXPECT_EQ(rowTitle(node.id), QString::fromStdString(node.name) + " · 未检查");
    }
    auto* secretRow = dialog->findChild<QWidget*>(QStringLiteral("node-row-c-2"));
    EXPECT_EQ(secretRow->findChild<ClampedLabel*>()->fullText(),
              QStringLiteral("地址由中心代为连接，本机不保存。"));

    dialog->beginEdit(open_);
    EXPECT_FALSE(dialog->editingId());
    EXPECT_EQ(status(),
              QStringLiteral("中心分配的名称和地址不能在这里修改。需要变更时，回到中心刷新。"));
    EXPECT_EQ(field("node-name")->text(), QString());
    EXPECT_EQ(clickForStatus(rowButton("check-node-", "c-2")),
              QStringLiteral("这台服务器由中心代为连接，本机没有地址，不能直接检查。"));
    EXPECT_TRUE(changes.empty());
}

TEST_F(NodeDialogTest, KeyboardLabelsAndAccessibleNames) {
    RemoteNode mine;
    mine.id = "9";
    mine.name = "mine";
    mine.baseUrl = "http://127.0.0.1:1";
    open({mine});
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("远程节点"));
    EXPECT_EQ(dialog->width(), 460);

    struct Expect {
        const char* field;
        QString label;
    } adding[] = {{"node-name", QStringLiteral("名称")},
                  {"node-url", QStringLiteral("节点地址")},
                  {"node-token", QStringLiteral("节点口令（公开节点留空）")}};
    auto checkLabels = [&](const Expect* begin, const Expect* end) {
        for (const Expect* e = begin; e != end; ++e) {
            QLineEdit* edit = field(e->field);
            ASSERT_TRUE(edit) << e->field;
            EXPECT_EQ(edit->accessibleName(), e->label) << e->field;
            const auto labels = dialog->findChildren<QLabel*>();
            const auto buddy = std::find_if(labels.begin(), labels.end(),
                                            [&](QLabel* l) { return l->buddy() == edit; });
            ASSERT_NE(buddy, labels.end()) << e->field;
            EXPECT_EQ((*buddy)->text(), e->label) << e->field;
        }
    };
    checkLabels(std::begin(adding), std::end(adding));
    EXPECT_EQ(field("node-token")->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(field("node-url")->placeholderText().startsWith(QStringLiteral("https://")));
    EXPECT_TRUE(field("node-url")->placeholderText().endsWith(QStringLiteral(".example:8443")));
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
        EXPECT_EQ(b->accessibleName(), b->text()) << b->objectName().toStdString();
    }
    EXPECT_EQ(rowButton("edit-node-", "9")->accessibleDescription(), QStringLiteral("mine"));

    // While editing the token field is relabelled and explained.
    QTest::mouseClick(rowButton("edit-node-", "9"), Qt::LeftButton);
    const Expect editing[] = {{"node-token", QStringLiteral("新口令（留空则保留）")}};
    checkLabels(std::begin(editing), std::end(editing));
    auto* help = field("node-token")->parentWidget()->findChild<ExpandableHint*>();
    ASSERT_TRUE(help);
    EXPECT_TRUE(help->isVisible());
    EXPECT_EQ(help->text(), QStringLiteral("留空则保留已保存的口令，不会显示原口令。"));
    dialog->cancelEdit();
    EXPECT_FALSE(help->isVisible());

    // Enter in a field adds the node; the focus stays in the form.
    fill(QStringLiteral("键盘"), QStringLiteral("https://kbd.example"));
    field("node-url")->setFocus();
    QTest::keyClick(field("node-url"), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return dialog->nodes().size() == 2; }));
    EXPECT_EQ(dialog->nodes()[1].name, "键盘");
    EXPECT_TRUE(dialog->isVisible());

    // Deleting with the keyboard moves the focus back to the form instead of losing it.
    const std::string id = dialog->nodes()[1].id;
    QPushButton* remove = rowButton("delete-node-", id);
    remove->setFocus();
    QTest::keyClick(remove, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return dialog->nodes().size() == 1; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::focusWidget(), field("node-name"));
}

}  // namespace
}  // namespace tw::app::ui
