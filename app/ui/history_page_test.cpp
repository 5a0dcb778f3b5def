// The release history page on its real widgets: the stored list first with the note that names
// the source being asked, then what the feed reports; newer releases marked; entries without a
// date; the shipped list with its remark; leaving the page while the source is still silent.
#include "app/ui/history_page.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "app/content/release_history.hpp"
#include "app/storage/app_store.hpp"
#include "app/testing/screenshots.hpp"
#include "app/testing/update_test_peers.hpp"
#include "app/ui/form_parts.hpp"

namespace tw::app::ui {
namespace {

using testpeers::CaddyFiles;
using testpeers::ScriptedHttp;

// Drives the real history page against loopback addresses and reads the outcome from its labels
// and cards. The fixture gives each test its own preferences file and two endpoints on unused
// ports. A test then stores a list or points one endpoint at a local server, and only after that
// builds the page, because the constructor starts reading at once. Checks made before the event
// loop runs see the first state; waitSettled() leads to the final one.
std::string unreachable() {
    return "http://127.0.0.1:" + std::to_string(e2e::freePort()) + "/releases/latest";
}

class HistoryPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tw::testing::themeForScreenshots();
        context_.store = std::make_shared<AppStore>(
            std::make_unique<QSettings>(dir_.filePath("prefs.ini"), QSettings::IniFormat));
        context_.endpoints = {unreachable(), unreachable()};
    }
    // Writes the list and the source it came from under the key the page reads. Call it before
    // building the page, since a later call would come after the stored list has been picked up.
    void store(const std::vector<ReleaseEntry>& entries, const char* source) {
        ASSERT_TRUE(
            context_.store->writeText(releaseHistoryKey, encodeReleaseCache(entries, source)));
    }
    // Runs the event loop for at most 20 seconds. A timeout is a fatal failure but returns only
    // from this helper, so the caller's remaining checks still run.
    static void waitSettled(HistoryPage& page) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return page.settled(); }, 20000));
    }
    static QStringList texts(QWidget* root, const QString& name) {
        QStringList out;
        for (QLabel* label : root->findChildren<QLabel*>(name)) out << label->text();
        return out;
    }
    static QLabel* label(QWidget* root, const char* name) {
        return root->findChild<QLabel*>(QString::fromLatin1(name));
    }

    // Declared before context_ so that it is destroyed after it: the fixture lets go of the
    // settings store first, then the directory holding prefs.ini is removed.
    QTemporaryDir dir_;
    UpdateContext context_;
};

TEST_F(HistoryPageTest, StoredListFirstThenTheFeedsFallbackNote) {
    // One entry for each way of marking: 1.1.5 is above the installed 1.1.4, 1.1.4 equals it and
    // has no date, and "next" is not a version number at all.
    const std::vector<ReleaseEntry> stored = {
        {"1.1.5",
         "澜汐仪 1.1.5",
         "来自 GitHub · 标签 v1.1.5",
         "2026-01-10",
         "v1.1.5",
         {"更快的图表"}},
        {"1.1.4", "澜汐仪 1.1.4", "来自 GitHub · 标签 v1.1.4", std::nullopt, "v1.1.4", {"稳定"}},
        {"next", "预览", "来自 GitHub · 标签 next", "2026-02-01", "next", {"试验"}},
    };
    store(stored, "github");

    HistoryPage page(UpdateSource::github, context_);
    page.resize(900, 700);
    // At once, before any answer: the stored list and the source being asked.
    EXPECT_FALSE(page.settled());
    EXPECT_EQ(page.entries(), stored);
    EXPECT_EQ(page.note(), "正在向GitHub核对发布说明…");
    EXPECT_EQ(label(&page, "history-note")->text(), "正在向GitHub核对发布说明…");

    waitSettled(page);
    EXPECT_EQ(page.note(), "网络暂时连不上。下面是上次从 GitHub 保存的列表，可能不是最新。");
    EXPECT_EQ(label(&page, "history-note")->text(), page.note());
    EXPECT_FALSE(page.shipped());
    EXPECT_TRUE(label(&page, "history-shipped")->isHidden());
    // The compared prefix is 19 characters: 4 for the label, a space, 5 for 1.1.4, 6 for the
    // bracketed build, then space, dot, space. The text after it is left open.
    EXPECT_EQ(label(&page, "history-header")->text().left(19), "当前版本 1.1.4（构建 7） · ");

    const auto cards = page.findChildren<Card*>();
    ASSERT_EQ(cards.size(), 3);
    EXPECT_EQ(cards[0]->title()->text(), "澜汐仪 1.1.5");
    EXPECT_EQ(texts(cards[0], "release-newer"), QStringList{"比当前安装的 1.1.4 新"});
    EXPECT_EQ(texts(cards[0], "release-origin"),
              QStringList{"2026-01-10 · 来自 GitHub · 标签 v1.1.5"});
    EXPECT_EQ(texts(cards[0], "release-point"), QStringList{"· 更快的图表"});
    // Not newer: the same version, and a version that does not parse.
    EXPECT_TRUE(texts(cards[1], "release-newer").isEmpty());
    // Without a date the line starts with the origin itself, with no leading separator.
    EXPECT_EQ(texts(cards[1], "release-origin"), QStringList{"来自 GitHub · 标签 v1.1.4"});
    EXPECT_TRUE(texts(cards[2], "release-newer").isEmpty());
    tw::testing::saveScreenshot(&page, QStringLiteral("history-cached"));
}

