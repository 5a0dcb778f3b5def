// The center add dialog on its real widgets against the built center: a token or an account and
// password in, the catalog out; every refusal keeps the dialog open with the center client's
// words, and nothing comes back from a failed or cancelled attempt.
#include "app/ui/center_add_dialog.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/testing/await.hpp"
#include "app/testing/server_peers.hpp"
#include "app/testing/typing.hpp"
#include "app/ui/expandable_hint.hpp"
#include "app/ui/form_parts.hpp"

namespace tw::app::ui {
namespace {

using testing::waitUntil;

const std::string badAddress = "中心地址需要是 http 或 https，且不能把口令写在地址里";
const std::string refused = "中心口令不正确，或账号密码不对";

// A center with one open and one confidential server for the group "ops", and an account of a
// group that has no servers.
class CenterAddDialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        center = std::make_unique<testing::CenterPeer>(
            std::vector<std::string>{"ops", "idle"},
            std::vector<testing::CenterPeer::Account>{{"alice", "ops", "api-alice", "pw-alice"},
                                                      {"ida", "idle", "api-ida", ""}},
            std::vector<testing::CenterPeer::Server>{
                {"open-a", "开放 A", false, "http://127.0.0.1:1", {"ops"}, ""},
                {"secret-b", "保密 B", true, "https://localhost:2", {"ops"}, "node-b-token"}},
            "dialog-center-key");
    }

    // Opens the dialog the way the home page does and keeps what it completes with.
    void open() {
        context.show();
        runner = [](CenterAddDialogTest* t) -> QCoro::Task<> {
            t->result = co_await showCenterAddDialog(&t->context);
            t->finished = true;
        }(this);
        dialog = context.findChild<CenterAddDialog*>();
        ASSERT_TRUE(dialog);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    }
    QLineEdit* field(const char* name) { return dialog->findChild<QLineEdit*>(name); }
    QPushButton* button(const char* name) { return dialog->findChild<QPushButton*>(name); }
    void fill(const std::string& url, const QString& account, const QString& token,
              const QString& password) {
        const std::pair<const char*, QString> texts[] = {
            {"center-url", QString::fromStdString(url)},
            {"center-account", account},
            {"center-token", token},
            {"center-password", password}};
        for (const auto& [name, text] : texts) {
            field(name)->clear();
            testing::typeInto(field(name), text);
        }
    }
    // Submits and waits until the attempt has ended, closed or not.
    void submit() {
        QTest::mouseClick(button("center-submit"), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return finished || !dialog->busy(); }));
    }
    QString status() {
        auto* label = dialog->findChild<QLabel*>(QStringLiteral("center-dialog-status"));
        return label->isVisibleTo(dialog) ? label->text() : QString();
    }

    std::unique_ptr<testing::CenterPeer> center;
    QWidget context;
    QCoro::Task<> runner;
    CenterAddDialog* dialog = nullptr;
    std::optional<AddedCenter> result;
    bool finished = false;
};

TEST_F(CenterAddDialogTest, TokenOrAccountAndPasswordBringTheCatalog) {
    struct Case {
        const char* what;
        QString account;
        QString token;
        QString password;
        std::string expectedAccount;
        bool loggedIn;  // the token came from a login
    } cases[] = {
        // The token is trimmed; a password next to it is ignored, so no login can fail.
        {"token", QStringLiteral(" alice "), QStringLiteral("  api-alice "),
         QStringLiteral("wrong"), "alice", false},
        {"account and password", QStringLiteral(" alice"), QString(), QStringLiteral("pw-alice"),
         "alice", true},
        {"token without account", QString(), QStringLiteral("api-alice"), QString(), "", false},
    };
    for (const Case& c : cases) {
        result.reset();
        finished = false;
        open();
        // Typed with a trailing slash and an upper-case scheme: stored in its normal form.
        fill("HTTP" + center->url().substr(4) + "/", c.account, c.token, c.password);
        submit();
        ASSERT_TRUE(waitUntil([&] { return finished; })) << c.what << status().toStdString();
        ASSERT_TRUE(result) << c.what;
        EXPECT_EQ(result->link.url, center->url()) << c.what;
        EXPECT_EQ(result->link.account, c.expectedAccount) << c.what;
        EXPECT_FALSE(result->link.id.empty());
        EXPECT_TRUE(std::all_of(result->link.id.begin(), result->link.id.end(), ::isdigit));
        if (c.loggedIn) {
            EXPECT_FALSE(result->token.empty()) << c.what;
            EXPECT_NE(result->token, "api-alice") << c.what;
        } else {
            EXPECT_EQ(result->token, "api-alice") << c.what;
        }
        ASSERT_EQ(result->catalog.servers.size(), 2u) << c.what;
        const CatalogServer& open = result->catalog.servers[0];
        const CatalogServer& secret = result->catalog.servers[1];
        EXPECT_EQ(open.id, "open-a");
        EXPECT_EQ(open.name, "开放 A");
        EXPECT_FALSE(open.confidential);
        EXPECT_FALSE(open.credential.empty()) << "the center mints a credential for open nodes";
        EXPECT_EQ(secret.id, "secret-b");
        EXPECT_TRUE(secret.confidential);
        EXPECT_EQ(secret.controlUrl, "");
        EXPECT_EQ(secret.credential, "");
        QCoreApplication::processEvents();
    }
}

