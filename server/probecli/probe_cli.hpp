// tidewell-probe: one probe session from this machine, run by the node's own job engine, shown
// live on a terminal or written as JSON lines for scripts.
#pragma once

#include <string>
#include <vector>

namespace tw::server {

// Exit statuses of tidewell-probe.
inline constexpr int probeExitAnswered = 0;  // the session ran and the target answered
inline constexpr int probeExitSetup = 1;     // bad option or refused job parameters
inline constexpr int probeExitSilent = 2;    // the target never answered

// Runs the program with its arguments (without the program name) and environment entries
// ("NAME=value"); `terminal` says whether standard output is a terminal.
int probeMain(const std::vector<std::string>& args, const std::vector<std::string>& environ,
              bool terminal);

}  // namespace tw::server
