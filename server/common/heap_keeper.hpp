// Gives memory the heap holds free back to the system after a burst of work.
//
// glibc gives free memory back by itself only from the top of each heap. A burst of requests
// answered on a connection loop leaves its memory free below the few blocks the loop keeps
// (its handler caches, a stream's buffers), and those pages stay resident: ten thousand
// connections that each sent a request at once left the node about 4 KiB more per idle
// connection than it used, and a thousand streams that ended left the center 26 MiB. The
// keeper looks at what is resident beyond what the heap has handed out; when that has grown
// by `growth` since the last trim, malloc_trim walks every heap and releases the pages of its
// free blocks. A server whose memory is in use, however much, is never trimmed; a look reads
// /proc/self/statm and glibc's counts (mallinfo2, which goes over each heap's free lists).
#pragma once

#include <cstddef>
#include <optional>

namespace tw::server {

class HeapKeeper {
  public:
    static constexpr size_t growth = size_t{8} << 20;

    // Trims when the resident memory the heap does not use has grown by `growth` (see above);
    // true when it trimmed.
    bool check();

  private:
    // The bytes the heap has handed out and not yet been given back.
    static size_t inUse();
    // Resident memory beyond what the heap has handed out; none when it cannot be read.
    static std::optional<size_t> slack();

    // The slack after the last trim, or lower since; none before the first look.
    std::optional<size_t> baseline_;
};

}  // namespace tw::server
