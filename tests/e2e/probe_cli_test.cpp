// tidewell-probe run as users run it: against the real reflector, dnsmasq and caddy on loopback,
// on a real node and through a real center, read as JSON lines, on a pseudo-terminal, stopped
// with Ctrl-C, and given bad input.
#include <arpa/inet.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "server/common/json.hpp"
#include "server/common/secret_hash.hpp"
#include "server/httpprobe/http_test_peers.hpp"
#include "tests/e2e/support/certificates.hpp"
#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/process.hpp"

namespace tw::e2e {
namespace {

using Json = server::json::Record;

// A loopback UDP port that never answers: held by a socket that reads nothing, so no test
// running beside this one can take the number between its pick and its use.
class SilentUdpPort {
  public:
    // Binding to port 0 lets the kernel pick a free port, and getsockname then overwrites `a` with
    // the address really bound. Because the port is bound, a datagram sent to it is queued unread.
    // A closed port would make the kernel answer with an ICMP error, which a sender can see as a
    // refusal instead of a timeout.
    SilentUdpPort() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in a = loopbackAddress(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // getsockname reads len as the room available in `a` and writes back the size used, so it
        // has to be set before the call.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        // sin_port is in network byte order, so without ntohs a little-endian machine would report
        // the two bytes swapped.
        port = ntohs(a.sin_port);
    }
    // Closing the socket gives the number back to the system, so the object has to outlive each
    // run that aims at its port.
    ~SilentUdpPort() { ::close(fd_); }
    // A copy would close the same descriptor a second time, by when the number may belong to
    // another open file.
    SilentUdpPort(const SilentUdpPort&) = delete;
    SilentUdpPort& operator=(const SilentUdpPort&) = delete;

    int port = 0;

  private:
    int fd_;
};

struct Reflector {
    // These initialisers run before the constructor's body, so both numbers are settled when the
    // argument list is built from them.
    int tcp = freePort();
    int udp = freePort();
    std::unique_ptr<Process> proc;

    explicit Reflector(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"-bind",     "127.0.0.1",
                                         "-tcp-port", std::to_string(tcp),
                                         "-udp-port", std::to_string(udp)};
        // Flags of a single test go after the fixed ones, such as the echo token of the
        // environment-or-file test.
        args.insert(args.end(), extra.begin(), extra.end());
        proc =
            std::make_unique<Process>(binPath("tidewell-reflector"), ProcessOptions{.args = args});
        // Returning only once this line has appeared keeps a probe from being started against a
        // process that is still coming up. The check is EXPECT because gtest's ASSERT macros
        // return from the function and can't be used in a constructor.
        EXPECT_TRUE(proc->waitForStderr("echo token check")) << proc->stderrText();
    }
};

struct Dnsmasq {
    int port = freePort();
    std::unique_ptr<Process> proc;
    Dnsmasq() {
        // The flags cut the instance off from the host: no configuration file, no upstream
        // servers, no hosts file, and only the loopback address bound. example.com is answered
        // from the command line with a documentation address, so the test needs no network.
        // Staying in the foreground keeps the started process the one that serves.
        proc = std::make_unique<Process>(
            "/usr/sbin/dnsmasq",
            ProcessOptions{.args = {"--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                    "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1",
                                    "--port=" + std::to_string(port), "--user=root", "--pid-file=",
                                    "--address=/example.com/192.0.2.1", "--log-facility=-"}});
        // The line can be awaited on stderr because --log-facility=- sends the log there instead
        // of to syslog.
        EXPECT_TRUE(proc->waitForStderr("started, version")) << proc->stderrText();
    }
};

struct ProbeRun {
    // -1 stands for a run that did not end in time. It matches none of the statuses the tests
    // expect, which are 0, 1 and 2.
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
        // A line that does not parse has already failed the test above; leaving it out lets the
        // remaining lines still be read and reported.
        if (v.ok()) all.push_back(*v);
    }
    // Samples carry a "summary" key too, so having the key is not enough: the closing record must
    // hold nothing else. The emptiness test comes first because back() on an empty vector is
    // undefined.
    if (all.empty() || !all.back().contains("summary") || all.back().size() != 1) {
        ADD_FAILURE() << "no summary line: " << p.stdoutText();
        return r;
    }
    // The inner object is copied out before pop_back destroys the record that holds it; what is
    // left in `all` is samples only.
    r.summary = all.back()["summary"];
    all.pop_back();
    r.samples = std::move(all);
    return r;
}

