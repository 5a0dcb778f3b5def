// Hostile requests against the built server: cloud metadata addresses in every spelling and behind
// redirects (inside a network namespace of the test's own, so nothing leaves the machine), header
// texts that would add requests of their own, and numbers beyond the double range at every entry
// point.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "server/common/json.hpp"
#include "server/common/secret_hash.hpp"
#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/process.hpp"

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;
using Json = server::json::Value;

// The tests compare whole bodies, closing newline included, so any change of wording in the
// server's answer has to be made here too.
const std::string forbiddenAnswer =
    "{\"error\":\"forbidden_target\",\"message\":\"远程节点默认不探测本机、内网、链路本地或云"
    "元数据地址。管理员开放局域网后才能测这些地址\"}\n";
// Shared by the node's job request and the center's login: both must give exactly this text with
// status 400.
const std::string unreadableBody = "{\"error\":\"bad_request\",\"message\":\"请求内容无法解析\"}\n";

// A failed parse is recorded without stopping the test, and the caller goes on with a default
// value.
Json parse(const std::string& text) {
    auto v = server::json::readFirst(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? *v : Json();
}

// A final newline adds no empty entry: "a\nb\n" gives two lines, so the size equals the number of
// replies. An empty line in the middle is kept and counted.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The calling thread in a network namespace of its own until destruction: sockets it opens and
// processes it starts meanwhile live there, with nothing but a loopback interface.
class NetNamespace {
  public:
    // Nothing is thrown: the first step that fails leaves its reason in why_ and ends the setup,
    // and the test asks unusable() before relying on the namespace. The old namespace is opened
    // before unshare, because afterwards the destructor would have no way back to it.
    NetNamespace() {
        // thread-self and not self, since unshare moves only the calling thread and self would
        // name the main thread's namespace. O_CLOEXEC keeps the descriptor out of the programs
        // started later.
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0) {
            why_ =
                std::string("cannot open the current network namespace: ") + std::strerror(errno);
            return;
        }
        if (::unshare(CLONE_NEWNET) != 0) {
            why_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno) +
                   " (needs root or CAP_SYS_ADMIN)";
            return;
        }
        // Set before the remaining checks, so the destructor goes back to the old namespace even
        // when ip is missing or fails.
        entered_ = true;
        if (!std::filesystem::exists(ipTool)) {
            why_ = std::string(ipTool) + " (iproute2) is not installed";
            return;
        }
        if (!ip({"link", "set", "lo", "up"})) return;
    }
    // Must run on the thread that built the object, because setns moves only its caller. The
    // descriptor is closed last, as setns still needs it.
    ~NetNamespace() {
        if (entered_) ::setns(original_, CLONE_NEWNET);
        if (original_ >= 0) ::close(original_);
    }
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    // Puts an address on the namespace's loopback interface.
    bool addAddress(const std::string& address) {
        const bool v6 = address.find(':') != std::string::npos;
        // A /128 covers just the one address. nodad turns off duplicate address detection, which
        // may hold a new IPv6 address in a tentative state where bind refuses it.
        if (v6) return ip({"-6", "addr", "add", address + "/128", "dev", "lo", "nodad"});
        return ip({"addr", "add", address + "/32", "dev", "lo"});
    }

    // Empty when the namespace is usable; otherwise why not.
    const std::string& unusable() const { return why_; }

  private:
    static constexpr const char* ipTool = "/usr/sbin/ip";

    // The first failure sticks: once why_ is set, further calls return false without starting a
    // process. A caller can therefore ignore the results of many addAddress calls and look at
    // unusable() once, which names the command that failed first.
    bool ip(std::vector<std::string> args) {
        if (!why_.empty()) return false;
        Process p(ipTool, ProcessOptions{.args = args});
        const auto status = p.wait(10s);
        if (status == 0) return true;
        std::string cmd = "ip";
        for (const auto& a : args) cmd += " " + a;
        why_ = cmd + " failed: " + p.stderrText();
        return false;
    }

    // -1 means nothing was opened; zero is a valid descriptor, hence the >= 0 test in the
    // destructor.
    int original_ = -1;
    bool entered_ = false;
    std::string why_;
};

