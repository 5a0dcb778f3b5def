// Settling, conversion, validation and the summary line of the server configuration.
#include "server/config/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "server/common/secret_hash.hpp"
#include "server/config/env_file.hpp"
#include "server/config/flags.hpp"

namespace tw::server {
namespace {

namespace fs = std::filesystem;

// Exercises the configuration through its public functions, mostly as tables of arguments and
// variables with the expected value or exact message. load and errorOf wrap loadConfigAt, and
// TempDir supplies a scratch directory where a case needs a real environment file. The expected
// strings are compared literally, so rewording a message or moving a field of the summary line
// means changing them here too. The last test covers the secret hashing command with in-memory
// streams.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp overwrites the X characters in place, so the template must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/tw-config-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    void write(const std::string& name, const std::string& text) const {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the configuration is loaded.
        std::ofstream(path / name) << text;
    }
};

// Calls loadConfigAt and not loadConfig, so each test chooses both directories itself. What the
// option parser prints goes to a local stream and is dropped; tests that care about it call
// loadConfigAt directly.
core::Result<Config> load(std::vector<std::string> args, EnvMap env = {},
                          const std::string& exeDir = "", const std::string& workDir = "") {
    std::ostringstream err;
    return loadConfigAt(args, env, exeDir, workDir, err);
}

// Gives "<ok>" on success, so one string comparison covers both outcomes and an unexpected success
// shows up plainly in the failure output.
std::string errorOf(std::vector<std::string> args, EnvMap env = {}) {
    auto r = load(std::move(args), std::move(env));
    return r.ok() ? "<ok>" : r.error().message();
}

TEST(Config, DefaultsWithNothingGiven) {
    auto c = load({});
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->Mode, "reflector");
    EXPECT_EQ(c->Bind, "0.0.0.0");
    EXPECT_EQ(c->TCPPort, 19090);
    EXPECT_EQ(c->UDPPort, 19091);
    EXPECT_EQ(c->ControlAddr, "127.0.0.1:8443");
    EXPECT_FALSE(c->AllowPrivate);
    EXPECT_FALSE(c->Verbose);
    // Pins the whole line, including the absence of udp_sockets and metrics_addr, which appear
    // only when set.
    EXPECT_EQ(c->Summary(),
              "生效配置 mode=reflector bind=0.0.0.0 tcp_port=19090 udp_port=19091 "
              "control_addr=127.0.0.1:8443 echo_token=未设置 node_token=未设置 allow_private=false "
              "allow_nets= tls_cert=未设置 tls_key=未设置 verbose=false center_dir=未设置 "
              "center_key=未设置 server_id=未设置 配置文件=无");
}

TEST(Config, MetricsAddressIsOffUnlessGiven) {
    struct Case {
        std::vector<std::string> args;
        EnvMap env;
        std::string addr;
    };
    // The variable is trimmed, the option beats the variable, and an option given as empty
    // switches the listener off although the variable is set.
    const std::vector<Case> cases = {
        {{}, {}, ""},
        {{}, {{"TW_METRICS_ADDR", " :9464 "}}, ":9464"},
        {{"-metrics-addr", "127.0.0.1:9100"}, {{"TW_METRICS_ADDR", ":9464"}}, "127.0.0.1:9100"},
        {{"-metrics-addr="}, {{"TW_METRICS_ADDR", ":9464"}}, ""},
    };
    for (const auto& c : cases) {
        auto cfg = load(c.args, c.env);
        ASSERT_TRUE(cfg.ok()) << cfg.error().message();
        EXPECT_EQ(cfg->MetricsAddr, c.addr);
        const std::string s = cfg->Summary();
        if (c.addr.empty()) {
            EXPECT_EQ(s.find("metrics"), std::string::npos) << s;
        } else {
            // Matching the neighbours as well fixes the position of the field, between server_id
            // and the file list.
            EXPECT_NE(s.find(" server_id=未设置 metrics_addr=" + c.addr + " 配置文件=无"),
                      std::string::npos)
                << s;
        }
    }
}

// Service managers hand settings over in an environment file, so every variable an option
// names must also be accepted there.
TEST(Config, EveryVariableOfTheUsageIsAcceptedInAFile) {
    // Reads the names from the usage text itself, so a newly added option is covered without
    // touching this test, provided its description names the variable in the same form.
    const std::string usage = usageText();
    const std::regex named("对应 (TW_[A-Z_]+)");
    int count = 0;
    for (auto it = std::sregex_iterator(usage.begin(), usage.end(), named);
         it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        EXPECT_NE(std::find(knownEnvKeys.begin(), knownEnvKeys.end(), name), knownEnvKeys.end())
            << name;
        ++count;
    }
    // Guards against passing on nothing: if the wording changed and the pattern stopped matching,
    // the loop above would check no names at all. Seventeen options name a variable, so the floor
    // leaves a little room.
    EXPECT_GE(count, 15);

    // Membership in the list is not enough, so one variable is also carried from a real file
    // through to the settled field.
    TempDir dir;
    dir.write(".env", "TW_METRICS_ADDR=127.0.0.1:9464\n");
    auto cfg = load({}, {}, "", dir.path.string());
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->MetricsAddr, "127.0.0.1:9464");
}

