// The settings page on its real widgets: the switches and the source choice reported through the
// callbacks, the manual check with its message and offer, the check using the source chosen
// last, installing with progress and the installer's message, and leaving during a check.
#include "app/ui/settings_page.hpp"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "app/storage/app_store.hpp"
#include "app/testing/screenshots.hpp"
#include "app/testing/update_test_peers.hpp"
#include "app/ui/toggle_controls.hpp"

namespace tw::app::ui {
namespace {

using testpeers::CaddyFiles;
using testpeers::ScriptedHttp;

// The tests click and type on a real SettingsPage, then read back its widgets by object name, its
// getters and the strings its callbacks left in calls_. SetUp fills context_ with a temporary
// store and unreachable endpoints, so a test that needs an answer starts a local HTTP peer and
// sets its address before calling page(). Checks and installs run on the event loop: a click only
// starts them, and waitIdle() has to run before their outcome is read.
std::string unreachable() {
    return "http://127.0.0.1:" + std::to_string(e2e::freePort()) + "/releases/latest";
}

// The asset name is the Linux x86-64 one, to go with the architecture and system that SetUp fixes.
// The default addresses suffice where a test only checks for an update; a test that installs
// passes addresses of its own peers.
Json release(const std::string& tag, const std::string& packageUrl = "https://d.example/p.tar.gz",
             const std::string& sumsUrl = "https://d.example/SHA256SUMS") {
    return Json{
        {"tag_name", tag},
        {"assets", Json::array({Json{{"name", "tidewell-linux-x86_64.tar.gz"},
                                     {"browser_download_url", packageUrl}},
                                Json{{"name", "SHA256SUMS"}, {"browser_download_url", sumsUrl}}})}};
}

class SettingsPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tw::testing::themeForScreenshots();
        // An INI file in the temporary directory keeps the test away from the user's own
        // preferences.
        context_.store = std::make_shared<AppStore>(
            std::make_unique<QSettings>(dir_.filePath("prefs.ini"), QSettings::IniFormat));
        // The order is GitHub, then Gitea. Both start unreachable, so no test depends on the
        // network by accident.
        context_.endpoints = {unreachable(), unreachable()};
        // Fixed values, so the same package is looked for on whichever machine runs the tests.
        context_.arch = "amd64";
        context_.os = "linux";
        // The install target lies in the temporary directory, and the last member only counts, so
        // a request to quit cannot end the test process.
        context_.installTarget = {dir_.path(), dir_.filePath("tidewell"), 0, dir_.path(),
                                  [this] { ++quits_; }};
    }
    // All four callbacks append to one list, so a single comparison covers the values, their order
    // and the absence of extra reports.
    std::unique_ptr<SettingsPage> page(SettingsPage::Values values = {}) {
        SettingsPage::Callbacks callbacks;
        callbacks.allowIPv4Changed = [this](bool on) { calls_.push_back(on ? "v4 on" : "v4 off"); };
        callbacks.allowIPv6Changed = [this](bool on) { calls_.push_back(on ? "v6 on" : "v6 off"); };
        callbacks.autoUpdateChanged = [this](bool on) {
            calls_.push_back(on ? "auto on" : "auto off");
        };
        callbacks.updateSourceChanged = [this](UpdateSource s) {
            calls_.push_back("source " + cacheLabel(s));
        };
        auto p = std::make_unique<SettingsPage>(values, callbacks, context_);
        p->resize(900, 1000);
        p->show();
        return p;
    }
    // EXPECT is used because ASSERT cannot return from a function that gives a value. A missing
    // widget therefore records a failure with its name and the caller receives null.
    template <class T>
    static T* find(QWidget* root, const char* name) {
        T* widget = root->findChild<T*>(QString::fromLatin1(name));
        EXPECT_TRUE(widget) << name;
        return widget;
    }
    // qWaitFor keeps the event loop running, which the replies need to arrive. It returns at once
    // on an idle page, so the click that starts the work must come first.
    static void waitIdle(SettingsPage& p) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !p.busy(); }, 30000));
    }

    // Declared before context_ and so destroyed after it: the directory still exists when the
    // context lets go of its settings store.
    QTemporaryDir dir_;
    UpdateContext context_;
    std::vector<std::string> calls_;
    int quits_ = 0;
};

