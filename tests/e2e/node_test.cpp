// The probe node as its clients meet it: the built server in mode "node" or "both" on loopback,
// driven over HTTP and HTTPS by a small client and by curl, probing its own reflector, dnsmasq
// and in-test peers; start-up lines, refusals, streams, stops and shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <regex>
#include <thread>

#include "server/common/json.hpp"
#include "server/credential/credential.hpp"
#include "server/httpprobe/http_test_peers.hpp"
#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/process.hpp"

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;
using Json = server::json::Value;

// A self-signed P-256 certificate and its key in a fresh temporary directory. The members are
// initialized in declaration order, so dir has to stay above cert and key, whose paths are built
// from it. Being self-signed, the certificate is its own root: the same file is given to the
// server and to the clients as the CA file.
struct Certificate {
    std::string dir = makeTempDir();
    std::string cert = dir + "/cert.pem";
    std::string key = dir + "/key.pem";
    Certificate() {
        // The subjectAltName lists the loopback IP as well as localhost because the clients
        // connect by IP and check the certificate; a DNS entry alone would not match an IP
        // address. All openssl output is discarded, so the exit status is the one sign of failure.
        const std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
            key + " -out " + cert + " >/dev/null 2>&1";
        // A non-fatal check, since the ASSERT macros return from the enclosing function and cannot
        // be used in a constructor. A test goes on after a failure here and then fails at its
        // first TLS step.
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
};

// How a test varies the node it starts. It is an aggregate filled with designated initializers,
// which must follow the declaration order: args before tls, tls before waitReady. The tls pointer
// is borrowed, and NodeProcess reads it only while constructing, copying the paths.
struct NodeOptions {
    std::string mode = "node";
    std::vector<std::string> args;
    const Certificate* tls = nullptr;
    std::string controlHost = "127.0.0.1";
    // Cleared by a test whose server is expected to exit on its own; that test waits for the exit
    // instead of for the listening line.
    bool waitReady = true;
};

// The server binary with a control listener on a free loopback port.
struct NodeProcess {
    // The ports are picked by the member initializers, before the constructor body runs, because
    // the command line has to name them. Tests then use the same numbers to aim probes at the
    // node's own reflector.
    int control = freePort();
    int tcp = freePort();
    int udp = freePort();
    bool tls = false;
    std::string caFile;
    std::unique_ptr<Process> proc;

    // Builds the command line, starts the server and, unless told otherwise, returns only after
    // the control listener has been announced, so that a test may connect at once. The flags
    // shared by all tests come first, then TLS, then the test's own.
    explicit NodeProcess(NodeOptions o = {}) {
        std::vector<std::string> args = {
            "-mode",         o.mode,
            "-control-addr", o.controlHost + ":" + std::to_string(control),
            "-bind",         "127.0.0.1",
            "-tcp-port",     std::to_string(tcp),
            "-udp-port",     std::to_string(udp)};
        if (o.tls) {
            // Remembered so that client() and url() speak HTTPS and check the server against this
            // certificate without the test having to say so again.
            tls = true;
            caFile = o.tls->cert;
            args.insert(args.end(), {"-tls-cert", o.tls->cert, "-tls-key", o.tls->key});
        }
        args.insert(args.end(), o.args.begin(), o.args.end());
        proc =
            std::make_unique<Process>(binPath("tidewell-reflector"), ProcessOptions{.args = args});
        if (o.waitReady) {
            // This text is the common start of the plain line "node control listening on" and of
            // "node control listening with TLS on", so one wait serves both kinds of node.
            EXPECT_TRUE(proc->waitForStderr("node control listening")) << proc->stderrText();
        }
    }

    // Each call makes a separate client. Tests rely on this to keep one connection occupied by an
    // event stream while another one creates, reads or deletes jobs.
    HttpClient client() const { return HttpClient("127.0.0.1", control, tls, caFile); }

