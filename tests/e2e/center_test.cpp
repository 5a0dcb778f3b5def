// A real center process in front of real node processes: login, catalog and credentials used at
// a node, jobs proxied to a confidential node over HTTPS with a test certificate authority,
// streams relayed and ended by the client, directory edits while the center runs, and start-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <thread>

#include "server/common/json.hpp"
#include "server/common/secret_hash.hpp"
#include "tests/e2e/support/certificates.hpp"
#include "tests/e2e/support/process.hpp"

namespace tw::e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using server::json::Value;

// Starts the built server binary as separate processes and checks what a client gets over HTTP and
// what the processes write to stderr. The fixture writes a center directory, starts two nodes and
// then a center that reads the directory; its tests send requests through call() or EventStream.
// Expected answers follow from that shared directory: alice is in ops and reaches both nodes, bob
// is in lab and reaches only the confidential one. Tests rewrite the directory's files while the
// center runs, and a test that starts a further process must stop it itself. TearDown ends the
// fixture's processes and searches their logs for secrets.
constexpr std::string_view centerKey = "e2e-center-key";

// The outcome of one request. A status of 0 means that no complete HTTP answer arrived, so a
// refused connection fails a status check instead of throwing.
struct Reply {
    unsigned status = 0;
    std::string contentType;
    std::string body;

    // Parses the body anew at each call. A body that is not JSON records a test failure with
    // status and text, then yields a default Value, since EXPECT does not stop the test.
    Value json() const {
        auto v = server::json::readExactly(body);
        EXPECT_TRUE(v.ok()) << status << " " << body;
        return v.ok() ? *v : Value();
    }
    std::string error() const { return json().value("error", ""); }
    std::string message() const { return json().value("message", ""); }
};

// A blocking connection to 127.0.0.1 whose reads give up after ten seconds.
struct Connection {
    // Must stay declared before the socket, which is built from it and has to be destroyed first.
    asio::io_context io;
    tcp::socket socket{io};

    // A failed connect is not reported here. The socket stays unusable and the caller's first
    // write or read returns the error, which call() turns into status 0.
    explicit Connection(int port) {
        boost::system::error_code ec;
        socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                       ec);
        if (ec) return;
        timeval tv{10, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
};

// Sends one request on a connection of its own and reads the whole answer, so it suits only
// targets whose response ends; EventStream is for the others. An empty token sends no
// Authorization header at all, which is how tests act as an anonymous caller.
Reply call(int port, http::verb method, const std::string& target, const std::string& token = "",
           const std::string& body = "") {
    Connection c(port);
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.body() = body;
    // Has to come after the body is set, because it derives Content-Length from it. For a POST
    // with an empty body it still writes a length of 0.
    req.prepare_payload();
    boost::system::error_code ec;
    http::write(c.socket, req, ec);
    Reply r;
    if (ec) return r;
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(c.socket, buf, res, ec);
    if (ec) return r;
    r.status = res.result_int();
    r.contentType = std::string(res[http::field::content_type]);
    r.body = res.body();
    return r;
}

// A followed event stream, event by event.
class EventStream {
  public:
    // Sends the request and returns as soon as the response header is in, while the stream is
    // still running. If anything fails, status stays 0 and next() returns nothing.
    EventStream(int port, const std::string& target, const std::string& token) : c_(port) {
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, "127.0.0.1");
        if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
        boost::system::error_code ec;
        http::write(c_.socket, req, ec);
        // Beast limits a response body to a fixed size by default; a stream has no size known in
        // advance, so the limit is lifted before reading starts.
        parser_.body_limit(boost::none);
        // Reads may take in more than the header. The surplus stays in buf_, so the same buffer
        // must be passed to the later reads or the first events would be lost.
        if (!ec) http::read_header(c_.socket, buf_, parser_, ec);
        if (!ec) {
            status = parser_.get().result_int();
            contentType = std::string(parser_.get()[http::field::content_type]);
        }
    }

