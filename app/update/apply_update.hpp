// The update operations the screens call: the release history (stored and fresh), the update
// check, installing an offer, and the automatic update at start-up. They use the endpoints from
// the environment and the application's preferences unless told otherwise.
#pragma once

#include <qcoro/qcorotask.h>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/update/installer.hpp"
#include "app/update/release_feed.hpp"
#include "app/update/update_check.hpp"
#include "app/update/update_source.hpp"

namespace tw::app {

class AppStore;
class CancelToken;

// What the operations take from outside; the defaults are this process's.
struct UpdateContext {
    UpdateEndpoints endpoints = endpointsFromEnvironment();
    // Where the release history is kept; none means the application's preferences.
    std::shared_ptr<AppStore> store;
    std::string arch = machineArch();
    std::string os = machineOs();
    InstallTarget installTarget = InstallTarget::runningApplication();
    // Ends the operation's requests; screens tie it to themselves.
    std::shared_ptr<CancelToken> cancel;
};

// The release list stored by the last successful sync, read without any network access.
std::optional<ReleaseCache> readStoredReleaseHistory(const UpdateContext& context = {});

// The release history from the preferred source or the other one, stored when fresh; when
// both fail, the stored or the shipped list, with the note that says which.
QCoro::Task<ReleaseSync> loadReleaseHistory(UpdateSource source, UpdateContext context = {});

// Refreshes the release history and looks for a newer release with a package for this machine.
// Never throws: every failure ends in the message.
QCoro::Task<UpdateResult> checkForUpdate(UpdateSource source, UpdateContext context = {});

// Downloads, verifies and installs the offer; when the replacement has started the application
// quits. Gives the message for the user; throws ArchiveException when the package cannot be
// unpacked.
QCoro::Task<std::string> installOffer(UpdateOffer offer, UpdateContext context = {},
                                      DownloadProgress progress = {});

// The automatic update at start-up: a check, and when it offers a package while `page` is
// still there and `autoUpdateOn` still says yes, the installation. Nothing is shown; leaving
// `page` ends it.
QCoro::Task<void> launchUpdate(QPointer<QObject> page, UpdateSource source,
                               std::function<bool()> autoUpdateOn, UpdateContext context = {});

}  // namespace tw::app