ProbeRun probe(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    Process p(binPath("tidewell-probe"), ProcessOptions{.args = std::move(args), .env = env});
    // An empty result means the program was still running after 30 seconds. The output so far is
    // read all the same, with -1 as its status.
    const auto status = p.wait(std::chrono::seconds(30));
    EXPECT_TRUE(status.has_value()) << "tidewell-probe did not end";
    return readRun(p, status.value_or(-1));
}

// The summary of the last line agrees with the sample lines before it.
void expectConsistent(const ProbeRun& r) {
    // ASSERT leaves only this helper, not the calling test. It is needed here because the last
    // check calls back() on the samples.
    ASSERT_FALSE(r.samples.empty());
    std::map<std::string, int64_t> statuses;
    for (size_t i = 0; i < r.samples.size(); ++i) {
        // Sequence numbers start at 1 and have no gaps, so the sample at index 0 must carry 1 and
        // the one at index 2 must carry 3.
        EXPECT_EQ(r.samples[i]["seq"], static_cast<int64_t>(i + 1));
        ++statuses[r.samples[i]["status"].get<std::string>()];
    }
    // Completed and sent must both equal the number of lines, so a probe without a line of its own
    // may not be counted, even when the run was interrupted.
    EXPECT_EQ(r.summary["completed"], static_cast<int64_t>(r.samples.size()));
    EXPECT_EQ(r.summary["sent"], static_cast<int64_t>(r.samples.size()));
    for (const char* s : {"ok", "timeout", "unknown", "refused", "dns", "protocol"}) {
        // Looking up a status that never occurred inserts 0 in the map, so the summary has to
        // state a zero for it. Three good samples require ok 3 and 0 for each of the other five
        // names.
        EXPECT_EQ(r.summary[s], statuses[s]) << s;
    }
    // Each sample holds the running summary up to itself, so the one in the last sample has to
    // equal the closing line.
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
    // Each row ends with its target, the only positional argument. The tw-tcp row also covers the
    // other spellings of a flag, with two dashes and with the value after an equals sign.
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
        // ASSERT, because front() further down needs at least one sample.
        ASSERT_EQ(r.samples.size(), 3u);
        expectConsistent(r);
        EXPECT_EQ(r.summary["ok"], 3);
        EXPECT_EQ(r.samples.front()["detail"]["address"].get<std::string>().empty(), false);
    }
}

TEST(ProbeCliE2E, EchoTokenComesFromTheEnvironmentOrAFile) {
    // The reflector is given the same token that both runs below must deliver, once through the
    // environment and once through a file.
    Reflector refl({"-token", "s3cret"});
    const std::vector<std::string> base = {
        "-profile", "tw-udp", "-port",    std::to_string(refl.udp), "-interval", "200",
        "-count",   "2",      "127.0.0.1"};
    ProbeRun fromEnv = probe(base, {{"TW_ECHO_TOKEN", "s3cret"}});
    EXPECT_EQ(fromEnv.status, 0) << fromEnv.err;
    EXPECT_EQ(fromEnv.summary["ok"], 2);

    const std::string file = makeTempDir() + "/token";
    // The file ends in a newline while the reflector's token has none, so the run succeeds only if
    // the program drops the line end.
    writeFile(file, "s3cret\n");
    // The file flag goes in front because base already ends with the target.
    std::vector<std::string> args = {"-echo-token-file", file};
    args.insert(args.end(), base.begin(), base.end());
    ProbeRun fromFile = probe(args);
    EXPECT_EQ(fromFile.status, 0) << fromFile.err;
    EXPECT_EQ(fromFile.summary["ok"], 2);
}

