// Environment-file syntax, lookup order and merging.
#include "server/config/env_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tw::server {
namespace {

namespace fs = std::filesystem;

// Checks the parser on in-memory text and the merge on real files in a temporary directory. parse
// and parseError wrap parseDotEnv for the two outcomes, giving the values or the message, and the
// table tests run their cases through them. The EnvDirs fixture gives each merging test its own
// directory tree, so those tests share no files.
std::string parseError(const std::string& text) {
    std::istringstream in(text);
    auto r = parseDotEnv(in);
    return r.ok() ? "<ok>" : r.error().message();
}

EnvValues parse(const std::string& text) {
    std::istringstream in(text);
    auto r = parseDotEnv(in);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // good result. The check does not stop the test, hence the empty map returned below.
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : EnvValues{};
}

TEST(EnvFile, ValueSyntax) {
    struct Case {
        std::string line, value;
    };
    // The strings carry C++ escapes on top of the file's own: the first TW_TLS_CERT case has
    // doubled backslashes in the file, the second single ones, which double quotes swallow.
    const std::vector<Case> cases = {
        {"export TW_BIND = 127.0.0.1", "127.0.0.1"},
        {"TW_TOKEN=", ""},
        {"TW_ALLOW_NETS=10.0.0.0/8 # lab", "10.0.0.0/8"},
        {"TW_ALLOW_NETS=10.0.0.0/8\t# lab", "10.0.0.0/8"},
        {"TW_ALLOW_NETS=10.0.0.0/8#lab", "10.0.0.0/8#lab"},
        {"TW_TOKEN=#x", ""},
        {"TW_TLS_CERT=\"C:\\\\certs\\\\node.pem\"", "C:\\certs\\node.pem"},
        {"TW_TLS_CERT=\"C:\\certs\\node.pem\"", "C:certsnode.pem"},
        {"TW_TLS_CERT='C:\\certs\\node.pem'", "C:\\certs\\node.pem"},
        {"TW_TOKEN=\"a \\\"b\\\" #c\" # note", "a \"b\" #c"},
        {"TW_TOKEN=  spaced value  ", "spaced value"},
        {"TW_TOKEN=\"\\n\"", "n"},
        {"  TW_MODE=node\r", "node"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.line + "\n");
        const std::string key = c.line.substr(c.line.find("TW_"), c.line.find_first_of(" =", c.line.find("TW_")) - c.line.find("TW_"));
        EXPECT_EQ(v[key], c.value) << c.line;
    }
}

TEST(EnvFile, LineErrorsCountEveryLine) {
    struct Case {
        std::string text, error;
    };
    // Full messages are compared, so rewording one in the parser means changing it here. Value
    // errors have a colon after the line number, name errors do not.
    const std::vector<Case> cases = {
        {"# comment\n\nFOO=1\n", "第 3 行不认识的配置项 FOO"},
        {"1FOO=1\n", "第 1 行配置名无效: 1FOO"},
        {"TW_MODE=node\njustaword\n", "第 2 行不是 KEY=VALUE"},
        {"TW_TOKEN=\"abc\" tail\n", "第 1 行: 引号结束后还有多余内容"},
        {"TW_TOKEN='abc\n", "第 1 行: 引号没有结束"},
        {"TW-MODE=x\n", "第 1 行配置名无效: TW-MODE"},
        {"=x\n", "第 1 行配置名无效: "},
        {"节点=x\n", "第 1 行不认识的配置项 节点"},
    };
    for (const auto& c : cases) EXPECT_EQ(parseError(c.text), c.error) << c.text;
    EXPECT_EQ(parseError("TW_TOKEN=\"abc\" # fine\n"), "<ok>");
}

TEST(EnvFile, ByteOrderMarkAndLaterLinesWin) {
    // The last line has no line break, which also covers input ending in the middle of a line.
    auto v = parse("\xEF\xBB\xBFTW_MODE=node\nTW_MODE=both\nTW_BIND=::");
    EXPECT_EQ(v["TW_MODE"], "both");
    EXPECT_EQ(v["TW_BIND"], "::");
    // A mark on a later line is not removed and makes the name invalid.
    EXPECT_EQ(parseError("TW_MODE=node\n\xEF\xBB\xBFTW_BIND=x\n"), "第 2 行配置名无效: \xEF\xBB\xBFTW_BIND");
}

TEST(EnvFile, OverlongLineFailsTheRead) {
    // The name and equals sign add 9 bytes to a value that alone fills the limit of 1048576, so
    // the line is 9 bytes too long.
    EXPECT_NE(parseError("TW_TOKEN=" + std::string(1 << 20, 'a') + "\n"), "<ok>");
}

class EnvDirs : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name into this buffer, so it must be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/tw-envdirs-XXXXXX";
        root = mkdtemp(tmpl);
        fs::create_directories(root / "exe");
        fs::create_directories(root / "work");
    }
    void TearDown() override { fs::remove_all(root); }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test reads it.
    void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
    fs::path root;
};

