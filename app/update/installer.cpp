// Download, verification, unpacking and hand-over of an update package.
#include "app/update/installer.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <memory>

#include "app/platform/app_replacement.hpp"
#include "app/update/http_get.hpp"

namespace tw::app {

namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString lastSegment(QString name) {
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
}

// One pass over a package file with libarchive, restricted to the package's own format.
class ArchiveReader {
  public:
    ArchiveReader(const QString& path, ArchiveFormat format) : archive_(archive_read_new()) {
        if (format == ArchiveFormat::zip) {
            archive_read_support_format_zip(archive_);
        } else {
            archive_read_support_filter_gzip(archive_);
            archive_read_support_format_tar(archive_);
        }
        if (archive_read_open_filename(archive_, QFile::encodeName(path).constData(), 64 * 1024) !=
            ARCHIVE_OK)
            fail();
    }
    ~ArchiveReader() { archive_read_free(archive_); }
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    // The next entry, or null at the end.
    archive_entry* next() {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(archive_, &entry);
        if (status == ARCHIVE_EOF) return nullptr;
        if (status < ARCHIVE_WARN) fail();
        return entry;
    }

    // The current entry's content into `file`.
    void copyTo(QFile& file) {
        for (;;) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int status = archive_read_data_block(archive_, &block, &size, &offset);
            if (status == ARCHIVE_EOF) return;
            if (status < ARCHIVE_WARN) fail();
            // Sparse tar entries leave holes between blocks.
            if (offset != file.pos() && !file.seek(offset)) writeFailed();
            if (file.write(static_cast<const char*>(block), static_cast<qint64>(size)) !=
                static_cast<qint64>(size))
                writeFailed();
        }
    }

    [[noreturn]] void fail() {
        const char* text = archive_error_string(archive_);
        throw ArchiveException(text && *text ? text : "安装包已损坏");
    }
    [[noreturn]] static void writeFailed() { throw ArchiveException("安装包里的文件没有写出来"); }

  private:
    archive* archive_;
};

QString entryName(archive_entry* entry) {
    const char* utf8 = archive_entry_pathname_utf8(entry);
    const char* raw = utf8 ? utf8 : archive_entry_pathname(entry);
    QString name = raw ? QString::fromUtf8(raw) : QString();
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return name;
}

QString withoutDotSlash(QString name) {
    while (name.startsWith(QLatin1String("./"))) name.remove(0, 2);
    return name;
}

bool isInside(const QString& path, const QString& folder) {
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

}  // namespace

std::optional<std::string> sha256OfFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file)) return std::nullopt;
    return hash.result().toHex().toStdString();
}

bool checksumMatches(std::string_view checksumText, std::string_view packageName,
                     std::string_view sha256Hex) {
    static const QRegularExpression line(
        QStringLiteral(R"(^([0-9A-Fa-f]{64})[ \t]+\*?(.*?)[ \t]*$)"));
    const QString wanted = lastSegment(qs(packageName));
    const QString actual = qs(sha256Hex).toLower();
    static const QRegularExpression lineEnd(QStringLiteral("\r\n|\r|\n"));
    for (const QString& text : qs(checksumText).split(lineEnd)) {
        if (text.isEmpty() || text.startsWith(QLatin1Char('#'))) continue;
        const QRegularExpressionMatch m = line.match(text);
        if (!m.hasMatch() || m.captured(2).isEmpty()) continue;
        if (lastSegment(m.captured(2)) != wanted) continue;
        if (m.captured(1).toLower() == actual) return true;
    }
    return false;
}

ArchiveFormat archiveFormatOf(std::string_view packageName) {
    const QString name = qs(packageName).toLower();
    if (name.endsWith(QLatin1String(".zip"))) return ArchiveFormat::zip;
    if (name.endsWith(QLatin1String(".tar.gz")) || name.endsWith(QLatin1String(".tgz")))
        return ArchiveFormat::tarGz;
    throw ArchiveException("只支持 zip 和 tar.gz");
}

QString singleRoot(const QString& packagePath, ArchiveFormat format) {
    ArchiveReader reader(packagePath, format);
    std::optional<QString> root;
    bool any = false;
    bool shared = true;
    while (archive_entry* entry = reader.next()) {
        any = true;
        // Names are compared as extraction will see them, so "./app/x" shares the root "app".
        const QString name = withoutDotSlash(entryName(entry));
        const qsizetype slash = name.indexOf(QLatin1Char('/'));
        const QString first = slash >= 1 ? name.left(slash) : QString();
        if (first.isEmpty() || (root && *root != first)) shared = false;
        if (!root) root = first;
    }
    return any && shared ? *root : QString();
}

void extractArchive(const QString& packagePath, std::string_view packageName,
                    const QString& workDir) {
    const ArchiveFormat format = archiveFormatOf(packageName);
    const QString root = singleRoot(packagePath, format);
    const QString folder = QDir::cleanPath(QDir(workDir).absolutePath());
    ArchiveReader reader(packagePath, format);
    int written = 0;
    while (archive_entry* entry = reader.next()) {
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry)) continue;
        QString name = withoutDotSlash(entryName(entry));
        if (!root.isEmpty() && name.startsWith(root + QLatin1Char('/')))
            name.remove(0, root.size() + 1);
        if (name.isEmpty() || name.startsWith(QLatin1Char('/')) ||
            name.contains(QLatin1String("../")))
            continue;