    // The next whole event, or nothing when the stream ended or stalled.
    std::optional<std::string> next() {
        while (true) {
            // An event ends at a blank line, and network reads may cut it anywhere. With pending_
            // holding "event: end\ndata: {}\n\neve", the blank line is found at 19, the first 21
            // characters are returned and "eve" waits for the next read.
            if (const size_t end = pending_.find("\n\n"); end != std::string::npos) {
                std::string e = pending_.substr(0, end + 2);
                pending_.erase(0, end + 2);
                return e;
            }
            // Checked only after pending_ has no whole event left, so events that arrived together
            // with the end of the response are still handed out. An unfinished remainder is
            // dropped.
            if (parser_.is_done()) return std::nullopt;
            char data[8192];
            // The parser writes body bytes straight into this local array. Pointer and size must
            // be set again before each read, because the parser advances both as it fills the
            // array and the array itself lives for one round of the loop.
            parser_.get().body().data = data;
            parser_.get().body().size = sizeof data;
            boost::system::error_code ec;
            http::read_some(c_.socket, buf_, parser_, ec);
            // This code only says that the array is full, with more body to come; the bytes in it
            // are valid and must be kept.
            if (ec == http::error::need_buffer) ec = {};
            if (ec) return std::nullopt;
            // After the read, size holds the room left over, not the amount read. With 8000 of
            // 8192 left, 192 bytes are appended.
            pending_.append(data, sizeof data - parser_.get().body().size);
        }
    }

    // Ends the connection from the client's side in the middle of the stream. Errors are ignored,
    // so it can be called when the peer has already gone.
    void close() {
        boost::system::error_code ec;
        c_.socket.shutdown(tcp::socket::shutdown_both, ec);
        c_.socket.close(ec);
    }

    unsigned status = 0;
    std::string contentType;

  private:
    Connection c_;
    beast::flat_buffer buf_;
    http::response_parser<http::buffer_body> parser_;
    std::string pending_;
};

// Returns once the process reports that it is listening, so callers can send requests at once. A
// start that fails is recorded but the process is returned all the same. Processes meant to exit
// during start-up are built directly with Process instead.
std::unique_ptr<Process> startServer(std::vector<std::string> args,
                                     std::map<std::string, std::string> env = {}) {
    auto p =
        std::make_unique<Process>(binPath("tidewell-reflector"),
                                  ProcessOptions{.args = std::move(args), .env = std::move(env)});
    EXPECT_TRUE(p->waitForStderr("control listening")) << p->stderrText();
    return p;
}

std::string jobBody(int port, int durationSec) {
    return R"({"target":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"profile":"tcp-connect","intervalMs":200,"timeoutMs":1000,"durationSec":)" +
           std::to_string(durationSec) + "}";
}