TEST(ProbeCliE2E, SilentTargetEndsWithStatusTwo) {
    // The target never answers.
    const SilentUdpPort target;
    // Unanswered probes still produce lines: two are sent, each is given up after 200 ms, and both
    // appear as samples. Status 2 thus marks a session that ran to its end without one good
    // answer, as opposed to 1 for a run that could not be carried out.
    ProbeRun r = probe({"-profile", "udp-generic", "-port", std::to_string(target.port), "-interval",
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
    // Each message is a fragment long enough to show which check rejected the input, so a row
    // fails if a different check fires first. The rows with a secret on the command line expect
    // the message to name the way to pass it, except the password row and the echo token row,
    // which look for the refusal alone.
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
        {{"-node", "http://127.0.0.1:9", "-node-token", "s3cret", "127.0.0.1"},
         "口令不能写在命令行上：用环境变量 TW_NODE_TOKEN 或 -node-token-file"},
        {{"-center", "http://127.0.0.1:9", "-server", "a", "-center-token", "s3cret", "127.0.0.1"},
         "口令不能写在命令行上：用环境变量 TW_CENTER_TOKEN 或 -center-token-file"},
        {{"-center", "http://127.0.0.1:9", "-server", "a", "-center-account", "alice",
          "-center-password", "s3cret", "127.0.0.1"},
         "密码不能写在命令行上"},
        {{"-center", "http://127.0.0.1:9", "-server", "a", "127.0.0.1"}, "需要中心口令"},
        {{"-center", "http://127.0.0.1:9", "127.0.0.1"}, "-center 需要 -server"},
        {{"-node", "http://127.0.0.1:9", "-center", "http://127.0.0.1:9", "127.0.0.1"},
         "只能用一个"},
        {{"-node", "ftp://127.0.0.1:9", "127.0.0.1"}, "-node 需要 http:// 或 https://"},
        {{"-node", "http://127.0.0.1:9", "-insecure", "127.0.0.1"}, "-insecure 只用于本机"},
    };
    for (const auto& c : cases) {
        // Several rows share their first argument, such as -center, so the trace alone may not
        // single out the row; the printed error text does.
        SCOPED_TRACE(c.args.front());
        // Process is used directly because probe() would add a failure for the missing summary
        // line, and here stdout has to stay empty.
        Process p(binPath("tidewell-probe"), ProcessOptions{.args = c.args});
        // wait gives an optional, and an empty one does not equal 1, so a program that hangs fails
        // this check as well.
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
    // The digits are searched with the blanks around them, so that they match the entries of the
    // status list and not a digit somewhere in the prose.
    for (const char* s : {"退出状态", "  0  ", "  1  ", "  2  ", "-profile", "TW_ECHO_TOKEN",
                          "-node", "TW_NODE_TOKEN", "-center", "-server", "TW_CENTER_TOKEN"}) {
        EXPECT_NE(out.find(s), std::string::npos) << s;
    }
}

TEST(ProbeCliE2E, InterruptEndsEarlyWithSummary) {
    Reflector refl;
    // No count: the session would run its default minute.
    Process p(binPath("tidewell-probe"),
              ProcessOptions{.args = {"-profile", "tw-udp", "-port", std::to_string(refl.udp),
                                      "-interval", "200", "127.0.0.1"}});
    // Waiting for the second sample guarantees that the signal arrives in a running session and
    // that at least two samples exist for the count below.
    ASSERT_TRUE(p.waitForStdout("\"seq\":2")) << p.stderrText();
    p.signal(SIGINT);
    const auto status = p.wait();
    ASSERT_TRUE(status.has_value());
    ProbeRun r = readRun(p, *status);
    // An interrupt is a normal way to end: the status is 0 as after a full run, and the closing
    // summary line is still written.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(r.samples.size(), 2u);
    expectConsistent(r);
}

// Runs the program on a pseudo-terminal and returns everything it drew, and its exit status.
std::pair<std::string, int> runOnTerminal(const std::vector<std::string>& args) {
    int master = -1;
    // forkpty gives the child a new terminal as its stdin, stdout and stderr and hands the parent
    // the master side. The program therefore finds itself on a terminal, which the pipes of the
    // other tests do not offer.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return {"", -1};
    if (pid == 0) {
        const std::string path = binPath("tidewell-probe");
        // execv takes pointers to non-const characters but does not write through them. The
        // strings they point to live in this function's scope and in args, and so last until the
        // call.
        std::vector<char*> argv = {const_cast<char*>(path.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // execv needs the list to end with a null pointer. It returns only when it fails; _exit
        // then ends the child without running the exit handlers or flushing the stdio buffers it
        // copied from the test process.
        argv.push_back(nullptr);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    std::string out;
    // Tells a child that closed its terminal from one that was still drawing when the deadline
    // passed.
    bool closed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{master, POLLIN, 0};
        // The short poll brings the loop back to its deadline check even when the child draws
        // nothing.
        if (::poll(&fd, 1, 200) <= 0) continue;
        // On Linux, reading the master after the child's side has closed usually fails with EIO
        // instead of returning 0, so an error counts as the end just as 0 does.
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) {  // the child closed the terminal
            closed = true;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(master);
    int st = 0;
    // At the deadline the child may still be running, so it is killed first; a plain waitpid could
    // block for good. Waiting after the kill collects the child so that no zombie remains.
    if (!closed) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        return {out, -1};
    }
    ::waitpid(pid, &st, 0);
    // The exit code is valid only after a normal exit; a child ended by a signal is reported as
    // -1.
    return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

TEST(ProbeCliE2E, TerminalViewRedrawsInPlaceWithChineseLabels) {
    Reflector refl;
    auto [out, status] = runOnTerminal({"-profile", "tw-udp", "-port", std::to_string(refl.udp),
                                        "-interval", "200", "-count", "3", "127.0.0.1"});
    EXPECT_EQ(status, 0) << out;
    // The numbers follow from -count 3 against an answering reflector: three sent, three received,
    // no timeout.
    for (const char* label : {"最近结果", "已发送 3", "已收到 3", "超时 0", "探测无应答",
                              "最小延迟", "中位延迟", "P95 延迟", "最大延迟", "抖动",
                              "实际地址 127.0.0.1（IPv4）", "本次结果 完成 3 次 · 成功 3 次"}) {
        EXPECT_NE(out.find(label), std::string::npos) << label;
    }
    // Cursor up over the previous view, then clear to the end of the screen.
    EXPECT_NE(out.find("A\x1b[J"), std::string::npos);
    // On a terminal the view replaces the JSON lines, so no sample record may show up in what was
    // drawn.
    EXPECT_EQ(out.find("{\"seq\""), std::string::npos);
}

// ---- on a node and through a center

constexpr const char* nodeToken = "node-s3cret";

// The server as a node with its own reflector, a node token and a metrics page.
struct NodeServer {
    // Four separate listeners need four numbers, and the tests use them directly: control for the
    // URL, udp as a probe target, metrics for the counters.
    int control = freePort();
    int tcp = freePort();
    int udp = freePort();
    int metrics = freePort();
    std::unique_ptr<Process> proc;

    explicit NodeServer(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {
            "-mode",         "both",        "-control-addr",     addr(control), "-bind",
            "127.0.0.1",     "-tcp-port",   std::to_string(tcp), "-udp-port",   std::to_string(udp),
            "-metrics-addr", addr(metrics), "-allow-private"};
        args.insert(args.end(), extra.begin(), extra.end());
        proc = std::make_unique<Process>(
            binPath("tidewell-reflector"),
            ProcessOptions{.args = args, .env = {{"TW_NODE_TOKEN", nodeToken}}});
        // The control and the metrics listener announce themselves separately. Both are awaited
        // because the tests talk to either one right after construction.
        EXPECT_TRUE(proc->waitForStderr("node control listening")) << proc->stderrText();
        EXPECT_TRUE(proc->waitForStderr("metrics listening")) << proc->stderrText();
    }
    static std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }
    std::string url() const { return "http://" + addr(control); }

    // The value of a metric line with all of `labels`, or -1.
    double metric(const std::string& name, const std::vector<std::string>& labels = {}) const {
        // Each call fetches the page anew, so repeated calls can watch a value change.
        HttpClient c("127.0.0.1", metrics);
        auto a = c.request("GET", "/metrics");
        if (!a || a->status != 200) return -1;
        std::istringstream lines(a->body);
        std::string line;
        while (std::getline(lines, line)) {
            // The character after the name keeps a longer name with the same beginning from
            // matching. It also picks the form: a blank for a line without labels, a brace for one
            // with labels.
            if (!line.starts_with(name + (labels.empty() ? " " : "{"))) continue;
            bool all = true;
            // Labels are found as substrings, so their order and further labels do not matter. The
            // first line that has them all wins; values are not added up over several lines.
            for (const auto& l : labels) all = all && line.find(l) != std::string::npos;
            // The value follows the last blank: a line ending in `status="204"} 1` gives 1.
            // Searching from the end keeps blanks inside label values out of it.
            if (all) return std::stod(line.substr(line.rfind(' ') + 1));
        }
        // A missing metric must not look like a count of 0, which is what several tests expect to
        // read.
        return -1;
    }
};

// A center whose directory lists the node as server "n1" of group "ops", with alice's API
// token and password.
struct CenterServer {
    std::string dir = makeTempDir();
    int port = freePort();
    std::unique_ptr<Process> proc;

    // The node has to exist first, since its URL goes into the server entry. The whole directory
    // is written before the center starts.
    explicit CenterServer(const NodeServer& node) {
        writeFile(dir + "/groups.json", R"({"groups":[{"id":"ops","name":"运维"}]})");
        // The file holds only hashes; the tests present the plain api-alice or pw-alice.
        writeFile(dir + "/tokens.json",
                  R"({"tokens":[{"id":"1","group":"ops","account":"alice","tokenHash":")" +
                      server::hashSecret("api-alice") + R"(","passwordHash":")" +
                      server::hashSecret("pw-alice") + R"("}]})");
        std::filesystem::create_directory(dir + "/servers");
        // The entry carries the token the node was started with, so a client that goes through the
        // center needs only its center credentials.
        writeFile(dir + "/servers/n1.json",
                  R"({"id":"n1","name":"N1","confidential":true,"controlUrl":")" + node.url() +
                      R"(","groups":["ops"],"nodeToken":")" + nodeToken + R"("})");
        writeFile(dir + "/center.key", "e2e-center-key\n");
        proc = std::make_unique<Process>(
            binPath("tidewell-reflector"),
            ProcessOptions{.args = {"-mode", "center", "-center-dir", dir, "-control-addr",
                                    "127.0.0.1:" + std::to_string(port)}});
        EXPECT_TRUE(proc->waitForStderr("control listening")) << proc->stderrText();
    }
    ~CenterServer() {
        // Passing an error_code keeps a failed removal from throwing, which in a destructor would
        // end the whole test program.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// The keys of every sample and of its summary, in order.
std::vector<std::string> shapeOf(const ProbeRun& r) {
    // Only names are collected, since latencies differ from run to run. A sample
    // {"a":1,"summary":{"b":2}} becomes "a,summary,summary.b,". Keys nested elsewhere, such as
    // those inside detail, are not compared.
    std::vector<std::string> shape;
    for (const auto& s : r.samples) {
        std::string keys;
        for (const auto& [k, v] : s.items()) keys += k + ",";
        for (const auto& [k, v] : s["summary"].items()) keys += "summary." + k + ",";
        shape.push_back(keys);
    }
    return shape;
}

TEST(ProbeCliRemoteE2E, SessionsOnANodeAndThroughACenter) {
    NodeServer node;
    CenterServer center(node);
    const std::string tokenFile = makeTempDir() + "/node-token";
    writeFile(tokenFile, std::string(nodeToken) + "\n");
    const std::string passwordFile = makeTempDir() + "/password";
    writeFile(passwordFile, "pw-alice\n");
    const std::vector<std::string> echo = {"-profile", "tw-udp", "-port", std::to_string(node.udp)};
    // Held until the test ends, so the port stays silent for both rows that use it.
    const SilentUdpPort silentTarget;
    const std::vector<std::string> silent = {"-profile", "udp-generic", "-timeout", "200",
                                             "-port",    std::to_string(silentTarget.port)};
    struct Case {
        const char* name;
        std::vector<std::string> where;
        std::map<std::string, std::string> env;
        std::vector<std::string> what;
        int status;
    };
    // The rows cover the four ways to present credentials, and each route gets one answering and
    // one silent target. The second row's URL ends in a slash, which must not disturb the request
    // paths built from it.
    const std::vector<Case> cases = {
        {"node, token from the environment",
         {"-node", node.url()},
         {{"TW_NODE_TOKEN", nodeToken}},
         echo,
         0},
        {"node, token from a file, silent target",
         {"-node", node.url() + "/", "-node-token-file", tokenFile},
         {},
         silent,
         2},
        {"center, API token",
         {"-center", center.url(), "-server", "n1"},
         {{"TW_CENTER_TOKEN", "api-alice"}},
         echo,
         0},
        {"center, account login, silent target",
         {"-center", center.url(), "-server", "n1", "-center-account", "alice",
          "-center-password-file", passwordFile},
         {},
         silent,
         2},
    };
    // The reference session runs on this machine against the same reflector with the same interval
    // and count, so that differences in shape can only come from the remote route.
    std::vector<std::string> args = {"-interval", "200", "-count", "3"};
    args.insert(args.end(), echo.begin(), echo.end());
    args.push_back("127.0.0.1");
    const ProbeRun local = probe(args);
    ASSERT_EQ(local.status, 0) << local.err;

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.where;
        args.insert(args.end(), {"-interval", "200", "-count", "3"});
        args.insert(args.end(), c.what.begin(), c.what.end());
        args.push_back("127.0.0.1");
        ProbeRun r = probe(args, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(r.samples.size(), 3u);
        expectConsistent(r);
        EXPECT_EQ(r.summary["ok"], c.status == 0 ? 3 : 0);
        for (const auto& s : r.samples) EXPECT_EQ(s["detail"]["address"], "127.0.0.1");
        // The node's lines carry everything a session on this machine shows.
        if (c.status == 0) {
            // Compared for the echo rows only: the reference is an echo session with answers, and
            // the silent rows use another profile and get none.
            EXPECT_EQ(shapeOf(r), shapeOf(local));
        }
    }
    // Every remote job was removed once its count was reached, or ended by itself.
    EXPECT_EQ(node.metric("tidewell_node_jobs_running"), 0);
}

TEST(ProbeCliRemoteE2E, RemoteSetupErrorsAreOneLineAndStatusOne) {
    NodeServer node;
    CenterServer center(node);
    const std::vector<std::string> echo = {"-profile", "tw-udp", "-port", std::to_string(node.udp),
                                           "-count",   "2"};
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::vector<std::string> messages;
    };
    // The oversized packet is tried on both routes: the node's reason has to reach the user
    // through the center as well. The first row uses a port picked as free, where a connection is
    // expected to be refused.
    const std::vector<Case> cases = {
        {{"-node", "http://127.0.0.1:" + std::to_string(freePort())},
         {{"TW_NODE_TOKEN", nodeToken}},
         {"连不上节点", "connection refused"}},
        {{"-node", node.url()},
         {{"TW_NODE_TOKEN", "wrong"}},
         {"HTTP 401", "节点口令不正确或未提供"}},
        {{"-node", node.url(), "-size", "5000"},
         {{"TW_NODE_TOKEN", nodeToken}},
         {"节点拒绝了探测任务（HTTP 400）", "报文超过节点允许的大小"}},
        {{"-center", center.url(), "-server", "n1", "-center-account", "alice"},
         {{"TW_CENTER_PASSWORD", "wrong"}},
         {"中心拒绝了登录", "账号或密码不正确"}},
        {{"-center", center.url(), "-server", "nope"},
         {{"TW_CENTER_TOKEN", "api-alice"}},
         {"HTTP 404", "没有这台服务器"}},
        {{"-center", center.url(), "-server", "n1", "-size", "5000"},
         {{"TW_CENTER_TOKEN", "api-alice"}},
         {"报文超过节点允许的大小"}},
    };
    for (const auto& c : cases) {
        // Unlike the first argument, the URL together with the last expected message tells the
        // rows apart. This needs two arguments and one message in each row.
        SCOPED_TRACE(c.args[1] + " " + c.messages.back());
        std::vector<std::string> args = c.args;
        args.insert(args.end(), echo.begin(), echo.end());
        args.push_back("127.0.0.1");
        Process p(binPath("tidewell-probe"), ProcessOptions{.args = args, .env = c.env});
        EXPECT_EQ(p.wait(std::chrono::seconds(30)), 1);
        const std::string err = p.stderrText();
        for (const auto& m : c.messages) EXPECT_NE(err.find(m), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(p.stdoutText(), "");
    }
    // None of the rejected requests may have left a job behind on the node.
    EXPECT_EQ(node.metric("tidewell_node_jobs_running"), 0);
}

TEST(ProbeCliRemoteE2E, HttpsNodeCertificateIsChecked) {
    const TestCertificates certs{makeTempDir()};
    ASSERT_EQ(makeTestCertificates(certs.dir), "");
    NodeServer node({"-tls-cert", certs.certFile(), "-tls-key", certs.keyFile()});
    // The URL is written out because NodeServer::url() gives http, and it names localhost, since
    // the host name in it takes part in the certificate check.
    const std::vector<std::string> args = {
        "-node",     "https://localhost:" + std::to_string(node.control),
        "-profile",  "tw-udp",
        "-port",     std::to_string(node.udp),
        "-interval", "200",
        "-count",    "2",
        "127.0.0.1"};

    // The system's roots do not know the node's authority.
    Process refused(binPath("tidewell-probe"),
                    ProcessOptions{.args = args, .env = {{"TW_NODE_TOKEN", nodeToken}}});
    EXPECT_EQ(refused.wait(std::chrono::seconds(30)), 1);
    const std::string err = refused.stderrText();
    EXPECT_NE(err.find("连不上节点"), std::string::npos) << err;
    EXPECT_NE(err.find("certificate verify failed"), std::string::npos) << err;
    EXPECT_EQ(refused.stdoutText(), "");

    // OpenSSL takes its default roots from SSL_CERT_FILE when it is set. This is the only
    // difference from the refused run, so the first failure is down to trust and not to the
    // address or the token.
    ProbeRun trusted =
        probe(args, {{"TW_NODE_TOKEN", nodeToken}, {"SSL_CERT_FILE", certs.caFile()}});
    EXPECT_EQ(trusted.status, 0) << trusted.err;
    EXPECT_EQ(trusted.summary["ok"], 2);
}

TEST(ProbeCliRemoteE2E, InterruptRemovesTheJobOnTheNode) {
    NodeServer node;
    // No count: the job would run its default minute.
    Process p(binPath("tidewell-probe"),
              ProcessOptions{.args = {"-node", node.url(), "-profile", "tw-udp", "-port",
                                      std::to_string(node.udp), "-interval", "200", "127.0.0.1"},
                             .env = {{"TW_NODE_TOKEN", nodeToken}}});
    ASSERT_TRUE(p.waitForStdout("\"seq\":2")) << p.stderrText();
    // Read before the signal, this shows that the job really ran on the node, which gives the
    // later 0 its meaning.
    EXPECT_EQ(node.metric("tidewell_node_jobs_running"), 1);
    p.signal(SIGINT);
    const auto status = p.wait(std::chrono::seconds(15));
    ASSERT_TRUE(status.has_value());
    ProbeRun r = readRun(p, *status);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_GE(r.samples.size(), 2u);
    expectConsistent(r);

    // The job was removed by its client (a removal that found it running), not abandoned. The
    // node counts a request once its answer has gone out.
    const std::vector<std::string> removed = {"method=\"DELETE\"", "status=\"204\""};
    // Polls for up to 100 times 50 ms, 5 seconds in all. Until the first such request is counted
    // the metric may be missing and read as -1, which also keeps the loop going.
    for (int i = 0; i < 100 && node.metric("tidewell_control_requests_total", removed) != 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(node.metric("tidewell_control_requests_total", removed), 1);
    EXPECT_EQ(node.metric("tidewell_node_jobs_running"), 0);
    // The reason separates a job stopped on request from one that ended in another way; the
    // running count alone would be 0 in both cases.
    EXPECT_EQ(node.metric("tidewell_node_jobs_ended_total", {"reason=\"stopped\""}), 1);
}

TEST(ProbeCliRemoteE2E, NodeGoneMidStreamIsAnError) {
    for (const bool throughCenter : {false, true}) {
        SCOPED_TRACE(throughCenter ? "through a center" : "on the node");
        // Each pass kills its node, so each needs a new one and a center whose entry points to it.
        NodeServer node;
        CenterServer center(node);
        std::vector<std::string> args = {"-node", node.url()};
        if (throughCenter) args = {"-center", center.url(), "-server", "n1"};
        args.insert(args.end(), {"-profile", "tw-udp", "-port", std::to_string(node.udp),
                                 "-interval", "200", "127.0.0.1"});
        Process p(binPath("tidewell-probe"),
                  ProcessOptions{
                      .args = args,
                      .env = {{"TW_NODE_TOKEN", nodeToken}, {"TW_CENTER_TOKEN", "api-alice"}}});
        ASSERT_TRUE(p.waitForStdout("\"seq\":2")) << p.stderrText();
        // SIGKILL leaves the node no chance to end the stream in an orderly way, so the client
        // sees it break off. The second sample was awaited above so that the break comes in
        // mid-session.
        node.proc->signal(SIGKILL);
        // Good samples do not save the run: a broken stream gives 1, whereas an interrupt by the
        // user gives 0.
        EXPECT_EQ(p.wait(std::chrono::seconds(30)), 1);
        const std::string err = p.stderrText();
        EXPECT_NE(err.find("的样本流"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // The samples that came are there; no summary claims a finished session.
        EXPECT_NE(p.stdoutText().find("\"seq\":2"), std::string::npos);
        // The opening brace matters: samples contain a "summary" key as well, but only the closing
        // line begins with it.
        EXPECT_EQ(p.stdoutText().find("{\"summary\""), std::string::npos);
    }
}

}  // namespace
}  // namespace tw::e2e
