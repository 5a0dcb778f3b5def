// Environment files as a user or an attacker with write access might leave them: every name
// that comes out is one a file may set, and no value grows beyond the text it came from.
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "server/config/env_file.hpp"

using namespace tw::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    auto values = parseDotEnv(in);
    if (values) {
        for (const auto& [key, value] : *values) {
            TW_FUZZ_CHECK(validEnvKey(key));
            TW_FUZZ_CHECK(key.size() + value.size() <= size);
        }
    }
    // Each line's value part on its own, as the file reader sees it after the "=".
    std::string_view rest = text;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        auto value = parseEnvValue(line);
        if (value) TW_FUZZ_CHECK(value->size() <= line.size());
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return 0;
}