TEST_F(SettingsPageTest, SwitchesAndSourceTakeEffectAtOnce) {
    // IPv4 on, IPv6 off, automatic update on, source Gitea: the clicks below turn each of these to
    // its opposite.
    auto p = page({true, false, true, UpdateSource::gitea});
    auto* v4 = find<ToggleSwitch>(p.get(), "allow-ipv4");
    auto* v6 = find<ToggleSwitch>(p.get(), "allow-ipv6");
    auto* autoUpdate = find<ToggleSwitch>(p.get(), "auto-update");
    auto* choice = find<SegmentedChoice>(p.get(), "update-source");
    EXPECT_TRUE(v4->isChecked());
    EXPECT_FALSE(v6->isChecked());
    EXPECT_TRUE(autoUpdate->isChecked());
    EXPECT_EQ(choice->value(), "gitea");
    EXPECT_TRUE(find<QPushButton>(p.get(), "update-source-gitea")->isChecked());
    EXPECT_EQ(v4->accessibleName(), "允许 IPv4");
    EXPECT_EQ(autoUpdate->accessibleName(), "自动检查更新");

    QTest::mouseClick(v4, Qt::LeftButton);
    QTest::mouseClick(v6, Qt::LeftButton);
    // The row's text toggles its switch too.
    QTest::mouseClick(p->findChildren<SwitchRow*>()[2]->title(), Qt::LeftButton);
    QTest::mouseClick(find<QPushButton>(p.get(), "update-source-github"), Qt::LeftButton);
    // Choosing the selected segment again is no change.
    QTest::mouseClick(find<QPushButton>(p.get(), "update-source-github"), Qt::LeftButton);
    // Both families off is allowed here; the home page refuses to start.
    EXPECT_EQ(calls_, (std::vector<std::string>{"v4 off", "v6 on", "auto off", "source github"}));
    // The getters must agree with the reports, since a caller may use either.
    EXPECT_FALSE(p->allowIPv4());
    EXPECT_TRUE(p->allowIPv6());
    EXPECT_FALSE(p->autoUpdate());
    EXPECT_EQ(p->updateSource(), UpdateSource::github);
    EXPECT_FALSE(v4->isChecked());
    EXPECT_TRUE(find<QPushButton>(p.get(), "update-source-github")->isChecked());
    EXPECT_FALSE(find<QPushButton>(p.get(), "update-source-gitea")->isChecked());
}

TEST_F(SettingsPageTest, ManualCheckShowsItsMessageAndTheInstallButtonOnlyWithAnOffer) {
    CaddyFiles caddy;
    // The two sources offer different versions, so the version in the message also proves which
    // one was asked.
    caddy.put("/gt/releases/latest", QByteArray::fromStdString(release("v1.2.0").dump()));
    caddy.put("/gh/releases/latest", QByteArray::fromStdString(release("v1.1.4").dump()));
    context_.endpoints = {caddy.url("/gh/releases/latest"), caddy.url("/gt/releases/latest")};
    auto p = page();
    auto* checkButton = find<QPushButton>(p.get(), "check-update");
    auto* installButton = find<QPushButton>(p.get(), "install-update");
    auto* status = find<QLabel>(p.get(), "update-status");
    EXPECT_EQ(checkButton->text(), "检查更新");
    // isHidden() reads the widget's own hidden state, so it does not depend on whether the parents
    // are on screen.
    EXPECT_TRUE(installButton->isHidden());
    EXPECT_TRUE(status->isHidden());
    tw::testing::saveScreenshot(p.get(), QStringLiteral("settings"));

    // The click is delivered synchronously, so the busy state can be checked here, before the
    // event loop gets to handle a reply.
    QTest::mouseClick(checkButton, Qt::LeftButton);
    EXPECT_TRUE(p->busy());
    EXPECT_EQ(checkButton->text(), "正在检查");
    EXPECT_FALSE(checkButton->isEnabled());
    waitIdle(*p);
    EXPECT_EQ(checkButton->text(), "检查更新");
    EXPECT_TRUE(checkButton->isEnabled());
    EXPECT_EQ(status->text(), "发现 1.2.0。可以下载并覆盖安装。（这次用的是 Morvex Git）");
    EXPECT_FALSE(status->isHidden());
    EXPECT_FALSE(installButton->isHidden());
    // ASSERT, because the next line dereferences the offer.
    ASSERT_TRUE(p->offer());
    EXPECT_EQ(p->offer()->version, "1.2.0");
    tw::testing::saveScreenshot(p.get(), QStringLiteral("settings-offer"));

    // The source chosen on the page is the one asked next; the offer goes with the old answer.
    QTest::mouseClick(find<QPushButton>(p.get(), "update-source-github"), Qt::LeftButton);
    QTest::mouseClick(checkButton, Qt::LeftButton);
    // Checked before waiting: the button must go when the new check starts, not when its answer
    // arrives.
    EXPECT_TRUE(installButton->isHidden());
    waitIdle(*p);
    EXPECT_EQ(status->text(), "当前已经是 1.1.4（这次用的是 GitHub）");
    EXPECT_TRUE(installButton->isHidden());
    EXPECT_FALSE(p->offer());
}

