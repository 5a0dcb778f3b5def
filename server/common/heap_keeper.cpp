/*
 * Compares resident memory with what glibc counts as handed out, and trims the heap once the gap
 * has grown by `growth` over a baseline.
 */
#include "server/common/heap_keeper.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "server/common/process_memory.hpp"

namespace tw::server {

size_t HeapKeeper::inUse() {
#if defined(__GLIBC__)
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#else
    return 0;
#endif
}

std::optional<size_t> HeapKeeper::slack() {
    const size_t rss = residentBytes();
    if (rss == 0) return std::nullopt;
    const size_t used = inUse();
    return rss > used ? rss - used : 0;
}

bool HeapKeeper::check() {
    const std::optional<size_t> now = slack();
    if (!now) return false;
    // A lower slack replaces the baseline, so growth counts from the lowest point: looks at 10, 4
    // and 12 MiB trim at the third.
    if (!baseline_ || *now < *baseline_) {
        baseline_ = now;
        return false;
    }
    if (*now - *baseline_ < growth) return false;
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    baseline_ = slack();
    return true;
}

}  // namespace tw::server