// A TCP listener that never accepts by itself: connections made to it wait in its backlog,
// where the test finds them.
class Backlog {
  public:
    // With port 0 the kernel picks a free port, which port() then reports. A failed bind or listen
    // is kept for ok() and error(), so the caller must check ok() before trusting a count of zero.
    explicit Backlog(const std::string& address, int port = 0) {
        const bool v6 = address.find(':') != std::string::npos;
        // Nonblocking because pending() accepts until the queue is empty and would otherwise hang
        // there. Close-on-exec keeps servers started later from holding the listener open.
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Large enough and aligned for both families, so one buffer serves bind and getsockname.
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
            len = sizeof *a;
        }
        // The kernel completes handshakes for a listening socket by itself, so a client's connect
        // succeeds though nobody accepts. A job from tcpJob probes every 200 ms for 2 s, about ten
        // connections, well within the 64 asked for.
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, 64) == 0;
        // errno is read before getsockname can overwrite it. When bind fails, listen is not
        // called, so the text is bind's.
        if (!ok_) error_ = address + ": " + std::strerror(errno);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        // Read back from the socket, since with port 0 the argument does not tell the real port.
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    ~Backlog() { ::close(fd_); }
    Backlog(const Backlog&) = delete;
    Backlog& operator=(const Backlog&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    int port() const { return port_; }

    // Connections waiting right now (each taken off and closed).
    int pending() {
        // Counting empties the queue, so a second call reports only connections that arrived in
        // between. An empty queue makes accept4 fail, which ends the loop.
        int n = 0;
        while (true) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return n;
            ::close(c);
            ++n;
        }
    }
    // Whether a connection arrives within the limit.
    bool waitForOne(std::chrono::milliseconds limit) {
        // A listening socket turns readable when a connection is ready to accept. Polling does not
        // take it off, so a following pending() still counts it. Timeout and error both give
        // false.
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    bool ok_ = false;
    std::string error_;
};