TEST_F(SettingsPageTest, InstallShowsProgressAndTheInstallersMessage) {
    CaddyFiles caddy;
    // The package arrives in two halves, so the page can be seen between them.
    const QByteArray package(200000, 'x');
    // Filled by the handler once the package is requested; the wait for the progress text below
    // ensures that it is set before it is used.
    QTcpSocket* downloading = nullptr;
    // The header announces 200000 bytes but only 100000 follow, so the download stays open at the
    // halfway point until the test writes the rest.
    ScriptedHttp packages([&](const QByteArray&, QTcpSocket* socket) {
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + package.left(100000));
        downloading = socket;
    });
    // One line of a checksum file: the hex digest of the whole package, two spaces and the asset's
    // name.
    caddy.put("/SHA256SUMS", QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex() +
                                 "  tidewell-linux-x86_64.tar.gz\n");
    caddy.put("/gt/releases/latest",
              QByteArray::fromStdString(
                  release("v1.2.0", packages.url("/p.tar.gz"), caddy.url("/SHA256SUMS")).dump()));
    context_.endpoints.gitea = caddy.url("/gt/releases/latest");
    auto p = page();
    QTest::mouseClick(find<QPushButton>(p.get(), "check-update"), Qt::LeftButton);
    waitIdle(*p);
    ASSERT_TRUE(p->offer());

    auto* bar = find<QProgressBar>(p.get(), "download-progress");
    auto* text = find<QLabel>(p.get(), "download-progress-text");
    EXPECT_TRUE(bar->isHidden());
    QTest::mouseClick(find<QPushButton>(p.get(), "install-update"), Qt::LeftButton);
    EXPECT_TRUE(p->busy());
    EXPECT_FALSE(find<QPushButton>(p.get(), "install-update")->isEnabled());
    // 100000 of 200000 bytes, shown in millions of bytes, reads 0.1 of 0.2 MB.
    ASSERT_TRUE(QTest::qWaitFor([&] { return text->text().contains("0.1 MB / 0.2 MB"); }, 10000))
        << text->text().toStdString();
    EXPECT_FALSE(bar->isHidden());
    // Half of the package gives 500, so the bar counts in thousandths.
    EXPECT_EQ(bar->value(), 500);
    tw::testing::saveScreenshot(p.get(), QStringLiteral("settings-downloading"));
    // The remaining 100000 bytes complete the announced length and let the download finish.
    downloading->write(package.mid(100000));

    // The checksum matches, but the bytes are no archive: the reader's complaint is the message.
    waitIdle(*p);
    EXPECT_TRUE(bar->isHidden());
    const QString status = find<QLabel>(p.get(), "update-status")->text();
    // The archive reader's wording is not pinned; the test only rules out an empty message and the
    // two failures that come before unpacking.
    EXPECT_FALSE(status.isEmpty());
    EXPECT_NE(status, "安装包没有下载下来");
    EXPECT_NE(status, "校验和没有对上，已停止安装");
    EXPECT_EQ(quits_, 0);

    // A checksum that does not match.
    caddy.put("/SHA256SUMS", QByteArray(64, 'a') + "  tidewell-linux-x86_64.tar.gz\n");
    // This peer sends the package in one go, as nothing is inspected halfway.
    ScriptedHttp whole([&](const QByteArray&, QTcpSocket* socket) {
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + package);
    });
    caddy.put("/gt/releases/latest",
              QByteArray::fromStdString(
                  release("v1.2.0", whole.url("/p.tar.gz"), caddy.url("/SHA256SUMS")).dump()));
    // A new check is needed for the page to pick up the changed release with its new package
    // address.
    QTest::mouseClick(find<QPushButton>(p.get(), "check-update"), Qt::LeftButton);
    waitIdle(*p);
    QTest::mouseClick(find<QPushButton>(p.get(), "install-update"), Qt::LeftButton);
    waitIdle(*p);
    EXPECT_EQ(find<QLabel>(p.get(), "update-status")->text(), "校验和没有对上，已停止安装");
    EXPECT_EQ(quits_, 0);
}

TEST_F(SettingsPageTest, LeavingDuringACheckDropsItsRequest) {
    // Declared before the server, so it outlives the sockets whose disconnect handler writes to
    // it.
    int closed = 0;
    // The handler never answers, which keeps the check pending until the page is destroyed.
    ScriptedHttp silent([&](const QByteArray&, QTcpSocket* socket) {
        QObject::connect(socket, &QTcpSocket::disconnected, [&] { ++closed; });
    });
    context_.endpoints.gitea = silent.url("/releases/latest");
    {
        // The page lives only in this block; its destruction at the closing brace is the leaving
        // under test.
        auto p = page();
        QSignalSpy back(p.get(), &SettingsPage::backRequested);
        // Escape only emits the signal here. Nothing but the spy listens, so the page stays usable
        // for the check.
        QTest::keyClick(p.get(), Qt::Key_Escape);
        EXPECT_EQ(back.count(), 1);
        QTest::mouseClick(find<QPushButton>(p.get(), "check-update"), Qt::LeftButton);
        // The request must have reached the server first, or there would be no connection to see
        // dropped.
        ASSERT_TRUE(QTest::qWaitFor([&] { return silent.requests >= 1; }, 10000));
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return closed >= 1; }, 10000));
    EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace tw::app::ui
