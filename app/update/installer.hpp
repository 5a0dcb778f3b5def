// Installing an offered update: the package downloaded to a file as it arrives, checked against
// the release's SHA-256 checksum file, unpacked into a fresh work folder (ZIP or tar.gz, without
// ever writing outside it), and handed to the replacement script before the application exits.
#pragma once

#include <qcoro/qcorotask.h>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/update/package_archive.hpp"
#include "app/update/update_check.hpp"

class QIODevice;

namespace tw::app {

class CancelToken;

using DownloadProgress = std::function<void(qint64 received, qint64 total)>;

// The body of a 2xx answer into `sink` as it arrives. 120 s for the response to start and at
// most as long between two chunks; no limit on the whole.
QCoro::Task<bool> getBytes(std::string uri, QIODevice* sink, DownloadProgress progress,
                           std::shared_ptr<CancelToken> cancel);
// A small text (the checksum file), decoded as UTF-8.
QCoro::Task<std::optional<std::string>> getText(std::string uri,
                                                std::shared_ptr<CancelToken> cancel);

// Where and what to replace, and how to leave; the running application by default.
struct InstallTarget {
    QString installDir;
    QString executable;
    qint64 pid = 0;
    QString tempDir;
    std::function<void()> quit;

    static InstallTarget runningApplication();
};

// Downloads, verifies, unpacks and starts the replacement, then quits; returns the message for
// the user. Throws ArchiveException when the package cannot be unpacked.
QCoro::Task<std::string> installPackage(UpdateOffer offer, InstallTarget target,
                                        DownloadProgress progress,
                                        std::shared_ptr<CancelToken> cancel);

}  // namespace tw::app
