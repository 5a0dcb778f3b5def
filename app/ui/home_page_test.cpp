// The home page on real widgets: its initial state and loading, the fields of each profile, the
// profile switch rules, the recent-targets dialog, storing and reading back the form and its
// tokens, the keyboard, and a real local run against the reflector.
#include "app/ui/home_page.hpp"
#include "app/ui/history_page.hpp"
#include "app/ui/settings_page.hpp"

#include <gtest/gtest.h>

#include <qcoro/qcorosignal.h>
#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <chrono>

#include "app/main/tidewell_app.hpp"
#include "app/probe/probe_controller.hpp"
#include "app/storage/app_store.hpp"
#include "app/storage/token_vault.hpp"
#include "app/ui/expandable_hint.hpp"
#include "app/ui/metric_guide_page.hpp"
#include "app/ui/metrics_panel.hpp"
#include "app/ui/target_history_dialog.hpp"
#include "tests/e2e/support/process.hpp"

namespace tw::app::ui {
namespace {

using namespace std::chrono_literals;

// Ready at once: the coroutine has nothing to wait for. It owns a share of the vault through its
// by-value parameter.
QCoro::Task<std::shared_ptr<TokenVault>> giveVault(std::shared_ptr<TokenVault> vault) {
    co_return vault;
}

// Hands out the vault only when `gate` fires, so a test can look at the page while it loads.
QCoro::Task<std::shared_ptr<TokenVault>> giveVaultAfter(QTimer* gate,
                                                        std::shared_ptr<TokenVault> vault) {
    // The caller must keep the timer alive while this is suspended, as the timer is passed as a
    // plain pointer.
    co_await qCoro(gate, &QTimer::timeout);
    co_return vault;
}

// Tests prepare the preferences file and the vault, open a page on them, and read both back
// independently of the page. Several pages can be opened one after the other on the same files,
// which is how a restart is imitated.
class HomePageTest : public ::testing::Test {
  protected:
    // Makes a new object on the same file at each call. Qt lets QSettings objects in one process
    // see each other's changes to the same file, so what a test writes is visible to the page and
    // the other way round.
    std::unique_ptr<QSettings> settings() {
        return std::make_unique<QSettings>(dir_.filePath("prefs.ini"), QSettings::IniFormat);
    }
    void storeConfig(const SessionConfig& config) {
        // Written in the store's own JSON form, so the page reads it through its normal loading
        // path.
        settings()->setValue(QLatin1String(settingsKey),
                             QString::fromStdString(dumpJson(config.toJson())));
    }
    void storeHistory(const TargetHistory& history) {
        settings()->setValue(QLatin1String(targetHistoryKey),
                             QString::fromStdString(history.encode()));
    }
    // Uses a store of its own, so the result is what reached the preferences and not something the
    // page's store holds. waitFor runs an event loop until the task is done.
    SessionConfig storedConfig() { return QCoro::waitFor(AppStore(settings()).load()).config; }
    TargetHistory storedHistory() { return QCoro::waitFor(AppStore(settings()).loadHistory()); }
    std::optional<std::string> vaultEntry(const std::string& key) {
        return QCoro::waitFor(vault_->read(key));
    }

    HomePage::Services services() {
        // The store is new for each page, but the vault is shared. Tokens written by one page are
        // therefore there for the next.
        HomePage::Services s;
        s.store = std::make_shared<AppStore>(settings());
        s.openVault = [vault = vault_] { return giveVault(vault); };
        return s;
    }

    // A shown page that has loaded the stored state.
    std::unique_ptr<HomePage> openPage() {
        auto page = std::make_unique<HomePage>(services());
        page->resize(1000, 800);
        page->show();
        // Loading may already have finished inside show(). Waiting for the signal then would run
        // into the 10 s limit, because it is not emitted a second time.
        if (!page->loaded()) {
            const auto loaded = QCoro::waitFor(qCoro(page.get(), &HomePage::loadFinished, 10s));
            EXPECT_TRUE(loaded.has_value());
        }
        EXPECT_TRUE(page->loaded());
        return page;
    }

    // Finds a field by its accessible name, which is its label's text. It works for hidden fields
    // too, so tests can check that one is not visible.
    static QLineEdit* field(HomePage& page, const QString& label) {
        for (auto* edit : page.findChildren<QLineEdit*>()) {
            if (edit->accessibleName() == label) return edit;
        }
        ADD_FAILURE() << "no field " << label.toStdString();
        return nullptr;
    }
    static QComboBox* selector(HomePage& page, const QString& label) {
        for (auto* combo : page.findChildren<QComboBox*>()) {
            if (combo->accessibleName() == label) return combo;
        }
        ADD_FAILURE() << "no selector " << label.toStdString();
        return nullptr;
    }
    // Looks a widget up by object name and records a failure if it is missing. The null is still
    // returned, so a caller that goes on to use the widget would crash.
    template <class T>
    static T* named(HomePage& page, const QString& name) {
        T* widget = page.findChild<T*>(name);
        EXPECT_TRUE(widget) << name.toStdString();
        return widget;
    }
    // What choosing an entry with the mouse or the keyboard does.
    static void choose(QComboBox* combo, const QString& value) {
        const int index = combo->findData(value);
        ASSERT_GE(index, 0) << value.toStdString();
        combo->setCurrentIndex(index);
        // Qt emits `activated` for choices made by a user and not for an index set from code, so
        // the signal is sent by hand.
        Q_EMIT combo->activated(index);
    }
    static void chooseProfile(HomePage& page, const char* id) {
        choose(selector(page, QStringLiteral("探测类型")), QString::fromLatin1(id));
    }
    static void type(QLineEdit* edit, const QString& text) {
        // Replaces the old content. An empty text leaves the field empty, which the profile switch
        // cases make use of.
        edit->clear();
        // QTest types only what a US keyboard has keys for; other text arrives as input.
        bool ascii = true;
        // One character outside ASCII is enough to send the whole text through insert().
        for (QChar c : text) ascii &= c.unicode() < 128;
        if (ascii) {
            QTest::keyClicks(edit, text);
        } else {
            edit->insert(text);
        }
    }
    static QString phase(HomePage& page) { return named<QLabel>(page, "phase")->text(); }
    // Waits for the controller's next change; false when none comes in time.
    static bool nextChange(HomePage& page, std::chrono::milliseconds limit = 10s) {
        // Sees just the signals emitted from now on. A change that has already happened is missed,
        // so callers test the state first and wait if it is not there yet.
        return QCoro::waitFor(qCoro(&page.controller(), &ProbeController::changed, limit))
            .has_value();
    }
    static TargetHistoryDialog* openDialog(HomePage& page) {
        QTest::mouseClick(named<QToolButton>(page, "target-history"), Qt::LeftButton);
        auto dialogs = page.findChildren<TargetHistoryDialog*>();
        // The click opens the dialog synchronously, so no waiting is needed. Closed dialogs that
        // still await deletion are children as well and are skipped because they are hidden.
        for (auto* dialog : dialogs) {
            if (dialog->isVisible()) return dialog;
        }
        ADD_FAILURE() << "no dialog";
        return nullptr;
    }

