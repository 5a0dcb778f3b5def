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

bool HeapKeeper::check() {
    const size_t now = resident();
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
    baseline_ = resident();
    return true;
}

}  // namespace tw::server
