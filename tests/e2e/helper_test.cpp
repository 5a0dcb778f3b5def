// End-to-end tests of helper mode: the built server started with "-mode helper", fed JSON lines
// on standard input, its replies read from standard output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "server/common/json.hpp"
#include "server/httpprobe/http_test_peers.hpp"
#include "tests/e2e/support/process.hpp"

namespace tw::e2e {
namespace {

using tw::testpeers::PlainServer;

// The newline ends a line rather than separating two, so text ending in "\n" gives no empty last
// element and the reply counts in the tests are exact. An unterminated tail still counts as a
// line, and empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Bad JSON marks the test failed without stopping it: the caller gets a default Value and its own
// checks still run.
server::json::Value parse(const std::string& line) {
    auto v = server::json::readExactly(line);
    EXPECT_TRUE(v.ok()) << line;
    return v.ok() ? *v : server::json::Value();
}

ProcessOptions helperOptions(std::string input) {
    ProcessOptions o;
    o.args = {"-mode", "helper"};
    o.stdinText = std::move(input);
    return o;
}

// The helper as the desktop application drives it: one request, wait for its reply, the next.
class Conversation {
  public:
    Conversation() {
        int in[2], out[2];
        if (::pipe(in) || ::pipe(out)) throw std::runtime_error("pipe");
        const std::string program = binPath("tidewell-reflector");
        // Both strings are built before the fork, so the child needs little more than system calls
        // until execve.
        const std::string dir = makeTempDir();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 2);
            // The child must not keep in[1]: its own copy of the write end would stop its standard
            // input from ever reaching the end after closeInput().
            for (int fd : {in[0], in[1], out[0], out[1], devnull}) ::close(fd);
            // _exit skips the exit handlers and buffered output copied from the test process.
            // wait() then reports 126 for a failed chdir and 127 for a failed execve.
            if (::chdir(dir.c_str()) != 0) _exit(126);
            char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-mode"),
                            const_cast<char*>("helper"), nullptr};
            // PATH is the whole environment, so settings in the test runner's environment cannot
            // change the helper's behaviour.
            char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
            ::execve(program.c_str(), argv, envp);
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // With out[1] closed on this side, reads from fromChild_ see the end once the child's side
        // is closed.
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    ~Conversation() {
        // A child not yet reaped by wait() is killed and collected here, so no zombie stays. Once
        // status_ is set the pid is free for reuse and must not be signalled.
        closeInput();
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(fromChild_);
    }

    void send(const std::string& line) {
        // The newline completes the request. A short or failed write fails the check, but ASSERT
        // leaves only this method; the calling test carries on.
        const std::string data = line + "\n";
        ASSERT_EQ(::write(toChild_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    // The next reply line, or nothing when none arrives within the time.
    std::optional<std::string> reply(std::chrono::milliseconds within = std::chrono::seconds(15)) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (true) {
            // The buffer is searched before reading, since one read may bring several lines or
            // part of one. After reading "a\nb" this returns "a" and keeps "b" until its newline
            // arrives.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fromChild_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the top, where the deadline decides
            // whether to give up.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fromChild_, buf, sizeof buf);
            // At the end of output an unfinished line is not returned as a reply; it stays in
            // buffer_, where rest() shows it.
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    void closeInput() {
        if (toChild_ >= 0) ::close(toChild_);
        // The -1 makes a second call harmless, so the destructor can follow a test that already
        // closed the input.
        toChild_ = -1;
    }
    std::optional<int> wait(std::chrono::milliseconds within = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (!status_ && std::chrono::steady_clock::now() < deadline) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                // Death by signal n becomes 128 + n, so SIGKILL (9) gives 137 and cannot pass for
                // a clean exit.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            pollfd p{fromChild_, POLLIN, 0};
            ::poll(&p, 1, 20);  // wakes when the child's output closes
        }
        // Empty when the child outlives the time limit; once reaped, later calls return the stored
        // status at once.
        return status_;
    }
    // Blocks until the child's output closes, so call it after wait() has returned a status.
    std::string rest() {
        std::string all = buffer_;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fromChild_, buf, sizeof buf)) > 0)
            all.append(buf, static_cast<size_t>(n));
        return all;
    }