TEST_F(CenterAddDialogTest, RefusalsKeepTheDialogOpenWithTheReason) {
    const std::string port = center->url().substr(center->url().rfind(':') + 1);
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(e2e::freePort());
    struct Case {
        const char* what;
        std::string url;
        QString account;
        QString token;
        QString password;
        std::string message;
    } cases[] = {
        // No request at all: the address is not even reachable.
        {"neither token nor password", unreachable, QStringLiteral("alice"), QStringLiteral("  "),
         QString(), "请填写口令。如果中心要求密码，也可以只填账号和密码。"},
        {"wrong token", center->url(), QString(), QStringLiteral("api-nobody"), QString(), refused},
        {"wrong password", center->url(), QStringLiteral("alice"), QString(),
         QStringLiteral("pw-bob"), refused},
        // The password is used exactly as typed.
        {"password with a blank", center->url(), QStringLiteral("alice"), QString(),
         QStringLiteral(" pw-alice"), refused},
        {"nothing listening", unreachable, QString(), QStringLiteral("api-alice"), QString(),
         "连不上中心。请检查地址和防火墙"},
        {"token in the address", "http://api-alice@127.0.0.1:" + port, QString(),
         QStringLiteral("api-alice"), QString(), badAddress},
        {"password in the address", "http://alice:pw-alice@127.0.0.1:" + port,
         QStringLiteral("alice"), QString(), QStringLiteral("pw-alice"), badAddress},
        {"not http", "ftp://127.0.0.1:" + port, QString(), QStringLiteral("api-alice"), QString(),
         badAddress},
    };
    open();
    for (const Case& c : cases) {
        fill(c.url, c.account, c.token, c.password);
        submit();
        EXPECT_EQ(status().toStdString(), c.message) << c.what;
        EXPECT_FALSE(finished) << c.what;
        EXPECT_TRUE(dialog->isVisible()) << c.what;
        EXPECT_FALSE(dialog->busy()) << c.what;
        EXPECT_TRUE(button("center-submit")->isEnabled()) << c.what;
        EXPECT_TRUE(button("center-cancel")->isEnabled()) << c.what;
        EXPECT_EQ(button("center-submit")->text(), QStringLiteral("获取并添加"));
        // The fields stay as typed, to be corrected.
        EXPECT_EQ(field("center-url")->text().toStdString(), c.url) << c.what;
        EXPECT_EQ(field("center-password")->text(), c.password) << c.what;
    }

    // A center whose directory is broken answers 500 with its own message.
    e2e::writeFile(center->dir() + "/servers/copy.json",
                   R"({"id":"open-a","name":"x","controlUrl":"http://x","groups":["ops"]})");
    fill(center->url(), QString(), QStringLiteral("api-alice"), QString());
    submit();
    EXPECT_EQ(status(), QStringLiteral("中心配置无法读取"));

    // Repaired, the same dialog goes through.
    std::filesystem::remove(center->dir() + "/servers/copy.json");
    submit();
    ASSERT_TRUE(waitUntil([&] { return finished; })) << status().toStdString();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->catalog.servers.size(), 2u);
}

