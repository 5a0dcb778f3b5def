// Checksum lines and the unpacking of update packages with libarchive.
#include "app/update/package_archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <memory>

namespace tw::app {

namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Backslashes are turned first, so "dist\app.zip" and "dist/app.zip" both give "app.zip". Without
// a slash lastIndexOf returns -1, the start becomes 0 and the whole name comes back.
QString lastSegment(QString name) {
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
}

// One pass over a package file with libarchive, restricted to the package's own format.
class ArchiveReader {
  public:
    ArchiveReader(const QString& path, ArchiveFormat format)
        : archive_(archive_read_new(), &archive_read_free) {
        if (format == ArchiveFormat::zip) {
            archive_read_support_format_zip(archive_.get());
        } else {
            archive_read_support_filter_gzip(archive_.get());
            archive_read_support_format_tar(archive_.get());
        }
#ifdef _WIN32
        // Windows paths outside the ANSI code page only open by their wide form.
        const int opened = archive_read_open_filename_w(
            archive_.get(), reinterpret_cast<const wchar_t*>(path.utf16()), 64 * 1024);
#else
        const int opened = archive_read_open_filename(
            archive_.get(), QFile::encodeName(path).constData(), 64 * 1024);
#endif
        if (opened != ARCHIVE_OK) fail();
    }
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    // The next entry, or null at the end.
    archive_entry* next() {
        // The entry belongs to the reader and is reused by the next header read, so callers must
        // finish with it before calling this again. Warnings still yield an entry; only statuses
        // below ARCHIVE_WARN throw.
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(archive_.get(), &entry);
        if (status == ARCHIVE_EOF) return nullptr;
        if (status < ARCHIVE_WARN) fail();
        return entry;
    }

    // The current entry's content into `file`.
    void copyTo(QFile& file) {
        // Consumes the data of the entry last returned by next(), block by block, so memory use
        // does not grow with the file. The offset is the block's place in the unpacked file: at
        // position 4096 with offset 8192, the seek skips 4096 bytes.
        for (;;) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int status = archive_read_data_block(archive_.get(), &block, &size, &offset);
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
        const char* text = archive_error_string(archive_.get());
        throw ArchiveException(text && *text ? text : "安装包已损坏");
    }
    [[noreturn]] static void writeFailed() {
        throw ArchiveException("安装包里的文件没有写出来");
    }

  private:
    // Owned from the start: a package that fails to open throws from the constructor.
    std::unique_ptr<archive, int (*)(archive*)> archive_;
};

QString entryName(archive_entry* entry) {
    // The UTF-8 accessor gives null for a name it cannot convert; the raw bytes are then decoded
    // as UTF-8. With neither, the name stays empty and extractArchive skips the entry.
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

// The added slash keeps siblings out: for folder "/work", "/work/a" is inside and "/work2/a" is
// not. This compares text only, so both paths must already be cleaned.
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
    // Group 1 is the 64-digit digest and group 2 the name, without an optional "*" before it. The
    // lazy group leaves trailing blanks to the last part of the pattern.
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
        // A different digest does not end the search: the same name may be listed again further
        // down, and one agreeing line is enough.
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
        // "app/a" and "app/b" share "app"; "app/a" and "readme" share nothing, since a name
        // without a slash has an empty first segment. The loop runs on after a mismatch, so an
        // unreadable header further on still throws.
        if (first.isEmpty() || (root && *root != first)) shared = false;
        if (!root) root = first;
    }
    return any && shared ? *root : QString();
}

void extractArchive(const QString& packagePath, std::string_view packageName,
                    const QString& workDir) {
    const ArchiveFormat format = archiveFormatOf(packageName);
    // The reader only moves forward, so the root is found in a pass of its own and a second reader
    // starts over. An unreadable header therefore throws before the first file is written.
    const QString root = singleRoot(packagePath, format);
    const QString folder = QDir::cleanPath(QDir(workDir).absolutePath());
    ArchiveReader reader(packagePath, format);
    int written = 0;
    while (archive_entry* entry = reader.next()) {
        // A hard link can carry the regular file type while its content sits in another entry,
        // hence the second test.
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
        // Cleaning resolves remaining "." and ".." segments, so isInside compares final paths. For
        // the name ".." the target is the parent of the work folder, and the check on its own
        // parent rejects it.
        const QString target = QDir::cleanPath(folder + QLatin1Char('/') + name);
        const QString parent = QFileInfo(target).path();
        if (!isInside(parent, folder) || target == folder) continue;
        if (!QDir().mkpath(parent)) ArchiveReader::writeFailed();
        QFile file(target);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) ArchiveReader::writeFailed();
        reader.copyTo(file);
        // Writes are buffered, so a full disk may show only here; closing in the destructor would
        // not report it.
        if (!file.flush()) ArchiveReader::writeFailed();
        // Programs stay runnable; nothing else of the archive's modes is taken over.
        const bool runnable = (archive_entry_perm(entry) & 0111) != 0;
        // One execute bit of the three is enough: 0744 becomes 0755, while 0640 becomes 0644.
        QFileDevice::Permissions mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                        QFileDevice::ReadGroup | QFileDevice::ReadOther;
        if (runnable) mode |= QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
        file.setPermissions(mode);
        ++written;
    }
    // A package holding nothing but folders, links or rejected names is an error, not an empty
    // success. Files written before an exception stay in the work folder.
    if (written == 0) throw ArchiveException("安装包里没有可以安装的文件");
}

}  // namespace tw::app
