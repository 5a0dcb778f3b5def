// tidewell-probe run as users run it: against the real reflector, dnsmasq and caddy on loopback,
// read as JSON lines, on a pseudo-terminal, stopped with Ctrl-C, and given bad input.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "server/common/json.hpp"
#include "server/httpprobe/http_test_peers.hpp"
#include "tests/e2e/support/process.hpp"

namespace tw::e2e {
namespace {

using Json = server::json::Record;

struct Reflector {
    int tcp = freePort();
    int udp = freePort();
    std::unique_ptr<Process> proc;

    explicit Reflector(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"-bind",     "127.0.0.1",
                                         "-tcp-port", std::to_string(tcp),
                                         "-udp-port", std::to_string(udp)};
        args.insert(args.end(), extra.begin(), extra.end());
        proc =
            std::make_unique<Process>(binPath("tidewell-reflector"), ProcessOptions{.args = args});
        EXPECT_TRUE(proc->waitForStderr("echo token check")) << proc->stderrText();
    }
};

struct Dnsmasq {
    int port = freePort();
    std::unique_ptr<Process> proc;
    Dnsmasq() {
        proc = std::make_unique<Process>(
            "/usr/sbin/dnsmasq",
            ProcessOptions{.args = {"--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                    "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1",
                                    "--port=" + std::to_string(port), "--user=root", "--pid-file=",
                                    "--address=/example.com/192.0.2.1", "--log-facility=-"}});
        EXPECT_TRUE(proc->waitForStderr("started, version")) << proc->stderrText();
    }
};

struct ProbeRun {
    int status = -1;
    std::vector<Json> samples;
    Json summary;
    std::string err;
};

// Reads the JSON lines of a finished run; every line must parse, the last one alone is the
// summary.
ProbeRun readRun(Process& p, int status) {
    ProbeRun r;
    r.status = status;
    r.err = p.stderrText();
    std::istringstream lines(p.stdoutText());
    std::string line;
    std::vector<Json> all;
    while (std::getline(lines, line)) {
        auto v = server::json::readFirst(line);
        EXPECT_TRUE(v.ok()) << line;
        if (v.ok()) all.push_back(*v);
    }
    if (all.empty() || !all.back().contains("summary") || all.back().size() != 1) {
        ADD_FAILURE() << "no summary line: " << p.stdoutText();
        return r;
    }
    r.summary = all.back()["summary"];
    all.pop_back();
    r.samples = std::move(all);
    return r;
}

ProbeRun probe(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    Process p(binPath("tidewell-probe"), ProcessOptions{.args = std::move(args), .env = env});
    const auto status = p.wait(std::chrono::seconds(30));
    EXPECT_TRUE(status.has_value()) << "tidewell-probe did not end";
    return readRun(p, status.value_or(-1));
}

// The summary of the last line agrees with the sample lines before it.
void expectConsistent(const ProbeRun& r) {
    ASSERT_FALSE(r.samples.empty());
    std::map<std::string, int64_t> statuses;
    for (size_t i = 0; i < r.samples.size(); ++i) {
        EXPECT_EQ(r.samples[i]["seq"], static_cast<int64_t>(i + 1));
        ++statuses[r.samples[i]["status"].get<std::string>()];
    }
    EXPECT_EQ(r.summary["completed"], static_cast<int64_t>(r.samples.size()));
    EXPECT_EQ(r.summary["sent"], static_cast<int64_t>(r.samples.size()));
    for (const char* s : {"ok", "timeout", "unknown", "refused", "dns", "protocol"}) {
        EXPECT_EQ(r.summary[s], statuses[s]) << s;
    }
    EXPECT_EQ(r.summary, r.samples.back()["summary"]);
}

TEST(ProbeCliE2E, EveryLocalProfileAgainstRealPeers) {
    Reflector refl;
    Dnsmasq dns;
    testpeers::Caddy caddy;
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"tw-udp", {"-profile", "tw-udp", "-port", std::to_string(refl.udp), "127.0.0.1"}},
        {"tw-tcp", {"--profile=tw-tcp", "--port", std::to_string(refl.tcp), "127.0.0.1"}},
        {"tcp-connect",
         {"-profile", "tcp-connect", "-port", std::to_string(refl.tcp), "127.0.0.1"}},
        {"dns",
         {"-profile", "dns", "-port", std::to_string(dns.port), "-dns-name", "example.com",
          "127.0.0.1"}},
        {"http",
         {"-profile", "http", "-insecure", "-http-version", "1.1", "-http-resolve", "127.0.0.1",
          caddy.url("/")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-interval", "200", "-count", "3"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProbeRun r = probe(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(r.samples.size(), 3u);
        expectConsistent(r);
        EXPECT_EQ(r.summary["ok"], 3);
        EXPECT_EQ(r.samples.front()["detail"]["address"].get<std::string>().empty(), false);
    }
}

TEST(ProbeCliE2E, EchoTokenComesFromTheEnvironmentOrAFile) {
    Reflector refl({"-token", "s3cret"});
    const std::vector<std::string> base = {
        "-profile", "tw-udp", "-port",    std::to_string(refl.udp), "-interval", "200",
        "-count",   "2",      "127.0.0.1"};
    ProbeRun fromEnv = probe(base, {{"TW_ECHO_TOKEN", "s3cret"}});
    EXPECT_EQ(fromEnv.status, 0) << fromEnv.err;
    EXPECT_EQ(fromEnv.summary["ok"], 2);

    const std::string file = makeTempDir() + "/token";
    writeFile(file, "s3cret\n");
    std::vector<std::string> args = {"-echo-token-file", file};
    args.insert(args.end(), base.begin(), base.end());
    ProbeRun fromFile = probe(args);
    EXPECT_EQ(fromFile.status, 0) << fromFile.err;
    EXPECT_EQ(fromFile.summary["ok"], 2);
}

TEST(ProbeCliE2E, SilentTargetEndsWithStatusTwo) {
    // Nothing listens on this UDP port: the target never answers.
    ProbeRun r = probe({"-profile", "udp-generic", "-port", std::to_string(freePort()), "-interval",
                        "200", "-timeout", "200", "-count", "2", "127.0.0.1"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.samples.size(), 2u);
    expectConsistent(r);
    EXPECT_EQ(r.summary["ok"], 0);
}

TEST(ProbeCliE2E, BadInputIsOneLineAndStatusOne) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"-bogus", "127.0.0.1"}, "flag provided but not defined: -bogus"},
        {{"-echo-token", "s3cret", "127.0.0.1"}, "口令不能写在命令行上"},
        {{"-count", "2"}, "缺少目标"},
        {{"-port", "7", "127.0.0.1", "extra"}, "只能有一个目标"},
        {{"-profile", "ftp", "127.0.0.1"}, "不支持的探测类型"},
        {{"-port", "70000", "127.0.0.1"}, "端口需要在 1 到 65535 之间"},
        {{"-interval", "5", "127.0.0.1"}, "发送间隔超出节点允许的范围"},
        {{"-timeout", "20000", "127.0.0.1"}, "超时超出节点允许的范围"},
        {{"-duration", "121", "127.0.0.1"}, "探测时长超出节点允许的范围"},
        {{"-size", "5000", "127.0.0.1"}, "报文超过节点允许的大小"},
        {{"-profile", "custom-udp", "-payload", "zz", "127.0.0.1"}, "自定义载荷需要是"},
        {{"-4", "-6", "127.0.0.1"}, "IPv4 和 IPv6 都已关闭"},
        {{"-echo-token-file", "/nonexistent/token", "127.0.0.1"}, "无法读取口令文件"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        Process p(binPath("tidewell-probe"), ProcessOptions{.args = c.args});
        EXPECT_EQ(p.wait(), 1);
        const std::string err = p.stderrText();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(p.stdoutText(), "");
    }
}

