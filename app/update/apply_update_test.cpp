// The automatic update at start-up: a found package is installed while the page is there and
// automatic updates are still on, and nothing happens otherwise.
#include "app/update/apply_update.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "app/storage/app_store.hpp"
#include "app/testing/update_test_peers.hpp"

namespace tw::app {
namespace {

using testpeers::CaddyFiles;
using testpeers::ScriptedHttp;

// Runs launchUpdate against a local file server and judges it by its side effects. The fixture
// installs a small shell script as the old application, and publish offers a newer script as a
// tar.gz together with its checksum file and release description. SetUp fills context_ with the
// target and platform, and publish or the test adds the endpoints, so these have to be in place
// before launchUpdate is called. The tests then look at the quit counter, at the installed script
// and at the marker file a restarted script writes beside itself.
QByteArray fakeApp(const char* version) {
    return QByteArray("#!/bin/sh\nprintf '%s' '") + version +
           "' > \"$(dirname \"$0\")/restarted\"\n";
}

// A tar.gz with the new fake application under a root folder.
QByteArray package(const QString& path) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, QFile::encodeName(path).constData());
    const QByteArray content = fakeApp("new");
    archive_entry* e = archive_entry_new();
    // The folder and the file share a name. Unpacking drops a root folder that holds everything,
    // so the file lands as install/tidewell and not as install/tidewell/tidewell.
    archive_entry_set_pathname(e, "tidewell/tidewell");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    // A tar header stores the size ahead of the data, so it has to be known before the header is
    // written.
    archive_entry_set_size(e, content.size());
    archive_write_header(a, e);
    archive_write_data(a, content.constData(), size_t(content.size()));
    archive_entry_free(e);
    // Closing writes the end of the archive and flushes the gzip stream. Reading the file back
    // earlier would give a truncated package.
    archive_write_close(a);
    archive_write_free(a);
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

class LaunchUpdate : public ::testing::Test {
  protected:
    void SetUp() override {
        QDir(dir_.path()).mkpath("install");
        QDir(dir_.path()).mkpath("temp");
        install_ = dir_.filePath("install");
        QFile app(install_ + "/tidewell");
        ASSERT_TRUE(app.open(QIODevice::WriteOnly));
        app.write(fakeApp("old"));
        app.close();
        app.setPermissions(app.permissions() | QFileDevice::ExeOwner);

        // The application to wait for has already gone.
        QProcess gone;
        gone.start(QStringLiteral("/bin/true"), {});
        ASSERT_TRUE(gone.waitForStarted());
        // Read before waitForFinished, because QProcess reports 0 once the process has ended.
        const qint64 pid = gone.processId();
        ASSERT_TRUE(gone.waitForFinished());

        // Settings in the test's own folder keep the run away from the user's real preferences.
        context_.store = std::make_shared<AppStore>(
            std::make_unique<QSettings>(dir_.filePath("prefs.ini"), QSettings::IniFormat));
        context_.arch = "amd64";
        context_.os = "linux";
        // The quit callback counts instead of exiting, since a real exit would end the test
        // program.
        context_.installTarget = {install_, install_ + "/tidewell", pid, dir_.filePath("temp"),
                                  [this] { ++quits_; }};
    }
    void publish(CaddyFiles& caddy) {
        const QByteArray bytes = package(dir_.filePath("p.tar.gz"));
        caddy.put("/dl/tidewell-linux-x86_64.tar.gz", bytes);
        // The usual checksum line: hex digest, two spaces, file name. The name has to equal the
        // asset name below, as the digest is looked up by it.
        caddy.put("/dl/SHA256SUMS",
                  QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex() +
                      "  tidewell-linux-x86_64.tar.gz\n");
        const Json release{
            {"tag_name", "v1.2.0"},
            {"assets", Json::array({Json{{"name", "tidewell-linux-x86_64.tar.gz"},
                                         {"browser_download_url",
                                          caddy.url("/dl/tidewell-linux-x86_64.tar.gz")}},
                                    Json{{"name", "SHA256SUMS"},
                                         {"browser_download_url", caddy.url("/dl/SHA256SUMS")}}})}};
        caddy.put("/gt/releases/latest", QByteArray::fromStdString(release.dump()));
        // Just the second endpoint leads to the published release. The first names a port picked
        // as free.
        context_.endpoints = {"http://127.0.0.1:" + std::to_string(e2e::freePort()) + "/x",
                              caddy.url("/gt/releases/latest")};
    }
    QByteArray installed() const {
        QFile f(install_ + "/tidewell");
        // A file that cannot be opened reads as empty, which equals neither version of the script.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Declared first and so destroyed last, after the context whose settings file lies inside it.
    QTemporaryDir dir_;
    QString install_;
    UpdateContext context_;
    int quits_ = 0;
};

TEST_F(LaunchUpdate, InstallsAFoundPackageAndQuits) {
    CaddyFiles caddy;
    publish(caddy);
    QObject page;
    QCoro::waitFor(launchUpdate(
        &page, UpdateSource::gitea, [] { return true; }, context_));
    EXPECT_EQ(quits_, 1);
    // The script ran as soon as it started (the application was gone) and restarted it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(install_ + "/restarted"); }, 30000));
    EXPECT_EQ(installed(), fakeApp("new"));
}

TEST_F(LaunchUpdate, NothingIsInstalledOnceAutomaticUpdatesAreOff) {
    CaddyFiles caddy;
    publish(caddy);
    QObject page;
    int asked = 0;
    QCoro::waitFor(launchUpdate(
        &page, UpdateSource::gitea,
        [&] {
            ++asked;
            return false;
        },
        context_));
    // The question was reached, so a package had been found, and the answer alone stopped the
    // installation.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(quits_, 0);
    EXPECT_EQ(installed(), fakeApp("old"));
    // Neither a downloaded package nor a work folder was left behind.
    EXPECT_TRUE(QDir(dir_.filePath("temp")).isEmpty());
}

TEST_F(LaunchUpdate, EndsWhenThePageGoes) {
    // The handler neither answers nor closes, so the request stays pending until the client gives
    // up.
    ScriptedHttp silent([](const QByteArray&, QTcpSocket*) {});
    context_.endpoints = {silent.url("/gh"), silent.url("/gt")};
    auto page = std::make_unique<QObject>();
    int asked = 0;
    QCoro::Task<void> update = launchUpdate(
        page.get(), UpdateSource::gitea,
        [&] {
            ++asked;
            return true;
        },
        context_);
    // The page may go only once a request is under way. Otherwise the test would not show that a
    // running request is aborted.
    ASSERT_TRUE(QTest::qWaitFor([&] { return silent.requests >= 1; }, 10000));
    page.reset();
    // Without the page the silent source is given up at once, not after its time limit.
    QCoro::waitFor(update);
    // No release was ever received, so there was nothing to ask about.
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(quits_, 0);
}

}  // namespace
}  // namespace tw::app