    QTemporaryDir dir_;
    // Belongs to the fixture and outlives the pages, so tokens can be checked after a page has
    // been closed.
    std::shared_ptr<MemoryTokenVault> vault_ = std::make_shared<MemoryTokenVault>();
};

// Holds the vault back with a timer, checks the page as it looks before loading, then releases the
// vault.
TEST_F(HomePageTest, InitialStateUntilLoadedThenStartEnabled) {
    // Not started yet: until it is, the vault is not handed over and the page cannot finish
    // loading.
    QTimer gate;
    gate.setSingleShot(true);
    HomePage::Services s = services();
    s.openVault = [&gate, vault = vault_] { return giveVaultAfter(&gate, vault); };
    HomePage page(s);
    page.resize(1000, 800);
    page.show();
    ASSERT_FALSE(page.loaded());

    auto* start = named<QPushButton>(page, "start");
    EXPECT_EQ(start->text(), QStringLiteral("开始探测"));
    EXPECT_FALSE(start->isEnabled());
    const std::pair<const char*, const char*> initial[] = {
        {"目标地址", "127.0.0.1"},
        {"端口", "19090"},
        {"间隔（毫秒）", "300"},
        {"超时（毫秒）", "1000"},
        {"报文大小（字节）", "128"},
        {"时长（秒）", "60"},
        {"目标回显口令", ""},
        {"查询域名", "example.com"},
        {"载荷（十六进制）", ""},
        {"响应开头（十六进制）", ""},
        {"指定解析", ""},
        {"请求体", ""},
        {"Referer", ""},
        {"User-Agent", ""},
        {"Cookies", ""},
        {"最大跳转次数", "5"},
    };
    for (const auto& [label, text] : initial) {
        EXPECT_EQ(field(page, QString::fromUtf8(label))->text(), QString::fromUtf8(text)) << label;
    }
    // The table above has 16 entries as well, so a field added to the page without an expected
    // value here is noticed.
    EXPECT_EQ(page.findChildren<QLineEdit*>().size(), 16);
    auto* profile = named<QComboBox>(page, "profile");
    EXPECT_EQ(profile->currentData().toString(), QStringLiteral("tw-tcp"));
    EXPECT_EQ(profile->count(), 9);
    EXPECT_EQ(profile->itemText(8), QStringLiteral("HTTP"));
    EXPECT_TRUE(named<QPushButton>(page, "source-local")->isChecked());
    EXPECT_EQ(named<QLabel>(page, "source-line")->text(),
              QStringLiteral("由这台设备直接向目标发包。可以探测本机上的反射器。"));
    EXPECT_FALSE(named<QComboBox>(page, "node-selector")->isVisible());
    EXPECT_EQ(phase(page), QStringLiteral("未开始"));
    EXPECT_EQ(named<QLabel>(page, "source-chip")->text(), QStringLiteral("来源 本机"));
    EXPECT_EQ(named<QLabel>(page, "count-line")->text(), QStringLiteral("还没有完成的探测"));

    // Enter before loading starts nothing.
    QLineEdit* host = field(page, "目标地址");
    host->setFocus();
    // Return in a field normally starts a run. While loading, it must be ignored in the same way
    // as the disabled button.
    QTest::keyClick(host, Qt::Key_Return);
    EXPECT_EQ(phase(page), QStringLiteral("未开始"));

    // The timer fires in the event loop, which first runs inside the waitFor below. The wait for
    // loadFinished is thus in place before the signal can come.
    gate.start(0);
    ASSERT_TRUE(QCoro::waitFor(qCoro(&page, &HomePage::loadFinished, 10s)).has_value());
    EXPECT_TRUE(start->isEnabled());
}

TEST_F(HomePageTest, ClosedWhileLoadingDropsTheResultAndKeepsTheStoredForm) {
    storeConfig(defaultConfig().with([](SessionConfig& c) { c.host = "198.51.100.4"; }));
    QTimer gate;
    gate.setSingleShot(true);
    {
        // The block destroys the page while its load is still suspended on the gate, which lives
        // outside and can fire later.
        HomePage::Services s = services();
        s.openVault = [&gate, vault = vault_] { return giveVaultAfter(&gate, vault); };
        HomePage page(s);
        page.show();
    }
    // The vault arrives after the page has gone: nothing may touch the page or the store.
    gate.start(0);
    QCoro::waitFor(qCoro(&gate, &QTimer::timeout, 5s));
    // Gives whatever was resumed by the timer a chance to run before the stored form is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(storedConfig().host, "198.51.100.4");
}

// Checks the naming in both directions, since tests and screen readers alike find a control by the
// text of its label.
TEST_F(HomePageTest, LabelsBuddiesAndHints) {
    auto page = openPage();
    // Every field and selector is named by the label beside it, which points back at it.
    for (QLabel* label : page->findChildren<QLabel*>()) {
        // Labels that just show text have no buddy and are left out.
        if (!label->buddy()) continue;
        EXPECT_EQ(label->buddy()->accessibleName(), label->text()) << label->text().toStdString();
    }
    for (QWidget* control : page->findChildren<QWidget*>()) {
        if (!qobject_cast<QLineEdit*>(control) && !qobject_cast<QComboBox*>(control)) continue;
        // An editable selector contains a line edit of its own. That one needs no label, because
        // the selector around it is the labelled control.
        if (qobject_cast<QLineEdit*>(control) && qobject_cast<QComboBox*>(control->parent())) {
            continue;
        }
        bool hasBuddy = false;
        for (QLabel* label : page->findChildren<QLabel*>()) hasBuddy |= label->buddy() == control;
        EXPECT_TRUE(hasBuddy) << control->accessibleName().toStdString();
    }
    const std::pair<const char*, const char*> hints[] = {
        {"目标地址", "域名、IP，或 http(s) 地址"},
        {"端口", "合作反射 TCP 默认 19090"},
        {"间隔（毫秒）", "至少 100"},
        {"超时（毫秒）", "100–15000"},
        {"报文大小（字节）", "最大 1400"},
        {"时长（秒）", "到点后节点会停止"},
        {"目标回显口令", "可选"},
        {"查询域名", "例如 example.com"},
        {"载荷（十六进制）", "例如 0102"},
        {"响应开头（十六进制）", "可空"},
        {"指定解析", "可选"},
        {"请求体", "可选"},
        {"Referer", "可选"},
        {"User-Agent", "可选"},
        {"Cookies", "可选"},
        {"最大跳转次数", "默认 5，0 到 20"},
    };
    for (const auto& [label, hint] : hints) {
        EXPECT_EQ(field(*page, QString::fromUtf8(label))->placeholderText(),
                  QString::fromUtf8(hint))
            << label;
    }
    EXPECT_EQ(field(*page, "目标回显口令")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(field(*page, "Cookies")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(field(*page, "Referer")->echoMode(), QLineEdit::Normal);

    chooseProfile(*page, "http");
    // The same field gets another hint under http, where a full address with a port is expected.
    QLineEdit* target = named<QLineEdit>(*page, "target-field");
    EXPECT_EQ(target->accessibleName(), QStringLiteral("目标地址"));
    EXPECT_EQ(target->placeholderText(),
              QStringLiteral("https://example.com:2025/ 或 example.com"));
    EXPECT_EQ(named<QLineEdit>(*page, "port-field"), field(*page, "端口"));
    EXPECT_EQ(named<QLineEdit>(*page, "timeout-field"), field(*page, "超时（毫秒）"));
    QStringList versions;
    // The object name holds the current choice and the form's generation: `auto` is the selected
    // version and 0 the form as first built.
    QComboBox* version = named<QComboBox>(*page, "http-version-auto-0");
    for (int i = 0; i < version->count(); ++i) versions << version->itemText(i);
    EXPECT_EQ(versions,
              QStringList({"自动（HTTP/2，可降到 1.1）", "仅 HTTP/1.1", "仅 HTTP/2", "仅 HTTP/3"}));
    EXPECT_EQ(named<QComboBox>(*page, "http-method-GET-0")->count(), 2);
    QPushButton* remote = named<QPushButton>(*page, "source-remote");
    QTest::mouseClick(remote, Qt::LeftButton);
    // The shortest interval depends on where probes start: 100 ms from this device, 200 ms from a
    // remote node.
    EXPECT_EQ(field(*page, "间隔（毫秒）")->placeholderText(), QStringLiteral("至少 200"));
}

TEST_F(HomePageTest, FieldsShownPerProfile) {
    auto page = openPage();
    // The fields whose visibility depends on the profile. A case lists those it shows, and the
    // others in this list must be hidden.
    const QStringList optional = {"端口",     "报文大小（字节）", "目标回显口令",
                                  "查询域名", "载荷（十六进制）", "响应开头（十六进制）",
                                  "指定解析"};
    struct Case {
        const char* profile;
        QStringList shown;
        const char* timeoutHelp;
    } cases[] = {
        {"tw-tcp", {"端口", "报文大小（字节）", "目标回显口令"}, ""},
        {"tw-udp", {"端口", "报文大小（字节）", "目标回显口令"}, ""},
        {"tcp-connect", {"端口"}, ""},
        {"udp-generic", {"端口", "报文大小（字节）"}, ""},
        {"dns", {"端口", "查询域名"}, ""},
        {"minecraft-java", {"端口"}, ""},
        {"minecraft-bedrock", {"端口"}, ""},
        {"custom-udp", {"端口", "载荷（十六进制）", "响应开头（十六进制）"}, ""},
        {"http", {"指定解析"}, "HTTP 默认 5000 毫秒"},
    };
    for (const Case& c : cases) {
        chooseProfile(*page, c.profile);
        for (const QString& label : optional) {
            EXPECT_EQ(field(*page, label)->isVisible(), c.shown.contains(label))
                << c.profile << " " << label.toStdString();
        }
        EXPECT_EQ(named<QLabel>(*page, "profile-description")->text(),
                  QString::fromStdString(ProbeProfile::byId(c.profile).description));
        // The hint is searched for under the field's own parent, because other fields have hints
        // of the same type.
        auto* timeoutHelp =
            field(*page, "超时（毫秒）")->parentWidget()->findChild<ExpandableHint*>();
        // Tests the first character: an empty expected text means that the hint must be hidden.
        EXPECT_EQ(timeoutHelp->isVisible(), *c.timeoutHelp != 0) << c.profile;
        EXPECT_EQ(timeoutHelp->text(), QString::fromUtf8(c.timeoutHelp));
        EXPECT_FALSE(field(*page, "时长（秒）")->isVisible()) << "local runs have no duration";
    }
    // POST has a body; GET has none.
    EXPECT_FALSE(field(*page, "请求体")->isVisible());
    choose(named<QComboBox>(*page, "http-method-GET-0"), "POST");
    EXPECT_TRUE(field(*page, "请求体")->isVisible());
    // The object name follows the choice, so the selector found as GET before the change is now
    // found as POST.
    EXPECT_TRUE(named<QComboBox>(*page, "http-method-POST-0"));
    choose(named<QComboBox>(*page, "http-version-auto-0"), "3");
    EXPECT_EQ(page->config().httpVersion, "3");
    EXPECT_EQ(page->config().httpMethod, "POST");
}

TEST_F(HomePageTest, HelpTextOfAnotherProfileStartsCollapsed) {
    auto page = openPage();
    // Narrow enough that the http help does not fit on one line, which is what makes it tappable.
    page->resize(380, 800);
    chooseProfile(*page, "http");
    // The layout has to run before the help can know whether its text is cut short.
    QCoreApplication::processEvents();
    auto* help =
        named<QLineEdit>(*page, "target-field")->parentWidget()->findChild<ExpandableHint*>();
    ASSERT_TRUE(help->isVisible());
    ASSERT_TRUE(help->tappable()) << "too long for a narrow window";
    QTest::mouseClick(help, Qt::LeftButton);
    ASSERT_TRUE(help->expanded());
    chooseProfile(*page, "dns");
    // The same widget serves the next profiles, so its expanded state has to be reset on a switch.
    // Otherwise the text would come back open.
    EXPECT_FALSE(help->isVisible());
    chooseProfile(*page, "http");
    QCoreApplication::processEvents();
    EXPECT_TRUE(help->isVisible());
    EXPECT_FALSE(help->expanded());

    page->resize(2400, 800);
    QCoreApplication::processEvents();
    EXPECT_FALSE(help->tappable()) << "fits on one line again";
}

// A port or time-out that still has the old profile's default moves to the new default, and one
// the user typed stays. For example 19090 under tw-tcp becomes 80 for tcp-connect, while 9000
// remains. HTTP leaves the port alone but raises a default time-out of 1000 to 5000, and leaving
// it goes back to 1000.
TEST_F(HomePageTest, ProfileSwitchRules) {
    struct Step {
        const char* typedPort;  // nullptr: leave the field as it is
        const char* typedTimeout;
        const char* profile;
        const char* port;  // expected afterwards
        const char* timeout;
    };
    // The steps of a case run on one page, so later steps start from the values the earlier ones
    // left.
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"untouched port follows", {{nullptr, nullptr, "tcp-connect", "80", "1000"}}},
        {"own port stays", {{"9000", nullptr, "tcp-connect", "9000", "1000"}}},
        {"empty port takes the default", {{"", nullptr, "dns", "53", "1000"}}},
        {"http leaves the port, back to udp takes its default",
         {{nullptr, nullptr, "http", "19090", "5000"},
          {nullptr, nullptr, "tw-udp", "19091", "1000"}}},
        {"own port survives http",
         {{"7000", nullptr, "http", "7000", "5000"}, {nullptr, nullptr, "tw-udp", "7000", "1000"}}},
        {"empty port before http",
         {{"", nullptr, "http", "", "5000"}, {nullptr, nullptr, "tw-udp", "19091", "1000"}}},
        {"typed timeout survives both switches",
         {{nullptr, "2500", "http", "19090", "2500"},
          {nullptr, nullptr, "tw-tcp", "19090", "2500"}}},
        {"port 443 typed under http counts as its default",
         {{nullptr, nullptr, "http", "19090", "5000"},
          {"443", nullptr, "tw-tcp", "19090", "1000"}}},
    };
    for (const Case& c : cases) {
        // Closing a page stores its form, so without this the next case would start from the
        // values of the last one instead of the defaults.
        settings()->clear();
        auto page = openPage();
        for (const Step& step : c.steps) {
            // Null and empty differ here: null leaves the field untouched, while an empty string
            // clears it. A cleared port takes the new profile's default, such as 53 for dns.
            if (step.typedPort) type(field(*page, "端口"), QString::fromUtf8(step.typedPort));
            if (step.typedTimeout) type(field(*page, "超时（毫秒）"), step.typedTimeout);
            chooseProfile(*page, step.profile);
            EXPECT_EQ(page->profileId(), step.profile) << c.name;
            EXPECT_EQ(field(*page, "端口")->text(), QString::fromUtf8(step.port)) << c.name;
            EXPECT_EQ(field(*page, "超时（毫秒）")->text(), step.timeout) << c.name;
        }
    }
}

TEST_F(HomePageTest, LeavingHttpAfterLoadingWithPort80) {
    // Nothing remembered (the page opened on http): a port of 80 is the old default.
    storeConfig(defaultConfig().with([](SessionConfig& c) {
        c.profileId = "http";
        // Port 80 is not what dns uses, and no switch has taken place on this page that could tell
        // where it came from. The 80 and the 5000 are treated as http's defaults and become 53 and
        // 1000.
        c.port = 80;
        c.timeoutMs = 5000;
    }));
    auto page = openPage();
    chooseProfile(*page, "dns");
    EXPECT_EQ(field(*page, "端口")->text(), QStringLiteral("53"));
    EXPECT_EQ(field(*page, "超时（毫秒）")->text(), QStringLiteral("1000"));
}

TEST_F(HomePageTest, RecentTargetsDialog) {
    TargetHistory history;
    // Each addition goes to the front. After three of them the http entry has index 0, dns has 1
    // and tw-udp has 2.
    history = history.add({"10.0.0.1", 19091, "tw-udp", "", "", 1});
    history = history.add({"9.9.9.9", 53, "dns", "", "", 2});
    history =
        history.add({"https://example.com/a", 443, "http", "https://example.com/a", "POST", 3});
    storeHistory(history);
    auto page = openPage();

    TargetHistoryDialog* dialog = openDialog(*page);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("最近目标"));
    EXPECT_EQ(dialog->width(), 420);
    EXPECT_EQ(dialog->findChild<QPushButton*>("history-entry-0")->accessibleName(),
              QStringLiteral("https://example.com/a · HTTP POST"));
    EXPECT_EQ(dialog->findChild<QPushButton*>("history-entry-2")->accessibleName(),
              QStringLiteral("10.0.0.1:19091 · tw-udp"));
    EXPECT_EQ(dialog->findChild<QToolButton*>("history-remove-0")->toolTip(),
              QStringLiteral("删除"));