TEST(ProbeCliE2E, HelpDocumentsTheExitStatuses) {
    Process p(binPath("tidewell-probe"), ProcessOptions{.args = {"--help"}});
    EXPECT_EQ(p.wait(), 0);
    const std::string out = p.stdoutText();
    for (const char* s : {"退出状态", "  0  ", "  1  ", "  2  ", "-profile", "TW_ECHO_TOKEN"}) {
        EXPECT_NE(out.find(s), std::string::npos) << s;
    }
}

TEST(ProbeCliE2E, InterruptEndsEarlyWithSummary) {
    Reflector refl;
    // No count: the session would run its default minute.
    Process p(binPath("tidewell-probe"),
              ProcessOptions{.args = {"-profile", "tw-udp", "-port", std::to_string(refl.udp),
                                      "-interval", "200", "127.0.0.1"}});
    ASSERT_TRUE(p.waitForStdout("\"seq\":2")) << p.stderrText();
    p.signal(SIGINT);
    const auto status = p.wait();
    ASSERT_TRUE(status.has_value());
    ProbeRun r = readRun(p, *status);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(r.samples.size(), 2u);
    expectConsistent(r);
}

// Runs the program on a pseudo-terminal and returns everything it drew, and its exit status.
std::pair<std::string, int> runOnTerminal(const std::vector<std::string>& args) {
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return {"", -1};
    if (pid == 0) {
        const std::string path = binPath("tidewell-probe");
        std::vector<char*> argv = {const_cast<char*>(path.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    std::string out;
    bool closed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, 200) <= 0) continue;
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) {  // the child closed the terminal
            closed = true;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(master);
    int st = 0;
    if (!closed) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        return {out, -1};
    }
    ::waitpid(pid, &st, 0);
    return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

TEST(ProbeCliE2E, TerminalViewRedrawsInPlaceWithChineseLabels) {
    Reflector refl;
    auto [out, status] = runOnTerminal({"-profile", "tw-udp", "-port", std::to_string(refl.udp),
                                        "-interval", "200", "-count", "3", "127.0.0.1"});
    EXPECT_EQ(status, 0) << out;
    for (const char* label : {"最近结果", "已发送 3", "已收到 3", "超时 0", "探测无应答",
                              "最小延迟", "中位延迟", "P95 延迟", "最大延迟", "抖动",
                              "实际地址 127.0.0.1（IPv4）", "本次结果 完成 3 次 · 成功 3 次"}) {
        EXPECT_NE(out.find(label), std::string::npos) << label;
    }
    // Cursor up over the previous view, then clear to the end of the screen.
    EXPECT_NE(out.find("A\x1b[J"), std::string::npos);
    EXPECT_EQ(out.find("{\"seq\""), std::string::npos);
}

}  // namespace
}  // namespace tw::e2e
