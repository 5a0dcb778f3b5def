// The command-line option parser in the classic single-dash style: "-name value", "-name=value",
// "--name", and bare booleans. It prints its own complaints and the usage, and never exits.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tw::server {

// Returned when the user asked for help ("-h", "-help"); the usage has been printed.
inline constexpr core::ErrorKind errHelp{"help"};

class FlagSet {
public:
    enum class Kind { String, Int, Bool };

    struct Parsed {
        // Options given on the command line, by name, as text: strings unchanged, integers in
        // decimal, booleans "true" or "false". The last occurrence wins.
        std::map<std::string, std::string> given;
        std::vector<std::string> positional;
    };

    FlagSet(std::string name, std::string header) : name_(std::move(name)), header_(std::move(header)) {}

    void add(std::string name, Kind kind, std::string defaultValue, std::string help);

    // On failure the message and the usage have already been written to `err`.
    core::Result<Parsed> parse(const std::vector<std::string>& args, std::ostream& err) const;

    // The header followed by every option, its kind, help text and non-empty default.
    std::string usage() const;

private:
    struct Flag {
        Kind kind;
        std::string defaultValue;
        std::string help;
    };
    std::string name_;
    std::string header_;
    std::map<std::string, Flag> flags_;  // sorted by name, the order of the usage list
};

}  // namespace tw::server