    // The http entry: URL into the target, POST, and the time-out of 1000 becomes 5000.
    QTest::mouseClick(dialog->findChild<QPushButton*>("history-entry-0"), Qt::LeftButton);
    // A closed dialog is deleted by a posted event. Delivering it here makes the search below
    // reflect the real state.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(page->findChildren<TargetHistoryDialog*>().isEmpty()) << "closed";
    EXPECT_EQ(page->profileId(), "http");
    // Taking a target from the history rebuilds the form and raises its generation. Selector names
    // carry the new number, so names ending in 1 prove that the controls are new.
    EXPECT_EQ(page->formGeneration(), 1);
    EXPECT_TRUE(named<QComboBox>(*page, "profile-1"));
    EXPECT_TRUE(named<QComboBox>(*page, "http-method-POST-1"));
    EXPECT_EQ(named<QLineEdit>(*page, "target-field")->text(),
              QStringLiteral("https://example.com/a"));
    EXPECT_EQ(field(*page, "端口")->text(), QStringLiteral("443"));
    EXPECT_EQ(field(*page, "超时（毫秒）")->text(), QStringLiteral("5000"));

    // The dns entry leaves a typed time-out alone.
    type(field(*page, "超时（毫秒）"), "2500");
    dialog = openDialog(*page);
    QTest::mouseClick(dialog->findChild<QPushButton*>("history-entry-1"), Qt::LeftButton);
    // Index 1 is still the dns entry, so choosing the http entry before has not changed the order
    // of the list.
    EXPECT_EQ(page->profileId(), "dns");
    EXPECT_EQ(field(*page, "目标地址")->text(), QStringLiteral("9.9.9.9"));
    EXPECT_EQ(field(*page, "端口")->text(), QStringLiteral("53"));
    EXPECT_EQ(field(*page, "超时（毫秒）")->text(), QStringLiteral("2500"));
    // The second choice raises the generation again, from 1 to 2.
    EXPECT_TRUE(named<QComboBox>(*page, "profile-2"));

