// What the process holds in memory, as the system counts it.
#pragma once

#include <cstddef>

namespace tw::server {

// The process's resident memory in bytes, from /proc/self/statm; 0 when it cannot be read.
size_t residentBytes();

}  // namespace tw::server
