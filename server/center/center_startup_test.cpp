// Tests of the center's start-up steps: where the key comes from and when a center exists.
#include "server/center/center_startup.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/support/process.hpp"

namespace tw::server {
namespace {

namespace fs = std::filesystem;

using Scratch = e2e::ScratchDir;

// A small directory that still loads: one group, no tokens and an empty servers folder.
void writeValidDirectory(const std::string& dir) {
    e2e::writeFile(dir + "/groups.json", R"({"groups":[{"id":"ops"}]})");
    e2e::writeFile(dir + "/tokens.json", R"({"tokens":[]})");
    fs::create_directory(dir + "/servers");
}

TEST(CenterStartup, KeyFromConfigurationOrKeyFile) {
    Scratch withKey, withoutKey, broken;
    e2e::writeFile(withKey.path + "/center.key", "# key\nfrom-file\n");
    // A directory under the key file's name exists but cannot be read as a file, which sets a read
    // error apart from a missing file.
    fs::create_directory(broken.path + "/center.key");
    const struct {
        const char* what;
        std::string dir;
        std::string key;
        bool ok;
        std::string want;
    } cases[] = {
        {"configured key wins", withKey.path, "configured", true, "configured"},
        {"key file", withKey.path, "", true, "from-file"},
        {"no key file", withoutKey.path, "", true, ""},
        {"no directory", "", "", true, ""},
        {"unreadable key file", broken.path, "", false, ""},
    };
    for (const auto& c : cases) {
        Config cfg;
        cfg.CenterDir = c.dir;
        cfg.CenterKey = c.key;
        auto st = settleCenterKey(cfg);
        EXPECT_EQ(st.ok(), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(cfg.CenterKey, c.want) << c.what;
        }
    }
}

TEST(CenterStartup, CenterOnlyWithADirectoryOutsideReflectorMode) {
    Scratch good, bad;
    writeValidDirectory(good.path);
    const struct {
        std::string mode;
        std::string dir;
        bool center;
    } cases[] = {
        {"center", good.path, true},     {"node", good.path, true}, {"both", good.path, true},
        {"reflector", good.path, false}, {"node", "  ", false},     {"node", "", false},
    };
    for (const auto& c : cases) {
        Config cfg;
        cfg.Mode = c.mode;
        cfg.CenterDir = c.dir;
        // The blanks show that the key is trimmed on its way into the center.
        cfg.CenterKey = "  k  ";
        auto r = startCenter(cfg);
        ASSERT_TRUE(r.ok()) << c.mode << " " << c.dir;
        EXPECT_EQ(*r != nullptr, c.center) << c.mode << " " << c.dir;
        if (*r) {
            EXPECT_EQ((*r)->Key, "k");
        }
    }
    Config cfg;
    cfg.Mode = "center";
    // Nothing was written here, so the message names groups.json as the file that could not be
    // opened.
    cfg.CenterDir = bad.path;
    auto r = startCenter(cfg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "中心配置无法读取: open " + bad.path + "/groups.json: no such file or directory");
}

TEST(CenterStartup, NumberBeyondTheDoubleRangeIsAConfigurationError) {
    Scratch dir;
    writeValidDirectory(dir.path);
    // A double ends near 1.8e308, so -1e400 cannot be represented, though it is well-formed as
    // JSON text.
    e2e::writeFile(dir.path + "/tokens.json", R"({"tokens":[],"limit":-1e400})");
    Config cfg;
    cfg.Mode = "center";
    cfg.CenterDir = dir.path;
    cfg.CenterKey = "k";
    // Optional so that the result can be created inside ASSERT_NO_THROW and still be examined
    // after it.
    std::optional<core::Result<std::unique_ptr<Center>>> r;
    ASSERT_NO_THROW(r.emplace(startCenter(cfg)));
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().message(),
              "中心配置无法读取: parse " + dir.path + "/tokens.json: invalid JSON");
}

}  // namespace
}  // namespace tw::server