// Center directory, one open node reached with credentials and one confidential node over HTTPS
// with its own node token, and a center in front of them.
class CenterE2E : public ::testing::Test {
  protected:
    // The order matters: the files come first, then the nodes, then the center that reads the
    // files and forwards to the nodes. If the certificates cannot be made, the test body is
    // skipped but TearDown still runs, with the process pointers null.
    void SetUp() override {
        dir_ = makeTempDir();
        certs_ = makeTempDir();
        ASSERT_EQ(makeTestCertificates(certs_), "");
        openPort_ = freePort();
        // Nothing is bound to the first port yet, so a second pick could return the same number;
        // the loop repeats until they differ.
        secretPort_ = freePort();
        while (secretPort_ == openPort_) secretPort_ = freePort();

        writeFile(dir_ + "/groups.json",
                  R"({"groups":[{"id":"ops","name":"运维"},{"id":"lab","name":"Lab"}]})");
        writeTokens(true);
        fs::create_directory(dir_ + "/servers");
        writeServer("a-open.json",
                    R"("id":"open-a","name":"Open A","controlUrl":"http://127.0.0.1:)" +
                        std::to_string(openPort_) + R"(","groups":["ops"])");
        // Belongs to both groups, so alice and bob can both use it. The path and query in the
        // address must have no effect: the proxy tests still expect jobs to be found under the
        // node's own API paths. The nodeToken has to equal the -node-token given to the node
        // below.
        writeServer("b-secret.json",
                    R"("id":"secret-b","name":"Secret B","confidential":true,)"
                    R"("controlUrl":"https://localhost:)" +
                        std::to_string(secretPort_) +
                        R"(/ignored/base?x=1","groups":["ops","lab"],"nodeToken":"node-b-token")");
        // The key comes from the directory's key file.
        writeFile(dir_ + "/center.key",
                  "# shared with the nodes\n\n" + std::string(centerKey) + "\n");

        // The key equals the one in center.key and the server id equals the id in a-open.json, so
        // a credential issued by the center for that entry can be accepted here.
        openNode_ = startServer({"-mode", "node", "-control-addr",
                                 "127.0.0.1:" + std::to_string(openPort_), "-allow-private",
                                 "-center-key", std::string(centerKey), "-server-id", "open-a"});
        // Knows only its own token and gets no center key. Callers therefore reach it through the
        // center, which holds that token.
        secretNode_ = startServer({"-mode", "node", "-control-addr",
                                   "127.0.0.1:" + std::to_string(secretPort_), "-allow-private",
                                   "-node-token", "node-b-token", "-tls-cert", certs_ + "/node.crt",
                                   "-tls-key", certs_ + "/node.key"});
        centerPort_ = freePort();
        // SSL_CERT_FILE makes OpenSSL load the test authority as a trusted root, for this process
        // alone. Without it the center would refuse the confidential node's certificate.
        center_ = startServer({"-mode", "center", "-center-dir", dir_, "-control-addr",
                               "127.0.0.1:" + std::to_string(centerPort_)},
                              {{"SSL_CERT_FILE", certs_ + "/ca.crt"}});
    }
    // Asks each process to stop and expects exit code 0 within ten seconds, so every fixture test
    // also checks orderly shutdown. The logs are searched in a second loop, when all three have
    // been waited for. Pointers are null if SetUp stopped early.
    void TearDown() override {
        for (auto* p : {center_.get(), openNode_.get(), secretNode_.get()}) {
            if (!p) continue;
            p->signal(SIGTERM);
            EXPECT_EQ(p->wait(10s), 0) << p->stderrText();
        }
        // Nothing secret ever reaches a log line.
        for (auto* p : {center_.get(), openNode_.get(), secretNode_.get()}) {
            if (!p) continue;
            const std::string log = p->stderrText();
            for (const char* secret :
                 {"pw-alice", "api-alice", "api-bob", "node-b-token", "e2e-center-key"}) {
                EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
            }
            // Session tokens differ from run to run, so login() collects them for this check.
            for (const auto& t : sessionTokens_) EXPECT_EQ(log.find(t), std::string::npos);
        }
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        fs::remove_all(certs_, ignored);
    }

    // Replaces the whole token file. Only alice has a password hash, so bob can use his API token
    // but cannot log in. The comma after her entry is written inside the branch, which keeps the
    // JSON valid with and without her.
    void writeTokens(bool withAlice) {
        std::string t = R"({"tokens":[)";
        if (withAlice) {
            t += R"({"id":"1","group":"ops","account":"alice","tokenHash":")" +
                 server::hashSecret("api-alice") + R"(","passwordHash":")" +
                 server::hashSecret("pw-alice") + R"("},)";
        }
        t += R"({"id":"2","group":"lab","account":"bob","tokenHash":")" +
             server::hashSecret("api-bob") + R"("}]})";
        writeFile(dir_ + "/tokens.json", t);
    }
    // An existing file name replaces that server's entry and a new name adds one; the tests use
    // both ways to edit the running center's directory.
    void writeServer(const std::string& file, const std::string& fields) {
        writeFile(dir_ + "/servers/" + file, "{" + fields + "}");
    }

    // Returns the session token, or an empty string after recording a failure. The body goes
    // through the JSON writer, so accounts and passwords may hold characters that need escaping.
    std::string login(const std::string& account, const std::string& password) {
        server::json::Record body;
        body["account"] = account;
        body["password"] = password;
        auto r =
            call(centerPort_, http::verb::post, "/v1/center/login", "", server::json::write(body));
        EXPECT_EQ(r.status, 200u) << r.body;
        if (r.status != 200) return "";
        const std::string token = r.json().value("token", "");
        sessionTokens_.push_back(token);
        return token;
    }
    Reply center(http::verb method, const std::string& target, const std::string& token,
                 const std::string& body = "") {
        return call(centerPort_, method, target, token, body);
    }

    std::string dir_, certs_;
    int openPort_ = 0, secretPort_ = 0, centerPort_ = 0;
    std::unique_ptr<Process> openNode_, secretNode_, center_;
    std::vector<std::string> sessionTokens_;
};