    std::string url(const std::string& path) const {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(control) +
               path;
    }
};

// Parse failures are recorded with the offending text but do not end the test: the function
// returns a value, so a fatal assertion cannot be used, and the caller gets a default Json
// instead.
Json parse(const std::string& text) {
    auto v = server::json::readFirst(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? *v : Json();
}

std::map<std::string, std::string> bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
}

// curl's standard output and exit status.
std::pair<int, std::string> curl(const std::vector<std::string>& args) {
    // Each argument is put in single quotes, so the shell passes on the double quotes of a JSON
    // body, the blanks of a header and the bar in "|%{http_code}" unchanged. An argument must
    // therefore contain no single quote. With -sS there is no progress meter, while error messages
    // go to standard error, which the pipe does not capture.
    std::string cmd = "curl -sS --max-time 10";
    for (const auto& a : args) cmd += " '" + a + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Called after the output has been read to its end, so curl is never stuck on a full pipe
    // while this side waits for it. The result is a wait status, not an exit code, hence
    // WEXITSTATUS below.
    const int status = ::pclose(p);
    return {WEXITSTATUS(status), out};
}

// The text in extra is placed right after the interval, so it must begin with a comma:
// jobBody("dns", 5300, R"(,"durationSec":2)") ends in "intervalMs":200,"durationSec":2}. The
// interval of 200 ms is the shortest the node accepts; RefusalsAndLimits shows 199 being refused.
std::string jobBody(const std::string& profile, int port, const std::string& extra = "") {
    return R"({"target":"127.0.0.1","port":)" + std::to_string(port) + R"(,"profile":")" + profile +
           R"(","intervalMs":200)" + extra + "}";
}

// The "data:" lines of the sample events in a stream text.
std::vector<Json> samplesIn(const std::string& stream) {
    std::vector<Json> out;
    // The pattern includes the blank line that closes an event, so an event cut off by the end of
    // the text is left out instead of being parsed as broken JSON. Callers may thus stop reading
    // in the middle of a stream.
    static const std::regex event("event: sample\ndata: ([^\n]*)\n\n");
    for (auto it = std::sregex_iterator(stream.begin(), stream.end(), event);
         it != std::sregex_iterator(); ++it) {
        out.push_back(parse((*it)[1].str()));
    }
    return out;
}