    // Deleting stores the shorter list and shows the dialog again.
    dialog = openDialog(*page);
    QTest::mouseClick(dialog->findChild<QToolButton*>("history-remove-1"), Qt::LeftButton);
    // Three entries less the dns one leaves two. The tw-udp target moves up from index 2 to 1,
    // which the next check confirms.
    EXPECT_EQ(storedHistory().entries().size(), 2u);
    EXPECT_EQ(storedHistory().entries()[1].host, "10.0.0.1");
    // The old dialog has to be gone before the lookup, as findChild could otherwise return it
    // instead of the one that replaced it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    dialog = page->findChild<TargetHistoryDialog*>();
    ASSERT_TRUE(dialog && dialog->isVisible());
    EXPECT_FALSE(dialog->findChild<QPushButton*>("history-entry-2"));

    // Clearing stores the empty list and closes.
    QTest::mouseClick(dialog->findChild<QPushButton*>("history-clear"), Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(storedHistory().empty());
    EXPECT_TRUE(page->findChildren<TargetHistoryDialog*>().isEmpty());

    // An empty history explains itself.
    dialog = openDialog(*page);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->findChild<QLabel*>("history-empty")->text(),
              QStringLiteral("还没有保存过目标。点「开始探测」之后，这里会记下地址、端口和类型。"));
    QTest::mouseClick(dialog->findChild<QPushButton*>("history-close"), Qt::LeftButton);
    EXPECT_FALSE(dialog->isVisible());
}

TEST_F(HomePageTest, FormAndTokenSurviveARestart) {
    {
        // The inner scope ends the first page. Its destruction is what stores the form, so nothing
        // may be read back before the closing brace.
        auto page = openPage();
        type(field(*page, "目标地址"), " 192.0.2.9 ");
        // Also moves the port from 19090 to 19091, since it was still at the default. The stored
        // port is checked for that below.
        chooseProfile(*page, "tw-udp");
        type(field(*page, "间隔（毫秒）"), "250");
        type(field(*page, "目标回显口令"), "潮汐");
        QTest::mouseClick(named<QPushButton>(*page, "source-remote"), Qt::LeftButton);
        // Text that is no number. It is stored as 0, and the next page shows 0 rather than the
        // default of 60.
        type(field(*page, "时长（秒）"), "x");
    }  // closing the page stores the form
    const SessionConfig stored = storedConfig();
    EXPECT_EQ(stored.host, "192.0.2.9") << "trimmed";
    EXPECT_EQ(stored.profileId, "tw-udp");
    EXPECT_EQ(stored.port, 19091);
    EXPECT_EQ(stored.intervalMs, 250);
    EXPECT_EQ(stored.durationSec, 0) << "unparsable numbers are stored as 0";
    EXPECT_TRUE(stored.remote);
    // The token goes to the vault and the rest of the form to the preferences, so the two are read
    // back separately.
    EXPECT_EQ(vaultEntry(echoTokenKey), "潮汐");
    EXPECT_FALSE(settings()->value(QLatin1String(settingsKey)).toString().contains("潮汐"))
        << "tokens never reach the preferences";

    auto page = openPage();
    EXPECT_EQ(field(*page, "目标地址")->text(), QStringLiteral("192.0.2.9"));
    EXPECT_EQ(field(*page, "端口")->text(), QStringLiteral("19091"));
    EXPECT_EQ(field(*page, "间隔（毫秒）")->text(), QStringLiteral("250"));
    EXPECT_EQ(field(*page, "时长（秒）")->text(), QStringLiteral("0"));
    EXPECT_EQ(field(*page, "目标回显口令")->text(), QStringLiteral("潮汐"));
    EXPECT_EQ(named<QComboBox>(*page, "profile")->currentData().toString(), "tw-udp");
    EXPECT_TRUE(named<QPushButton>(*page, "source-remote")->isChecked());
    // The duration is shown because the restored source is remote; for local runs this field is
    // hidden.
    EXPECT_TRUE(field(*page, "时长（秒）")->isVisible());
}

// Opens a page with just the old settings entry present. With TCP switched off there, the page
// takes the tw-udp profile and the old udpPort of 7000.
TEST_F(HomePageTest, LegacyEchoTokenMovesIntoTheVault) {
    settings()->setValue(QLatin1String(legacySettingsKey),
                         R"({"token":"旧口令","enableTcp":false,"udpPort":7000})");
    auto page = openPage();
    EXPECT_EQ(page->profileId(), "tw-udp");
    EXPECT_EQ(field(*page, "端口")->text(), QStringLiteral("7000"));
    EXPECT_EQ(field(*page, "目标回显口令")->text(), QStringLiteral("旧口令"));
    EXPECT_EQ(vaultEntry(echoTokenKey), "旧口令");
    // The old entry is removed once it has been taken over, so the token does not stay behind in
    // the preferences.
    EXPECT_FALSE(settings()->contains(QLatin1String(legacySettingsKey)));
}

TEST_F(HomePageTest, StoredEchoTokenWinsOverTheLegacyOne) {
    settings()->setValue(QLatin1String(legacySettingsKey), R"({"token":"旧"})");
    // Written before the page opens, so loading finds a token in both places and has to choose.
    // The one in the vault must be neither replaced nor overwritten.
    ASSERT_TRUE(QCoro::waitFor(vault_->write(echoTokenKey, "新")));
    auto page = openPage();
    EXPECT_EQ(field(*page, "目标回显口令")->text(), QStringLiteral("新"));
    EXPECT_EQ(vaultEntry(echoTokenKey), "新");
}

TEST_F(HomePageTest, InvalidRunShowsTheBannerAndKeepsNoHistory) {
    auto page = openPage();
    type(field(*page, "端口"), "0");
    QTest::mouseClick(named<QPushButton>(*page, "start"), Qt::LeftButton);
    // The refusal may already be there when the click returns. Waiting for another change in that
    // case would time out.
    if (phase(*page) != QStringLiteral("无法开始")) {
        ASSERT_TRUE(nextChange(*page));
    }
    EXPECT_EQ(phase(*page), QStringLiteral("无法开始"));
    auto* banner = named<QLabel>(*page, "banner");
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->text(), QStringLiteral("端口需要在 1 到 65535 之间"));
    EXPECT_FALSE(page->controller().view().running);
    // A target is not remembered when its run could not begin, neither in the page nor in the
    // store.
    EXPECT_TRUE(page->history().empty());
    EXPECT_TRUE(storedHistory().empty());
    EXPECT_EQ(storedConfig().port, 0) << "the form is stored on start, valid or not";
}