// An HTTP server that answers every request with a redirect to `location`. Its socket is opened
// by the constructing thread, so it lives in that thread's network namespace.
class Redirector {
  public:
    Redirector(const std::string& address, std::string location) : location_(std::move(location)) {
        fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin6_port);
        // Started last, because serve() reads fd_ and location_ without a lock and they must not
        // change any more. After a failed bind there is no thread, and joinable() tells the
        // destructor so.
        if (ok_) thread_ = std::thread([this] { serve(); });
    }
    ~Redirector() {
        // The order matters: closing the socket before the join would leave serve() polling a
        // descriptor number that may already belong to something else. An idle server notices the
        // flag within 100 ms; a client that stalls in its request can delay the join by 5 s.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    Redirector(const Redirector&) = delete;
    Redirector& operator=(const Redirector&) = delete;

    bool ok() const { return ok_; }
    int port() const { return port_; }
    int served() const { return served_; }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short timeout brings the loop back to stop_ regularly; without it an idle server
            // could never be joined.
            if (::poll(&p, 1, 100) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            char buf[4096];
            // The header may arrive in pieces, so reading goes on to the blank line that ends it.
            // Closing a socket with unread input can reset the connection and lose the answer.
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                // A client that falls silent for 5 s ends the reading but is still sent the
                // redirect, as is one that closes early.
                if (::poll(&q, 1, 5000) <= 0) break;
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            // The zero length tells the client that the answer is complete without a body, and
            // close matches the one request served per connection.
            const std::string answer = "HTTP/1.1 302 Found\r\nLocation: " + location_ +
                                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            // Counted before the answer leaves: the prober may report the sample, and the test
            // read the count, before this thread runs again.
            ++served_;
            (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    std::string location_;
    int fd_ = -1;
    int port_ = 0;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
    std::thread thread_;
};

// A node with its control listener on loopback.
struct Node {
    // Chosen before the process starts, because the constructor passes it on the command line and
    // post() connects to it.
    int control = freePort();
    std::unique_ptr<Process> proc;

    // Returns once the node has logged that its control port listens, so a request sent right
    // afterwards is not refused. EXPECT is used because the fatal ASSERT macros cannot be used in
    // a constructor.
    explicit Node(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"-mode", "node", "-control-addr",
                                         "127.0.0.1:" + std::to_string(control)};
        args.insert(args.end(), extra.begin(), extra.end());
        proc =
            std::make_unique<Process>(binPath("tidewell-reflector"), ProcessOptions{.args = args});
        EXPECT_TRUE(proc->waitForStderr("node control listening")) << proc->stderrText();
    }
    std::optional<HttpAnswer> post(const std::string& body) const {
        HttpClient c("127.0.0.1", control);
        return c.request("POST", "/v1/jobs", body);
    }
};

std::string tcpJob(const std::string& target, int port) {
    return R"({"target":")" + target + R"(","port":)" + std::to_string(port) +
           R"(,"profile":"tcp-connect","intervalMs":200,"durationSec":2})";
}

// Each metadata address gets a real listener on port 80, so a probe that slipped through would
// connect and be counted. The test thus checks both the answers and, at its end, that no
// connection arrived. Nodes must be started by this thread to land in the namespace.
TEST(SafetyE2E, MetadataServicesAreNeverReachedWhateverTheSpellingOrSettings) {
    NetNamespace ns;
    const std::vector<std::string> metadata = {"169.254.169.254", "fd00:ec2::254", "169.254.170.2",
                                               "100.100.100.200", "168.63.129.16"};
    // Differs from a metadata address only in its last group, 253 against 254, so a rule that
    // blocked the whole surrounding network would fail the test.
    const std::string open = "fd00:ec2::253";  // a neighbour that is not a metadata service
    for (const auto& a : metadata) ns.addAddress(a);
    ns.addAddress(open);
    // Asked once after all addresses were added, since the first failure is kept. Lacking
    // privileges skips the test instead of failing it.
    if (!ns.unusable().empty()) GTEST_SKIP() << "no network namespace: " << ns.unusable();

    // Held by pointer because a Backlog can be neither copied nor moved.
    std::vector<std::unique_ptr<Backlog>> services;
    for (const auto& a : metadata) {
        services.push_back(std::make_unique<Backlog>(a, 80));
        ASSERT_TRUE(services.back()->ok()) << services.back()->error();
    }
    Backlog neighbour(open, 80);
    ASSERT_TRUE(neighbour.ok()) << neighbour.error();

    const std::vector<std::string> targets = {
        "fd00:ec2::254%1",        "[fd00:ec2::254%1]",  "fd00:ec2:0:0:0:0:0:254%2",
        "::ffff:169.254.169.254", "64:ff9b::a9fe:a9fe", "2002:a9fe:a9fe::1",
        "::169.254.169.254",      "169.254.170.2",      "64:ff9b::169.254.170.2",
        "100.100.100.200",        "168.63.129.16",      "2002:a83f:8110::",
    };
    // The second list allows the metadata addresses' own networks and both embedding prefixes by
    // name, so a 403 cannot come from a range that was merely left closed.
    const std::vector<std::vector<std::string>> settings = {
        {"-allow-private"},
        {"-allow-nets",
         "fd00::/8,169.254.0.0/16,100.64.0.0/10,168.63.0.0/16,64:ff9b::/96,"
         "2002::/16"},
    };
    for (const auto& s : settings) {
        Node node(s);
        for (const auto& t : targets) {
            auto a = node.post(tcpJob(t, 80));
            ASSERT_TRUE(a) << t;
            EXPECT_EQ(a->status, 403) << t << " with " << s[0] << ": " << a->body;
            // The body is compared only for a 403, so a wrong status is not reported twice.
            if (a->status == 403) {
                EXPECT_EQ(a->body, forbiddenAnswer) << t;
            }
        }
        // The http profile's fixed address is held to the same rule.
        for (const char* resolve : {"fd00:ec2::254%1", "[fd00:ec2::254%1]", "::169.254.169.254"}) {
            auto a =
                node.post(R"({"target":"http://metadata.test/latest/meta-data","profile":"http",)"
                          R"("intervalMs":1000,"durationSec":2,"http":{"resolve":")" +
                          std::string(resolve) + R"("}})");
            ASSERT_TRUE(a) << resolve;
            EXPECT_EQ(a->status, 403) << resolve << ": " << a->body;
        }
        // A redirect toward a metadata service is not followed, whatever the settings.
        for (const char* location :
             {"http://169.254.169.254/latest/meta-data/", "http://[fd00:ec2::254]/latest/",
              "http://100.100.100.200/latest/meta-data/"}) {
            // The redirector sits on the permitted neighbour, so the job itself is accepted with
            // 201 and only the second hop is forbidden. Its port is picked by the kernel because
            // the neighbour's listener holds port 80.
            Redirector redirector(open, location);
            ASSERT_TRUE(redirector.ok());
            auto a = node.post(R"({"target":"http://[)" + open +
                               "]:" + std::to_string(redirector.port()) +
                               R"(/","profile":"http","intervalMs":1000,"durationSec":2})");
            ASSERT_TRUE(a);
            ASSERT_EQ(a->status, 201) << a->body;
            HttpClient s("127.0.0.1", node.control);
            ASSERT_TRUE(
                s.openStream("/v1/jobs/" + parse(a->body)["jobId"].get<std::string>() + "/stream"));
            // A sample event ends with its object's brace and a blank line. Waiting for it ensures
            // that a probe has finished before served() is read.
            const std::string text = s.readUntil("}\n\n", 10s);
            EXPECT_NE(text.find("event: sample\ndata: "), std::string::npos) << text;
            EXPECT_GE(redirector.served(), 1) << location;
        }
        // The neighbour is probed, which shows that connections would be seen.
        auto reachable = node.post(tcpJob(open, 80));
        ASSERT_TRUE(reachable);
        EXPECT_EQ(reachable->status, 201) << reachable->body;
        // 201 only says that the job was accepted; the connection follows later, so it is waited
        // for before the count.
        EXPECT_TRUE(neighbour.waitForOne(10s));
        EXPECT_GE(neighbour.pending(), 1);
    }
    // Counted after both settings. These queues were never emptied before, so a connection from
    // any earlier step would still show.
    for (size_t i = 0; i < services.size(); ++i) {
        EXPECT_EQ(services[i]->pending(), 0) << metadata[i];
    }
}