// Polls until the job is gone (404) or the limit passes.
bool jobGone(const NodeProcess& n, const std::string& id,
             const std::map<std::string, std::string>& headers = {},
             std::chrono::seconds limit = 10s) {
    // Measured on the steady clock, which adjustments of the system time do not move. Only a 404
    // counts as gone: a failed request or a 401 keeps the loop going until the limit, so a private
    // node must be asked with its token in headers.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        // A new connection for each poll, so that one closed or broken in an earlier round cannot
        // spoil the later ones.
        auto c = n.client();
        auto a = c.request("GET", "/v1/jobs/" + id, "", headers);
        if (a && a->status == 404) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// A udp-generic job of a minute against the node's own reflector; its id, empty on failure.
std::string startMinuteJob(const NodeProcess& n) {
    // A minute is longer than any wait in the tests that use this, so when such a job ends early
    // its duration is not the cause. No token is sent and the target is loopback, so the node has
    // to be public and started with -allow-private.
    auto c = n.client();
    auto a = c.request("POST", "/v1/jobs", jobBody("udp-generic", n.udp, R"(,"durationSec":60)"));
    if (!a || a->status != 201) return "";
    return parse(a->body)["jobId"];
}

// Follows one job through its whole life on a public node: creation, snapshot, stream up to the
// end event, disappearance, then shutdown of the server. Mode "both" puts the reflector that
// answers the probes in the same process as the control listener.
TEST(NodeE2E, PublicNodeRunsAJobAgainstItsOwnReflector) {
    NodeProcess n({.mode = "both", .args = {"-allow-private"}});
    const std::string log = n.proc->stderrText();
    EXPECT_NE(log.find("node control listening on 127.0.0.1:" + std::to_string(n.control) +
                       " (no TLS; put an HTTPS reverse proxy in front if this is reachable from "
                       "the internet)"),
              std::string::npos)
        << log;
    EXPECT_TRUE(n.proc->waitForStderr(
        "node is public and bound to loopback; no control token is required"));
    EXPECT_TRUE(n.proc->waitForStderr(
        "private and loopback targets are allowed; metadata addresses stay blocked"));
    // Checked after the two lines above have arrived, since a search of a log still empty would
    // pass without showing anything. StartUpLinesAndFailures has the opposite case, where
    // listening on a host name does bring the warning.
    EXPECT_EQ(n.proc->stderrText().find("WARNING"), std::string::npos);

    auto c = n.client();
    auto info = c.request("GET", "/v1/info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200);
    EXPECT_EQ(info->header("content-type"), "application/json; charset=utf-8");
    auto iv = parse(info->body);
    EXPECT_EQ(iv["authRequired"], false);
    EXPECT_EQ(iv["visibility"], "public");
    EXPECT_EQ(iv["limits"]["maxJobs"], 4);

    auto created = c.request("POST", "/v1/jobs", jobBody("tw-udp", n.udp, R"(,"durationSec":2)"));
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 201) << created->body;
    auto cv = parse(created->body);
    const std::string id = cv["jobId"];
    EXPECT_EQ(cv["resolved"].dump(), R"([{"address":"127.0.0.1","family":"IPv4"}])");
    // The expiry is written in UTC with whole seconds; a fraction or a numeric offset would not
    // match, because regex_match has to cover the entire string.
    EXPECT_TRUE(std::regex_match(cv["expiresAt"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

    auto snap = c.request("GET", "/v1/jobs/" + id);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->status, 200);
    // The snapshot may be taken before the first probe has finished, so zero is as valid as any
    // later number.
    EXPECT_GE(parse(snap->body)["seq"].get<int>(), 0);

    // The stream gets a connection of its own, because its response body stays open for as long as
    // the job runs.
    auto s = n.client();
    auto head = s.openStream("/v1/jobs/" + id + "/stream");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("content-type"), "text/event-stream");
    EXPECT_EQ(head->header("cache-control"), "no-cache");
    EXPECT_EQ(head->header("x-accel-buffering"), "no");
    const std::string text = s.readUntil("event: end\ndata: {}\n\n", 10s);
    // The end event is 21 characters long: 10 for "event: end", 8 for "data: {}" and 3 line feeds.
    // Comparing the tail shows that nothing had been received behind it when reading stopped.
    EXPECT_EQ(text.substr(text.size() - 21), "event: end\ndata: {}\n\n");
    auto samples = samplesIn(text);
    // Two seconds at 200 ms give room for about ten probes. Asking for five leaves margin on a
    // slow machine and still shows that the job kept probing.
    ASSERT_GE(samples.size(), 5u);
    for (size_t i = 0; i < samples.size(); ++i) {
        // The stream was opened after the job had been created and read once, yet its first sample
        // must be number 1: what was measured before the client connected is not lost. The summary
        // in each sample counts up to that sample, so at i = 2 both seq and sent are 3.
        EXPECT_EQ(samples[i]["seq"], i + 1);
        EXPECT_EQ(samples[i]["status"], "ok") << samples[i].dump();
        EXPECT_EQ(samples[i]["kind"], "probe");
        EXPECT_TRUE(samples[i].contains("rttMs"));
        EXPECT_EQ(samples[i]["detail"]["address"], "127.0.0.1");
        EXPECT_EQ(samples[i]["summary"]["sent"], i + 1);
        EXPECT_EQ(samples[i]["summary"]["probeLossPct"], 0);
    }
    // The job is over: the stream's body ended and the job is gone.
    auto end = s.readBody(5s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->empty());
    EXPECT_TRUE(jobGone(n, id));
    // The reflector answered every probe.
    n.proc->signal(SIGTERM);
    // A stop by SIGTERM has to be an orderly exit with status 0. The log is searched after this
    // wait, when the process has had its chance to write the line.
    EXPECT_EQ(n.proc->wait(), 0);
    EXPECT_NE(n.proc->stderrText().find("shutting down"), std::string::npos);
}

// dnsmasq on a free loopback port, answering example.com itself.
struct Dnsmasq {
    // Initialized before the constructor body, which passes it to dnsmasq and leaves it for the
    // test to use as the target port.
    int port = freePort();
    std::unique_ptr<Process> proc;
    Dnsmasq() {
        // The options cut dnsmasq off from the host's configuration, resolvers and hosts file, so
        // its answer depends on this command line alone. Staying in the foreground keeps it under
        // the control of Process, and logging to standard error is what makes the start-up line
        // below visible.
        proc = std::make_unique<Process>(
            "/usr/sbin/dnsmasq",
            ProcessOptions{.args = {"--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                    "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1",
                                    "--port=" + std::to_string(port), "--user=root", "--pid-file=",
                                    "--address=/example.com/192.0.2.1", "--log-facility=-"}});
        EXPECT_TRUE(proc->waitForStderr("started, version")) << proc->stderrText();
    }
};

// A private node over TLS, used first through curl, as an independent client that verifies the
// certificate, and then through HttpClient for the stream and the removal. dnsmasq is the target
// of the one job it creates.
TEST(NodeE2E, PrivateNodeOverHttps) {
    Certificate cert;
    Dnsmasq dns;
    // A distinctive text, so that finding it in the log could only mean the token was written
    // there. The last check of this test searches for it.
    const std::string token = "node-t0ken-never-logged";
    NodeProcess n({.args = {"-node-token", token, "-allow-private"}, .tls = &cert});
    EXPECT_TRUE(n.proc->waitForStderr("node control listening with TLS on 127.0.0.1:" +
                                      std::to_string(n.control)));
    EXPECT_TRUE(
        n.proc->waitForStderr("node is private; a control token is required and is not logged"));

    // curl, checking the certificate: the capability answer needs no token.
    auto [rc, info] = curl({"--cacert", cert.cert, n.url("/v1/info")});
    // Without a fail option curl exits with 0 for any HTTP status, so this shows that the
    // certificate was accepted and the transfer completed; the content is checked separately
    // below.
    ASSERT_EQ(rc, 0) << info;
    auto iv = parse(info);
    EXPECT_EQ(iv["authRequired"], true);
    EXPECT_EQ(iv["visibility"], "private");

    const std::string body =
        jobBody("dns", dns.port, R"(,"dnsName":"example.com","durationSec":30)");
    // The -w text follows the body directly. The node's error body ends in a line feed, which is
    // why the expected output has the status on a line of its own, as "|401".
    auto [rc2, refused] = curl({"--cacert", cert.cert, "-X", "POST", "--data", body, "-w",
                                "|%{http_code}", n.url("/v1/jobs")});
    EXPECT_EQ(refused, "{\"error\":\"unauthorized\",\"message\":\"节点口令不正确或未提供\"}\n|401");
    // Lower-case scheme and extra blanks still present the token.
    auto [rc3, created] =
        curl({"--cacert", cert.cert, "-H", "Authorization: bearer   " + token + "  ", "--data",
              body, "-w", "|%{http_code}", n.url("/v1/jobs")});
    // The last four characters are the bar and the status code. They are cut off on the next line,
    // because what remains must be plain JSON.
    ASSERT_EQ(created.substr(created.size() - 4), "|201") << created;
    const std::string id = parse(created.substr(0, created.size() - 4))["jobId"];

    auto s = n.client();
    auto head = s.openStream("/v1/jobs/" + id + "/stream", bearer(token));
    ASSERT_TRUE(head);
    ASSERT_EQ(head->status, 200);
    // Reading stops as soon as the second sample's number appears, normally in the middle of that
    // event. samplesIn then yields only the complete ones, so at least one sample is asked for,
    // not two.
    const std::string firstTwo = s.readUntil("\"seq\":2,", 10s);
    auto samples = samplesIn(firstTwo);
    ASSERT_GE(samples.size(), 1u) << firstTwo;
    EXPECT_EQ(samples[0]["status"], "ok");
    EXPECT_EQ(samples[0]["kind"], "query");
    EXPECT_EQ(samples[0]["note"], "收到 DNS 应答");

    // Removing the job ends its stream with the end event.
    auto c = n.client();
    // Sent over a second connection while s is still receiving the stream. The end event must then
    // arrive on s, whose reading continues where the earlier call stopped.
    auto removed = c.request("DELETE", "/v1/jobs/" + id, "", bearer(token));
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->status, 204);
    EXPECT_TRUE(removed->body.empty());
    const std::string rest = s.readUntil("event: end\ndata: {}\n\n", 10s);
    EXPECT_NE(rest.find("event: end\ndata: {}\n\n"), std::string::npos);
    EXPECT_TRUE(jobGone(n, id, bearer(token)));
    // A removed job is forgotten, so a repeated removal gets 404 instead of a second 204.
    auto again = c.request("DELETE", "/v1/jobs/" + id, "", bearer(token));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 404);

    n.proc->signal(SIGTERM);
    EXPECT_EQ(n.proc->wait(), 0);
    // Searched after the process has ended, so the check covers start-up, the refused and accepted
    // requests and the shutdown.
    EXPECT_EQ(n.proc->stderrText().find(token), std::string::npos);
}

