/*
 * Computes resident memory from the kernel's page count, read afresh on each call.
 */
#include "server/common/process_memory.hpp"

#include <unistd.h>

#include <cstdio>

namespace tw::server {

size_t residentBytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long size = 0;
    unsigned long pages = 0;
    // The resident count is statm's second field; the first, total size, is read only to reach it.
    const int got = std::fscanf(f, "%lu %lu", &size, &pages);
    std::fclose(f);
    if (got != 2) return 0;
    return static_cast<size_t>(pages) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace tw::server