TEST_F(EnvDirs, OrderIsExecutableThenWorkingThenExplicit) {
    write(root / "exe/.env", "TW_MODE=node\nTW_BIND=1.1.1.1\n");
    write(root / "work/.env", "TW_MODE=both\nTW_TOKEN=w\n");
    write(root / "extra.env", "TW_TOKEN=x\n");
    auto m = mergeEnvFiles((root / "exe").string(), (root / "work").string(),
                           (root / "extra.env").string());
    ASSERT_TRUE(m.ok()) << m.error().message();
    // Each file leaves a trace: the working directory overrides TW_MODE, TW_BIND survives from the
    // executable's file, and the explicit file replaces the token "w" with "x".
    EXPECT_EQ(m->values["TW_MODE"], "both");
    EXPECT_EQ(m->values["TW_BIND"], "1.1.1.1");
    EXPECT_EQ(m->values["TW_TOKEN"], "x");
    EXPECT_EQ(m->files, (std::vector<std::string>{(root / "exe/.env").string(),
                                                  (root / "work/.env").string(),
                                                  (root / "extra.env").string()}));
}

TEST_F(EnvDirs, SameFileIsReadOnce) {
    write(root / "work/.env", "TW_MODE=node\n");
    // Same directory twice, once through a symbolic link.
    fs::create_directory_symlink(root / "work", root / "link");
    auto m = mergeEnvFiles((root / "link").string(), (root / "work").string(), "");
    ASSERT_TRUE(m.ok());
    // Both paths resolve to work/.env, so the second candidate is dropped.
    EXPECT_EQ(m->files.size(), 1u);
    // The explicit file that is also the working directory's: read once, last.
    write(root / "exe/.env", "TW_MODE=both\n");
    auto e = mergeEnvFiles((root / "exe").string(), (root / "work").string(),
                           (root / "work/./.env").string());
    ASSERT_TRUE(e.ok());
    // The path is listed as the caller spelled it, "/./" included, since the explicit string
    // replaces the candidate it matches.
    EXPECT_EQ(e->files, (std::vector<std::string>{(root / "exe/.env").string(),
                                                  (root / "work/./.env").string()}));
    // The executable's file says "both"; "node" wins because the explicit file is read after it.
    EXPECT_EQ(e->values["TW_MODE"], "node");
}

TEST_F(EnvDirs, MissingAndBrokenFiles) {
    // Both directories exist but hold no .env yet, which is not an error.
    auto none = mergeEnvFiles((root / "exe").string(), (root / "work").string(), "");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->files.empty());
    EXPECT_TRUE(none->values.empty());

    const std::string missing = (root / "nope.env").string();
    // Empty directories add no candidates, leaving the explicit file as the only one.
    auto m = mergeEnvFiles("", "", missing);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), "找不到 -env 指定的文件: " + missing);

    write(root / "work/.env", "TW_MODE=node\nBAD=1\n");
    auto b = mergeEnvFiles("", (root / "work").string(), "");
    ASSERT_FALSE(b.ok());
    // The path comes from readEnvFile and the line number from parseDotEnv, joined into one
    // message.
    EXPECT_EQ(b.error().message(), (root / "work/.env").string() + ": 第 2 行不认识的配置项 BAD");
}

TEST(EnvFile, ValidEnvKey) {
    // The last name shows that letters outside ASCII are valid.
    for (const char* ok : {"TW_MODE", "_x", "a1", "名字"}) EXPECT_TRUE(validEnvKey(ok)) << ok;
    for (const char* bad : {"", "1A", "A-B", "A B", "A.B"}) EXPECT_FALSE(validEnvKey(bad)) << bad;
}

}  // namespace
}  // namespace tw::server