TEST(NodeE2E, RefusalsAndLimits) {
    NodeProcess n({.args = {"-allow-private"}});
    auto c = n.client();
    struct Case {
        std::string method, target, body;
        int status;
        std::string answer;
    };
    // The node runs with -allow-private, yet this answer is still expected for the metadata
    // service, whether it is given as an address or by name.
    const std::string forbidden =
        "{\"error\":\"forbidden_target\",\"message\":\"远程节点默认不探测本机、内网、链路本地或云"
        "元数据地址。管理员开放局域网后才能测这些地址\"}\n";
    // Bodies are compared byte for byte, including the final line feed. On job routes an unknown
    // id gives a JSON not_found, while a path outside the API gives plain text, and a known path
    // with the wrong method gives 405. The target of 70000 letters is answered like text that is
    // not JSON.
    const std::vector<Case> cases = {
        {"POST", "/v1/jobs", R"({"target":"169.254.169.254","port":80,"profile":"tcp-connect"})",
         403, forbidden},
        {"POST", "/v1/jobs", R"({"target":"metadata.google.internal","port":80,"profile":"http"})",
         403, forbidden},
        {"POST", "/v1/jobs", R"({"target":"127.0.0.1","port":80,"profile":"ping"})", 400,
         "{\"error\":\"bad_profile\",\"message\":\"不支持的探测类型\"}\n"},
        {"POST", "/v1/jobs", R"({"TARGET":"127.0.0.1","Port":0,"PROFILE":"tcp-connect"})", 400,
         "{\"error\":\"bad_port\",\"message\":\"端口需要在 1 到 65535 之间\"}\n"},
        {"POST", "/v1/jobs", R"({"target":"127.0.0.1","port":1,"profile":"dns","intervalMs":199})",
         400, "{\"error\":\"bad_interval\",\"message\":\"发送间隔超出节点允许的范围\"}\n"},
        {"POST", "/v1/jobs", R"({"target":")" + std::string(70000, 'a') + R"("})", 400,
         "{\"error\":\"bad_request\",\"message\":\"请求内容无法解析\"}\n"},
        {"POST", "/v1/jobs", "not json", 400,
         "{\"error\":\"bad_request\",\"message\":\"请求内容无法解析\"}\n"},
        {"GET", "/v1/jobs/0123456789abcdef0123456789abcdef", "", 404,
         "{\"error\":\"not_found\",\"message\":\"任务不存在或已结束\"}\n"},
        {"DELETE", "/v1/jobs/nope", "", 404,
         "{\"error\":\"not_found\",\"message\":\"任务不存在或已结束\"}\n"},
        {"GET", "/v1/jobs/nope/stream", "", 404,
         "{\"error\":\"not_found\",\"message\":\"任务不存在或已结束\"}\n"},
        {"GET", "/v1/nothing", "", 404, "404 page not found\n"},
        {"GET", "/elsewhere", "", 404, "404 page not found\n"},
        {"PUT", "/v1/info", "", 405, "Method Not Allowed\n"},
    };
    for (const auto& k : cases) {
        // A fresh client per case, so a connection the server closes after one refusal has no
        // effect on the next request.
        auto client = n.client();
        auto a = client.request(k.method, k.target, k.body);
        ASSERT_TRUE(a) << k.target;
        EXPECT_EQ(a->status, k.status) << k.body.substr(0, 80);
        EXPECT_EQ(a->body, k.answer) << k.body.substr(0, 80);
    }

    // Four jobs run; the fifth is refused until one of them ends.
    std::vector<std::string> ids;
    // Four is the maxJobs value the node reports in /v1/info. The jobs have no stream attached and
    // hold their slots only because the checks below finish well within the fifteen seconds after
    // which an unwatched job ends.
    for (int i = 0; i < 4; ++i) {
        auto a = c.request("POST", "/v1/jobs", jobBody("udp-generic", n.udp));
        ASSERT_TRUE(a);
        ASSERT_EQ(a->status, 201) << a->body;
        ids.push_back(parse(a->body)["jobId"]);
    }
    auto busy = c.request("POST", "/v1/jobs", jobBody("udp-generic", n.udp));
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 429);
    EXPECT_EQ(busy->body, "{\"error\":\"busy\",\"message\":\"节点同时探测的任务已达上限\"}\n");
    ASSERT_EQ(c.request("DELETE", "/v1/jobs/" + ids[0])->status, 204);
    // The wait is needed before the next attempt: it makes sure the deleted job has left the node,
    // so that the request below does not compete with it for the slot.
    ASSERT_TRUE(jobGone(n, ids[0]));
    auto fifth = c.request("POST", "/v1/jobs", jobBody("udp-generic", n.udp));
    ASSERT_TRUE(fifth);
    EXPECT_EQ(fifth->status, 201);
}

