// A center's hand-edited directory files with any content: each of the file forms is read
// through the real file reader, and whatever reads as a node's file either validates or is
// refused by the check the center runs before using it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "server/center/directory.hpp"

using namespace tw::server;

namespace {

// One scratch file per fuzzing process, removed at exit.
const std::string& scratchPath() {
    static const std::string path = [] {
        std::string p = "/tmp/tw-fuzz-directory-" + std::to_string(getpid()) + ".json";
        std::atexit([] { std::remove(scratchPath().c_str()); });
        return p;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = scratchPath();
    FILE* f = std::fopen(path.c_str(), "wb");
    TW_FUZZ_CHECK(f);
    TW_FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
    std::fclose(f);

    auto value = readJSONFile(path);
    std::vector<centerGroup> groups;
    std::vector<centerToken> tokens;
    centerServer server;
    const bool groupsRead = readJSONFile(path, groups).ok();
    const bool tokensRead = readJSONFile(path, tokens).ok();
    const bool serverRead = readJSONFile(path, server).ok();
    // A file that is not JSON is no form of directory file.
    if (!value) TW_FUZZ_CHECK(!groupsRead && !tokensRead && !serverRead);
    if (serverRead) {
        (void)validateCenterServer(server);
        // Bytes that are not UTF-8 read as U+FFFD, three bytes each.
        TW_FUZZ_CHECK(server.ID.size() <= 3 * size && server.ControlURL.size() <= 3 * size);
    }
    for (const auto& t : tokens) TW_FUZZ_CHECK(t.Account.size() <= 3 * size);
    return 0;
}