TEST_F(HomePageTest, NodeSelectorAndPlainHttpWarning) {
    // The common part of the cases: three nodes and remote probing. Each case replaces just the
    // selected node's id.
    const SessionConfig config = defaultConfig().with([](SessionConfig& c) {
        c.remote = true;
        c.nodes = {RemoteNode{"a", "东京", "http://203.0.113.7:8443", "public"},
                   RemoteNode{"b", "家里", "http://LOCALHOST:8443", "private"},
                   RemoteNode{"c", "新", "https://203.0.113.8", ""}};
        c.nodeId = "a";
    });
    struct Case {
        const char* nodeId;
        const char* shown;
        bool warning;
    } cases[] = {{"a", "a", true}, {"b", "b", false}, {"c", "c", false}, {"gone", "", false}};
    for (const Case& c : cases) {
        // Stored again for every case, because the page of the previous round wrote its own form
        // when it was destroyed.
        storeConfig(config.with([&](SessionConfig& s) { s.nodeId = c.nodeId; }));
        auto page = openPage();
        QComboBox* nodes = named<QComboBox>(*page, "node-selector");
        // The three nodes and the entry for no selection, which comes first and has empty data.
        ASSERT_EQ(nodes->count(), 4);
        EXPECT_EQ(nodes->itemText(0), QStringLiteral("未选择"));
        EXPECT_EQ(nodes->itemText(1), QStringLiteral("东京 · 公开"));
        EXPECT_EQ(nodes->itemText(2), QStringLiteral("家里 · 需要口令"));
        EXPECT_EQ(nodes->itemText(3), QStringLiteral("新 · 未检查"));
        // An id that is not in the list, like `gone`, falls back to the empty entry.
        EXPECT_EQ(nodes->currentData().toString(), QString::fromLatin1(c.shown)) << c.nodeId;
        // The warning needs plain http to another machine. Node b is http too, but LOCALHOST
        // counts as this machine regardless of case, and c uses https.
        EXPECT_EQ(named<QLabel>(*page, "https-warning")->isVisible(), c.warning) << c.nodeId;
        EXPECT_EQ(named<QLabel>(*page, "source-line")->text(),
                  QStringLiteral("由选中的节点向目标发包，这台设备只负责控制和显示。"));
    }
    auto page = openPage();
    // This page was loaded with the unknown id of the last case, so the choice starts from no
    // selection.
    choose(named<QComboBox>(*page, "node-selector"), "b");
    EXPECT_EQ(page->config().nodeId, "b");
    EXPECT_FALSE(named<QLabel>(*page, "https-warning")->isVisible());
}

