// Logger writing "YYYY/MM/DD HH:MM:SS message" lines to standard error.
#include "server/common/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace tw::server {

namespace {
std::mutex logMutex;
}

void logLine(std::string_view message) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line;
    line.reserve(n + message.size() + 1);
    line.append(stamp, n).append(message) += '\n';
    std::lock_guard lock(logMutex);
    // One write per line so concurrent lines never interleave.
    size_t off = 0;
    while (off < line.size()) {
        const ssize_t w = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
    }
}

void fatal(std::string_view message) {
    logLine(message);
    std::_Exit(1);
}

}  // namespace tw::server