// The same texts go through a node and through the helper. In JSON the line breaks are escapes and
// become real ones only when parsed, which is when they could split a header. The listener never
// answers; it only shows whether anyone connected.
TEST(SafetyE2E, HeaderTextsWithLineBreaksSendNothingThroughANodeOrTheHelper) {
    Backlog web("127.0.0.1");
    ASSERT_TRUE(web.ok()) << web.error();
    const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/";
    // The doubled backslashes leave \r\n as an escape in the JSON text. Sent raw, the value would
    // end the first request after Referer and start a DELETE.
    const std::string second = "\\r\\n\\r\\nDELETE /all HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n";
    const struct {
        const char* key;
        std::string value;  // as written in JSON
        const char* note;
    } cases[] = {
        {"userAgent", "x\\r\\nX-Injected: 1", "User-Agent 不能包含回车、换行或空字符"},
        {"referer", "http://a/" + second, "Referer 不能包含回车、换行或空字符"},
        {"cookies", "a=1\\nX-Injected: 1", "Cookies 不能包含回车、换行或空字符"},
        {"cookies", "a=1\\u0000b", "Cookies 不能包含回车、换行或空字符"},
    };

    // The target is on loopback, which a node does not probe by default, so without this flag the
    // header check would not be reached.
    Node node({"-allow-private"});
    for (const auto& c : cases) {
        auto a = node.post(R"({"target":")" + url +
                           R"(","profile":"http","intervalMs":1000,)"
                           R"("durationSec":2,"http":{")" +
                           c.key + R"(":")" + c.value + R"("}})");
        ASSERT_TRUE(a);
        ASSERT_EQ(a->status, 201) << a->body;
        const std::string id = parse(a->body)["jobId"];
        HttpClient s("127.0.0.1", node.control);
        ASSERT_TRUE(s.openStream("/v1/jobs/" + id + "/stream"));
        const std::string text = s.readUntil("}\n\n", 10s);
        const size_t data = text.find("event: sample\ndata: ");
        ASSERT_NE(data, std::string::npos) << text;
        // 20 is the length of the searched text: 13 for "event: sample", 1 for the newline and 6
        // for "data: ". The object starts right behind it.
        const Json sample = parse(text.substr(data + 20));
        EXPECT_EQ(sample["status"], "error") << c.key << ": " << sample.dump();
        EXPECT_EQ(sample["note"], c.note) << c.key;
        // A second connection, since the first one is still taken up by the stream.
        HttpClient d("127.0.0.1", node.control);
        EXPECT_EQ(d.request("DELETE", "/v1/jobs/" + id)->status, 204);
    }

    std::string input;
    for (const auto& c : cases) {
        // The helper reads one request per line. The breaks inside the values are still escapes
        // here, so each case stays on a single line.
        input += R"({"target":")" + url + R"(","http":{")" + c.key + R"(":")" + c.value + "\"}}\n";
    }
    Process helper(binPath("tidewell-reflector"),
                   ProcessOptions{.args = {"-mode", "helper"}, .stdinText = input});
    ASSERT_EQ(helper.wait(20s), 0) << helper.stderrText();
    const auto replies = lines(helper.stdoutText());
    // Fatal on a mismatch, because the loop below uses the reply's index to look into cases.
    ASSERT_EQ(replies.size(), std::size(cases)) << helper.stdoutText();
    for (size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i], std::string(R"({"status":"error","kind":"query","note":")") +
                                  cases[i].note + "\"}");
    }
    // Checked last, so it covers both the node's jobs and the helper's requests.
    EXPECT_EQ(web.pending(), 0);
}