  private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffer_;
    std::optional<int> status_;
};

class HelperMode : public ::testing::Test {
  protected:
    // Writing to a helper that has already exited then fails with EPIPE and trips the check in
    // send(), instead of killing the whole test process.
    void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(HelperMode, ThreeRequestsThreeRepliesThenCleanExit) {
    PlainServer server([](const PlainServer::Request& r) {
        return PlainServer::Reply{r.target == "/missing" ? 404 : 200, {}, "body"};
    });
    // Five lines, three replies: the empty and the blank line are skipped. The last request is
    // refused because its port is a string, not a number.
    const std::string input =
        "{\"target\":\"127.0.0.1/missing\",\"port\":" + std::to_string(server.port) +
        "}\n"
        "\n"
        "   \n"
        "{\"profile\":\"dns\",\"target\":\"example.com\"}\n"
        "{\"target\":\"example.com\",\"port\":\"8080\"}\n";
    Process p(binPath("tidewell-reflector"), helperOptions(input));
    ASSERT_EQ(p.wait(std::chrono::seconds(20)), 0);
    const auto replies = lines(p.stdoutText());
    ASSERT_EQ(replies.size(), 3u) << p.stdoutText();
    const auto first = parse(replies[0]);
    // A 404 is still "ok", because the server did answer; the code is carried in the note and, as
    // a string, in the detail.
    EXPECT_EQ(first["status"], "ok");
    EXPECT_EQ(first["kind"], "query");
    EXPECT_EQ(first["note"], "HTTP 404。这是服务器返回的状态，不是丢包");
    EXPECT_TRUE(first["rttMs"].is_number());
    EXPECT_EQ(first["detail"]["statusCode"], "404");
    EXPECT_EQ(first["detail"]["address"], "127.0.0.1");
    EXPECT_EQ(replies[1],
              R"({"status":"error","kind":"query","note":"本机引擎目前只负责 HTTP 探测"})");
    EXPECT_EQ(replies[2], R"({"status":"error","kind":"query","note":"请求无法解析"})");
    // Nothing but replies on standard output, and no banner or summary on standard error.
    EXPECT_EQ(p.stderrText(), "");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HelperMode, EachReplyArrivesBeforeTheNextRequest) {
    PlainServer server([](const PlainServer::Request& r) {
        if (r.target == "/jump")
            return PlainServer::Reply{302, {{"Location", "/landed?a=1&b=<2>"}}, ""};
        return PlainServer::Reply{};
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port);
    Conversation c;
    c.send("{\"target\":\"" + url + "/jump\"}");
    auto r1 = c.reply();
    ASSERT_TRUE(r1);
    // "<", ">" and "&" never appear raw on the wire.
    EXPECT_EQ(r1->find_first_of("<>&"), std::string::npos) << *r1;
    EXPECT_NE(r1->find("/landed?a=1\\u0026b=%3C2%3E"), std::string::npos) << *r1;
    EXPECT_EQ(parse(*r1)["detail"]["redirects"],
              "302 " + url + "/jump -> 200 " + url + "/landed?a=1&b=%3C2%3E");

    c.send("{\"target\":\"[::1]\",\"allowIPv6\":false}");
    auto r2 = c.reply();
    ASSERT_TRUE(r2);
    EXPECT_EQ(parse(*r2)["status"], "error");
    EXPECT_EQ(parse(*r2)["note"], "目标是 IPv6 地址，但 IPv6 已关闭");
    EXPECT_EQ(parse(*r2)["detail"]["finalUrl"], "http://[::1]:80/");

    // A bare null is accepted as a request without a target, so the error asks for the target
    // instead of reporting unparsable input.
    c.send("null");
    auto r3 = c.reply();
    ASSERT_TRUE(r3);
    EXPECT_EQ(*r3, R"({"status":"error","kind":"query","note":"请填写目标地址"})");

    c.closeInput();
    EXPECT_EQ(c.wait(), 0);
    EXPECT_EQ(c.rest(), "");
}

TEST_F(HelperMode, OverlongLineEndsTheProcessWithFailure) {
    std::string input = "{\"profile\":\"dns\"}\n";
    // The target alone is 1048576 + 16 characters, past the limit of 1048576 named in the error.
    // Only the request before it is answered; the valid one after it gets no reply.
    input += "{\"target\":\"" + std::string((1 << 20) + 16, 'a') + "\"}\n";
    input += "{\"profile\":\"dns\"}\n";
    Process p(binPath("tidewell-reflector"), helperOptions(input));
    ASSERT_EQ(p.wait(std::chrono::seconds(20)), 1);
    EXPECT_EQ(lines(p.stdoutText()).size(), 1u);
    const std::string err = p.stderrText();
    EXPECT_NE(err.find("1048576"), std::string::npos) << err;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(err[0]))) << err;  // the dated log line
}

TEST_F(HelperMode, UnreadableInputEndsTheProcessWithFailure) {
    // A directory as standard input: every read fails.
    Process p("/bin/sh", ProcessOptions{.args = {"-c", "exec \"$0\" -mode helper < /",
                                                 binPath("tidewell-reflector")}});
    // The shell's exec makes the helper's exit status the one seen here. A read error must give 1,
    // since plain end of input gives 0.
    ASSERT_EQ(p.wait(), 1);
    EXPECT_EQ(p.stdoutText(), "");
    EXPECT_NE(p.stderrText().find("read standard input"), std::string::npos) << p.stderrText();
}

TEST_F(HelperMode, ConfigurationIsStillValidated) {
    ProcessOptions o = helperOptions("{\"profile\":\"dns\"}\n");
    o.args.push_back("-tcp-port");
    // 70000 is above 65535, the highest port. The empty standard output shows that the waiting
    // request is not answered first.
    o.args.push_back("70000");
    Process p(binPath("tidewell-reflector"), std::move(o));
    ASSERT_EQ(p.wait(), 1);
    EXPECT_EQ(p.stdoutText(), "");
    EXPECT_NE(p.stderrText().find("TW_TCP_PORT"), std::string::npos) << p.stderrText();
}

TEST_F(HelperMode, ProbesHTTPSOverEachVersion) {
    testpeers::Caddy caddy;
    std::string input;
    for (const char* v : {"1.1", "2", "3"}) {
        input += "{\"target\":\"" + caddy.url("/") +
                 "\",\"insecure\":true,\"timeoutMs\":5000,"
                 "\"http\":{\"version\":\"" +
                 v + "\"}}\n";
    }
    // Without "insecure" the helper trusts only the system's roots, which do not know caddy's CA.
    input += "{\"target\":\"" + caddy.url("/") + "\",\"http\":{\"version\":\"2\"}}\n";
    Process p(binPath("tidewell-reflector"), helperOptions(input));
    ASSERT_EQ(p.wait(std::chrono::seconds(30)), 0);
    const auto replies = lines(p.stdoutText());
    ASSERT_EQ(replies.size(), 4u) << p.stdoutText();
    const char* want[] = {"1.1", "2", "3"};
    for (int i = 0; i < 3; ++i) {
        const auto r = parse(replies[i]);
        EXPECT_EQ(r["status"], "ok") << replies[i];
        // The version used must equal the one asked for, so a silent fallback to another version
        // fails the test.
        EXPECT_EQ(r["detail"]["httpVersion"], want[i]) << replies[i];
    }
    const auto refused = parse(replies[3]);
    // A failed probe is an ordinary reply with status "error"; the process still exits with 0, as
    // checked above.
    EXPECT_EQ(refused["status"], "error");
    EXPECT_EQ(refused["note"],
              "已尝试 IPv4 127.0.0.1。服务器不支持 HTTP/2，已按设置失败，没有降级");
}

}  // namespace
}  // namespace tw::e2e