TEST_F(HomePageTest, NavigationOpensTheGuideSettingsAndHistory) {
    // The release sources are unreachable here, so the history falls back at once.
    qputenv("TW_UPDATE_GITHUB_API", "http://127.0.0.1:9/latest");
    qputenv("TW_UPDATE_GITEA_API", "http://127.0.0.1:9/latest");
    // Inside a TidewellApp the home page pushes other pages onto the window, which is why
    // currentPage() is the thing to check here. On its own it would open them as separate windows.
    auto* page = new HomePage(services());
    TidewellApp window(page);
    window.show();
    QTest::mouseClick(named<QPushButton>(*page, "open-guide"), Qt::LeftButton);
    auto* guide = qobject_cast<MetricGuidePage*>(window.currentPage());
    ASSERT_TRUE(guide);
    QTest::mouseClick(guide->findChild<QToolButton*>("back"), Qt::LeftButton);
    EXPECT_EQ(window.currentPage(), page);

    auto* menuButton = named<QToolButton>(*page, "page-menu");
    EXPECT_EQ(menuButton->toolTip(), QStringLiteral("说明"));
    QStringList entries;
    for (QAction* action : menuButton->menu()->actions()) entries << action->text();
    EXPECT_EQ(entries, QStringList({"设置", "指标说明", "更新历史"}));
    // Entries are triggered by position, in the order checked just above: settings, metric guide,
    // release history.
    menuButton->menu()->actions()[1]->trigger();
    EXPECT_TRUE(qobject_cast<MetricGuidePage*>(window.currentPage()));
    window.popPage();

    // Settings show the page's switches; a change is kept by the page.
    menuButton->menu()->actions()[0]->trigger();
    auto* settings = qobject_cast<SettingsPage*>(window.currentPage());
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->allowIPv4(), page->config().allowIPv4);
    EXPECT_EQ(settings->autoUpdate(), page->autoUpdate());
    // Emitted directly instead of clicking the back button. The window pops the page if it is
    // still the current one.
    Q_EMIT settings->backRequested();
    EXPECT_EQ(window.currentPage(), page);

    QTest::mouseClick(named<QPushButton>(*page, "open-release-history"), Qt::LeftButton);
    auto* history = qobject_cast<HistoryPage*>(window.currentPage());
    ASSERT_TRUE(history);
    // The history page asks its sources asynchronously, so it needs time to settle even when the
    // connections are refused at once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return history->settled(); }, 20000));
    // With no source reachable there are still entries to show.
    EXPECT_FALSE(history->entries().empty());
    Q_EMIT history->backRequested();
    EXPECT_EQ(window.currentPage(), page);
    // The environment belongs to the whole process, so the variables are removed again for the
    // tests that follow.
    qunsetenv("TW_UPDATE_GITHUB_API");
    qunsetenv("TW_UPDATE_GITEA_API");
}

