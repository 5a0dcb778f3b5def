// The token vault: round trip through the protected file, file mode, plain files from before,
// damaged content, and the fall-back to memory.
#include "app/storage/token_vault.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#ifndef _WIN32
#include <sys/stat.h>

#include "app/platform/keyed_vault_protector.hpp"
#endif

namespace tw::app {
namespace {

// Exercises both vaults through their public calls, mostly by writing with one vault and then
// opening a second on the same temporary directory, so that the checked tokens come from the file
// and not from the first vault's map. Small helpers plant raw content and inspect the stored bytes
// and permissions. The cases about unreachable keys run outside Windows and share a fake key store
// between protectors, switching its reachability midway.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& content) {
    QFile f(path);
    // A fatal assertion returns from this helper only, which is why it has to return void; the
    // calling test goes on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

// Blocks on a nested event loop until the task ends, so the tests can stay plain functions.
template <class T>
T await(QCoro::Task<T>&& task) {
    return QCoro::waitFor(std::move(task));
}

#ifndef _WIN32
int modeOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600. The -1 for a
    // failed stat matches no real mode.
    return st.st_mode & 0777;
}

// A key store whose reachability the test decides.
class FakeKeyStore : public VaultKeyStore {
  public:
    explicit FakeKeyStore(QByteArray scheme) : scheme_(std::move(scheme)) {}
    QByteArray scheme() const override { return scheme_; }
    // Being out of reach is an error, while a reachable store without a key succeeds with an empty
    // optional; the two must stay distinct.
    core::Result<std::optional<QByteArray>> find() override {
        if (!reachable) return core::Error::of(errVaultKeyUnavailable);
        return key;
    }
    core::Status save(const QByteArray& k) override {
        if (!reachable) return core::Error::of(errVaultKeyUnavailable);
        // The key lives in the store object, so a second protector given the same store finds it,
        // as after a restart.
        key = k;
        return {};
    }
    bool reachable = true;
    std::optional<QByteArray> key;

  private:
    QByteArray scheme_;
};
#endif

class TokenVaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // No Secret Service in tests: the platform protection has to fall back to its key file.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tidewell-test-bus");
    }
    QString vaultPath() const { return dir_.filePath(vaultFileName); }

    // Each test gets its own fixture and so its own directory, which is deleted afterwards; no
    // vault file carries over.
    QTemporaryDir dir_;
};

TEST_F(TokenVaultTest, KeysAreNamedByOwner) {
    EXPECT_EQ(nodeTokenKey("1700-1"), "node-token.1700-1");
    EXPECT_EQ(centerTokenKey("c9"), "center-token.c9");
    EXPECT_STREQ(echoTokenKey, "target-echo-token");
}

TEST_F(TokenVaultTest, MemoryVault) {
    MemoryTokenVault vault;
    // Comparing with nullopt tells a missing key from one that holds an empty string.
    EXPECT_EQ(await(vault.read("k")), std::nullopt);
    ASSERT_TRUE(await(vault.write("k", "v")));
    EXPECT_EQ(await(vault.read("k")), "v");
    ASSERT_TRUE(await(vault.write("k", "")));
    EXPECT_EQ(await(vault.read("k")), std::nullopt);
    ASSERT_TRUE(await(vault.write("k", "v")));
    ASSERT_TRUE(await(vault.remove("k")));
    EXPECT_EQ(await(vault.read("k")), std::nullopt);
}

TEST_F(TokenVaultTest, RoundTripThroughTheProtectedFile) {
    {
        auto vault = await(openTokenVault(dir_.path()));
        // A memory vault would accept the writes below as well, so the type is checked first.
        ASSERT_TRUE(dynamic_cast<FileTokenVault*>(vault.get()));
        // The non-ASCII characters check that UTF-8 text survives both the JSON and the sealing.
        ASSERT_TRUE(await(vault->write(nodeTokenKey("n1"), "node-secret-口令")));
        ASSERT_TRUE(await(vault->write(echoTokenKey, "echo-secret")));
    }
    const QByteArray stored = readAll(vaultPath());
    EXPECT_TRUE(isProtectedVault(stored));
    // Neither the token values nor the key names may be readable in the file.
    EXPECT_FALSE(stored.contains("node-secret"));
    EXPECT_FALSE(stored.contains("node-token"));
#ifndef _WIN32
    EXPECT_EQ(modeOf(vaultPath()), 0600);
    const QString keyPath = dir_.filePath("node-tokens.key");
    EXPECT_TRUE(QFile::exists(keyPath));
    EXPECT_EQ(modeOf(keyPath), 0600);
#endif

    auto reopened = await(openTokenVault(dir_.path()));
    EXPECT_EQ(await(reopened->read(nodeTokenKey("n1"))), "node-secret-口令");
    EXPECT_EQ(await(reopened->read(echoTokenKey)), "echo-secret");
    EXPECT_EQ(await(reopened->read("missing")), std::nullopt);
}

