// The center's directory as last read, kept for as long as the kernel reports no change under
// it. Reading the files again for each request was the largest part of the center's own work in
// opening a relayed stream. A change is seen by the next request after the write that made it:
// inotify queues the event before the write returns, and every request drains the queue (one
// read) and checks that the directory's path still names the same directory (one stat).
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "core/result.hpp"
#include "server/center/directory.hpp"

namespace tw::server {

class DirectoryCache {
  public:
    explicit DirectoryCache(std::string dir);
    ~DirectoryCache();
    DirectoryCache(const DirectoryCache&) = delete;
    DirectoryCache& operator=(const DirectoryCache&) = delete;

    // The directory: the one kept when nothing under it changed since it was read, otherwise
    // read afresh. A failed read is never kept. Safe from any thread.
    core::Result<std::shared_ptr<const CenterDirectory>> get();

  private:
    // Whether nothing changed since the watches were set; drains the events.
    bool unchanged();
    // A new inotify instance watching the directory, its two files, "servers" and every file
    // in it (through symbolic links); false when any of them cannot be watched.
    bool watch();
    void stopWatching();

    const std::string dir_;
    std::mutex mu_;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::shared_ptr<const CenterDirectory> kept_;
};

}  // namespace tw::server