TEST_F(CenterE2E, CatalogCredentialsWorkAtTheOpenNodeOnly) {
    EXPECT_NE(center_->stderrText().find("center directory " + dir_), std::string::npos);
    EXPECT_NE(center_->stderrText().find("center_key=已设置"), std::string::npos);

    // The spaces around the name are intended: the catalog below must report plain "alice".
    const std::string session = login("  alice ", "pw-alice");
    auto cat = center(http::verb::get, "/v1/center/catalog", session);
    ASSERT_EQ(cat.status, 200u) << cat.body;
    auto v = cat.json();
    EXPECT_EQ(v["account"], "alice");
    ASSERT_EQ(v["servers"].size(), 2u);
    // The index checks rely on open-a being listed before secret-b.
    const auto& open = v["servers"][0];
    EXPECT_EQ(open["id"], "open-a");
    EXPECT_EQ(open["controlUrl"], "http://127.0.0.1:" + std::to_string(openPort_));
    const auto& secret = v["servers"][1];
    EXPECT_EQ(secret["id"], "secret-b");
    EXPECT_FALSE(secret.contains("controlUrl"));
    // Searches the raw text for the port, so the confidential node's address may not show up in
    // another field either.
    EXPECT_EQ(cat.body.find(std::to_string(secretPort_)), std::string::npos);
    const std::string credential = open["credential"];

    // The credential opens the open node directly...
    auto created = call(openPort_, http::verb::post, "/v1/jobs", credential, jobBody(openPort_, 2));
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string jobId = created.json()["jobId"];
    // Deletes the job while it is still within its 2 seconds; a job that has already ended answers
    // 404 instead of 204.
    EXPECT_EQ(call(openPort_, http::verb::delete_, "/v1/jobs/" + jobId, credential).status, 204u);
    // ...and nothing else: not the node with its own token, not as a center token.
    EXPECT_EQ(call(openPort_, http::verb::post, "/v1/jobs", "", jobBody(openPort_, 2)).status,
              401u);
    EXPECT_EQ(center(http::verb::get, "/v1/center/catalog", credential).status, 401u);
}

TEST_F(CenterE2E, ConfidentialNodeOverHttpsThroughTheProxy) {
    const std::string base = "/v1/center/servers/secret-b/jobs";
    // An API token works as the bearer token directly, with no login before it.
    auto created = center(http::verb::post, base, "api-alice", jobBody(openPort_, 2));
    ASSERT_EQ(created.status, 201u) << created.body;
    EXPECT_EQ(created.contentType, "application/json; charset=utf-8");
    const std::string jobId = created.json()["jobId"];
    ASSERT_FALSE(jobId.empty());

    auto snap = center(http::verb::get, base + "/" + jobId, "api-alice");
    EXPECT_EQ(snap.status, 200u) << snap.body;

    EventStream stream(centerPort_, base + "/" + jobId + "/stream", "api-alice");
    ASSERT_EQ(stream.status, 200u);
    EXPECT_EQ(stream.contentType, "text/event-stream");
    int samples = 0;
    bool ended = false;
    // The bound keeps a stream without an end event from looping forever. Two seconds at 200 ms
    // give about ten samples, so 100 rounds are ample, and asking for at least 3 below leaves room
    // for a slow machine.
    for (int i = 0; i < 100; ++i) {
        auto e = stream.next();
        if (!e) break;
        if (e->starts_with("event: sample\ndata: {")) ++samples;
        if (*e == "event: end\ndata: {}\n\n") {
            ended = true;
            break;
        }
    }
    EXPECT_GE(samples, 3);
    EXPECT_TRUE(ended);

    // The node's own answers pass through unchanged.
    auto gone = center(http::verb::delete_, base + "/" + jobId, "api-alice");
    EXPECT_EQ(gone.status, 404u);
    EXPECT_EQ(gone.body, "{\"error\":\"not_found\",\"message\":\"任务不存在或已结束\"}\n");
    auto slash = center(http::verb::get, base + "/a%2Fb", "api-alice");
    EXPECT_EQ(slash.status, 404u);
    EXPECT_EQ(slash.error(), "not_found");
    auto badProfile = center(http::verb::post, base, "api-alice",
                             R"({"target":"127.0.0.1","port":80,"profile":"ping"})");
    EXPECT_EQ(badProfile.status, 400u);
    EXPECT_EQ(badProfile.body, "{\"error\":\"bad_profile\",\"message\":\"不支持的探测类型\"}\n");

    // Group and server checks.
    auto other = center(http::verb::post, "/v1/center/servers/open-a/jobs", "api-bob",
                        jobBody(openPort_, 2));
    EXPECT_EQ(other.status, 403u);
    EXPECT_EQ(other.error(), "forbidden");
    EXPECT_EQ(center(http::verb::post, "/v1/center/servers/nope/jobs", "api-bob", "{}").status,
              404u);
}