TEST_F(HistoryPageTest, NothingStoredAndNoNetworkShowsTheShippedNotes) {
    HistoryPage page(UpdateSource::gitea, context_);
    EXPECT_EQ(page.note(), "正在读取发布说明…");
    EXPECT_TRUE(page.entries().empty());
    waitSettled(page);
    EXPECT_EQ(page.entries(), bundledReleaseHistory());
    EXPECT_TRUE(page.shipped());
    EXPECT_EQ(page.note(),
              "网络暂时连不上，也没有保存过在线列表。下面是安装包里的说明，可能不是最新。");
    EXPECT_FALSE(label(&page, "history-shipped")->isHidden());
    EXPECT_TRUE(
        label(&page, "history-shipped")->text().startsWith("仓库里公开的版本标签有 v1.1.1"));
    EXPECT_EQ(page.findChildren<Card*>().size(), 4);
    EXPECT_TRUE(page.findChildren<QLabel*>("release-newer").isEmpty());
    page.resize(900, 1400);
    tw::testing::saveScreenshot(&page, QStringLiteral("history-shipped"));
    page.resize(400, 900);
    tw::testing::saveScreenshot(&page, QStringLiteral("history-narrow"));
}

TEST_F(HistoryPageTest, FreshListFromTheSourceIsShownAndStored) {
    CaddyFiles caddy;
    // The first body has a heading and two bullets, which become three points without their
    // Markdown marks. The second has an empty body, no date and the prerelease flag, so its card
    // gets the placeholder point and an origin line ending in the prerelease mark.
    Json list = Json::array({Json{{"tag_name", "v1.2.0"},
                                  {"name", "澜汐仪 1.2.0"},
                                  {"body", "## 新功能\n- 设置页可以选择更新源\n- 下载时显示进度"},
                                  {"published_at", "2026-03-01T08:00:00Z"}},
                             Json{{"tag_name", "v1.1.4"},
                                  {"name", "澜汐仪 1.1.4"},
                                  {"body", ""},
                                  {"prerelease", true}}});
    caddy.put("/gt/releases-page1.json", QByteArray::fromStdString(list.dump()));
    context_.endpoints.gitea = caddy.url("/gt/releases/latest");

    HistoryPage page(UpdateSource::gitea, context_);
    waitSettled(page);
    EXPECT_EQ(page.note(), "已从 Morvex Git 同步。比当前安装更新的发布也会列在这里。");
    EXPECT_FALSE(page.shipped());
    const auto cards = page.findChildren<Card*>();
    ASSERT_EQ(cards.size(), 2);
    EXPECT_EQ(texts(cards[0], "release-point"),
              (QStringList{"· 新功能", "· 设置页可以选择更新源", "· 下载时显示进度"}));
    EXPECT_EQ(texts(cards[0], "release-newer").size(), 1);
    EXPECT_EQ(texts(cards[1], "release-origin"),
              QStringList{"来自 Morvex Git · 标签 v1.1.4 · 预发布"});
    EXPECT_EQ(texts(cards[1], "release-point"), QStringList{"· 这次发布没有正文。"});
    ASSERT_TRUE(readStoredReleaseHistory(context_));
    EXPECT_EQ(readStoredReleaseHistory(context_)->entries, page.entries());
    page.resize(900, 700);
    tw::testing::saveScreenshot(&page, QStringLiteral("history-fresh"));
}

TEST_F(HistoryPageTest, LeavingWhileTheSourceIsSilentEndsTheRequest) {
    int closed = 0;
    std::vector<QPointer<QTcpSocket>> sockets;
    ScriptedHttp silent([&](const QByteArray&, QTcpSocket* socket) {
        sockets.emplace_back(socket);
        QObject::connect(socket, &QTcpSocket::disconnected, [&] { ++closed; });
    });
    context_.endpoints.github = silent.url("/releases/latest");
    // Stored under the other source, so a list saved by the abandoned load would differ from the
    // text kept in `before`.
    store({{"1.1.3", "旧", "s", std::nullopt, "v1.1.3", {"p"}}}, "gitea");
    const std::string before = context_.store->readText(releaseHistoryKey);
    {
        HistoryPage page(UpdateSource::github, context_);
        // The page may go only once the request has arrived; destroyed earlier, it might leave no
        // connection whose closing could be counted.
        ASSERT_TRUE(QTest::qWaitFor([&] { return silent.requests == 1; }, 10000));
    }
    // The request is dropped with the page, long before its own time limit.
    EXPECT_TRUE(QTest::qWaitFor([&] { return closed == 1; }, 10000));
    EXPECT_EQ(context_.store->readText(releaseHistoryKey), before);
}

TEST_F(HistoryPageTest, BackButtonAndEscapeAskToLeave) {
    HistoryPage page(UpdateSource::gitea, context_);
    page.show();
    QSignalSpy back(&page, &HistoryPage::backRequested);
    auto* button = page.findChild<QToolButton*>(QStringLiteral("back"));
    ASSERT_TRUE(button);
    QTest::mouseClick(button, Qt::LeftButton);
    button->setFocus();
    // The key goes to the button, not the page, so the count reaches two only if the button lets
    // Esc travel up to its parents.
    QTest::keyClick(button, Qt::Key_Escape);
    EXPECT_EQ(back.count(), 2);
    waitSettled(page);
}

}  // namespace
}  // namespace tw::app::ui
