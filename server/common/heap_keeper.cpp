#include "server/common/heap_keeper.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tw::server {

size_t HeapKeeper::resident() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long size = 0;
    unsigned long pages = 0;
    const int got = std::fscanf(f, "%lu %lu", &size, &pages);
    std::fclose(f);
    if (got != 2) return 0;
    return static_cast<size_t>(pages) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

size_t HeapKeeper::inUse() {
#if defined(__GLIBC__)
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#else
    return 0;
#endif
}

namespace {

// Resident memory the heap has not handed out: its free pages, and what is not the heap's.
size_t slack() {
    const size_t rss = HeapKeeper::resident();
    if (rss == 0) return 0;
    const size_t used = HeapKeeper::inUse();
    return rss > used ? rss - used : 1;
}

}  // namespace

bool HeapKeeper::check() {
    const size_t now = slack();
    if (now == 0) return false;
    if (!seen_) {
        seen_ = true;
        baseline_ = now;
        return false;
    }
    baseline_ = std::min(baseline_, now);
    if (now - baseline_ < growth) return false;
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    baseline_ = slack();
    return true;
}

}  // namespace tw::server