TEST_F(CenterE2E, ClientLeavingARelayedStreamEndsTheJob) {
    const std::string base = "/v1/center/servers/secret-b/jobs";
    auto created = center(http::verb::post, base, "api-bob", jobBody(openPort_, 60));
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string jobId = created.json()["jobId"];
    {
        EventStream stream(centerPort_, base + "/" + jobId + "/stream", "api-bob");
        // Waiting for one sample proves that the relay is running before the client leaves;
        // closing earlier would not test a stream in progress.
        auto first = stream.next();
        ASSERT_TRUE(first.has_value());
        EXPECT_TRUE(first->starts_with("event: sample\n"));
        stream.close();
    }
    // The node learns of it through the center; the job is gone well before its 60 seconds.
    bool ended = false;
    // Up to 100 tries with 100 ms between them make about 10 seconds of waiting. That is far less
    // than the job's 60, so a 404 here cannot come from the job running out.
    for (int i = 0; i < 100 && !ended; ++i) {
        ended = center(http::verb::get, base + "/" + jobId, "api-bob").status == 404;
        if (!ended) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(ended);
}

TEST_F(CenterE2E, TheOpenNodeRefusesTheClientsOwnToken) {
    // A center entry without a node token: the proxy sends no Authorization, so the node
    // refuses, even though the client's own header would have opened it.
    writeServer("c-token.json", R"("id":"open-c","name":"C","controlUrl":"http://127.0.0.1:)" +
                                    std::to_string(openPort_) + R"(","groups":["ops"])");
    auto r = center(http::verb::post, "/v1/center/servers/open-c/jobs", "api-alice",
                    jobBody(openPort_, 2));
    EXPECT_EQ(r.status, 401u);
    // The text names the node's token. The center's own 401 has a different message, so this body
    // shows that the request reached the node and was refused there.
    EXPECT_EQ(r.body, "{\"error\":\"unauthorized\",\"message\":\"节点口令不正确或未提供\"}\n");
}

TEST_F(CenterE2E, DirectoryEditsTakeEffectAtTheNextRequest) {
    // Taken before the edits, so the later checks show how a session that already exists is
    // treated.
    const std::string session = login("alice", "pw-alice");
    // The one server is secret-b, the only entry that lists lab at this point.
    ASSERT_EQ(center(http::verb::get, "/v1/center/catalog", "api-bob").json()["servers"].size(),
              1u);

    // A new server for lab appears at once.
    writeServer("c-lab.json", R"("id":"lab-c","name":"Lab C","controlUrl":"http://127.0.0.1:)" +
                                  std::to_string(openPort_) + R"(","groups":["lab"])");
    EXPECT_EQ(center(http::verb::get, "/v1/center/catalog", "api-bob").json()["servers"].size(),
              2u);

    // Moving the confidential server out of ops closes it to alice.
    writeServer("b-secret.json", R"("id":"secret-b","name":"Secret B","confidential":true,)"
                                 R"("controlUrl":"https://localhost:)" +
                                     std::to_string(secretPort_) +
                                     R"(","groups":["lab"],"nodeToken":"node-b-token")");
    EXPECT_EQ(
        center(http::verb::post, "/v1/center/servers/secret-b/jobs", session, jobBody(openPort_, 2))
            .status,
        403u);

    // A broken directory answers "config" and the center keeps running.
    writeFile(dir_ + "/groups.json", "{\"groups\": [");
    for (const auto& r : {center(http::verb::get, "/v1/center/catalog", session),
                          center(http::verb::post, "/v1/center/servers/open-a/jobs", session, "{}"),
                          call(centerPort_, http::verb::post, "/v1/center/login", "",
                               R"({"account":"alice","password":"pw-alice"})")}) {
        EXPECT_EQ(r.status, 500u);
        EXPECT_EQ(r.body, "{\"error\":\"config\",\"message\":\"中心配置无法读取\"}\n");
    }
    EXPECT_TRUE(center_->waitForStderr("center config: "));
    writeFile(dir_ + "/groups.json",
              R"({"groups":[{"id":"ops","name":"运维"},{"id":"lab","name":"Lab"}]})");
    // Restoring the file is enough; the center needs no restart and the old session still works.
    EXPECT_EQ(center(http::verb::get, "/v1/center/catalog", session).status, 200u);

    // Removing the account ends its API token at once; its session stays.
    writeTokens(false);
    EXPECT_EQ(center(http::verb::get, "/v1/center/catalog", "api-alice").status, 401u);
    EXPECT_EQ(center(http::verb::get, "/v1/center/catalog", session).status, 200u);
}

TEST_F(CenterE2E, RefusalsOfLoginCallersAndServers) {
    const std::string unauthorized =
        "{\"error\":\"unauthorized\",\"message\":\"中心口令不正确或未提供\"}\n";
    // The requests are sent while this array is being built, in the order written, and the checks
    // run afterwards. A new case must therefore not depend on the result of checking an earlier
    // one.
    const struct {
        const char* what;
        Reply reply;
        unsigned status;
        std::string body;
    } cases[] = {
        {"login body not JSON",
         call(centerPort_, http::verb::post, "/v1/center/login", "", "account=alice"), 400,
         "{\"error\":\"bad_request\",\"message\":\"请求内容无法解析\"}\n"},
        {"account in other letter case",
         call(centerPort_, http::verb::post, "/v1/center/login", "",
              R"({"account":"Alice","password":"pw-alice"})"),
         401, "{\"error\":\"unauthorized\",\"message\":\"账号或密码不正确\"}\n"},
        {"entry without a password",
         call(centerPort_, http::verb::post, "/v1/center/login", "",
              R"({"account":"bob","password":""})"),
         401, "{\"error\":\"unauthorized\",\"message\":\"账号或密码不正确\"}\n"},
        {"catalog without a token", center(http::verb::get, "/v1/center/catalog", ""), 401,
         unauthorized},
        {"proxy with an unknown token",
         center(http::verb::post, "/v1/center/servers/secret-b/jobs", "api-nobody", "{}"), 401,
         unauthorized},
        {"unknown server", center(http::verb::get, "/v1/center/servers/nope/jobs/j1", "api-bob"),
         404, "{\"error\":\"not_found\",\"message\":\"没有这台服务器\"}\n"},
        {"server of another group",
         center(http::verb::delete_, "/v1/center/servers/open-a/jobs/j1", "api-bob"), 403,
         "{\"error\":\"forbidden\",\"message\":\"这个口令不能使用该服务器\"}\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.reply.status, c.status) << c.what;
        EXPECT_EQ(c.reply.body, c.body) << c.what;
        EXPECT_EQ(c.reply.contentType, "application/json; charset=utf-8") << c.what;
    }
    EXPECT_TRUE(center_->waitForStderr("center login failed"));

    // A group without servers gets an empty list.
    writeFile(dir_ + "/groups.json", R"({"groups":[{"id":"ops"},{"id":"lab"},{"id":"idle"}]})");
    writeFile(dir_ + "/tokens.json",
              R"({"tokens":[{"group":"idle","account":"erin","tokenHash":")" +
                  server::hashSecret("api-erin") + R"("}]})");
    auto idle = center(http::verb::get, "/v1/center/catalog", "api-erin");
    EXPECT_EQ(idle.status, 200u);
    EXPECT_EQ(idle.body, "{\"account\":\"erin\",\"group\":\"idle\",\"servers\":[]}\n");
}

