// The server's start-up sequence, wait loop and shutdown.
#pragma once

#include <string>
#include <vector>

namespace tw::server {

// Runs the program with its arguments (without the program name); returns the exit status.
int serverMain(const std::vector<std::string>& args, const std::vector<std::string>& environ);

}  // namespace tw::server
