// Installing an update: checksum lines, archive formats, unpacking real ZIP and tar.gz archives
// written with libarchive (hostile names, links, damage), and whole installations from caddy,
// one of them replacing a fake application through the real shell script.
#include "app/update/installer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "app/testing/update_test_peers.hpp"

// Tests the installer from its smallest parts up to a complete replacement. Checksum and format
// rules are checked on plain strings, unpacking on real archives that writeArchive builds from
// Item lists, and filesUnder reads a folder back as a map so that whole trees can be compared. The
// Installing fixture then publishes a package with its checksum file, runs installPackage through
// install, and inspects the message, the quit counter and the folders. The replacement itself runs
// in a separate script that outlives the call, so that test polls for the marker the new
// application writes.
QT_BEGIN_NAMESPACE
// Readable failure messages for paths.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << text.toStdString();
}
QT_END_NAMESPACE

namespace tw::app {
namespace {

using testpeers::CaddyFiles;
using testpeers::ScriptedHttp;

TEST(Installer, ChecksumMatches) {
    const std::string digest(64, 'a');
    const std::string other(64, 'b');
    struct Case {
        const char* name;
        std::string text;
        const char* package;
        bool expected;
    };
    // A line counts when its digest and the last part of its name both match, with digest case, a
    // "*" before the name and trailing blanks ignored. One matching line is enough, even after a
    // wrong one for the same name, and a lone carriage return ends a line too. The name has to
    // match in full: the right digest listed for tidewell.zip.bak does not vouch for tidewell.zip.
    const Case cases[] = {
        {"own line among two", other + "  tidewell-linux.tar.gz\n" + digest + "  tidewell.zip\n",
         "tidewell.zip", true},
        {"other package's line only", digest + "  tidewell-linux.tar.gz\n", "tidewell.zip", false},
        {"binary marker", digest + " *tidewell.zip", "tidewell.zip", true},
        {"folder in the listed name", digest + "  dist/win/tidewell.zip", "tidewell.zip", true},
        {"folder in the package name", digest + "  tidewell.zip", "C:\\dl\\tidewell.zip", true},
        {"upper-case digest", std::string(64, 'A') + "\ttidewell.zip  \r\n", "tidewell.zip", true},
        {"wrong digest for the name", other + "  tidewell.zip\n" + digest + "  tidewell.zip.bak",
         "tidewell.zip", false},
        {"wrong then right", other + "  tidewell.zip\r" + digest + "  tidewell.zip", "tidewell.zip",
         true},
        {"comments and blanks", "# sums\n\n" + digest + "  tidewell.zip\n", "tidewell.zip", true},
        {"commented out", "#" + digest + "  tidewell.zip\n", "tidewell.zip", false},
        {"short digest", std::string(63, 'a') + "  tidewell.zip", "tidewell.zip", false},
        {"no space", digest + "tidewell.zip", "tidewell.zip", false},
        {"no name", digest + "   ", "tidewell.zip", false},
        {"empty", "", "tidewell.zip", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(checksumMatches(c.text, c.package, digest), c.expected) << c.name;
}

TEST(Installer, ArchiveFormatByName) {
    EXPECT_EQ(archiveFormatOf("tidewell.zip"), ArchiveFormat::zip);
    EXPECT_EQ(archiveFormatOf("Tidewell-Windows-X64.ZIP"), ArchiveFormat::zip);
    EXPECT_EQ(archiveFormatOf("tidewell.tar.gz"), ArchiveFormat::tarGz);
    EXPECT_EQ(archiveFormatOf("tidewell.TGZ"), ArchiveFormat::tarGz);
    // The ending needs its dot, so a file called just "zip" is refused, and so is a tar that is
    // uncompressed or packed with xz.
    for (const char* other : {"tidewell.exe", "tidewell.tar.xz", "tidewell.tar", "zip"}) {
        try {
            archiveFormatOf(other);
            // Reached only when no exception was thrown.
            ADD_FAILURE() << other;
        } catch (const ArchiveException& e) {
            EXPECT_EQ(e.message(), "只支持 zip 和 tar.gz") << other;
        }
    }
}

// One entry of an archive written for a test.
struct Item {
    // Hard links are a kind of their own because the archive stores them as a regular file with a
    // link target, not as a separate file type.
    enum Kind { file, dir, symlink, hardlink };
    std::string name;
    std::string content;
    Kind kind = file;
    std::string link;  // target of a link
    // The trailing members have defaults, so most tests name just the path and the content.
    int perm = 0644;
};

// Writes a real archive with libarchive, names exactly as given.
void writeArchive(const QString& path, ArchiveFormat format, const std::vector<Item>& items) {
    archive* a = archive_write_new();
    if (format == ArchiveFormat::zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_add_filter_gzip(a);
        archive_write_set_format_pax_restricted(a);
    }
    // ASSERT leaves only this function. The calling test goes on, and its own expectations then
    // run on whatever was written.
    ASSERT_EQ(archive_write_open_filename(a, QFile::encodeName(path).constData()), ARCHIVE_OK);
    for (const Item& item : items) {
        archive_entry* e = archive_entry_new();
        // Names go in unchanged, including "..", absolute paths and backslashes, since the
        // extraction has to cope with them.
        archive_entry_set_pathname_utf8(e, item.name.c_str());
        archive_entry_set_perm(e, item.perm);
        switch (item.kind) {
            case Item::file:
                archive_entry_set_filetype(e, AE_IFREG);
                // The size belongs to the header and has to be set before it is written.
                archive_entry_set_size(e, la_int64_t(item.content.size()));
                break;
            case Item::dir:
                archive_entry_set_filetype(e, AE_IFDIR);
                break;
            case Item::symlink:
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_symlink(e, item.link.c_str());
                break;
            case Item::hardlink:
                // What makes this a hard link is the target set next. No size and no content are
                // stored for it.
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_hardlink(e, item.link.c_str());
                break;
        }
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << item.name;
        // Folders, links and empty files consist of their header alone.
        if (item.kind == Item::file && !item.content.empty())
            archive_write_data(a, item.content.data(), item.content.size());
        archive_entry_free(e);
    }
    // Writes the end of the archive, without which even the good packages would look damaged.
    archive_write_close(a);
    archive_write_free(a);
}

// Every file under `dir`, as relative paths with their content.
std::map<QString, QByteArray> filesUnder(const QString& dir) {
    // A sorted map makes the comparison independent of the order in which the file system lists
    // entries.
    std::map<QString, QByteArray> out;
    // Hidden and system entries are included so that an unexpected dot file or dangling link would
    // show up. Folders are not reported, so an empty one goes unnoticed here.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        out[QDir(dir).relativeFilePath(path)] = f.readAll();
    }
    return out;
}

class Unpacking : public ::testing::Test {
  protected:
    // The archive lives beside the work folder, so anything escaping would land in `dir_`.
    QString package(const char* name, ArchiveFormat format, const std::vector<Item>& items) {
        const QString path = dir_.filePath(QString::fromUtf8(name));
        writeArchive(path, format, items);
        return path;
    }
    QString work() {
        // mkpath also succeeds when the folder exists, so work() can be called again within a
        // test.
        QDir(dir_.path()).mkpath(QStringLiteral("work"));
        return dir_.filePath(QStringLiteral("work"));
    }
    QTemporaryDir dir_;
};

TEST_F(Unpacking, DropsASharedRootFolderAndKeepsTheLayoutOtherwise) {
    for (const ArchiveFormat format : {ArchiveFormat::zip, ArchiveFormat::tarGz}) {
        const char* name = format == ArchiveFormat::zip ? "a.zip" : "a.tar.gz";
        // "./app/readme.txt" counts as lying under app, as the leading "./" is ignored. The shared
        // root is then dropped, and app/bin/x becomes bin/x. The empty file e has to survive as
        // well.
        const QString rooted = package(name, format,
                                       {{"app/", "", Item::dir},
                                        {"app/bin/x", "x1"},
                                        {"./app/readme.txt", "读我"},
                                        {"app/e", ""}});
        EXPECT_EQ(singleRoot(rooted, format), "app");
        QTemporaryDir w1;
        extractArchive(rooted, name, w1.path());
        EXPECT_EQ(filesUnder(w1.path()), (std::map<QString, QByteArray>{
                                             {"bin/x", "x1"}, {"readme.txt", "读我"}, {"e", ""}}));

        // Replaces the first archive under the same name. A file at the top beside the lib folder
        // means there is no shared root, so the paths stay as they are.
        const QString flat = package(name, format,
                                     {{"tidewell", "bin"},
                                      {"lib/", "", Item::dir},
                                      {"lib/core/a.so", "so"},
                                      {"lib/b.txt", "b"}});
        EXPECT_EQ(singleRoot(flat, format), "");
        // A second folder, so that files from the rooted archive cannot mix into this comparison.
        QTemporaryDir w2;
        extractArchive(flat, name, w2.path());
        EXPECT_EQ(filesUnder(w2.path()),
                  (std::map<QString, QByteArray>{
                      {"tidewell", "bin"}, {"lib/core/a.so", "so"}, {"lib/b.txt", "b"}}));
    }
}

TEST_F(Unpacking, SingleRoot) {
    struct Case {
        std::vector<Item> items;
        QString expected;
    };
    // No root is reported when the names differ, when the name is itself a file at the top, when a
    // path is absolute, or when the archive is empty. A backslash separates folders like a slash,
    // so app\x and app/y share "app".
    const Case cases[] = {
        {{{"app/x", "1"}, {"app/y/z", "2"}}, "app"}, {{{"app/x", "1"}, {"other/y", "2"}}, ""},
        {{{"app", "file"}, {"app/x", "1"}}, ""},     {{{"/app/x", "1"}}, ""},
        {{{"app\\x", "1"}, {"app/y", "2"}}, "app"},  {{}, ""},
    };
    for (const Case& c : cases) {
        const QString path = package("r.tar.gz", ArchiveFormat::tarGz, c.items);
        EXPECT_EQ(singleRoot(path, ArchiveFormat::tarGz), c.expected)
            << (c.items.empty() ? "empty" : c.items.front().name);
    }
}

TEST_F(Unpacking, HostileNamesAndLinksNeverLeaveTheWorkFolder) {
    // An absolute path that would be written if the leading slash were honoured. The random name
    // of the temporary folder keeps parallel runs apart.
    const QString outside = QStringLiteral("/tmp/tw-escape-") + QFileInfo(dir_.path()).fileName();
    for (const ArchiveFormat format : {ArchiveFormat::zip, ArchiveFormat::tarGz}) {
        const char* name = format == ArchiveFormat::zip ? "h.zip" : "h.tgz";
        // The first entries climb out with "..", give an absolute path, or do the same with
        // backslashes. The next ones name the work folder itself or are links. The last four are
        // harmless but oddly written and have to arrive: "./././dotted" as dotted, and
        // "ok/./inner" as ok/inner.
        std::vector<Item> items = {
            {"../escaped", "no"},
            {"ok/../../escaped2", "no"},
            {outside.toStdString(), "no"},
            {"..\\escaped3", "no"},
            {"sub\\..\\..\\escaped4", "no"},
            {"..", "no"},
            {"ok/..", "no"},
            {".", "no"},
            {"./", "no"},
            {"link", "", Item::symlink, "/etc/passwd"},
            {"uplink", "", Item::symlink, "../escaped5"},
            {"ok/kept", "yes"},
            {"./././dotted", "yes"},
            {"win\\style\\name", "yes"},
            {"ok/./inner", "yes"},
        };
        // ZIP has no hard links; in tar one names another entry and is skipped like a link.
        if (format == ArchiveFormat::tarGz)
            items.push_back({"hard", "", Item::hardlink, "ok/kept"});
        const QString path = package(name, format, items);
        const QString folder = work();
        extractArchive(path, name, folder);
        // Bad entries are skipped one by one and do not fail the package. An exact comparison also
        // catches an entry that was moved inside the folder under a changed name.
        EXPECT_EQ(filesUnder(folder), (std::map<QString, QByteArray>{{"ok/kept", "yes"},
                                                                     {"dotted", "yes"},
                                                                     {"win/style/name", "yes"},
                                                                     {"ok/inner", "yes"}}))
            << name;
        // Nothing beside the work folder but the archive itself.
        EXPECT_EQ(
            QDir(dir_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            (QStringList{QString::fromUtf8(name), "work"}));
        EXPECT_FALSE(QFileInfo::exists(outside));
        // The second format starts from a clean folder. Otherwise the listing above would also
        // find the first archive, and old files could hide missing ones.
        QDir(folder).removeRecursively();
        QFile::remove(path);
    }
}

TEST_F(Unpacking, ProgramsStayRunnable) {
    // The program's execute bit has to survive unpacking, or the new application could not be
    // started. The 0666 entry checks the opposite: write permission for others is not carried
    // over.
    const QString path = package("p.tar.gz", ArchiveFormat::tarGz,
                                 {{"tidewell", "#!/bin/sh\n", Item::file, "", 0755},
                                  {"notes.txt", "n", Item::file, "", 0666}});
    const QString folder = work();
    extractArchive(path, "p.tar.gz", folder);
    EXPECT_TRUE(QFileInfo(folder + "/tidewell").isExecutable());
    EXPECT_FALSE(QFileInfo(folder + "/notes.txt").isExecutable());
    EXPECT_FALSE(QFile::permissions(folder + "/notes.txt") & QFileDevice::WriteOther);
}

TEST_F(Unpacking, DamagedOrEmptyPackagesFail) {
    std::string big;
    // The largest product, 199999 * 7919 = 1583792081, still fits into a 32-bit int.
    for (int i = 0; i < 200000; ++i) big += char('a' + (i * 7919) % 26);
    const QString good = package("good.tar.gz", ArchiveFormat::tarGz, {{"a", big}, {"b", big}});
    QFile f(good);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    const QByteArray whole = f.readAll();
    // Cuts the archive in place, so from here on the path in good leads to a damaged package.
    f.resize(whole.size() / 2);
    f.close();

    const QString garbage = dir_.filePath("garbage.zip");
    QFile g(garbage);
    ASSERT_TRUE(g.open(QIODevice::WriteOnly));
    // The start looks like a ZIP entry, so a check of the first bytes alone would accept it.
    g.write("PK\x03\x04 this is not really a zip file at all");
    g.close();

    // A valid ZIP under a tar.gz name. The name decides the format, so the content does not fit
    // and the package fails.
    const QString zipAsTar = package("zip.tar.gz", ArchiveFormat::zip, {{"a", "1"}});
    const QString empty = package("empty.zip", ArchiveFormat::zip, {});
    // Links are skipped, which leaves nothing to install. That counts as an error, just like an
    // empty archive.
    const QString onlyLinks =
        package("links.tgz", ArchiveFormat::tarGz, {{"l", "", Item::symlink, "x"}});

    struct Case {
        QString path;
        const char* name;
        const char* message;  // nullptr: the reader's own message
    };
    const Case cases[] = {
        {good, "good.tar.gz", nullptr},
        {garbage, "garbage.zip", nullptr},
        {zipAsTar, "zip.tar.gz", nullptr},
        {empty, "empty.zip", "安装包里没有可以安装的文件"},
        {onlyLinks, "links.tgz", "安装包里没有可以安装的文件"},
    };
    for (const Case& c : cases) {
        try {
            // The rows share one work folder, which is fine as no row looks at the unpacked files.
            extractArchive(c.path, c.name, work());
            ADD_FAILURE() << c.name;
        } catch (const ArchiveException& e) {
            // The wording of a reader error is left open, but the user has to be given some text.
            EXPECT_FALSE(e.message().empty()) << c.name;
            if (c.message) {
                EXPECT_EQ(e.message(), c.message) << c.name;
            }
        }
    }
}

// What one installation attempt did.
struct Attempt {
    std::string message;
    // Set only when an ArchiveException was caught, and message is empty then.
    std::optional<std::string> error;  // an ArchiveException's message
};

// Waiting on a coroutine that throws never returns, so the exception is caught inside one.
Attempt install(UpdateOffer offer, InstallTarget target) {
    // The lambda captures nothing and takes its arguments by value, so they live in the
    // coroutine's own frame across each wait.
    const auto run = [](UpdateOffer o, InstallTarget t) -> QCoro::Task<Attempt> {
        try {
            // Progress and cancellation are both optional: an empty function and a null token
            // switch them off.
            std::string message = co_await installPackage(std::move(o), std::move(t), {}, nullptr);
            co_return Attempt{std::move(message), std::nullopt};
        } catch (const ArchiveException& e) {
            co_return Attempt{"", e.message()};
        }
    };
    return QCoro::waitFor(run(std::move(offer), std::move(target)));
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    // A missing file reads as empty, so comparing it with real content fails the test without a
    // separate check.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray sha256Hex(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// caddy serves the packages; the installation folder's name is as hostile as a shell could
// wish for, and so is the temporary folder's.
class Installing : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { caddy_ = new CaddyFiles; }
    static void TearDownTestSuite() {
        delete caddy_;
        caddy_ = nullptr;
    }
    void SetUp() override {
        // Every test gets its own path on the shared server (/i1, /i2 and so on), so packages and
        // checksum files from an earlier test cannot be picked up.
        static int round = 0;
        prefix_ = "/i" + std::to_string(++round);
        // The name holds both kinds of quotes, two command substitutions, a line break and a
        // variable. If a script used it without proper quoting, a file called pwned would appear
        // or the paths would break.
        const QString hostile =
            QStringLiteral("it's a \"test\" $(touch pwned) `touch pwned` \n$HOME;");
        ASSERT_TRUE(QDir(dir_.path()).mkpath(hostile + "/install"));
        ASSERT_TRUE(QDir(dir_.path()).mkpath(hostile + "/temp"));
        installDir_ = dir_.filePath(hostile + "/install");
        tempDir_ = dir_.filePath(hostile + "/temp");
        writeFile(installDir_ + "/tidewell", app("old"), true);
        // This file is not in the new package, so it shows whether a replacement leaves other
        // files alone.
        writeFile(installDir_ + "/data.txt", "old data", false);
    }
    // A fake application: it records how it was started beside itself.
    static QByteArray app(const char* version) {
        return QByteArray("#!/bin/sh\nprintf '%s' '") + version +
               "' > \"$(dirname \"$0\")/restarted\"\n";
    }
    static void writeFile(const QString& path, const QByteArray& content, bool runnable) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        f.close();
        if (runnable) f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
    }
    // Serves `bytes` under `name` with a checksum file listing `digest` for it.
    UpdateOffer publish(const std::string& name, const QByteArray& bytes, QByteArray digest = {}) {
        // Without a digest the true one is listed. Passing another, such as 64 times "f", makes a
        // release whose checksum is wrong.
        if (digest.isEmpty()) digest = sha256Hex(bytes);
        caddy_->put(prefix_ + "/" + name, bytes);
        // The line for other.zip comes first, so the right line has to be found by name. The "*"
        // is the marker for binary mode that checksum tools write.
        caddy_->put(prefix_ + "/SHA256SUMS", QByteArray(64, '0') + "  other.zip\n" + digest + " *" +
                                                 QByteArray::fromStdString(name) + "\n");
        return {"1.2.0", name, caddy_->url(prefix_ + "/" + name),
                caddy_->url(prefix_ + "/SHA256SUMS")};
    }
    QByteArray newPackage() {
        const QString path = dir_.filePath("new.tar.gz");
        // The shared root carries the version and has to be dropped, or the files would land in
        // install/tidewell-1.2.0. The last entry climbs out of that root and must be skipped
        // without failing the package.
        writeArchive(path, ArchiveFormat::tarGz,
                     {{"tidewell-1.2.0/", "", Item::dir},
                      {"tidewell-1.2.0/tidewell", app("new").toStdString(), Item::file, "", 0755},
                      {"tidewell-1.2.0/lib/new.txt", "new file"},
                      {"tidewell-1.2.0/../../escape.txt", "no"}});
        return readAll(path);
    }
    // The default pid of 0 serves attempts that are refused before the replacement script is
    // started. The successful installation passes a real one.
    InstallTarget target(qint64 pid = 0) {
        return {installDir_, installDir_ + "/tidewell", pid, tempDir_, [this] { ++quits_; }};
    }
    void expectUntouched() {
        EXPECT_EQ(readAll(installDir_ + "/tidewell"), app("old"));
        EXPECT_EQ(readAll(installDir_ + "/data.txt"), "old data");
        // The two files written in SetUp and nothing else, so a partly copied package would be
        // noticed.
        EXPECT_EQ(QDir(installDir_).entryList(QDir::Files).size(), 2);
        EXPECT_EQ(quits_, 0);
        // Both the downloaded package and the work folder are removed when the installation stops
        // early, also when it ends with an exception.
        EXPECT_TRUE(QDir(tempDir_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    }

    static CaddyFiles* caddy_;
    QTemporaryDir dir_;
    QString installDir_;
    QString tempDir_;
    std::string prefix_;
    int quits_ = 0;
};
CaddyFiles* Installing::caddy_ = nullptr;

TEST_F(Installing, RefusesWhatItCannotVerifyOrUnpack) {
    const QByteArray good = newPackage();
    // Announces the full length, sends half and closes. The download has to fail by itself here,
    // before any checksum is compared.
    ScriptedHttp truncating([&](const QByteArray&, QTcpSocket* socket) {
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(good.size()) +
                      "\r\n\r\n" + good.left(good.size() / 2));
        socket->disconnectFromHost();
    });
    struct Case {
        const char* name;
        // A function rather than a finished offer, because most rows publish under the same path.
        // Each row's files are put in place just before its own attempt, where publishing them up
        // front would leave the last row's files for the others.
        std::function<UpdateOffer()> offer;
        // An empty message means that an exception is expected. error then gives its text, or
        // nullptr when any text will do.
        const char* message;
        const char* error;
    };
    const Case cases[] = {
        {"wrong checksum", [&] { return publish("p.tar.gz", good, QByteArray(64, 'f')); },
         "校验和没有对上，已停止安装", nullptr},
        {"checksum for another file only",
         [&] {
             UpdateOffer o = publish("p.tar.gz", good);
             // Overwrites the list that publish has just written. The digest is right but stands
             // under another name, and that is not enough.
             caddy_->put(prefix_ + "/SHA256SUMS", sha256Hex(good) + "  q.tar.gz\n");
             return o;
         },
         "校验和没有对上，已停止安装", nullptr},
        {"checksum file missing",
         [&] {
             UpdateOffer o = publish("p.tar.gz", good);
             // A checksum file that cannot be fetched stops the installation just like a wrong
             // one.
             caddy_->remove(prefix_ + "/SHA256SUMS");
             return o;
         },
         "校验和没有对上，已停止安装", nullptr},
        {"no checksum file in the release",
         [&] {
             UpdateOffer o = publish("p.tar.gz", good);
             // A release without a checksum file cannot be verified, so its package is refused
             // even though it is intact.
             o.checksumUrl.reset();
             return o;
         },
         "校验和没有对上，已停止安装", nullptr},
        {"package missing",
         [&] {
             UpdateOffer o = publish("p.tar.gz", good);
             // The server has nothing at this address, so the error answer counts as a failed
             // download.
             o.url = caddy_->url(prefix_ + "/none.tar.gz");
             return o;
         },
         "安装包没有下载下来", nullptr},
        {"download cut off",
         [&] {
             UpdateOffer o = publish("p.tar.gz", good);
             o.url = truncating.url("/p.tar.gz");
             return o;
         },
         "安装包没有下载下来", nullptr},
        {"damaged archive with its own checksum",
         [&] { return publish("p.tar.gz", good.left(good.size() - 20)); }, "", nullptr},
        {"installer package", [&] { return publish("p.exe", good); }, "", "只支持 zip 和 tar.gz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Attempt attempt = install(c.offer(), target());
        EXPECT_EQ(attempt.message, c.message);
        if (*c.message == '\0') {
            ASSERT_TRUE(attempt.error);
            if (c.error) {
                EXPECT_EQ(*attempt.error, c.error);
            }
        } else {
            EXPECT_FALSE(attempt.error);
        }
        // Checked after every row, so whatever one attempt left behind is reported under that
        // row's name.
        expectUntouched();
    }
}

TEST_F(Installing, ReplacesTheApplicationAfterItExitsAndStartsTheNewOne) {
    // Stands in for the running application: alive until its input closes.
    QProcess running;
    // cat without arguments reads its input until the end, so it runs for as long as the test
    // keeps the channel open.
    running.start(QStringLiteral("/bin/cat"), {});
    ASSERT_TRUE(running.waitForStarted());

    // The script is given cat's pid, so it waits for a process that the test can end at a chosen
    // moment.
    const Attempt attempt = install(publish("tidewell-1.2.0-linux-x86_64.tar.gz", newPackage()),
                                    target(running.processId()));
    // The text after << is evaluated only when the assertion fails, so the empty optional is not
    // read otherwise.
    ASSERT_FALSE(attempt.error) << *attempt.error;
    EXPECT_EQ(attempt.message, "正在安装 1.2.0，完成后应用会自动重新打开");
    EXPECT_EQ(quits_, 1);
    // The script lies in the temporary folder and carries the pid in its name, for example
    // tw-update-4711.sh.
    const QString script = tempDir_ + "/tw-update-" + QString::number(running.processId()) + ".sh";
    EXPECT_TRUE(QFileInfo(script).isFile());

    // Nothing is replaced while the application still runs.
    EXPECT_EQ(readAll(installDir_ + "/tidewell"), app("old"));

    // The end of input makes cat exit, which is what the script is waiting for.
    running.closeWriteChannel();
    // This also collects the exit status. Until then an ended child still occupies its pid as a
    // zombie.
    ASSERT_TRUE(running.waitForFinished());
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return QFileInfo::exists(installDir_ + "/restarted"); }, 30000));
    // The marker holds the version written into the script that ran, so it was the new application
    // that was started, not the old one.
    EXPECT_EQ(readAll(installDir_ + "/restarted"), "new");
    EXPECT_EQ(readAll(installDir_ + "/tidewell"), app("new"));
    EXPECT_EQ(readAll(installDir_ + "/lib/new.txt"), "new file");
    // The replacement copies over the folder and does not empty it: files that the package does
    // not contain stay.
    EXPECT_EQ(readAll(installDir_ + "/data.txt"), "old data");
    EXPECT_FALSE(QFileInfo::exists(installDir_ + "/escape.txt"));
    // One level above the package root could mean beside the installation or higher up, so the
    // test's top folder is checked as well.
    EXPECT_FALSE(QFileInfo::exists(QDir(dir_.path()).filePath("escape.txt")));
    // No word of the folder names was ever run as a command.
    QDirIterator it(dir_.path(), {"pwned"}, QDir::Files, QDirIterator::Subdirectories);
    EXPECT_FALSE(it.hasNext());
    // A relative touch writes to the working directory of the shell that runs it, which may be the
    // test's own, so that is searched too.
    EXPECT_FALSE(QFileInfo::exists(QDir::current().filePath("pwned")));
}

}  // namespace
}  // namespace tw::app