TEST_F(TokenVaultTest, EmptyTokenRemovesTheKeyFromTheFile) {
    {
        auto vault = await(openTokenVault(dir_.path()));
        ASSERT_TRUE(await(vault->write("a", "1")));
        ASSERT_TRUE(await(vault->write("b", "2")));
        // One key goes by an empty token, the other by remove(); the write of c then has to leave
        // only {"c":"3"} in the file.
        ASSERT_TRUE(await(vault->write("a", "")));
        ASSERT_TRUE(await(vault->remove("b")));
        ASSERT_TRUE(await(vault->write("c", "3")));
    }
    auto reopened = await(openTokenVault(dir_.path()));
    EXPECT_EQ(await(reopened->read("a")), std::nullopt);
    EXPECT_EQ(await(reopened->read("b")), std::nullopt);
    EXPECT_EQ(await(reopened->read("c")), "3");
}

TEST_F(TokenVaultTest, PlainFileIsReadAndProtectedAtTheNextWrite) {
    // Two usable tokens, an empty string and a number: the last two are dropped when the file is
    // parsed.
    writeAll(vaultPath(),
             R"({"node-token.n1":"plain-token","empty":"","num":5,"center-token.c":"ct"})");
#ifndef _WIN32
    // Starting from a wider mode makes the later 0600 check show that the write narrowed it.
    ASSERT_EQ(::chmod(QFile::encodeName(vaultPath()).constData(), 0644), 0);
#endif
    auto vault = await(openTokenVault(dir_.path()));
    EXPECT_EQ(await(vault->read("node-token.n1")), "plain-token");
    EXPECT_EQ(await(vault->read("center-token.c")), "ct");
    EXPECT_EQ(await(vault->read("empty")), std::nullopt);
    EXPECT_EQ(await(vault->read("num")), std::nullopt);
    EXPECT_FALSE(isProtectedVault(readAll(vaultPath())));  // reading alone rewrites nothing

    // Writing an unrelated key seals the whole map, so the tokens that were in plain form become
    // protected too.
    ASSERT_TRUE(await(vault->write("other", "x")));
    const QByteArray stored = readAll(vaultPath());
    EXPECT_TRUE(isProtectedVault(stored));
    EXPECT_FALSE(stored.contains("plain-token"));
#ifndef _WIN32
    EXPECT_EQ(modeOf(vaultPath()), 0600);
#endif
    auto reopened = await(openTokenVault(dir_.path()));
    EXPECT_EQ(await(reopened->read("node-token.n1")), "plain-token");
    EXPECT_EQ(await(reopened->read("other")), "x");
}

TEST_F(TokenVaultTest, UndecodableContentGivesAnEmptyVault) {
    // In order: a JSON array, text that is not JSON, a payload that is not base64, valid base64
    // that was never sealed, and a scheme of another name. Each round overwrites the file left by
    // the one before.
    for (const QByteArray& content :
         {QByteArray("[\"a\",\"b\"]"), QByteArray("not json"), QByteArray("TWVAULT1:key-file:!!"),
          QByteArray("TWVAULT1:key-file:") + QByteArray(64, 'A').toBase64(),
          QByteArray("TWVAULT1:other-scheme:AAAA")}) {
        SCOPED_TRACE(content.toStdString());
        writeAll(vaultPath(), content);
        auto vault = await(openTokenVault(dir_.path()));
        // Damaged content must not lead to the memory vault: the file vault starts empty and its
        // next write replaces the content.
        ASSERT_TRUE(dynamic_cast<FileTokenVault*>(vault.get()));
        EXPECT_EQ(await(vault->read("a")), std::nullopt);
        ASSERT_TRUE(await(vault->write("fresh", "1")));
        auto reopened = await(openTokenVault(dir_.path()));
        EXPECT_EQ(await(reopened->read("fresh")), "1");
    }
}

