#include "server/center/directory_cache.hpp"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tw::server {

namespace {

// Every way a file or a directory entry can change; reading a file raises none of them.
constexpr uint32_t changes = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                             IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

DirectoryCache::DirectoryCache(std::string dir) : dir_(std::move(dir)) {}

DirectoryCache::~DirectoryCache() {
    stopWatching();
}

void DirectoryCache::stopWatching() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    kept_.reset();
}

bool DirectoryCache::watch() {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat st {};
    if (::stat(dir_.c_str(), &st) != 0) return false;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    const std::string servers = joinPath(dir_, serversDirName);
    for (const std::string& path :
         {dir_, joinPath(dir_, groupsFileName), joinPath(dir_, tokensFileName), servers}) {
        if (inotify_add_watch(fd_, path.c_str(), changes) < 0) return false;
    }
    DIR* d = ::opendir(servers.c_str());
    if (!d) return false;
    bool ok = true;
    while (const dirent* e = ::readdir(d)) {
        if (!isServerFileName(e->d_name)) continue;
        if (inotify_add_watch(fd_, joinPath(servers, e->d_name).c_str(), changes) < 0) {
            ok = false;
            break;
        }
    }
    ::closedir(d);
    return ok;
}

bool DirectoryCache::unchanged() {
    struct stat st {};
    if (::stat(dir_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) return false;
    alignas(inotify_event) char events[4096];
    const ssize_t n = ::read(fd_, events, sizeof events);
    // Any event at all, an overflowed queue included, means the files must be read again.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

core::Result<std::shared_ptr<const CenterDirectory>> DirectoryCache::get() {
    std::lock_guard lock(mu_);
    if (kept_ && unchanged()) return kept_;
    stopWatching();
    // Watched before it is read: a change made while it is read shows up next time.
    const bool watching = watch();
    auto loaded = loadCenterDirectory(dir_);
    if (!loaded || !watching) {
        stopWatching();
        if (!loaded) return loaded.error();
        return std::make_shared<const CenterDirectory>(std::move(*loaded));
    }
    kept_ = std::make_shared<const CenterDirectory>(std::move(*loaded));
    return kept_;
}

}  // namespace tw::server