TEST_F(CenterE2E, GuessingPasswordsIsSlowedDown) {
    Reply last;
    int guesses = 0;
    // Stops at the first answer other than 401 and keeps it in last. The exact number of guesses
    // allowed is not fixed by the test, only that it is below 100.
    for (; guesses < 100; ++guesses) {
        last = call(centerPort_, http::verb::post, "/v1/center/login", "",
                    R"({"account":"alice","password":"guess-)" + std::to_string(guesses) + "\"}");
        if (last.status != 401) break;
    }
    EXPECT_LT(guesses, 100);
    EXPECT_EQ(last.status, 429u) << last.body;
    EXPECT_EQ(last.error(), "too_many_requests");
    EXPECT_NE(last.message().find("登录失败次数过多"), std::string::npos) << last.body;
    // The right password waits as well; the account's API token is not affected.
    auto right = call(centerPort_, http::verb::post, "/v1/center/login", "",
                      R"({"account":"alice","password":"pw-alice"})");
    EXPECT_EQ(right.status, 429u) << right.body;
    EXPECT_EQ(center(http::verb::get, "/v1/center/catalog", "api-alice").status, 200u);
}

TEST_F(CenterE2E, WithoutAKeyOnlyConfidentialServersAreListed) {
    fs::remove(dir_ + "/center.key");
    const int port = freePort();
    // A second center on the same directory, started after the key file is gone. The fixture does
    // not know it, so the test has to stop it and check its exit code itself.
    auto keyless = startServer({"-mode", "center", "-center-dir", dir_, "-control-addr",
                                "127.0.0.1:" + std::to_string(port)});
    // Bob's group has only the confidential server, which needs no credential from the center, so
    // his catalog still works.
    auto lab = call(port, http::verb::get, "/v1/center/catalog", "api-bob");
    EXPECT_EQ(lab.status, 200u) << lab.body;
    EXPECT_EQ(lab.json()["servers"].size(), 1u);
    // Alice's group includes open-a, which does need a credential. The whole catalog then fails
    // with 500; it is not shortened to the servers that remain.
    auto ops = call(port, http::verb::get, "/v1/center/catalog", "api-alice");
    EXPECT_EQ(ops.status, 500u);
    EXPECT_EQ(
        ops.body,
        "{\"error\":\"config\",\"message\":\"中心没有 center.key，不能给非保密节点签发短期凭证\"}"
        "\n");
    keyless->signal(SIGTERM);
    EXPECT_EQ(keyless->wait(10s), 0);
}