TEST(Config, SettlingOrder) {
    TempDir dir;
    dir.write(".env", "TW_MODE=both\nTW_TOKEN=fromfile\nTW_BIND=10.0.0.1\n");
    const std::string wd = dir.path.string();
    // Option beats variable even when it repeats the default.
    auto a = load({"-mode", "reflector"}, {{"TW_MODE", "node"}}, "", wd);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->Mode, "reflector");
    // A variable present but empty beats the file.
    auto b = load({}, {{"TW_TOKEN", ""}}, "", wd);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->Token, "");
    // Settings are picked one by one: the empty variable replaced only the token, while mode and
    // bind still come from the file.
    EXPECT_EQ(b->Mode, "both");
    EXPECT_EQ(b->Bind, "10.0.0.1");
    EXPECT_EQ(b->LoadedFiles, std::vector<std::string>{(dir.path / ".env").string()});
    // Booleans and ports from every source, option forms included.
    auto c = load({"--allow-private", "-v=false", "-tcp-port=0x50"}, {{"TW_VERBOSE", "yes"}});
    ASSERT_TRUE(c.ok());
    // A boolean option without a value means true, and two dashes work like one.
    EXPECT_TRUE(c->AllowPrivate);
    // The explicit false wins over "yes" in the environment.
    EXPECT_FALSE(c->Verbose);
    // parseIntIn reads decimal only, so the hexadecimal 0x50 arrives as 80 because the option
    // parser has already converted it. The same text in a variable would be refused.
    EXPECT_EQ(c->TCPPort, 80);
}

TEST(Config, SummaryHidesSecretsAndListsFiles) {
    // Filled in by hand, so neither loading nor validation runs and only the rendering is tested.
    Config c;
    c.Token = "echo-secret";
    c.NodeToken = "node-secret";
    c.CenterKey = "key-secret";
    c.TLSCert = "/etc/c.pem";
    c.TLSKey = "/etc/k.pem";
    // A blank identifier must be shown as not set.
    c.ServerID = "  ";
    c.AllowNets = "10.0.0.0/8";
    c.LoadedFiles = {"/a/.env", "/b/.env"};
    const std::string s = c.Summary();
    // Searches the whole line, so a secret leaking into any field fails the test, not just one in
    // its own field.
    for (const char* secret : {"echo-secret", "node-secret", "key-secret"}) {
        EXPECT_EQ(s.find(secret), std::string::npos);
    }
    EXPECT_NE(s.find("echo_token=已设置 node_token=已设置"), std::string::npos);
    EXPECT_NE(s.find("allow_nets=10.0.0.0/8 tls_cert=/etc/c.pem tls_key=/etc/k.pem"), std::string::npos);
    EXPECT_NE(s.find("center_key=已设置 server_id=未设置 配置文件=/a/.env, /b/.env"), std::string::npos);
}

// The UDP socket count: settled like the others, shown in the summary only when set.
TEST(Config, UdpSockets) {
    struct Case {
        std::vector<std::string> args;
        EnvMap env;
        std::string result;  // the value, or the error message
    };
    // Covers both edges of the range, 1024 accepted and 1025 refused, and shows that a refused
    // option is reported under the variable's name.
    const std::vector<Case> cases = {
        {{}, {}, "0"},
        {{"-udp-sockets", "4"}, {{"TW_UDP_SOCKETS", "2"}}, "4"},
        {{}, {{"TW_UDP_SOCKETS", " 2 "}}, "2"},
        {{}, {{"TW_UDP_SOCKETS", "1024"}}, "1024"},
        {{},
         {{"TW_UDP_SOCKETS", "1025"}},
         "TW_UDP_SOCKETS 必须是 0 到 1024 的整数，当前是 \"1025\""},
        {{"-udp-sockets", "-1"}, {}, "TW_UDP_SOCKETS 必须是 0 到 1024 的整数，当前是 \"-1\""},
        {{}, {{"TW_UDP_SOCKETS", "all"}}, "TW_UDP_SOCKETS 必须是 0 到 1024 的整数，当前是 \"all\""},
    };
    for (const auto& c : cases) {
        auto r = load(c.args, c.env);
        // One comparison serves both kinds of case, because the expected text is either the number
        // or the message.
        EXPECT_EQ(r.ok() ? std::to_string(r->UDPSockets) : r.error().message(), c.result)
            << testing::PrintToString(c.args);
        // A refused case has no configuration to summarise.
        if (!r.ok()) continue;
        const std::string s = r->Summary();
        // Zero is the automatic setting and stays out of the line.
        if (r->UDPSockets == 0) {
            EXPECT_EQ(s.find("udp_sockets"), std::string::npos) << s;
        } else {
            EXPECT_NE(s.find(" udp_port=19091 udp_sockets=" + c.result + " control_addr="),
                      std::string::npos)
                << s;
        }
    }
}

