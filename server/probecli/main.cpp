// Entry point of tidewell-probe.
#include <unistd.h>

#include "server/probecli/probe_cli.hpp"

int main(int argc, char** argv) {
    // Drops argv[0], so parsing starts at the first real argument.
    std::vector<std::string> args(argv + 1, argv + argc);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // Piped stdout selects JSON lines, even with stderr on a terminal.
    return tw::server::probeMain(args, env, ::isatty(STDOUT_FILENO) == 1);
}