TEST_F(HomePageTest, TabOrderFollowsTheForm) {
    auto page = openPage();
    // This profile together with the remote source brings up the payload fields, the node controls
    // and the duration, so their places in the order can be checked too.
    chooseProfile(*page, "custom-udp");
    QTest::mouseClick(named<QPushButton>(*page, "source-remote"), Qt::LeftButton);
    // The names of the controls that Tab reaches, from the menu button on.
    QStringList reached;
    QWidget* w = named<QToolButton>(*page, "page-menu");
    // The focus chain is a ring with no end of its own. The walk stops at a name it has seen
    // before, and the limit of 5000 is a backstop.
    for (int i = 0; i < 5000 && w; ++i, w = w->nextInFocusChain()) {
        // The chain holds all widgets of the window. Hidden ones, disabled ones and those that do
        // not take focus by Tab are passed over, as the Tab key would do.
        if (!w->isVisibleTo(page.get()) || !(w->focusPolicy() & Qt::TabFocus) || !w->isEnabled()) {
            continue;
        }
        // Help texts join the chain only when they are cut short at this width.
        if (qobject_cast<ExpandableHint*>(w)) continue;
        // Qt names a selector by its current entry; its label is set as its accessible name.
        const QString name = w->accessibleName().isEmpty()
                                 ? QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name)
                                 : w->accessibleName();
        if (name.isEmpty()) ADD_FAILURE() << w->metaObject()->className();
        // A repeated name means that the walk has come round to its beginning.
        if (reached.contains(name)) break;
        reached << name;
    }
    const QStringList expected = {"说明",           "本机",     "远程节点", "节点", "管理节点",
                                  "一键添加服务器", "目标地址", "最近目标", "端口"};
    ASSERT_GE(reached.size(), expected.size()) << reached.join(" | ").toStdString();
    // The first nine controls must match exactly. Those after them are compared in pairs, which
    // leaves room for further controls in between.
    EXPECT_EQ(reached.mid(0, expected.size()), expected);
    const QStringList later = reached.mid(expected.size());
    SCOPED_TRACE(reached.join(" | ").toStdString());
    // Needs both names to be present. A missing `a` fails the first test, and a missing `b` gives
    // -1, which no valid index is below.
    auto before = [&](const char* a, const char* b) {
        return later.indexOf(QString::fromUtf8(a)) >= 0 &&
               later.indexOf(QString::fromUtf8(a)) < later.indexOf(QString::fromUtf8(b));
    };
    EXPECT_TRUE(before("探测类型", "间隔（毫秒）"));
    EXPECT_TRUE(before("间隔（毫秒）", "超时（毫秒）"));
    EXPECT_TRUE(before("超时（毫秒）", "时长（秒）"));
    EXPECT_TRUE(before("时长（秒）", "载荷（十六进制）"));
    EXPECT_TRUE(before("载荷（十六进制）", "响应开头（十六进制）"));
    EXPECT_TRUE(before("响应开头（十六进制）", "开始探测"));
    EXPECT_TRUE(before("开始探测", "指标说明"));
    EXPECT_TRUE(before("指标说明", "更新历史"));
}

