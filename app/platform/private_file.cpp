// Writing files that hold secrets.
#include "app/platform/private_file.hpp"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tw::app {

core::Status writePrivateFile(const QString& path, const QByteArray& content) {
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir)) {
        return core::Error("cannot create the directory " + dir.toStdString());
    }
    // The temporary file is renamed over the old one, so a crash never leaves half a file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return core::Error("cannot write " + path.toStdString() + ": " +
                           file.errorString().toStdString());
    }
#ifndef _WIN32
    // Before any content is written: the temporary file would otherwise inherit the old mode.
    if (::fchmod(file.handle(), S_IRUSR | S_IWUSR) != 0) {
        file.cancelWriting();
        return core::Error("cannot restrict the mode of " + path.toStdString());
    }
#endif
    if (file.write(content) != content.size()) {
        file.cancelWriting();
        return core::Error("cannot write " + path.toStdString() + ": " +
                           file.errorString().toStdString());
    }
    // commit() flushes to disk before renaming.
    if (!file.commit()) {
        return core::Error("cannot save " + path.toStdString() + ": " +
                           file.errorString().toStdString());
    }
    return {};
}

}  // namespace tw::app