TEST(Config, ErrorsAndTheirMessages) {
    struct Case {
        std::vector<std::string> args;
        EnvMap env;
        std::string message;
    };
    // The messages come from different stages. "80a" as an option is refused by the option parser,
    // "x" in a variable by parseIntIn, and a missing certificate partner by validate. The case
    // with two bad variables fixes the order: the TCP port is converted before the boolean, so its
    // message wins.
    const std::vector<Case> cases = {
        {{"-tcp-port", "70000"}, {}, "TW_TCP_PORT 必须是 0 到 65535 的整数，当前是 \"70000\""},
        {{}, {{"TW_UDP_PORT", "x"}}, "TW_UDP_PORT 必须是 0 到 65535 的整数，当前是 \"x\""},
        {{}, {{"TW_VERBOSE", "enabled"}}, "TW_VERBOSE 必须是 true 或 false，当前是 \"enabled\""},
        {{}, {{"TW_ALLOW_PRIVATE", "2"}, {"TW_TCP_PORT", "-1"}},
         "TW_TCP_PORT 必须是 0 到 65535 的整数，当前是 \"-1\""},
        {{}, {{"TW_MODE", "Node"}}, "TW_MODE 必须是 reflector、node、both、center 或 helper，当前是 \"Node\""},
        {{"-mode", "center"}, {}, "中心模式需要 TW_CENTER_DIR 或 -center-dir"},
        {{"-mode", "center", "-center-dir", "  "}, {}, "中心模式需要 TW_CENTER_DIR 或 -center-dir"},
        {{"-tcp-port", "0", "-udp-port", "0"}, {}, "反射模式至少要打开 TCP 或 UDP 其中一个端口"},
        {{"-mode", "both", "-tcp-port", "0", "-udp-port", "0"}, {},
         "反射模式至少要打开 TCP 或 UDP 其中一个端口"},
        {{"-bind", " "}, {}, "TW_BIND 不能为空"},
        {{"-control-addr", ""}, {}, "TW_CONTROL_ADDR 不能为空"},
        {{"-tls-cert", "c.pem"}, {}, "TW_TLS_CERT 和 TW_TLS_KEY 必须同时填写"},
        {{"-token", std::string(33, 'a')}, {}, "回显口令无效: token longer than 32 bytes"},
        {{"-allow-nets", "10.0.0.300"}, {}, "bad allow entry \"10.0.0.300\""},
        {{"-allow-nets", "10.0.0.0/33"}, {}, "bad allow entry \"10.0.0.0/33\": invalid CIDR address: 10.0.0.0/33"},
        {{"-v", "extra"}, {}, "不认识的参数: extra"},
        {{"-mode", "node", "a", "b"}, {}, "不认识的参数: a b"},
        {{"-hash-secret=x"}, {}, "flag provided but not defined: -hash-secret"},
        {{"-tcp-port"}, {}, "flag needs an argument: -tcp-port"},
        {{"-tcp-port", "80a"}, {}, "invalid value \"80a\" for flag -tcp-port: parse error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf(c.args, c.env), c.message) << testing::PrintToString(c.args);
    }
    // Accepted neighbours of the refusals above.
    EXPECT_EQ(errorOf({"-token", std::string(32, 'a')}), "<ok>");
    // The same two zero ports that reflector and both refuse are accepted here, since node mode
    // does not need the reflector.
    EXPECT_EQ(errorOf({"-mode", "node", "-tcp-port", "0", "-udp-port", "0"}), "<ok>");
    EXPECT_EQ(errorOf({"-mode", "helper"}), "<ok>");
}

TEST(Config, HelpIsAMarkerAndPrintsUsage) {
    // Help comes back as an error so that loading stops, but it carries errHelp, which lets a
    // caller tell it from a real failure. The usage has already been written to the stream by
    // then.
    for (const char* flag : {"-h", "-help", "--help"}) {
        std::ostringstream err;
        auto r = loadConfigAt({flag}, {}, "", "", err);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is(errHelp));
        EXPECT_EQ(r.error().message(), "help");
        EXPECT_TRUE(err.str().starts_with(
            "澜汐仪节点\n\n优先级：命令行参数 > 环境变量 > .env 文件 > 内置默认值。\n"));
        EXPECT_NE(err.str().find("-hash-secret 从标准输入读一行，只打印哈希，不启动服务。\n\n"),
                  std::string::npos);
        EXPECT_NE(err.str().find("-center-key"), std::string::npos);
    }
    std::ostringstream err;
    auto bad = loadConfigAt({"-nope"}, {}, "", "", err);
    ASSERT_FALSE(bad.ok());
    // An unknown option prints the complaint first and then the usage.
    EXPECT_TRUE(err.str().starts_with("flag provided but not defined: -nope\n澜汐仪节点\n"));
}

