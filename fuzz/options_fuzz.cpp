// The command line, split at NUL bytes into arguments, through the real option parser and the
// configuration built from it: whatever is accepted names only known options, integers in
// decimal and booleans as true or false, and the settled configuration validates.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "server/config/config.hpp"
#include "server/config/flags.hpp"

using namespace tw::server;

namespace {

std::vector<std::string> splitArgs(const uint8_t* data, size_t size) {
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.emplace_back();
        } else {
            args.back().push_back(static_cast<char>(data[i]));
        }
    }
    if (size == 0) args.clear();
    return args;
}

bool decimal(const std::string& s) {
    size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> args = splitArgs(data, size);

    FlagSet flags("fuzz", "fuzz options");
    flags.add("name", FlagSet::Kind::String, "", "a text");
    flags.add("port", FlagSet::Kind::Int, "7", "a number");
    flags.add("v", FlagSet::Kind::Bool, "", "a switch");
    std::ostringstream err;
    auto parsed = flags.parse(args, err);
    if (parsed) {
        for (const auto& [name, value] : parsed->given) {
            TW_FUZZ_CHECK(name == "name" || name == "port" || name == "v");
            if (name == "port") TW_FUZZ_CHECK(!value.empty() && decimal(value));
            if (name == "v") TW_FUZZ_CHECK(value == "true" || value == "false");
        }
        TW_FUZZ_CHECK(parsed->positional.size() <= args.size());
    }

    // An "-env" option would make the loader read whatever file it names.
    for (const auto& a : args) {
        if (a.find("env") != std::string::npos) return 0;
    }
    std::ostringstream cerr;
    auto cfg = loadConfigAt(args, {}, "", "", cerr);
    if (cfg) {
        TW_FUZZ_CHECK(cfg->validate().ok());
        TW_FUZZ_CHECK(cfg->TCPPort >= 0 && cfg->TCPPort <= 65535);
        TW_FUZZ_CHECK(cfg->UDPPort >= 0 && cfg->UDPPort <= 65535);
        TW_FUZZ_CHECK(cfg->LoadedFiles.empty());
    }
    return 0;
}