TEST(NodeE2E, HttpJobsAndARedirectToTheMetadataAddress) {
    // The peer answers /meta with a redirect to the metadata address and any other path with its
    // default reply, which the first case expects to be reported as HTTP 200.
    testpeers::PlainServer web([](const testpeers::PlainServer::Request& r) {
        testpeers::PlainServer::Reply reply;
        if (r.target == "/meta") {
            reply.status = 302;
            reply.headers = {{"Location", "http://169.254.169.254/latest"}};
        }
        return reply;
    });
    NodeProcess n({.args = {"-allow-private"}});
    struct Case {
        std::string path, status, note;
    };
    const std::vector<Case> cases = {
        {"/health", "ok", "HTTP 200"},
        // Private targets are open on this node; the metadata address never is, not even
        // behind a redirect.
        {"/meta", "error",
         "远程节点默认不探测本机、内网、链路本地或云元数据地址。管理员开放局域网后才能测这些地址"},
    };
    for (const auto& c : cases) {
        auto client = n.client();
        // The path travels inside the target while the port is a separate field; the node joins
        // them, as the finalUrl check shows. An interval of 30 seconds means that no second probe
        // falls within the 10 seconds of reading, so exactly one sample can be required.
        const std::string body = R"({"target":"127.0.0.1)" + c.path + R"(","port":)" +
                                 std::to_string(web.port) +
                                 R"(,"profile":"http","intervalMs":30000,"http":{"Method":"get"}})";
        auto a = client.request("POST", "/v1/jobs", body);
        ASSERT_TRUE(a);
        ASSERT_EQ(a->status, 201) << a->body;
        const std::string id = parse(a->body)["jobId"];
        auto s = n.client();
        ASSERT_TRUE(s.openStream("/v1/jobs/" + id + "/stream"));
        auto samples = samplesIn(s.readUntil("}\n\n", 10s));
        ASSERT_EQ(samples.size(), 1u) << c.path;
        EXPECT_EQ(samples[0]["status"], c.status) << samples[0].dump();
        EXPECT_EQ(samples[0]["kind"], "query");
        EXPECT_EQ(samples[0]["note"], c.note);
        // The reported address is the one the redirect pointed to, although the request to it was
        // refused, so a user can see which hop was blocked.
        EXPECT_EQ(samples[0]["detail"]["finalUrl"],
                  c.path == "/meta" ? "http://169.254.169.254/latest"
                                    : "http://127.0.0.1:" + std::to_string(web.port) + c.path);
        EXPECT_EQ(client.request("DELETE", "/v1/jobs/" + id)->status, 204);
    }
    // One request for each of the two jobs: the refused redirect caused no retry of the first
    // address.
    EXPECT_EQ(web.requests().size(), 2u);
}