TEST_F(CenterE2E, ARedirectingNodeIsNotFollowed) {
    // A listener in the node's place that answers one request with a redirect to the real node.
    asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor is listening before the thread
    // starts, so a connection that comes early waits in the queue.
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const int port = acceptor.local_endpoint().port();
    // Shared between the test and the listener's thread. It is raised once a full request has been
    // read and before the answer is written, so when the center has the redirect the count is
    // already 1.
    std::atomic<int> served{0};
    std::thread redirector([&] {
        boost::system::error_code ec;
        tcp::socket s(io);
        acceptor.accept(s, ec);
        if (ec) return;
        beast::flat_buffer buf;
        http::request<http::string_body> req;
        http::read(s, buf, req, ec);
        if (ec) return;
        ++served;
        const std::string answer =
            "HTTP/1.1 307 Temporary Redirect\r\nLocation: https://localhost:" +
            std::to_string(secretPort_) + "/v1/jobs\r\nContent-Length: 0\r\n\r\n";
        asio::write(s, asio::buffer(answer), ec);
    });
    writeServer("c-moving.json", R"("id":"moving","name":"Moving","confidential":true,)"
                                 R"("controlUrl":"http://127.0.0.1:)" +
                                     std::to_string(port) + R"(","groups":["ops"])");
    auto r = center(http::verb::post, "/v1/center/servers/moving/jobs", "api-alice",
                    jobBody(openPort_, 2));
    // If the center never connected, the thread is still blocked in accept and join() would hang.
    // This connection wakes it and closes at once, so the read fails and the thread ends without
    // counting a request.
    if (served == 0) {
        Connection poke(port);  // lets the listener's thread end
    }
    redirector.join();
    // Together with the 502 this shows that the center did reach the listener and then stopped at
    // the redirect. Had it gone on to the real node, that node's answer would have come back.
    EXPECT_EQ(served, 1);
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.body, "{\"error\":\"node\",\"message\":\"节点地址发生了跳转\"}\n");
}