// 1e999 and -1e400 are well-formed JSON numbers, but a double ends near 1.8e308. They must be
// answered like other unreadable input, and the process has to stay alive.
TEST(SafetyE2E, NumbersBeyondTheDoubleRangeGetTheOrdinaryAnswers) {
    // A job request.
    {
        Node node({"-allow-private"});
        for (const char* body : {R"({"target":"127.0.0.1","port":80,"profile":"tcp-connect",)"
                                 R"("timeoutMs":1e999})",
                                 R"({"target":"127.0.0.1","port":-1e400,"profile":"dns"})"}) {
            auto a = node.post(body);
            ASSERT_TRUE(a);
            EXPECT_EQ(a->status, 400) << body;
            EXPECT_EQ(a->header("content-type"), "application/json; charset=utf-8");
            EXPECT_EQ(a->body, unreadableBody);
        }
        // Shows that the node still serves after both bodies.
        HttpClient c("127.0.0.1", node.control);
        EXPECT_EQ(c.request("GET", "/v1/info")->status, 200);
    }
    // Helper mode answers the line and goes on with the next.
    {
        Process helper(binPath("tidewell-reflector"),
                       ProcessOptions{.args = {"-mode", "helper"},
                                      .stdinText = "{\"target\":\"x\",\"timeoutMs\":1e999}\n"
                                                   "{\"port\":-1e400}\n"
                                                   "{\"profile\":\"dns\"}\n"});
        ASSERT_EQ(helper.wait(20s), 0) << helper.stderrText();
        // Comparing the whole list checks number and order too. The third line parses, so its note
        // is about the profile and not about reading the request.
        EXPECT_EQ(lines(helper.stdoutText()),
                  (std::vector<std::string>{
                      R"({"status":"error","kind":"query","note":"请求无法解析"})",
                      R"({"status":"error","kind":"query","note":"请求无法解析"})",
                      R"({"status":"error","kind":"query","note":"本机引擎目前只负责 HTTP 探测"})",
                  }));
    }
    // A center: its login, then its directory while it serves and at its start.
    const std::string dir = makeTempDir();
    writeFile(dir + "/groups.json", R"({"groups":[{"id":"ops"}]})");
    // Only hashes are stored; the login below sends the plain "pw-alice".
    writeFile(dir + "/tokens.json",
              R"({"tokens":[{"id":"1","group":"ops","account":"alice","tokenHash":")" +
                  server::hashSecret("api-alice") + R"(","passwordHash":")" +
                  server::hashSecret("pw-alice") + R"("}]})");
    std::filesystem::create_directory(dir + "/servers");
    const int port = freePort();
    // Kept for two starts on the same directory: one while it is readable, one after a.json has
    // been added.
    const std::vector<std::string> args = {"-mode",         "center",
                                           "-center-dir",   dir,
                                           "-control-addr", "127.0.0.1:" + std::to_string(port)};
    {
        Process center(binPath("tidewell-reflector"), ProcessOptions{.args = args});
        ASSERT_TRUE(center.waitForStderr("control listening")) << center.stderrText();
        auto login = [&](const std::string& body) {
            HttpClient c("127.0.0.1", port);
            return c.request("POST", "/v1/center/login", body);
        };
        // The credentials are right, so the 400 can only come from n; the same login without it
        // gets 200.
        auto big = login(R"({"account":"alice","password":"pw-alice","n":1e999})");
        ASSERT_TRUE(big);
        EXPECT_EQ(big->status, 400);
        EXPECT_EQ(big->body, unreadableBody);
        EXPECT_EQ(login(R"({"account":"alice","password":"pw-alice"})")->status, 200);

        // Written while the center runs. The login that just succeeded now gets 500, so a changed
        // directory takes effect without a restart.
        writeFile(dir + "/servers/a.json",
                  R"({"id":"a","controlUrl":"http://192.0.2.1","groups":["ops"],"w":-1e400})");
        auto broken = login(R"({"account":"alice","password":"pw-alice"})");
        ASSERT_TRUE(broken);
        EXPECT_EQ(broken->status, 500);
        EXPECT_EQ(broken->body, "{\"error\":\"config\",\"message\":\"中心配置无法读取\"}\n");
        center.signal(SIGTERM);
        EXPECT_EQ(center.wait(10s), 0);
    }
    // The unreadable file is still there, so this start must end with status 1 and name the file
    // on stderr.
    Process refused(binPath("tidewell-reflector"), ProcessOptions{.args = args});
    EXPECT_EQ(refused.wait(10s), 1);
    EXPECT_NE(refused.stderrText().find("中心配置无法读取: parse " + dir +
                                        "/servers/a.json: invalid JSON"),
              std::string::npos)
        << refused.stderrText();
    // The error_code overload does not throw, so a failed cleanup cannot fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace tw::e2e
