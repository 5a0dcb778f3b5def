// An update package's checks and unpacking: the release's SHA-256 checksum lines, and ZIP or
// tar.gz extraction into a work folder that never writes outside it.
#pragma once

#include <QString>
#include <optional>
#include <string>
#include <string_view>

#include "app/probe/probe_errors.hpp"

namespace tw::app {

// The package cannot be unpacked: another format, a damaged archive, or a file that could not
// be written. The message is shown as it stands.
class ArchiveException : public MessageError {
    using MessageError::MessageError;
};

// Lower-case hexadecimal SHA-256 of a file's content, or nothing when it cannot be read.
std::optional<std::string> sha256OfFile(const QString& path);

// A line of the checksum text names the package (by its last path segment) with this digest.
bool checksumMatches(std::string_view checksumText, std::string_view packageName,
                     std::string_view sha256Hex);

enum class ArchiveFormat { zip, tarGz };
// By the lower-cased name; throws ArchiveException "只支持 zip 和 tar.gz" for anything else.
ArchiveFormat archiveFormatOf(std::string_view packageName);

// The first path segment shared by every entry, or empty. Throws ArchiveException for a
// damaged archive.
QString singleRoot(const QString& packagePath, ArchiveFormat format);

// Unpacks the regular files of the package into `workDir`, dropping a shared root folder.
// Folders and links are skipped, and so is every entry whose name would land outside
// `workDir`. Throws ArchiveException.
void extractArchive(const QString& packagePath, std::string_view packageName,
                    const QString& workDir);

}  // namespace tw::app