TEST_F(CenterE2E, AnUntrustedCertificateIsNotANode) {
    // The same directory behind a center that does not trust the test authority.
    const int port = freePort();
    // The variable names the node's own certificate, not the authority that signed it. The file
    // can be loaded, but the chain to a trusted root is missing, so the TLS handshake fails.
    auto plain = startServer({"-mode", "center", "-center-dir", dir_, "-control-addr",
                              "127.0.0.1:" + std::to_string(port)},
                             {{"SSL_CERT_FILE", certs_ + "/node.crt"}});
    auto r = call(port, http::verb::post, "/v1/center/servers/secret-b/jobs", "api-alice",
                  jobBody(openPort_, 2));
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.body, "{\"error\":\"node\",\"message\":\"连不上节点\"}\n");
    // The client is told only that the node cannot be reached; the log line is where the server's
    // id can be found.
    EXPECT_TRUE(plain->waitForStderr("center proxy failed server=secret-b"));
    plain->signal(SIGTERM);
    EXPECT_EQ(plain->wait(10s), 0);
}

TEST_F(CenterE2E, NodeModeWithACenterDirectoryServesBothAPIs) {
    const int port = freePort();
    // No -center-key is given, so the key can only come from the directory. The server id matches
    // open-a, the first entry in alice's catalog, so the credential read from there fits this
    // process, although that entry's address points to the fixture's node.
    auto both = startServer({"-mode", "node", "-center-dir", dir_, "-control-addr",
                             "127.0.0.1:" + std::to_string(port), "-server-id", "open-a",
                             "-allow-private"});
    EXPECT_TRUE(both->waitForStderr("center API is on the control port")) << both->stderrText();
    EXPECT_EQ(call(port, http::verb::get, "/v1/info").status, 200u);
    auto cat = call(port, http::verb::get, "/v1/center/catalog", "api-alice");
    ASSERT_EQ(cat.status, 200u) << cat.body;
    // The node takes its key from the same key file and accepts the center's credential.
    const std::string credential = cat.json()["servers"][0]["credential"];
    auto created = call(port, http::verb::post, "/v1/jobs", credential, jobBody(port, 1));
    EXPECT_EQ(created.status, 201u) << created.body;
    both->signal(SIGTERM);
    EXPECT_EQ(both->wait(10s), 0);
}

// Uses no fixture, because the directory has to start out empty. Both processes are expected to
// exit with 1 on their own, so they are built without startServer(), which would wait for a
// listening message.
TEST(CenterStartE2E, BrokenDirectoryOrKeyFileStopsTheStart) {
    const std::string dir = makeTempDir();
    Process missing(binPath("tidewell-reflector"),
                    ProcessOptions{.args = {"-mode", "center", "-center-dir", dir, "-control-addr",
                                            "127.0.0.1:" + std::to_string(freePort())}});
    EXPECT_EQ(missing.wait(10s), 1);
    EXPECT_NE(missing.stderrText().find("中心配置无法读取: open " + dir + "/groups.json"),
              std::string::npos)
        << missing.stderrText();

    // A directory in place of the key file exists but cannot be read as a file. groups.json is
    // still absent here, so the check looks for the key file's path to tell this failure from the
    // first one.
    fs::create_directory(dir + "/center.key");
    Process badKey(binPath("tidewell-reflector"),
                   ProcessOptions{.args = {"-mode", "center", "-center-dir", dir, "-control-addr",
                                           "127.0.0.1:" + std::to_string(freePort())}});
    EXPECT_EQ(badKey.wait(10s), 1);
    EXPECT_NE(badKey.stderrText().find(dir + "/center.key"), std::string::npos)
        << badKey.stderrText();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace tw::e2e
