// The configuration and history in a preference store kept in a temporary directory.
#include "app/storage/app_store.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace tw::app {
namespace {

class AppStoreTest : public ::testing::Test {
  protected:
    // Opens a separate settings object on the same INI file each time, so a test can prepare or
    // inspect the stored values independently of the AppStore it is testing.
    std::unique_ptr<QSettings> settings() {
        return std::make_unique<QSettings>(dir_.filePath("prefs.ini"), QSettings::IniFormat);
    }
    // The local settings object is destroyed on return, which writes the value out.
    void put(const char* key, const QString& value) {
        auto s = settings();
        s->setValue(QLatin1String(key), value);
    }
    bool has(const char* key) { return settings()->contains(QLatin1String(key)); }
    QString get(const char* key) { return settings()->value(QLatin1String(key)).toString(); }

    // Each test gets its own fixture and so its own directory, which is removed with its contents
    // afterwards.
    QTemporaryDir dir_;
};

TEST_F(AppStoreTest, NothingStoredGivesDefaults) {
    AppStore store(settings());
    const auto loaded = QCoro::waitFor(store.load());
    EXPECT_EQ(loaded.config, defaultConfig());
    EXPECT_EQ(loaded.legacyEcho, "");
}

TEST_F(AppStoreTest, SaveThenLoad) {
    // The host and the center contain Chinese characters, so the round trip also covers the
    // conversion between UTF-8 and QString.
    SessionConfig c = defaultConfig().with([](SessionConfig& s) {
        s.host = "目标.example";
        s.profileId = "dns";
        s.port = 53;
        s.centers = {CenterLink{"c", "https://c", "甲"}};
    });
    {
        // The inner scope destroys the saving store before another one loads, so the result can't
        // come from the first object.
        AppStore store(settings());
        ASSERT_TRUE(QCoro::waitFor(store.save(c)));
    }
    EXPECT_EQ(QString::fromStdString(dumpJson(c.toJson())), get(settingsKey));
    AppStore again(settings());
    EXPECT_EQ(QCoro::waitFor(again.load()).config, c);
}

TEST_F(AppStoreTest, MigratesTheFirstFormOnce) {
    // With TCP disabled and UDP port 7000, migration is expected to choose "tw-udp" and carry the
    // port over.
    put(legacySettingsKey, R"({"token":"echo","enableTcp":false,"udpPort":7000})");
    AppStore store(settings());
    auto first = QCoro::waitFor(store.load());
    EXPECT_EQ(first.config.profileId, "tw-udp");
    EXPECT_EQ(first.config.port, 7000);
    EXPECT_EQ(first.legacyEcho, "echo");
    EXPECT_FALSE(has(legacySettingsKey));
    EXPECT_TRUE(has(settingsKey));

    // The second load finds the current form and does not migrate again. The echo token is handed
    // out only by the migrating load, so the caller must keep it then. The temporary store lives
    // until waitFor returns, which the running coroutine needs.
    auto second = QCoro::waitFor(AppStore(settings()).load());
    EXPECT_EQ(second.config, first.config);
    EXPECT_EQ(second.legacyEcho, "");
}

TEST_F(AppStoreTest, UnreadableTexts) {
    // Broken current text: defaults, and the first form is not consulted.
    put(settingsKey, "{broken");
    // The port differs from the default configuration, so reading this text by mistake would show.
    put(legacySettingsKey, R"({"tcpPort":1234})");
    EXPECT_EQ(QCoro::waitFor(AppStore(settings()).load()).config, defaultConfig());
    EXPECT_TRUE(has(legacySettingsKey));

    // A JSON array falls through to the first form.
    put(settingsKey, "[1]");
    // This load migrates successfully and so replaces both stored texts, which is why the next
    // step writes them again.
    EXPECT_EQ(QCoro::waitFor(AppStore(settings()).load()).config.port, 1234);

    // A broken first form gives defaults and stays for a later attempt.
    put(settingsKey, "");
    put(legacySettingsKey, "{broken");
    EXPECT_EQ(QCoro::waitFor(AppStore(settings()).load()).config, defaultConfig());
    EXPECT_TRUE(has(legacySettingsKey));
}

TEST_F(AppStoreTest, History) {
    AppStore store(settings());
    EXPECT_TRUE(QCoro::waitFor(store.loadHistory()).empty());
    const TargetHistory h({TargetEntry{"10.0.0.1", 19091, "tw-udp", "", "", 42}});
    ASSERT_TRUE(QCoro::waitFor(store.saveHistory(h)));
    EXPECT_EQ(QCoro::waitFor(AppStore(settings()).loadHistory()), h);
    // Text that can't be parsed reads as an empty history, not as an error.
    put(targetHistoryKey, "not json");
    EXPECT_TRUE(QCoro::waitFor(AppStore(settings()).loadHistory()).empty());
}

}  // namespace
}  // namespace tw::app
