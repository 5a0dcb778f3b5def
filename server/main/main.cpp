// Entry point of tidewell-reflector.
#include <unistd.h>

#include "server/main/startup.hpp"

// Passes the arguments, minus the program name, and the environment to serverMain, returning its
// exit status.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    return tw::server::serverMain(args, env);
}