// The default node, without -allow-private, refuses even its own reflector. Apart from that flag
// the request is the same as the one RefusalsAndLimits gets a 201 for.
TEST(NodeE2E, LoopbackTargetsNeedTheSwitch) {
    NodeProcess n;
    EXPECT_EQ(n.proc->stderrText().find("private and loopback targets are allowed"),
              std::string::npos);
    auto c = n.client();
    auto a = c.request("POST", "/v1/jobs", jobBody("udp-generic", n.udp));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 403);
    EXPECT_EQ(parse(a->body)["error"], "forbidden_target");
}

TEST(NodeE2E, LeavingTheStreamStopsTheJob) {
    NodeProcess n({.args = {"-allow-private"}});
    const std::string id = startMinuteJob(n);
    ASSERT_FALSE(id.empty());
    {
        auto s = n.client();
        ASSERT_TRUE(s.openStream("/v1/jobs/" + id + "/stream"));
        // Waiting for a sample makes sure the stream was attached and running before it is
        // dropped; otherwise the test could measure a job that nobody had ever watched.
        EXPECT_NE(s.readUntil("event: sample", 5s).find("event: sample"), std::string::npos);
    }  // the connection closes here
    // Five seconds is below both other ways for this job to end, the fifteen seconds without a
    // stream and its own duration of sixty, so success can only come from the closed connection.
    EXPECT_TRUE(jobGone(n, id, {}, 5s));
}