#ifdef _WIN32
        // A drive ("C:x") or an alternate data stream would leave the folder on Windows.
        if (name.contains(QLatin1Char(':'))) continue;
#endif
        const QString target = QDir::cleanPath(folder + QLatin1Char('/') + name);
        const QString parent = QFileInfo(target).path();
        if (!isInside(parent, folder) || target == folder) continue;
        if (!QDir().mkpath(parent)) ArchiveReader::writeFailed();
        QFile file(target);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) ArchiveReader::writeFailed();
        reader.copyTo(file);
        if (!file.flush()) ArchiveReader::writeFailed();
        // Programs stay runnable; nothing else of the archive's modes is taken over.
        const bool runnable = (archive_entry_perm(entry) & 0111) != 0;
        QFileDevice::Permissions mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                        QFileDevice::ReadGroup | QFileDevice::ReadOther;
        if (runnable) mode |= QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
        file.setPermissions(mode);
        ++written;
    }
    if (written == 0) throw ArchiveException("安装包里没有可以安装的文件");
}

QCoro::Task<bool> getBytes(std::string uri, QIODevice* sink, DownloadProgress progress,
                           std::shared_ptr<CancelToken> cancel) {
    HttpGetRequest request;
    request.url = QUrl(QString::fromStdString(uri));
    // The bytes are checked against the published digest, so they must arrive unchanged.
    request.headers = {{"accept-encoding", "identity"}};
    request.limits.responseStart = std::chrono::seconds(120);
    // Not a limit on the whole download: only a transfer that stopped moving is given up.
    request.limits.betweenChunks = std::chrono::seconds(120);
    request.sink = sink;
    request.progress = std::move(progress);
    request.cancel = std::move(cancel);
    const HttpGetResponse response = co_await httpGet(std::move(request));
    co_return response.ok();
}

QCoro::Task<std::optional<std::string>> getText(std::string uri,
                                                std::shared_ptr<CancelToken> cancel) {
    HttpGetRequest request;
    request.url = QUrl(QString::fromStdString(uri));
    request.limits.responseStart = std::chrono::seconds(120);
    request.limits.betweenChunks = std::chrono::seconds(120);
    request.maxMemoryBody = 1024 * 1024;
    request.cancel = std::move(cancel);
    const HttpGetResponse response = co_await httpGet(std::move(request));
    if (!response.ok()) co_return std::nullopt;
    co_return QString::fromUtf8(response.body).toStdString();
}

InstallTarget InstallTarget::runningApplication() {
    return {QCoreApplication::applicationDirPath(), QCoreApplication::applicationFilePath(),
            QCoreApplication::applicationPid(), QDir::tempPath(),
            [] { QCoreApplication::exit(0); }};
}

QCoro::Task<std::string> installPackage(UpdateOffer offer, InstallTarget target,
                                        DownloadProgress progress,
                                        std::shared_ptr<CancelToken> cancel) {
    const QString temp = target.tempDir.isEmpty() ? QDir::tempPath() : target.tempDir;
    // The package goes to a file as it arrives, and the file goes when the installation ends.
    // Each wait stands in a statement of its own: GCC 12 miscompiles awaits inside conditions.
    QTemporaryFile package(QDir(temp).filePath(QStringLiteral("tw-update-package-XXXXXX")));
    if (!package.open()) co_return std::string("安装包没有下载下来");
    const bool downloaded = co_await getBytes(offer.url, &package, std::move(progress), cancel);
    if (!downloaded || !package.flush()) co_return std::string("安装包没有下载下来");

    std::optional<std::string> checksums;
    if (offer.checksumUrl) checksums = co_await getText(*offer.checksumUrl, cancel);
    const auto digest = sha256OfFile(package.fileName());
    if (!checksums || !digest || !checksumMatches(*checksums, offer.assetName, *digest))
        co_return std::string("校验和没有对上，已停止安装");
    if (cancel && cancel->isCancelled()) co_return std::string("安装已取消");

    QTemporaryDir work(QDir(temp).filePath(QStringLiteral("tw-update-XXXXXX")));
    if (!work.isValid()) throw ArchiveException("临时文件夹无法创建，已停止安装");
    // Left in place once the script takes over; removed when anything before that fails.
    extractArchive(package.fileName(), offer.assetName, work.path());

    if (!QFileInfo(target.installDir).isWritable())
        co_return std::string("安装目录不能写入，已停止安装");
    const ReplacementPlan plan{target.pid, work.path(), target.installDir, target.executable};
    if (!startReplacement(plan, temp)) co_return std::string("安装脚本没有启动，已停止安装");
    work.setAutoRemove(false);
    if (target.quit) target.quit();
    co_return "正在安装 " + offer.version + "，完成后应用会自动重新打开";
}

}  // namespace tw::app
