// Writing files that hold secrets: readable by the owner only, replaced atomically, and on disk
// before the call returns.
#pragma once

#include <QByteArray>
#include <QString>

#include "core/result.hpp"

namespace tw::app {

// Creates the parent directories when missing, then replaces the file's content. On POSIX the
// file has mode 0600 whatever it had before and whatever the umask says.
core::Status writePrivateFile(const QString& path, const QByteArray& content);

}  // namespace tw::app
