// Tests of reading and checking the center directory and the center key file.
#include "server/center/directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/e2e/support/process.hpp"

namespace tw::server {
namespace {

namespace fs = std::filesystem;
using e2e::writeFile;

using Scratch = e2e::ScratchDir;

// A valid directory: groups ops and lab, two accounts, an open and a confidential server.
std::string makeDirectory(const Scratch& scratch) {
    const std::string& dir = scratch.path;
    // Every group named by a token or server below has to be listed here, or the load fails.
    writeFile(dir + "/groups.json",
              R"({"groups":[{"id":"ops","name":"运维"},{"id":"lab","name":"Lab"}]})");
    // The blanks around the first hash and the missing passwordHash of the second account are
    // deliberate: both must load.
    writeFile(dir + "/tokens.json", R"({"tokens":[
        {"id":"t1","group":"ops","account":"alice","tokenHash":" sha256:aa ","passwordHash":"sha256:bb"},
        {"id":"t2","group":"lab","account":"bob","tokenHash":"sha256:cc"}]})");
    fs::create_directory(dir + "/servers");
    // The file names sort opposite to both the ids and the order of writing: a-secret.json holds
    // "secret-1" and b-open.json holds "open-1". Only sorting by file name puts the secret server
    // first.
    writeFile(
        dir + "/servers/b-open.json",
        R"({"id":"open-1","name":"Open","controlUrl":"http://10.0.0.1:8443","groups":["ops","lab"]})");
    // Keys in odd case and an unknown "extra" key exercise the lenient decoding.
    writeFile(dir + "/servers/a-secret.json",
              R"({"ID":"secret-1","NAME":"Secret","ControlURL":"https://node.example/base",
                  "Groups":["ops"],"Confidential":true,"nodetoken":"nt","extra":[1,2]})");
    // This text is no JSON, so the load would fail if the file were taken for a server's.
    writeFile(dir + "/servers/notes.txt", "not a server");
    // A folder whose name ends in ".json" must be passed over as well, although its name alone
    // looks like a server file.
    fs::create_directory(dir + "/servers/old.json");
    return dir;
}

TEST(CenterDirectory, LoadsLenientlyInFileNameOrder) {
    Scratch scratch;
    const std::string dir = makeDirectory(scratch);
    auto d = loadCenterDirectory(dir);
    ASSERT_TRUE(d.ok()) << d.error().message();
    ASSERT_EQ(d->groups.size(), 2u);
    EXPECT_EQ(d->groups[0].Name, "运维");
    ASSERT_EQ(d->tokens.size(), 2u);
    // The hash passes the prefix check despite its leading blank and is kept exactly as written,
    // blanks included.
    EXPECT_EQ(d->tokens[0].TokenHash, " sha256:aa ");
    // An absent password hash reads as empty and is no error, whereas an absent token hash is one.
    EXPECT_EQ(d->tokens[1].PasswordHash, "");
    ASSERT_EQ(d->servers.size(), 2u);
    const centerServer& secret = d->servers[0];
    EXPECT_EQ(secret.ID, "secret-1");
    EXPECT_EQ(secret.Name, "Secret");
    EXPECT_EQ(secret.ControlURL, "https://node.example/base");
    EXPECT_EQ(secret.Groups, (std::vector<std::string>{"ops"}));
    EXPECT_TRUE(secret.Confidential);
    EXPECT_EQ(secret.NodeToken, "nt");
    EXPECT_EQ(d->servers[1].ID, "open-1");
    EXPECT_FALSE(d->servers[1].Confidential);
    EXPECT_TRUE(d->hasGroup("lab"));
    // Group ids are compared with case, unlike the keys of the JSON files.
    EXPECT_FALSE(d->hasGroup("LAB"));
}

