// A center's hand-edited directory files with any content: the file is read through the real
// file reader and decoded as each of the file forms, and whatever reads as a node's file either
// validates or is refused by the check the center runs before using it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "server/center/directory.hpp"

using namespace tw::server;

namespace {

// One scratch file per fuzzing process, removed at exit.
const std::string& scratchPath() {
    static const std::string path = [] {
        std::string p = (std::filesystem::temp_directory_path() /
                         ("tw-fuzz-directory-" + std::to_string(getpid()) + ".json"))
                            .string();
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

    // The file is read once; each form is decoded from what was read, as the file readers do.
    auto value = readJSONFile(path);
    if (!value) {
        // A file that is not JSON is no form of directory file.
        centerServer server;
        TW_FUZZ_CHECK(!readJSONFile(path, server).ok());
        return 0;
    }
    std::vector<centerGroup> groups;
    std::vector<centerToken> tokens;
    centerServer server;
    (void)decodeFileForm(*value, groups);
    const bool tokensRead = decodeFileForm(*value, tokens).ok();
    const bool serverRead = decodeFileForm(*value, server).ok();
    if (!tokensRead) TW_FUZZ_CHECK(tokens.empty());
    if (serverRead) {
        (void)validateCenterServer(server);
        // Bytes that are not UTF-8 read as U+FFFD, three bytes each.
        TW_FUZZ_CHECK(server.ID.size() <= 3 * size && server.ControlURL.size() <= 3 * size);
    }
    for (const auto& t : tokens) TW_FUZZ_CHECK(t.Account.size() <= 3 * size);
    return 0;
}