TEST_F(CenterAddDialogTest, AGroupWithoutServersGivesAnEmptyCatalog) {
    open();
    fill(center->url(), QStringLiteral("ida"), QStringLiteral("api-ida"), QString());
    submit();
    ASSERT_TRUE(waitUntil([&] { return finished; })) << status().toStdString();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->catalog.servers.empty());
    EXPECT_EQ(result->token, "api-ida");
}

TEST_F(CenterAddDialogTest, WhileWaitingAndWhenCancelled) {
    // A center that accepts the connection and then says nothing.
    testing::NodePeer silent;
    silent.process().signal(SIGSTOP);
    open();
    fill(silent.url(), QStringLiteral("alice"), QString(), QStringLiteral("pw-alice"));
    QTest::mouseClick(button("center-submit"), Qt::LeftButton);
    EXPECT_TRUE(dialog->busy());
    EXPECT_EQ(button("center-submit")->text(), QStringLiteral("正在获取"));
    EXPECT_EQ(button("center-submit")->accessibleName(), QStringLiteral("正在获取"));
    EXPECT_FALSE(button("center-submit")->isEnabled());
    EXPECT_FALSE(button("center-cancel")->isEnabled());
    EXPECT_TRUE(field("center-url")->isEnabled()) << "fields stay editable";
    EXPECT_EQ(status(), QString());
    // Escape waits like the cancel button; Enter does not submit a second time.
    QTest::keyClick(field("center-account"), Qt::Key_Escape);
    QTest::keyClick(field("center-account"), Qt::Key_Return);
    EXPECT_TRUE(dialog->isVisible());

    // Closing the window while the login is on its way returns nothing.
    dialog->close();
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    EXPECT_FALSE(result);
    silent.process().signal(SIGCONT);

    // The cancel button returns nothing either, whatever was typed.
    finished = false;
    open();
    fill(center->url(), QStringLiteral("alice"), QStringLiteral("api-alice"), QString());
    QTest::mouseClick(button("center-cancel"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    EXPECT_FALSE(result);
}

TEST_F(CenterAddDialogTest, KeyboardLabelsAndAccessibleNames) {
    open();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("一键添加服务器"));
    EXPECT_EQ(dialog->width(), 420);
    struct Expect {
        const char* field;
        QString label;
        QString hint;
        bool secret;
    } fields[] = {
        {"center-url", QStringLiteral("中心地址"), QStringLiteral("https://中心:8443"), false},
        {"center-account", QStringLiteral("账号"), QString(), false},
        {"center-token", QStringLiteral("口令"), QStringLiteral("已有口令时填写"), true},
        {"center-password", QStringLiteral("密码"), QStringLiteral("还没有口令时填写"), true},
    };
    const auto labels = dialog->findChildren<QLabel*>();
    for (const Expect& e : fields) {
        QLineEdit* edit = field(e.field);
        ASSERT_TRUE(edit) << e.field;
        EXPECT_EQ(edit->accessibleName(), e.label) << e.field;
        EXPECT_EQ(edit->placeholderText(), e.hint) << e.field;
        EXPECT_EQ(edit->echoMode() == QLineEdit::Password, e.secret) << e.field;
        const auto buddy = std::find_if(labels.begin(), labels.end(),
                                        [&](QLabel* l) { return l->buddy() == edit; });
        ASSERT_NE(buddy, labels.end()) << e.field;
        EXPECT_EQ((*buddy)->text(), e.label);
    }
    auto* help = field("center-password")->parentWidget()->findChild<ExpandableHint*>();
    ASSERT_TRUE(help);
    EXPECT_EQ(help->text(), QStringLiteral("中心要求密码、手里还没有口令时填写。"));
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
        EXPECT_EQ(b->accessibleName(), b->text());
    }
    // Tab walks the fields in order; Enter in the last one submits.
    EXPECT_EQ(QApplication::focusWidget(), field("center-url"));
    QTest::keyClicks(field("center-url"), QString::fromStdString(center->url()));
    for (const char* next : {"center-account", "center-token", "center-password"}) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), field(next));
    }
    field("center-token")->setText(QStringLiteral("api-alice"));
    QTest::keyClick(field("center-password"), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return finished; })) << status().toStdString();
    EXPECT_TRUE(result);
}

}  // namespace
}  // namespace tw::app::ui