// Each case puts one bad file into an otherwise valid directory and compares the whole message, so
// a changed wording or an error found earlier fails the test.
TEST(CenterDirectory, EveryValidationError) {
    // An id of 65 letters is made of allowed characters, so only its length can get it refused.
    const std::string g65(65, 'g');
    const struct {
        const char* what;
        std::string file;     // relative to the directory
        std::string content;  // replaces the file
        std::string want;
    } cases[] = {
        {"token without hash", "tokens.json",
         R"({"tokens":[{"group":"ops","account":"x","passwordHash":"sha256:bb"}]})",
         "token hash missing"},
        {"token hash without prefix", "tokens.json",
         R"({"tokens":[{"group":"ops","tokenHash":"SHA256:aa"}]})", "token hash missing"},
        {"token in unknown group", "tokens.json",
         R"({"tokens":[{"group":"ghost","tokenHash":"sha256:a"}]})", "token group missing"},
        {"duplicate server", "servers/c.json",
         R"({"id":"open-1","name":"Again","controlUrl":"http://10.0.0.2","groups":["ops"]})",
         "duplicate server id"},
        {"ftp url", "servers/c.json",
         R"({"id":"c","name":"C","controlUrl":"ftp://10.0.0.2","groups":["ops"]})",
         "bad control url"},
        {"user information", "servers/c.json",
         R"({"id":"c","name":"C","controlUrl":"http://u:p@10.0.0.2","groups":["ops"]})",
         "bad control url"},
        {"no host", "servers/c.json",
         R"({"id":"c","name":"C","controlUrl":"http:///v1","groups":["ops"]})", "bad control url"},
        {"relative url", "servers/c.json",
         R"({"id":"c","name":"C","controlUrl":"node:8443","groups":["ops"]})", "bad control url"},
        {"bad server id", "servers/c.json",
         R"({"id":"c/d","name":"C","controlUrl":"http://10.0.0.2","groups":["ops"]})",
         "bad server"},
        {"blank name", "servers/c.json",
         R"({"id":"c","name":"  ","controlUrl":"http://10.0.0.2","groups":["ops"]})", "bad server"},
        {"no group", "servers/c.json",
         R"({"id":"c","name":"C","controlUrl":"http://10.0.0.2","groups":[]})",
         "server has no group"},
        {"unknown group", "servers/c.json",
         R"({"id":"c","name":"C","controlUrl":"http://10.0.0.2","groups":["ops","ghost"]})",
         "server group missing"},
        {"long group id", "groups.json", R"({"groups":[{"id":")" + g65 + R"("}]})", "bad group id"},
        {"slash in group id", "groups.json", R"({"groups":[{"id":"a/b"}]})", "bad group id"},
        {"duplicate group", "groups.json", R"({"groups":[{"id":"ops"},{"id":"lab"},{"id":"ops"}]})",
         "duplicate group"},
    };
    for (const auto& c : cases) {
        Scratch scratch;
        const std::string dir = makeDirectory(scratch);
        // The valid directory has no servers/c.json, so those cases add a third server, and
        // "open-1" is already taken when the duplicate case repeats it. The groups.json cases with
        // a bad id also leave the tokens without their groups, yet expect the group error: groups
        // must be checked before tokens.
        writeFile(dir + "/" + c.file, c.content);
        auto d = loadCenterDirectory(dir);
        ASSERT_FALSE(d.ok()) << c.what;
        EXPECT_EQ(d.error().message(), c.want) << c.what;
    }
}

TEST(CenterDirectory, AcceptsAnIPv4ControlURLWithPort) {
    // Blanks around the URL are accepted. The validator sees only this one server, so it cannot
    // tell whether the group "ops" exists; that check needs the whole directory.
    centerServer s{"n1", "Node", " http://192.0.2.7:8443 ", {"ops"}, false, ""};
    EXPECT_TRUE(validateCenterServer(s).ok());
    // An upper-case scheme, a bracketed IPv6 host, a query and a fragment are all accepted.
    s.ControlURL = "HTTPS://[2001:db8::1]:443/x?y#z";
    EXPECT_TRUE(validateCenterServer(s).ok());
}

TEST(CenterDirectory, FileErrorsAndJSONErrorsWithoutFileContent) {
    {
        Scratch scratch;
        const std::string dir = makeDirectory(scratch);
        fs::remove(dir + "/groups.json");
        auto d = loadCenterDirectory(dir);
        ASSERT_FALSE(d.ok());
        // The message names the full path and the system's reason, so whoever edits the files can
        // tell which one is missing.
        EXPECT_EQ(d.error().message(), "open " + dir + "/groups.json: no such file or directory");
    }
    {
        Scratch scratch;
        const std::string dir = makeDirectory(scratch);
        // A missing "servers" folder is an error and does not count as a directory without
        // servers.
        fs::remove_all(dir + "/servers");
        auto d = loadCenterDirectory(dir);
        ASSERT_FALSE(d.ok());
        EXPECT_EQ(d.error().message(), "open " + dir + "/servers: no such file or directory");
    }
    {
        // A syntax error next to a node token must not put the token into the message.
        Scratch scratch;
        const std::string dir = makeDirectory(scratch);
        // The stray word stands right after the token, where a message quoting the text around the
        // error would reveal it.
        writeFile(dir + "/servers/c.json", R"({"id":"c","nodeToken":"hunter2-secret" oops})");
        auto d = loadCenterDirectory(dir);
        ASSERT_FALSE(d.ok());
        EXPECT_EQ(d.error().message().find("hunter2"), std::string::npos) << d.error().message();
        // Only the start is compared, which pins the file's path and the kind of error and leaves
        // any further detail free.
        EXPECT_TRUE(
            d.error().message().starts_with("parse " + dir + "/servers/c.json: invalid JSON"))
            << d.error().message();
    }
    {
        Scratch scratch;
        const std::string dir = makeDirectory(scratch);
        // Valid JSON of the wrong shape must fail too: first a string where the list belongs, then
        // a bare list without its object. The empty file after them holds no value at all.
        writeFile(dir + "/groups.json", R"({"groups":"ops"})");
        EXPECT_FALSE(loadCenterDirectory(dir).ok());
        writeFile(dir + "/groups.json", R"([{"id":"ops"}])");
        EXPECT_FALSE(loadCenterDirectory(dir).ok());
        writeFile(dir + "/groups.json", "");
        EXPECT_FALSE(loadCenterDirectory(dir).ok());
    }
}

TEST(CenterDirectory, OnlyTheFirstMebibyteAndTheFirstValueCount) {
    Scratch scratch;
    const std::string dir = makeDirectory(scratch);
    const std::string groups = R"({"groups":[{"id":"ops"},{"id":"lab"}]})";
    // Whatever follows the first value is never looked at, even beyond the bound.
    writeFile(dir + "/groups.json", groups + " {" + std::string(2 << 20, 'x'));
    // The file is over 2 MiB and its tail is broken JSON, so this passes only if reading stops at
    // the end of the first value.
    EXPECT_TRUE(loadCenterDirectory(dir).ok());
    // A value that does not end within the bound fails.
    writeFile(dir + "/groups.json", R"({"groups":[{"id":"ops"},{"id":"lab"}],"pad":")" +
                                        std::string(1 << 20, 'x') + "\"}");
    // The padding alone is 1 << 20 = 1048576 bytes, the whole bound, so its closing quote lies
    // beyond it. The full text is valid JSON with valid groups, which leaves the bound as the only
    // cause of failure.
    auto d = loadCenterDirectory(dir);
    ASSERT_FALSE(d.ok());
}

TEST(CenterKeyFile, FirstLineThatIsNeitherBlankNorComment) {
    const struct {
        const char* what;
        std::optional<std::string> content;  // nullopt: no file
        std::string want;
    } cases[] = {
        {"comment, blank, key", "# comment\n\n  the-key  \r\nsecond\n", "the-key"},
        {"crlf only", "\r\nk2\r\n", "k2"},
        {"only comments", "# one\n   # two\n\n", ""},
        {"empty file", "", ""},
        {"no file", std::nullopt, ""},
    };
    // An empty `want` stands for "no key", which is a success here, so ok() is required in every
    // case, the missing file included.
    for (const auto& c : cases) {
        Scratch scratch;
        const std::string& dir = scratch.path;
        if (c.content) writeFile(dir + "/center.key", *c.content);
        auto k = loadCenterKeyFile(dir);
        ASSERT_TRUE(k.ok()) << c.what;
        // In the first case the comment and the empty line are skipped, "  the-key  \r" loses its
        // blanks and carriage return, and "second" is ignored. A "#" after leading blanks still
        // makes a comment.
        EXPECT_EQ(*k, c.want) << c.what;
    }
    // A directory name of blanks alone means that none is configured, so it yields an empty key
    // and no error.
    auto blank = loadCenterKeyFile("  ");
    ASSERT_TRUE(blank.ok());
    EXPECT_EQ(*blank, "");
}

TEST(CenterKeyFile, OtherReadErrorsAreReturned) {
    Scratch scratch;
    const std::string& dir = scratch.path;
    // A folder in the key file's place exists but cannot be read as a file. Only a missing file
    // may pass as "no key"; other failures must reach the caller.
    fs::create_directory(dir + "/center.key");
    EXPECT_FALSE(loadCenterKeyFile(dir).ok());
}

}  // namespace
}  // namespace tw::server