TEST(Config, ParsePortAndBool) {
    for (const char* ok : {" 8080 ", "+8080", "0", "65535"}) {
        EXPECT_TRUE(parsePort("P", ok).ok()) << ok;
    }
    EXPECT_EQ(*parsePort("P", "+8080"), 8080);
    // The last value has twenty digits, so it is refused by the length limit before any conversion
    // could overflow.
    for (const char* bad : {"", "65536", "-1", "80a", "99999999999999999999"}) {
        EXPECT_FALSE(parsePort("P", bad).ok()) << bad;
    }
    EXPECT_EQ(*parseBool("B", "Yes"), true);
    EXPECT_EQ(*parseBool("B", " ON "), true);
    EXPECT_EQ(*parseBool("B", "0"), false);
    EXPECT_EQ(*parseBool("B", "off"), false);
    // Empty is refused too; it does not count as false.
    for (const char* bad : {"", "enabled", "2"}) EXPECT_FALSE(parseBool("B", bad).ok()) << bad;
}

TEST(Config, ParseNets) {
    // A bare address becomes a /32, and the empty pieces after the last comma are ignored.
    auto nets = parseNets("10.0.0.1, 192.168.0.0/16,,");
    ASSERT_TRUE(nets.ok());
    ASSERT_EQ(nets->size(), 2u);
    EXPECT_EQ((*nets)[0].toString(), "10.0.0.1/32");
    EXPECT_EQ((*nets)[1].toString(), "192.168.0.0/16");
    EXPECT_TRUE(parseNets("  ")->empty());
    auto masked = parseNets("10.1.2.3/8, 2001:db8::1, 2001:db8::1/32");
    ASSERT_TRUE(masked.ok());
    EXPECT_EQ((*masked)[0].toString(), "10.0.0.0/8");
    EXPECT_EQ((*masked)[1].toString(), "2001:db8::1/128");
    EXPECT_EQ((*masked)[2].toString(), "2001:db8::/32");
    // The IPv4-mapped form of one host stays that one host.
    auto mapped = parseNets("::ffff:192.0.2.7");
    ASSERT_TRUE(mapped.ok());
    EXPECT_EQ((*mapped)[0].toString(), "192.0.2.7/32");
    // The lookup accepts the mapped spelling as well, although the stored network is IPv4.
    EXPECT_TRUE((*mapped)[0].contains(*parseIP("::ffff:192.0.2.7")));
    EXPECT_FALSE((*mapped)[0].contains(*parseIP("192.0.2.8")));
    // An address with a zone suffix is refused.
    EXPECT_FALSE(parseNets("fe80::1%eth0").ok());
}

TEST(Config, EnvMap) {
    // One entry for each rule: a plain pair, an empty value that is kept, an empty key and a
    // missing "=" that are dropped, and a value that contains "=" itself.
    auto m = envMap({"A=1", "B=", "=x", "NOEQ", "C=a=b"});
    EXPECT_EQ(m, (EnvMap{{"A", "1"}, {"B", ""}, {"C", "a=b"}}));
}

TEST(SecretHash, KnownDigestsAndCommand) {
    EXPECT_EQ(hashSecret("abc"),
              "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Surrounding spaces belong to the secret, so trimming before hashing would change the stored
    // form.
    EXPECT_NE(hashSecret(" abc"), hashSecret("abc"));
    struct Case {
        std::string in, out, error;
    };
    // Only the first line counts, a CR before the newline is removed, and a final line without a
    // newline is accepted. No input at all and a blank line give different messages.
    for (const auto& c : std::vector<Case>{
             {"abc\r\nmore\n", hashSecret("abc") + "\n", ""},
             {" abc ", hashSecret(" abc ") + "\n", ""},
             {"", "", "请从标准输入传入一行要计算哈希的内容"},
             {"  \n", "", "内容是空的"},
             {"\r\n", "", "内容是空的"},
         }) {
        std::istringstream in(c.in);
        std::ostringstream out;
        auto st = printHash(in, out);
        EXPECT_EQ(st.ok() ? "" : st.error().message(), c.error) << c.in;
        // Also compared for the failing cases, so a refused input must print nothing.
        EXPECT_EQ(out.str(), c.out);
    }
}

}  // namespace
}  // namespace tw::server
