// Gives memory the heap holds free back to the system after a burst of work.
//
// glibc gives free memory back by itself only from the top of each heap. A burst of requests
// answered on a connection loop leaves its memory free below the few blocks the loop keeps
// (its handler caches, a stream's buffers), and those pages stay resident: ten thousand
// connections that each sent a request at once left the node about 4 KiB more per idle
// connection than it used. malloc_trim walks every heap and releases the pages of its free
// blocks; the keeper calls it when resident memory has grown by `growth` since the last look
// that trimmed, or since its lowest point, so a steady server is never walked.
#pragma once

#include <cstddef>

namespace tw::server {

class HeapKeeper {
  public:
    static constexpr size_t growth = size_t{8} << 20;

    // Trims when resident memory has grown by `growth` (see above); true when it trimmed.
    bool check();

    // The process's resident memory in bytes; 0 when it cannot be read.
    static size_t resident();

  private:
    size_t baseline_ = 0;  // resident memory after the last trim, or lower since
    bool seen_ = false;
};

}  // namespace tw::server
