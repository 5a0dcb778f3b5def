// The process-wide logger: one line per message on standard error, prefixed with the local date
// and time. Secrets never go through here.
#pragma once

#include <string_view>

namespace tw::server {

void logLine(std::string_view message);

// Logs the line and ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace tw::server