TEST(NodeE2E, AJobNobodyStreamsEndsAfterFifteenSeconds) {
    NodeProcess n({.args = {"-allow-private"}});
    auto c = n.client();
    const std::string id = startMinuteJob(n);
    ASSERT_FALSE(id.empty());
    const auto start = std::chrono::steady_clock::now();
    // Snapshots do not keep it alive.
    auto snap = c.request("GET", "/v1/jobs/" + id);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->status, 200);
    EXPECT_TRUE(jobGone(n, id, {}, 25s));
    // The clock is started after the node has created the job, so the measured time can be a
    // little under fifteen seconds; hence 14 as the lower bound. The polls in jobGone are
    // snapshots too and must not prolong the job.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 14s);
}

TEST(NodeE2E, CenterCredentials) {
    const std::string key = "shared-center-key-value";
    // The identifier is given with blanks around it, yet a credential minted for "edge-1" is
    // accepted below, so the blanks cannot be part of the name the node compares.
    NodeProcess n({.args = {"-center-key", key, "-server-id", " edge-1 ", "-allow-private"}});
    EXPECT_TRUE(
        n.proc->waitForStderr("node is private; a control token is required and is not logged"));
    const auto now = std::chrono::system_clock::now();
    const std::string good = server::mintCredential("edge-1", now + 5min, key).value();
    // Signed with the same key and equally fresh, differing only in the server name. Its 401 shows
    // that a credential is bound to one server and that a valid signature alone is not enough.
    const std::string other = server::mintCredential("edge-2", now + 5min, key).value();
    auto c = n.client();
    EXPECT_EQ(c.request("POST", "/v1/jobs", jobBody("udp-generic", n.udp))->status, 401);
    EXPECT_EQ(c.request("POST", "/v1/jobs", jobBody("udp-generic", n.udp), bearer(other))->status,
              401);
    auto a = c.request("POST", "/v1/jobs", jobBody("udp-generic", n.udp), bearer(good));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 201);
    n.proc->signal(SIGTERM);
    EXPECT_EQ(n.proc->wait(), 0);
    EXPECT_EQ(n.proc->stderrText().find(key), std::string::npos);
}