TEST_F(HomePageTest, EnterInAFieldStarts) {
    auto page = openPage();
    QLineEdit* port = field(*page, "端口");
    // Just a number above the valid range of 65535, so the run is refused at once and no target
    // has to be reachable.
    type(port, "70000");
    QTest::keyClick(port, Qt::Key_Return);
    // Checked before waiting, since the refusal may have happened during the key press.
    if (phase(*page) != QStringLiteral("无法开始")) {
        ASSERT_TRUE(nextChange(*page));
    }
    EXPECT_EQ(named<QLabel>(*page, "banner")->text(), QStringLiteral("端口需要在 1 到 65535 之间"));
}

// A reflector on free loopback ports, stopped when the test ends.
struct Reflector {
    // Members are initialised in the order they are declared, and the process arguments below use
    // both ports, so these have to stay above it.
    int tcp = e2e::freePort();
    int udp = e2e::freePort();
    e2e::Process process{e2e::binPath("tidewell-reflector"),
                         {.args = {"-bind", "127.0.0.1", "-tcp-port", std::to_string(tcp),
                                   "-udp-port", std::to_string(udp)}}};
    // Waits for a line the reflector prints, so that a test does not probe before the process is
    // up. On failure its error output is shown.
    Reflector() { EXPECT_TRUE(process.waitForStderr("echo token check")) << process.stderrText(); }
};

TEST_F(HomePageTest, LocalRunAgainstTheReflector) {
    Reflector reflector;
    storeConfig(defaultConfig().with([&](SessionConfig& c) {
        // The reflector's free port replaces the default of 19090, and 100 ms is the shortest
        // interval for local runs, which keeps the test quick.
        c.port = reflector.tcp;
        c.intervalMs = 100;
    }));
    auto page = openPage();
    QPushButton* start = named<QPushButton>(*page, "start");
    QTest::mouseClick(start, Qt::LeftButton);
    // One change of the view need not mean a reply, so changes are taken one by one until two
    // replies are in. The limit of 200 ends the loop if they do not come.
    for (int i = 0; i < 200 && page->controller().view().summary.ok < 2; ++i) {
        ASSERT_TRUE(nextChange(*page)) << phase(*page).toStdString();
    }
    const ProbeView& view = page->controller().view();
    ASSERT_TRUE(view.running);
    EXPECT_EQ(phase(*page), QStringLiteral("有应答"));
    EXPECT_EQ(start->text(), QStringLiteral("停止探测"));
    EXPECT_EQ(named<QLabel>(*page, "target-chip")->toolTip(),
              QStringLiteral("127.0.0.1:%1").arg(reflector.tcp));
    EXPECT_TRUE(named<QLabel>(*page, "count-line")->text().startsWith("完成 "));
    EXPECT_TRUE(page->findChild<MetricsPanel*>("metrics")->chips().size() == 12);
    // The summary belongs to a finished run and stays hidden while one is in progress.
    EXPECT_FALSE(named<QWidget>(*page, "summary-card")->isVisible());

    // While it runs, nothing that changes the session can be used; text fields stay editable.
    for (const char* name : {"profile", "target-history", "source-local", "source-remote"}) {
        EXPECT_FALSE(named<QWidget>(*page, name)->isEnabled()) << name;
    }
    for (QLineEdit* edit : page->findChildren<QLineEdit*>()) EXPECT_TRUE(edit->isEnabled());
    EXPECT_TRUE(start->isEnabled());
    // A valid start puts the target at the front of the history right away, without waiting for
    // the run to end.
    EXPECT_EQ(page->history().entries().front().label(),
              QStringLiteral("127.0.0.1:%1 · tw-tcp").arg(reflector.tcp).toStdString());

    // Esc stops and the summary of the run appears.
    QLineEdit* host = field(*page, "目标地址");
    QTest::keyClick(host, Qt::Key_Escape);
    // Stopping is not immediate: changes may still arrive before `running` turns false, so up to
    // 50 of them are allowed.
    for (int i = 0; i < 50 && page->controller().view().running; ++i) {
        ASSERT_TRUE(nextChange(*page));
    }
    EXPECT_EQ(phase(*page), QStringLiteral("已停止"));
    EXPECT_EQ(start->text(), QStringLiteral("开始探测"));
    ASSERT_TRUE(page->controller().view().report.has_value());
    EXPECT_TRUE(named<QWidget>(*page, "summary-card")->isVisible());
    // The report covers the whole run, so it has at least the two replies seen before the stop.
    EXPECT_GE(page->controller().view().report->summary.ok, 2);
    EXPECT_TRUE(named<QWidget>(*page, "profile")->isEnabled());
}

// The text has up to three lines: result, timings and redirects. Missing and empty values are left
// out together with their labels, so an empty `redirects` gives no third line, and no details at
// all give an empty text.
TEST(HomePageText, HttpSummary) {
    struct Case {
        core::Detail detail;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{{"httpVersion", "2"}, {"statusCode", "404"}, {"finalUrl", "https://a/"}},
         "HTTP/2 · 状态 404 · https://a/"},
        {{{"statusCode", "200"}, {"dnsMs", "1.2"}, {"totalMs", "30"}, {"redirects", "2"}},
         "状态 200\nDNS 1.2 ms，总计 30 ms\n跳转 2"},
        {{{"connectMs", "3"}, {"tlsMs", "4"}, {"ttfbMs", "5"}, {"redirects", ""}},
         "连接 3 ms，TLS 4 ms，TTFB 5 ms"},
    };
    for (const Case& c : cases) EXPECT_EQ(httpSummaryText(c.detail), c.text);
}

// The order is fixed as MOTD, version, players, whatever the order of the details. A player count
// of "0" is a value and is shown, whereas a missing version is skipped with its separator.
TEST(HomePageText, GameServerLine) {
    EXPECT_EQ(gameServerLine({}), "");
    EXPECT_EQ(gameServerLine({{"motd", "欢迎"}, {"players", "3/20"}}), "MOTD 欢迎 · 人数 3/20");
    EXPECT_EQ(gameServerLine({{"version", "1.20"}, {"motd", "m"}, {"players", "0"}}),
              "MOTD m · 版本 1.20 · 人数 0");
}

}  // namespace
}  // namespace tw::app::ui