TEST_F(TokenVaultTest, UnreadableFileFallsBackToMemory) {
    // A directory where the file should be: it exists but cannot be read as a file.
    ASSERT_TRUE(QDir(dir_.path()).mkdir(vaultFileName));
    auto vault = await(openTokenVault(dir_.path()));
    ASSERT_TRUE(dynamic_cast<MemoryTokenVault*>(vault.get()));
    ASSERT_TRUE(await(vault->write("k", "v")));
    EXPECT_EQ(await(vault->read("k")), "v");
}

#ifndef _WIN32
// Writes a token, makes the key unreachable, and checks that neither a direct write nor opening
// the vault alters the file; once the key is back, the token can be read again.
TEST_F(TokenVaultTest, KeyOutOfReachLeavesTheFileAloneAndFallsBackToMemory) {
    auto store = std::make_shared<FakeKeyStore>("secret-service");
    auto protector =
        std::make_shared<KeyedVaultProtector>(std::vector<std::shared_ptr<VaultKeyStore>>{store});
    {
        auto vault = await(openTokenVault(dir_.path(), protector));
        ASSERT_TRUE(await(vault->write("k", "kept")));
    }
    const QByteArray before = readAll(vaultPath());

    store->reachable = false;
    // A new protector, so nothing the first one may have held on to can open the file.
    auto freshProtector =
        std::make_shared<KeyedVaultProtector>(std::vector<std::shared_ptr<VaultKeyStore>>{store});
    // Built directly because openTokenVault would hand back a memory vault, whose write succeeds.
    // Here the write stops at the failed load, before the map or the file is touched.
    FileTokenVault direct(vaultPath(), freshProtector);
    EXPECT_FALSE(await(direct.write("k", "overwritten")));
    auto vault = await(openTokenVault(dir_.path(), freshProtector));
    ASSERT_TRUE(dynamic_cast<MemoryTokenVault*>(vault.get()));
    // The comparison is byte for byte, so even resealing the same tokens would be noticed.
    EXPECT_EQ(readAll(vaultPath()), before);

    store->reachable = true;
    auto back = await(openTokenVault(dir_.path(), freshProtector));
    EXPECT_EQ(await(back->read("k")), "kept");
}

TEST_F(TokenVaultTest, PreferredKeyStoreSealsNewContent) {
    auto preferred = std::make_shared<FakeKeyStore>("secret-service");
    auto fallback = std::make_shared<FakeKeyStore>("key-file");
    // With the first store in the list out of reach, the second one has to seal the content.
    preferred->reachable = false;
    auto protector = std::make_shared<KeyedVaultProtector>(
        std::vector<std::shared_ptr<VaultKeyStore>>{preferred, fallback});
    {
        auto vault = await(openTokenVault(dir_.path(), protector));
        ASSERT_TRUE(await(vault->write("k", "v")));
    }
    // The envelope's scheme names the store whose key sealed the file.
    EXPECT_EQ(openEnvelope(readAll(vaultPath()))->scheme, "key-file");

    // The Secret Service is back: the old content still opens, and the next write moves to it.
    preferred->reachable = true;
    auto next = std::make_shared<KeyedVaultProtector>(
        std::vector<std::shared_ptr<VaultKeyStore>>{preferred, fallback});
    auto vault = await(openTokenVault(dir_.path(), next));
    EXPECT_EQ(await(vault->read("k")), "v");
    // Reading k left the file as it was; this write reseals the whole map, k included, under the
    // preferred store.
    ASSERT_TRUE(await(vault->write("k2", "v2")));
    EXPECT_EQ(openEnvelope(readAll(vaultPath()))->scheme, "secret-service");
    // The preferred store refused to save while unreachable, so its key can only have arrived
    // after it came back.
    EXPECT_TRUE(preferred->key.has_value());
}
#endif

}  // namespace
}  // namespace tw::app