TEST(NodeE2E, StartUpLinesAndFailures) {
    // A public node on a host name is exposed, whatever the name points at.
    {
        // The listener is on loopback in practice, but the decision is made on the host name, not
        // on what it resolves to. The expected text also pins the caps a public node announces,
        // such as jobs=4 and a duration of two minutes.
        NodeProcess n({.controlHost = "localhost"});
        EXPECT_TRUE(n.proc->waitForStderr(
            "WARNING: this node is PUBLIC. Anyone who can reach localhost:" +
            std::to_string(n.control) +
            " can start bounded probes. Set TW_NODE_TOKEN or -node-token to require a control "
            "token. Caps stay on: jobs=4 duration=2m0s interval>=200ms probes/s=20 "
            "bandwidth=262144B/s"));
    }
    // A center key without a server identifier.
    {
        NodeProcess n({.args = {"-center-key", "k"}});
        EXPECT_TRUE(
            n.proc->waitForStderr("设置了中心密钥但没有 TW_SERVER_ID，将不接受中心签发的短期凭证"));
    }
    // Certificate files that cannot be read end the process through the listener queue.
    {
        // The directory exists and the files do not, so the error is about the missing
        // certificate. The listening line is still expected, which means that line alone does not
        // prove a TLS listener is serving.
        const std::string dir = makeTempDir();
        NodeProcess n({.args = {"-tls-cert", dir + "/none.pem", "-tls-key", dir + "/none.key"},
                       .waitReady = false});
        EXPECT_EQ(n.proc->wait(), 1);
        const std::string log = n.proc->stderrText();
        EXPECT_NE(log.find("node control listening with TLS on"), std::string::npos) << log;
        EXPECT_NE(
            log.find("listener stopped: open " + dir + "/none.pem: no such file or directory"),
            std::string::npos)
            << log;
    }
    // A control address already in use is fatal before anything serves.
    {
        // This node stays alive to the end of the block and so keeps the port occupied while the
        // second process tries to bind it. The second one is awaited directly, since it has to
        // exit by itself with status 1.
        NodeProcess first;
        const std::string addr = "127.0.0.1:" + std::to_string(first.control);
        Process clash(binPath("tidewell-reflector"),
                      ProcessOptions{.args = {"-mode", "node", "-control-addr", addr}});
        EXPECT_EQ(clash.wait(), 1);
        EXPECT_NE(clash.stderrText().find("control listen " + addr + ": address already in use"),
                  std::string::npos)
            << clash.stderrText();
    }
    // Reflector mode opens no control listener.
    {
        Process r(binPath("tidewell-reflector"),
                  ProcessOptions{.args = {"-bind", "127.0.0.1", "-tcp-port",
                                          std::to_string(freePort()), "-udp-port", "0"}});
        // Waiting for a late enough sign of start-up gives the absence check on the next line some
        // meaning. No -mode is passed, so this also covers the default mode.
        EXPECT_TRUE(r.waitForStderr("echo token check disabled"));
        EXPECT_EQ(r.stderrText().find("node control"), std::string::npos);
        r.signal(SIGTERM);
        EXPECT_EQ(r.wait(), 0);
    }
}

TEST(NodeE2E, ShutdownWithAnOpenStreamIsBounded) {
    NodeProcess n({.args = {"-allow-private"}});
    const std::string id = startMinuteJob(n);
    ASSERT_FALSE(id.empty());
    auto s = n.client();
    ASSERT_TRUE(s.openStream("/v1/jobs/" + id + "/stream"));
    ASSERT_NE(s.readUntil("event: sample", 5s).find("event: sample"), std::string::npos);
    // A connection that has finished a request and is merely kept open, in contrast to the one
    // busy with the stream.
    auto idle = n.client();
    ASSERT_TRUE(idle.request("GET", "/v1/info"));
    const auto start = std::chrono::steady_clock::now();
    n.proc->signal(SIGTERM);
    // The idle connection must be closed within two seconds, before the grace period of the stream
    // is over, so it is not held back by the busy one. The exit is awaited afterwards because it
    // would close both.
    EXPECT_TRUE(idle.closedByPeer(2s));
    EXPECT_EQ(n.proc->wait(10s), 0);
    // The busy stream was given its three seconds, not more.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
}

}  // namespace
}  // namespace tw::e2e
