// The kept directory is handed out again only while nothing under it changed; every way the
// files can change is seen by the next request.
#include "server/center/directory_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "tests/e2e/support/process.hpp"

namespace tw::server {
namespace {

namespace fs = std::filesystem;
using e2e::writeFile;

using Scratch = e2e::ScratchDir;

// The id is spliced into the JSON text without escaping, so it must hold no quote or backslash.
// The group "ops" has to match the one makeDirectory writes, since loading refuses a server that
// names an unknown group.
std::string server(const std::string& id) {
    return R"({"id":")" + id +
           R"(","name":"N","controlUrl":"http://127.0.0.1:1","groups":["ops"]})";
}

// The hash needs its "sha256:" prefix, because a directory whose token lacks it fails to load. The
// token has no id, which loading accepts.
std::string tokens(const std::string& hash) {
    return R"({"tokens":[{"group":"ops","account":"a","tokenHash":")" + hash + R"("}]})";
}

// Writes `path` the way editors and deploy tools do: a new file renamed over the old one.
void replaceByRename(const std::string& path, const std::string& text) {
    // The new text goes to a second file first, so the final path gets a new inode and the old
    // file is never written to.
    writeFile(path + ".new", text);
    fs::rename(path + ".new", path);
}

// The center directory lives in <root>/real, reached through the link <root>/center; one
// server file is a link to <root>/elsewhere/s2.json.
void makeDirectory(const std::string& root) {
    const std::string dir = root + "/real";
    fs::create_directories(dir + "/servers");
    fs::create_directories(root + "/elsewhere");
    writeFile(dir + "/groups.json", R"({"groups":[{"id":"ops"}]})");
    writeFile(dir + "/tokens.json", tokens("sha256:aa"));
    writeFile(dir + "/servers/s1.json", server("s1"));
    writeFile(root + "/elsewhere/s2.json", server("s2"));
    // A watch set through this link lands on the target file itself. The folder "elsewhere" is not
    // watched, so changes to s2.json there must be noticed through the watch on the file.
    fs::create_symlink(root + "/elsewhere/s2.json", dir + "/servers/s2.json");
    fs::create_directory_symlink(dir, root + "/center");
}

// Each id is followed by a space, the last one too, so the expected strings end in a blank, as in
// "s1 s2 ".
std::string serverIDs(const CenterDirectory& d) {
    std::string ids;
    for (const auto& s : d.servers) ids += s.ID + " ";
    return ids;
}

TEST(DirectoryCache, KeptUntilSomethingChanges) {
    struct Change {
        const char* what;
        std::function<void(const std::string& root)> apply;
        std::string servers;  // the server ids read afterwards
        std::string tokenHash;
    };
    // Each change starts from a fresh directory holding s1, s2 and the hash "sha256:aa", so a
    // case's expected values differ from these only where its own change shows.
    const std::vector<Change> changes = {
        {"a file rewritten in place",
         [](const std::string& r) { writeFile(r + "/real/tokens.json", tokens("sha256:bb")); },
         "s1 s2 ", "sha256:bb"},
        {"a file replaced by a rename",
         [](const std::string& r) {
             replaceByRename(r + "/real/tokens.json", tokens("sha256:cc"));
         },
         "s1 s2 ", "sha256:cc"},
        {"a server added",
         [](const std::string& r) { writeFile(r + "/real/servers/s3.json", server("s3")); },
         "s1 s2 s3 ", "sha256:aa"},
        {"a server removed", [](const std::string& r) { fs::remove(r + "/real/servers/s1.json"); },
         "s2 ", "sha256:aa"},
        {"a linked file's target rewritten",
         [](const std::string& r) { writeFile(r + "/elsewhere/s2.json", server("s2b")); },
         "s1 s2b ", "sha256:aa"},
        {"a linked file's target replaced by a rename",
         [](const std::string& r) { replaceByRename(r + "/elsewhere/s2.json", server("s2c")); },
         "s1 s2c ", "sha256:aa"},
        {"a link pointed elsewhere",
         [](const std::string& r) {
             // This write raises no event, since "elsewhere" is not watched; removing and
             // recreating the link in "servers" does. The file name stays s2.json, but the id read
             // is s4, because ids come from the content.
             writeFile(r + "/elsewhere/s4.json", server("s4"));
             fs::remove(r + "/real/servers/s2.json");
             fs::create_symlink(r + "/elsewhere/s4.json", r + "/real/servers/s2.json");
         },
         "s1 s4 ", "sha256:aa"},
        {"the directory's own link pointed at another directory",
         [](const std::string& r) {
             // Without copy_symlinks the copy follows links, so s2.json becomes a regular file in
             // "other".
             fs::copy(r + "/real", r + "/other", fs::copy_options::recursive);
             writeFile(r + "/other/servers/s1.json", server("s9"));
             // This removes the link and not its target. Nothing watched under "real" changes, so
             // only the device and inode comparison in unchanged() can notice the switch.
             fs::remove(r + "/center");
             fs::create_directory_symlink(r + "/other", r + "/center");
         },
         "s9 s2 ", "sha256:aa"},
    };
    for (const auto& c : changes) {
        Scratch scratch;
        makeDirectory(scratch.path);
        DirectoryCache cache(scratch.path + "/center");
        auto first = cache.get();
        ASSERT_TRUE(first.ok()) << c.what << ": " << first.error().message();
        EXPECT_EQ(serverIDs(**first), "s1 s2 ");
        auto again = cache.get();
        ASSERT_TRUE(again.ok());
        // Equal addresses prove that the same object was handed out. `first` still owns it, so a
        // fresh reading could not have reused its address.
        EXPECT_EQ(first->get(), again->get()) << c.what << ": read again with nothing changed";

        c.apply(scratch.path);
        auto after = cache.get();
        ASSERT_TRUE(after.ok()) << c.what << ": " << after.error().message();
        EXPECT_EQ(serverIDs(**after), c.servers) << c.what;
        ASSERT_EQ((*after)->tokens.size(), 1u);
        EXPECT_EQ((*after)->tokens[0].TokenHash, c.tokenHash) << c.what;
    }
}

TEST(DirectoryCache, AFailedReadIsNotKept) {
    Scratch scratch;
    makeDirectory(scratch.path);
    DirectoryCache cache(scratch.path + "/center");
    // This fills the cache, so the failing reads below have a good directory that they must not
    // fall back on.
    ASSERT_TRUE(cache.get().ok());
    writeFile(scratch.path + "/real/tokens.json", "{not json");
    EXPECT_FALSE(cache.get().ok());
    // The second call finds the files unchanged since the failure and must still fail, so neither
    // the error's state nor the earlier directory may linger.
    EXPECT_FALSE(cache.get().ok());
    writeFile(scratch.path + "/real/tokens.json", tokens("sha256:dd"));
    auto fixed = cache.get();
    ASSERT_TRUE(fixed.ok());
    EXPECT_EQ((*fixed)->tokens[0].TokenHash, "sha256:dd");
    // The link "center" now dangles: stat fails, the kept directory is dropped and the load fails
    // too.
    fs::remove_all(scratch.path + "/real");
    EXPECT_FALSE(cache.get().ok());
}

}  // namespace
}  // namespace tw::server
