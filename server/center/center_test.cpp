// Tests of the center's API through its handler: login and sessions, the catalog, and the proxy
// toward a scripted node on loopback, with an in-test sink standing in for the listener.
#include "server/center/center.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <thread>

#include "server/common/secret_hash.hpp"
#include "server/credential/credential.hpp"
#include "server/node/node.hpp"
#include "tests/e2e/support/process.hpp"

namespace tw::server {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using tcp = asio::ip::tcp;

// Drives a Center through serve() with requests built in memory, while its nodes are real sockets
// on loopback. CenterTest runs the coroutines on two pool threads and writes the directory files
// anew for each test; a rewritten file counts from the next request on. TestSink records what the
// center sends and wakes the waiting test, and FakeNode keeps a copy of each request before a
// scripted handler answers it. Time moves through shift_, not by sleeping. Waits on condition
// variables are bounded by this span, so a lost event shows as a failure.
constexpr auto patience = std::chrono::seconds(10);
// Job ids of the form nodes issue.
const std::string job1 = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
// Both ids are 32 lowercase hex digits. The proxy refuses other forms before it asks the node, so
// tests that need the node to be reached must use ids like these.
const std::string job2 = "00112233445566778899aabbccddeeff";

// Stands in for the control listener's side of one exchange.
class TestSink : public HttpSink {
  public:
    // Locks a plain mutex inside a coroutine, which works because nothing is awaited while it is
    // held; the thread that locked it also unlocks it. The other overrides keep to the same rule.
    awaitable<core::Status> send(HttpResponse res) override {
        std::lock_guard lock(mu_);
        response_ = std::move(res);
        cv_.notify_all();
        co_return core::Status{};
    }
    awaitable<core::Status> startStream(http::response_header<> header) override {
        std::lock_guard lock(mu_);
        header_ = std::move(header);
        cv_.notify_all();
        co_return core::Status{};
    }
    awaitable<core::Status> write(std::string_view data) override {
        std::lock_guard lock(mu_);
        // Two ways to lose the client: failWrites refuses from the first write on, while leave()
        // cancels the context in the middle of a stream. A refused write records nothing, so
        // streamed() holds accepted bytes only.
        if (failWrites || ctx_.cancelled()) co_return core::Error("client gone");
        // Sizes are kept apart from the text so that a test can check how the relay cut a large
        // event into pieces.
        writes_.push_back(data.size());
        streamed_.append(data);
        cv_.notify_all();
        co_return core::Status{};
    }
    awaitable<core::Status> finish() override {
        std::lock_guard lock(mu_);
        finished_ = true;
        cv_.notify_all();
        co_return core::Status{};
    }
    void abort() override {
        std::lock_guard lock(mu_);
        aborted_ = true;
        cv_.notify_all();
    }
    const Context& context() const override { return ctx_; }
    std::string remote() const override { return remoteAddr; }

    // The client goes away.
    void leave() { ctx_.cancel(); }

    // Searches all the text gathered so far, not a single write, because an event may arrive in
    // several pieces. Returns false when the time runs out.
    bool waitStreamed(const std::string& text) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, patience,
                            [&] { return streamed_.find(text) != std::string::npos; });
    }
    // This and the getters below return copies made under the lock, since a pool thread may still
    // be writing while the test looks.
    std::optional<HttpResponse> response() {
        std::lock_guard lock(mu_);
        return response_;
    }
    std::optional<http::response_header<>> header() {
        std::lock_guard lock(mu_);
        return header_;
    }
    std::string streamed() {
        std::lock_guard lock(mu_);
        return streamed_;
    }
    std::vector<size_t> writes() {
        std::lock_guard lock(mu_);
        return writes_;
    }
    bool finished() {
        std::lock_guard lock(mu_);
        return finished_;
    }
    bool aborted() {
        std::lock_guard lock(mu_);
        return aborted_;
    }

    // Atomic because the test's thread sets it and a pool thread reads it.
    std::atomic<bool> failWrites{false};
    std::string remoteAddr = "127.0.0.1:50000";

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<HttpResponse> response_;
    std::optional<http::response_header<>> header_;
    std::string streamed_;
    std::vector<size_t> writes_;
    bool finished_ = false;
    bool aborted_ = false;
    Context ctx_;
};

// A node on loopback whose answers the test scripts; each connection serves one request on a
// thread of its own with blocking calls.
class FakeNode {
  public:
    using Handler = std::function<void(const HttpRequest&, tcp::socket&)>;

    // Port 0 lets the system choose a free port, which is then read back for url(). The first
    // accept is queued before the thread starts, since run() would return at once with no work
    // waiting.
    explicit FakeNode(Handler handler)
        : handler_(std::move(handler)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        port = acceptor_.local_endpoint().port();
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    // Closing is posted so that the acceptor is touched only on its own thread. The pending accept
    // then fails and is not renewed, run() returns, and after that join nobody adds to
    // connections_, so the list can be walked. A handler that never returns would block here.
    ~FakeNode() {
        asio::post(io_, [this] { acceptor_.close(); });
        thread_.join();
        for (auto& t : connections_) t.join();
    }

    std::vector<HttpRequest> requests() {
        std::lock_guard lock(mu_);
        return seen_;
    }
    std::string url(const std::string& rest = "") const {
        return "http://127.0.0.1:" + std::to_string(port) + rest;
    }

    int port = 0;

  private:
    // Renews itself after each connection and stops at the first error. Each connection gets its
    // own thread, so a handler that blocks does not hold up the next accept.
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (ec) return;
            connections_.emplace_back([this, s = std::move(s)]() mutable { serveOne(s); });
            accept();
        });
    }
    void serveOne(tcp::socket& s) {
        beast::flat_buffer buffer;
        HttpRequest req;
        boost::system::error_code ec;
        http::read(s, buffer, req, ec);
        if (ec) return;
        {
            std::lock_guard lock(mu_);
            // Recorded before the handler runs, so by the time a test has its answer requests()
            // already lists the request behind it.
            seen_.push_back(req);
        }
        handler_(req, s);
    }

    Handler handler_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::vector<std::thread> connections_;  // touched on the accept thread, then joined
    std::mutex mu_;
    std::vector<HttpRequest> seen_;
};

// Sends a complete answer with its length. An empty contentType leaves the header out, as the 204
// case needs. The write error is dropped because the center may have hung up already.
void reply(tcp::socket& s, unsigned status, const std::string& contentType, const std::string& body,
           const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    HttpResponse res;
    res.result(status);
    res.version(11);
    if (!contentType.empty()) res.set(http::field::content_type, contentType);
    for (const auto& [k, v] : extra) res.set(k, v);
    res.body() = body;
    res.prepare_payload();
    boost::system::error_code ec;
    http::write(s, res, ec);
}

struct Answer {
    unsigned status = 0;
    std::string contentType;
    std::string body;
    HttpResponse raw;

    // Reports text that does not parse as a test failure, with the body in the message, and goes
    // on with a null value.
    json::Value json() const {
        auto v = json::readExactly(body);
        EXPECT_TRUE(v.ok()) << body;
        return v.ok() ? *v : json::Value();
    }
    std::string error() const { return json().value("error", ""); }
    std::string message() const { return json().value("message", ""); }
};

// Keeps the order of the keys, so comparing with a list checks both which keys are there and how
// they are ordered.
std::vector<std::string> keysOf(const json::Value& v) {
    std::vector<std::string> out;
    for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
    return out;
}

class CenterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = e2e::makeTempDir();
        writeGroups();
        writeTokens();
        fs::create_directory(dir_ + "/servers");
        // The pool can start before any request exists because guard_ keeps run() from returning
        // while there is nothing to do.
        for (int i = 0; i < 2; ++i) pool_.emplace_back([this] { io_.run(); });
        makeCenter("center-key");
    }
    void TearDown() override {
        // Without the guard run() returns as soon as no coroutine is left, so the joins wait for
        // unfinished requests. Only then are the files removed.
        guard_.reset();
        for (auto& t : pool_) t.join();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Replaces the center and with it all sessions and failure counts. Its clock is real time plus
    // shift_, so it keeps running while a test moves it forward or back; shift_ is atomic because
    // pool threads read it.
    void makeCenter(const std::string& key) {
        center_ = std::make_unique<Center>(dir_, key);
        center_->now = [this] { return Clock::now() + std::chrono::seconds(shift_.load()); };
    }

    void writeGroups() {
        e2e::writeFile(dir_ + "/groups.json",
                       R"({"groups":[{"id":"ops","name":"运维"},{"id":"lab","name":"Lab"},)"
                       R"({"id":"idle","name":"Idle"}]})");
    }
    // Alice has two entries, each with its own group, password and API token. Bob has no password
    // hash, and Erin's group gets no server in these tests. Passing false leaves out only Alice's
    // entry in ops.
    void writeTokens(bool withAlice = true) {
        std::string t = R"({"tokens":[)";
        if (withAlice) {
            t += R"({"id":"1","group":"ops","account":"alice","tokenHash":")" +
                 hashSecret("api-alice") + R"(","passwordHash":")" + hashSecret("pw-one") +
                 R"("},)";
        }
        t += R"({"id":"2","group":"lab","account":"alice","tokenHash":")" +
             hashSecret("api-alice-lab") + R"(","passwordHash":")" + hashSecret("pw-two") +
             R"("},)";
        // The blanks around the hash are deliberate: Bob's token works only if the stored hash is
        // trimmed before it is compared.
        t += R"({"id":"3","group":"lab","account":"bob","tokenHash":" )" + hashSecret("api-bob") +
             R"( "},)";
        t += R"({"id":"4","group":"idle","account":"erin","tokenHash":")" + hashSecret("api-erin") +
             R"("}]})";
        e2e::writeFile(dir_ + "/tokens.json", t);
    }
    // The groups go in as raw JSON text, such as ["ops"], while the other strings are put between
    // quotes without escaping. An escape like \r\n in nodeToken is therefore decoded by the JSON
    // parser and becomes a real line break.
    void addServer(const std::string& file, const std::string& id, const std::string& url,
                   const std::string& groups, bool confidential,
                   const std::string& nodeToken = "") {
        e2e::writeFile(dir_ + "/servers/" + file,
                       R"({"id":")" + id + R"(","name":"Node )" + id + R"(","controlUrl":")" + url +
                           R"(","groups":)" + groups + R"(,"confidential":)" +
                           (confidential ? "true" : "false") + R"(,"nodeToken":")" + nodeToken +
                           R"("})");
    }

    HttpRequest request(http::verb method, const std::string& target, const std::string& token = "",
                        const std::string& body = "") {
        HttpRequest req{method, target, 11};
        if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
        req.body() = body;
        req.prepare_payload();
        return req;
    }

    // serve() takes both by reference, so the request and the sink have to stay alive until the
    // returned future is ready.
    std::future<void> start(HttpRequest& req, TestSink& sink) {
        return asio::co_spawn(io_, center_->serve(req, sink), asio::use_future);
    }

    // Takes the request by value, so this frame owns it for the whole exchange. It expects one
    // complete answer and so does not suit streams; those tests use start() with a sink of their
    // own.
    Answer call(HttpRequest req) {
        TestSink sink;
        sink.remoteAddr = remote_;
        auto done = start(req, sink);
        EXPECT_EQ(done.wait_for(patience), std::future_status::ready);
        // Waits for the end in any case, since the sink on this frame must not go away under a
        // running coroutine, and rethrows what the coroutine threw.
        done.get();
        Answer a;
        auto res = sink.response();
        EXPECT_TRUE(res.has_value()) << req.target();
        if (!res) return a;
        a.status = res->result_int();
        a.contentType = std::string((*res)[http::field::content_type]);
        a.body = res->body();
        a.raw = *res;
        return a;
    }
    Answer call(http::verb method, const std::string& target, const std::string& token = "",
                const std::string& body = "") {
        return call(request(method, target, token, body));
    }
    Answer login(const std::string& account, const std::string& password) {
        json::Record body;
        body["account"] = account;
        body["password"] = password;
        return call(http::verb::post, "/v1/center/login", "", json::write(body));
    }

    std::string dir_;
    std::string remote_ = "127.0.0.1:50000";
    std::atomic<int64_t> shift_{0};
    std::unique_ptr<Center> center_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
    std::vector<std::thread> pool_;
};

TEST_F(CenterTest, LoginCases) {
    const struct {
        const char* what;
        std::string body;
        unsigned status;
        std::string group;  // on success
    } cases[] = {
        {"blanks around the account", R"({"account":"  alice\t","password":"pw-one"})", 200, "ops"},
        {"keys in any case", R"({"ACCOUNT":"alice","Password":"pw-one","x":1})", 200, "ops"},
        {"second entry's password", R"({"account":"alice","password":"pw-two"})", 200, "lab"},
        {"other letter case", R"({"account":"Alice","password":"pw-one"})", 401, ""},
        {"password is not trimmed", R"({"account":"alice","password":" pw-one"})", 401, ""},
        {"wrong password", R"({"account":"alice","password":"nope"})", 401, ""},
        {"entry without password", R"({"account":"bob","password":""})", 401, ""},
        {"null body", "null", 401, ""},
        {"not JSON", "account=alice", 400, ""},
        {"wrong type", R"({"account":7,"password":"pw-one"})", 400, ""},
        {"array", R"([])", 400, ""},
        {"over the bound",
         R"({"account":"alice","password":"pw-one","pad":")" + std::string(70000, 'x') + "\"}", 400,
         ""},
    };
    for (const auto& c : cases) {
        // The cases share one throttle and one address, and each 401 adds a failure. Further
        // failing cases for the same account could turn later answers into 429.
        auto a = call(http::verb::post, "/v1/center/login", "", c.body);
        ASSERT_EQ(a.status, c.status) << c.what << ": " << a.body;
        EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
        EXPECT_EQ(a.body.back(), '\n');
        if (c.status == 200) {
            EXPECT_EQ(a.json()["group"], c.group) << c.what;
        } else if (c.status == 401) {
            // The whole body is compared, so a wrong password, an unknown spelling of the account
            // and an entry without a password have to look the same to the caller.
            EXPECT_EQ(a.body, "{\"error\":\"unauthorized\",\"message\":\"账号或密码不正确\"}\n");
        } else {
            EXPECT_EQ(a.body, "{\"error\":\"bad_request\",\"message\":\"请求内容无法解析\"}\n");
        }
    }
}

TEST_F(CenterTest, NumbersBeyondTheDoubleRangeAreUnreadable) {
    // Login does not use the field "n", yet the body is refused as a whole, also when the number
    // sits inside an array.
    for (const char* body : {R"({"account":"alice","password":"pw-one","n":1e999})",
                             R"({"account":"alice","password":"pw-one","n":[-1e400]})"}) {
        auto a = call(http::verb::post, "/v1/center/login", "", body);
        EXPECT_EQ(a.status, 400u) << body;
        EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
        EXPECT_EQ(a.body, "{\"error\":\"bad_request\",\"message\":\"请求内容无法解析\"}\n");
    }
    // In a directory file such a number is a configuration error like any other.
    const std::string session = login("alice", "pw-one").json()["token"];
    // The session above was obtained while the directory still loaded. The catalog and proxy calls
    // below therefore fail over the directory and not over the caller.
    e2e::writeFile(dir_ + "/servers/big.json",
                   R"({"id":"big","controlUrl":"http://192.0.2.9","groups":["ops"],"n":1e999})");
    testing::internal::CaptureStderr();
    const Answer answers[] = {
        login("alice", "pw-one"),
        call(http::verb::get, "/v1/center/catalog", session),
        call(http::verb::post, "/v1/center/servers/big/jobs", session, "{}"),
    };
    const std::string log = testing::internal::GetCapturedStderr();
    for (const auto& a : answers) {
        EXPECT_EQ(a.status, 500u);
        EXPECT_EQ(a.body, "{\"error\":\"config\",\"message\":\"中心配置无法读取\"}\n");
    }
    EXPECT_NE(log.find("center config: parse " + dir_ + "/servers/big.json: invalid JSON"),
              std::string::npos)
        << log;
}

TEST_F(CenterTest, LoginAnswerAndLogsKeepSecretsOut) {
    // Captures the log of a successful and a failed login together, as neither may write a
    // password, an account or a token.
    testing::internal::CaptureStderr();
    const auto before = Clock::now();
    auto ok = login("alice", "pw-one");
    auto bad = login("alice", "hunter2");
    const std::string log = testing::internal::GetCapturedStderr();

    ASSERT_EQ(ok.status, 200u);
    auto v = ok.json();
    EXPECT_EQ(keysOf(v), (std::vector<std::string>{"account", "expiresAt", "group", "token"}));
    EXPECT_EQ(v["account"], "alice");
    EXPECT_EQ(v["group"], "ops");
    const std::string token = v["token"];
    // The length of the token as it is sent to the client, who needs it whole; the map keeps only
    // its hash.
    EXPECT_EQ(token.size(), 64u);
    const std::string exp = v["expiresAt"];
    // The expiry is cut to whole seconds, and the login may cross into the next second. Both the
    // second before the call and the one after it are therefore accepted.
    EXPECT_TRUE(exp == rfc3339Seconds(before + centerSessionTTL) ||
                exp == rfc3339Seconds(Clock::now() + centerSessionTTL))
        << exp;
    EXPECT_EQ(bad.status, 401u);

    EXPECT_NE(log.find("center login failed"), std::string::npos) << log;
    for (const char* secret : {"pw-one", "hunter2", "alice"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
    }
    EXPECT_EQ(log.find(token), std::string::npos);
}

TEST_F(CenterTest, SessionsLastTwelveHoursAndApiTokensLastWhileTheirEntryDoes) {
    const std::string session = login("alice", "pw-one").json()["token"];
    EXPECT_EQ(call(http::verb::get, "/v1/center/catalog", session).status, 200u);
    EXPECT_EQ(call(http::verb::get, "/v1/center/catalog", "api-alice").status, 200u);

    // Five seconds short of the end, not one, because the real clock keeps running beneath the
    // shift and a slow run must not cross the limit.
    shift_ = std::chrono::seconds(centerSessionTTL).count() - 5;
    EXPECT_EQ(call(http::verb::get, "/v1/center/catalog", session).status, 200u);
    // Some real time has passed since the login, so a shift of exactly the session's length puts
    // the clock at or past the expiry. This request also erases the session.
    shift_ = std::chrono::seconds(centerSessionTTL).count();
    auto expired = call(http::verb::get, "/v1/center/catalog", session);
    EXPECT_EQ(expired.status, 401u);
    EXPECT_EQ(expired.message(), "中心口令不正确或未提供");
    // Removed: turning the clock back does not revive it.
    shift_ = 0;
    EXPECT_EQ(call(http::verb::get, "/v1/center/catalog", session).status, 401u);

    // A year later the API token still works: it has no expiry and depends only on its entry in
    // the file.
    shift_ = 365 * 24 * 3600;
    EXPECT_EQ(call(http::verb::get, "/v1/center/catalog", "api-alice").status, 200u);
    shift_ = 0;

    // Removing the account ends its API token at once; a session of it lives on.
    const std::string labSession = login("alice", "pw-two").json()["token"];
    // Only the ops entry goes. The lab entry behind labSession stays in the file, so
    // "api-alice-lab" is still accepted below while "api-alice" is not.
    writeTokens(false);
    EXPECT_EQ(call(http::verb::get, "/v1/center/catalog", "api-alice").status, 401u);
    EXPECT_EQ(call(http::verb::get, "/v1/center/catalog", labSession).status, 200u);
    EXPECT_EQ(call(http::verb::get, "/v1/center/catalog", "api-alice-lab").status, 200u);
}

TEST_F(CenterTest, SweepDropsSessionsNobodyPresentsAgain) {
    // Repeated logins of one account do not replace each other; each adds a session, which gives
    // three here and four with the later one.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(login("alice", "pw-one").status, 200u);
    shift_ = 3600;
    const std::string later = login("alice", "pw-two").json()["token"];
    EXPECT_EQ(center_->sessionCount(), 4u);
    center_->sweep();
    EXPECT_EQ(center_->sessionCount(), 4u);

    // At twelve hours the first three sessions have run out, while the one opened an hour in still
    // has about an hour left. Nobody presented the expired ones, so only the sweep can have
    // removed them.
    shift_ = std::chrono::seconds(centerSessionTTL).count();
    center_->sweep();
    EXPECT_EQ(center_->sessionCount(), 1u);
    EXPECT_EQ(call(http::verb::get, "/v1/center/catalog", later).status, 200u);
    shift_ = std::chrono::seconds(centerSessionTTL).count() + 3600;
    center_->sweep();
    EXPECT_EQ(center_->sessionCount(), 0u);
}

// Repeated failures slow logins down per account and per address, with an answer the desktop
// client shows as it stands; a guess made while slowed down is not even looked at.
TEST_F(CenterTest, RepeatedFailedLoginsAreSlowedDown) {
    // Checks the parts a client relies on: the status, the code, the sentence to show and a
    // Retry-After value that is present.
    const auto tooMany = [](const Answer& a) {
        return a.status == 429u && a.error() == "too_many_requests" &&
               a.message().find("登录失败次数过多") != std::string::npos &&
               !std::string(a.raw[http::field::retry_after]).empty();
    };
    int failures = 0;
    Answer last;
    // Stops at the first answer that is not 401 and bounds the count only loosely afterwards, so
    // the throttle can be tuned between 3 and 20 failures without touching the test.
    for (; failures < 100; ++failures) {
        last = login("alice", "guess-" + std::to_string(failures));
        if (last.status != 401u) break;
    }
    EXPECT_GE(failures, 3);
    EXPECT_LE(failures, 20);
    EXPECT_TRUE(tooMany(last)) << last.status << " " << last.body;
    // The right password waits too, from another address as well; other accounts do not.
    EXPECT_TRUE(tooMany(login("alice", "pw-one")));
    // A new address with the right password is still refused, which shows that this count belongs
    // to the account. Bob, from the same new address, is merely told that his password is wrong.
    remote_ = "198.51.100.20:40000";
    EXPECT_TRUE(tooMany(login("alice", "pw-one")));
    EXPECT_EQ(login("bob", "nope").status, 401u);
    // Once the wait is over, the account logs in again.
    shift_ = std::stoll(std::string(last.raw[http::field::retry_after]));
    EXPECT_EQ(login("alice", "pw-one").status, 200u);

    // One address failing on many accounts is slowed down for every account.
    remote_ = "[2001:db8::7]:1234";
    int spread = 0;
    for (; spread < 200; ++spread) {
        // Each account name is used once, so no account gathers failures and only the count for
        // the address can lead to the refusal.
        last = login("user-" + std::to_string(spread), "x");
        if (last.status != 401u) break;
    }
    EXPECT_LT(spread, 200);
    EXPECT_TRUE(tooMany(last)) << last.status << " " << last.body;
    EXPECT_TRUE(tooMany(login("alice", "pw-one")));
    remote_ = "192.0.2.55:1";
    // The same login succeeds from elsewhere, so the refusal just above came from the address and
    // not from the account.
    EXPECT_EQ(login("alice", "pw-one").status, 200u);
}

TEST_F(CenterTest, BearerHeaderForms) {
    const struct {
        std::string header;
        unsigned status;
    } cases[] = {
        {"Bearer api-bob", 200}, {"bearer    api-bob  ", 200},
        {"BEARER api-bob", 200}, {"Bearer ", 401},
        {"Bearer", 401},         {"Basic api-bob", 401},
        {"api-bob", 401},        {"Bearer api-bob-x", 401},
    };
    for (const auto& c : cases) {
        HttpRequest req{http::verb::get, "/v1/center/catalog", 11};
        req.set(http::field::authorization, c.header);
        // The cases cover the scheme in any letter case and extra blanks around the token. "Bearer
        // api-bob-x" shows that a token which merely begins like a valid one is refused.
        EXPECT_EQ(call(std::move(req)).status, c.status) << c.header;
    }
    EXPECT_EQ(call(http::verb::get, "/v1/center/catalog").status, 401u);
}

TEST_F(CenterTest, CatalogListsTheGroupsServersWithCredentialsForOpenOnes) {
    addServer("a.json", "open-1", "http://192.0.2.1:8443/base", R"(["ops"])", false, "nt-1");
    addServer("b.json", "secret-1", "https://192.0.2.2", R"(["ops","lab"])", true, "nt-2");
    // Belongs to another group only, so it must not show up in the list below, which has two
    // entries.
    addServer("c.json", "lab-only", "http://192.0.2.3", R"(["lab"])", false);
    const auto before = Clock::now();
    auto a = call(http::verb::get, "/v1/center/catalog", "api-alice");
    ASSERT_EQ(a.status, 200u) << a.body;
    auto v = a.json();
    EXPECT_EQ(keysOf(v), (std::vector<std::string>{"account", "group", "servers"}));
    EXPECT_EQ(v["account"], "alice");
    EXPECT_EQ(v["group"], "ops");
    ASSERT_EQ(v["servers"].size(), 2u);
    const auto& open = v["servers"][0];
    EXPECT_EQ(keysOf(open), (std::vector<std::string>{"id", "name", "confidential", "controlUrl",
                                                      "credential", "credentialExpiresAt"}));
    EXPECT_EQ(open["id"], "open-1");
    EXPECT_EQ(open["name"], "Node open-1");
    EXPECT_EQ(open["confidential"], false);
    EXPECT_EQ(open["controlUrl"], "http://192.0.2.1:8443/base");
    const std::string cred = open["credential"];
    // The credential is tied to the key, the server id and the time: the same string fails for
    // "lab-only", and also one second past the fifteen minutes.
    EXPECT_TRUE(verifyCredential(cred, "center-key", "open-1", Clock::now()));
    EXPECT_FALSE(verifyCredential(cred, "center-key", "lab-only", Clock::now()));
    EXPECT_FALSE(verifyCredential(cred, "center-key", "open-1", Clock::now() + centerCredTTL + 1s));
    const std::string exp = open["credentialExpiresAt"];
    EXPECT_TRUE(exp == rfc3339Seconds(before + centerCredTTL) ||
                exp == rfc3339Seconds(Clock::now() + centerCredTTL));

    const auto& secret = v["servers"][1];
    EXPECT_EQ(keysOf(secret), (std::vector<std::string>{"id", "name", "confidential"}));
    EXPECT_EQ(secret["confidential"], true);
    // Nothing of a node token reaches a client.
    EXPECT_EQ(a.body.find("nt-"), std::string::npos);

    auto idle = call(http::verb::get, "/v1/center/catalog", "api-erin");
    ASSERT_EQ(idle.status, 200u);
    // Compares the complete body, because an empty list has to appear as [] and not as null or a
    // missing key.
    EXPECT_EQ(idle.body, "{\"account\":\"erin\",\"group\":\"idle\",\"servers\":[]}\n");
}

TEST_F(CenterTest, CatalogWithoutKeyIsAllOrNothing) {
    makeCenter("   ");
    // The three blanks are trimmed away, so this center counts as having no key.
    EXPECT_EQ(center_->Key, "");
    addServer("a.json", "secret-1", "https://192.0.2.2", R"(["lab"])", true);
    addServer("b.json", "open-1", "http://192.0.2.1", R"(["ops"])", false);
    // Bob's group sees only the confidential server, for which no credential is made, so the
    // missing key does not matter to him. Alice's group has an open server, and her whole catalog
    // fails.
    auto lab = call(http::verb::get, "/v1/center/catalog", "api-bob");
    ASSERT_EQ(lab.status, 200u);
    EXPECT_EQ(lab.json()["servers"].size(), 1u);
    auto ops = call(http::verb::get, "/v1/center/catalog", "api-alice");
    EXPECT_EQ(ops.status, 500u);
    EXPECT_EQ(
        ops.body,
        "{\"error\":\"config\",\"message\":\"中心没有 center.key，不能给非保密节点签发短期凭证\"}"
        "\n");
}

TEST_F(CenterTest, BrokenDirectoryAnswersConfigUntilFixed) {
    const std::string session = login("alice", "pw-one").json()["token"];
    addServer("a.json", "open-1", "http://192.0.2.1", R"(["ops"])", false);
    // The second file repeats the id "open-1". The loader rejects the directory as a whole, so
    // login fails as well, though it uses no server.
    e2e::writeFile(dir_ + "/servers/z.json",
                   R"({"id":"open-1","name":"x","controlUrl":"http://x","groups":["ops"]})");

    testing::internal::CaptureStderr();
    // The last call names the job "j1", which is not an id a node issues. It still gets the
    // configuration error, because the directory is read before the job id is checked.
    const Answer answers[] = {
        login("alice", "pw-one"),
        call(http::verb::get, "/v1/center/catalog", session),
        call(http::verb::get, "/v1/center/catalog", "api-alice"),
        call(http::verb::post, "/v1/center/servers/open-1/jobs", session, "{}"),
        call(http::verb::get, "/v1/center/servers/open-1/jobs/j1", "api-alice"),
    };
    const std::string log = testing::internal::GetCapturedStderr();
    for (const auto& a : answers) {
        EXPECT_EQ(a.status, 500u);
        EXPECT_EQ(a.body, "{\"error\":\"config\",\"message\":\"中心配置无法读取\"}\n");
    }
    EXPECT_NE(log.find("center config: duplicate server id"), std::string::npos) << log;

    // Removing the file is enough: the next request reads the directory again, with no restart and
    // no new center.
    fs::remove(dir_ + "/servers/z.json");
    EXPECT_EQ(login("alice", "pw-one").status, 200u);
    EXPECT_EQ(call(http::verb::get, "/v1/center/catalog", "api-alice").status, 200u);
}

TEST_F(CenterTest, RouterAnswersForUnknownPathsAndMethods) {
    const struct {
        http::verb method;
        std::string target;
        unsigned status;
        std::string allow;
    } cases[] = {
        {http::verb::get, "/v1/center/nothing", 404, ""},
        {http::verb::get, "/v1/center/catalog/", 404, ""},
        {http::verb::get, "/v1/center/servers//jobs", 404, ""},
        {http::verb::get, "/v1/center/servers/a/jobs/j/stream/x", 404, ""},
        {http::verb::get, "/v1/center/login", 405, "POST"},
        {http::verb::post, "/v1/center/catalog", 405, "GET, HEAD"},
        {http::verb::get, "/v1/center/servers/a/jobs", 405, "POST"},
        {http::verb::post, "/v1/center/servers/a/jobs/j", 405, "DELETE, GET, HEAD"},
        {http::verb::delete_, "/v1/center/servers/a/jobs/j/stream", 405, "GET, HEAD"},
        {http::verb::get, "/v1/jobs", 404, ""},
        {http::verb::get, "/v1/center/servers/a/jobs/j%zz", 400, ""},
    };
    for (const auto& c : cases) {
        auto a = call(c.method, c.target, "api-alice");
        // These answers come from the router itself, as the plain text type below shows, and so
        // before any handler runs. HEAD is listed wherever GET is, a slash at the end makes a
        // different path, and "%zz" is not a valid escape and gives 400.
        EXPECT_EQ(a.status, c.status) << c.target;
        EXPECT_EQ(std::string(a.raw[http::field::allow]), c.allow) << c.target;
        EXPECT_EQ(a.contentType, "text/plain; charset=utf-8") << c.target;
    }
}

TEST_F(CenterTest, ProxyChecksCallerAndServer) {
    // Nothing is expected to listen at this address; it does not matter, because each case is
    // refused before the center connects.
    addServer("a.json", "open-1", "http://127.0.0.1:9", R"(["ops"])", false);
    const struct {
        std::string token;
        std::string target;
        unsigned status;
        std::string error;
        std::string message;
    } cases[] = {
        {"", "/v1/center/servers/open-1/jobs", 401, "unauthorized", "中心口令不正确或未提供"},
        {"wrong", "/v1/center/servers/open-1/jobs", 401, "unauthorized", "中心口令不正确或未提供"},
        {"api-bob", "/v1/center/servers/open-1/jobs", 403, "forbidden", "这个口令不能使用该服务器"},
        {"api-alice", "/v1/center/servers/ghost/jobs", 404, "not_found", "没有这台服务器"},
        {"api-alice", "/v1/center/servers/OPEN-1/jobs", 404, "not_found", "没有这台服务器"},
    };
    for (const auto& c : cases) {
        // An empty token makes request() leave the header out, so the first case has no
        // Authorization at all, while the second has one that matches nothing.
        auto a = call(http::verb::post, c.target, c.token, "{}");
        EXPECT_EQ(a.status, c.status) << c.token << " " << c.target;
        EXPECT_EQ(a.error(), c.error);
        EXPECT_EQ(a.message(), c.message);
    }
}

TEST_F(CenterTest, ProxyCreateReplacesThePathAndPassesOnlyContentType) {
    // Adds two headers that have to stay behind at the center, since only the status, the content
    // type and the body are handed on.
    FakeNode node([](const HttpRequest&, tcp::socket& s) {
        reply(s, 201, "application/json; charset=utf-8", "{\"jobId\":\"j1\"}\n",
              {{"X-Node", "secret-detail"}, {"Set-Cookie", "a=b"}});
    });
    // The path, query and fragment of the control URL are there to be dropped: the node must see
    // plain "/v1/jobs", without "/base/v0" and without the client's "?debug=1".
    addServer("a.json", "open-1", node.url("/base/v0?x=1#frag"), R"(["ops"])", false,
              "node-secret");
    HttpRequest req = request(http::verb::post, "/v1/center/servers/open-1/jobs?debug=1",
                              "api-alice", R"({"profile":"tcp-connect"})");
    req.set(http::field::content_type, "application/json");
    req.set("X-Custom", "1");
    req.set(http::field::cookie, "c=d");
    auto a = call(std::move(req));

    ASSERT_EQ(a.status, 201u) << a.body;
    EXPECT_EQ(a.body, "{\"jobId\":\"j1\"}\n");
    EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(a.raw.count("X-Node"), 0u);
    EXPECT_EQ(a.raw.count(http::field::set_cookie), 0u);

    auto seen = node.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method(), http::verb::post);
    EXPECT_EQ(seen[0].target(), "/v1/jobs");
    // The node gets its own token; Alice's API token must not travel further than the center.
    EXPECT_EQ(seen[0][http::field::authorization], "Bearer node-secret");
    EXPECT_EQ(seen[0][http::field::content_type], "application/json");
    EXPECT_EQ(seen[0][http::field::host], "127.0.0.1:" + std::to_string(node.port));
    EXPECT_EQ(seen[0].count("X-Custom"), 0u);
    EXPECT_EQ(seen[0].count(http::field::cookie), 0u);
    EXPECT_EQ(seen[0].body(), R"({"profile":"tcp-connect"})");
}

TEST_F(CenterTest, ProxyPassesTheNodesAnswerAndSendsNoTokenOrBodyItDoesNotHave) {
    FakeNode node([](const HttpRequest& req, tcp::socket& s) {
        // An answer with neither a type nor a body, so the proxy has to manage without a
        // Content-Type from the node.
        if (req.method() == http::verb::delete_) return reply(s, 204, "", "");
        reply(s, 404, "application/json; charset=utf-8",
              "{\"error\":\"not_found\",\"message\":\"任务不存在或已结束\"}\n");
    });
    addServer("a.json", "open-1", node.url(), R"(["ops"])", false);
    auto snap = call(http::verb::get, "/v1/center/servers/open-1/jobs/" + job1, "api-alice");
    EXPECT_EQ(snap.status, 404u);
    EXPECT_EQ(snap.body, "{\"error\":\"not_found\",\"message\":\"任务不存在或已结束\"}\n");
    // Sends a body with DELETE on purpose; the node must receive an empty one.
    auto del = call(http::verb::delete_, "/v1/center/servers/open-1/jobs/" + job2, "api-alice",
                    "ignored body");
    EXPECT_EQ(del.status, 204u);
    EXPECT_EQ(del.body, "");

    auto seen = node.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target(), "/v1/jobs/" + job1);
    // The server has no node token, so the header has to be missing altogether; an empty one or
    // the caller's own would be wrong.
    EXPECT_EQ(seen[0].count(http::field::authorization), 0u);
    EXPECT_EQ(seen[1].method(), http::verb::delete_);
    EXPECT_EQ(seen[1].target(), "/v1/jobs/" + job2);
    EXPECT_EQ(seen[1].body(), "");
}

// A job id a node cannot have issued would only name some other path at the node ("..", a
// slash): it is answered as the node answers an unknown job, and the node never hears of it.
TEST_F(CenterTest, ProxyRefusesJobIdsANodeCannotHaveIssued) {
    // Would answer 200 to anything, so a 404 in the loop can only come from the center. The empty
    // request list afterwards confirms it.
    FakeNode node([](const HttpRequest&, tcp::socket& s) { reply(s, 200, "text/plain", "x"); });
    addServer("a.json", "open-1", node.url(), R"(["ops"])", false, "nt");
    const std::string ids[] = {
        "..",
        ".",
        "%2E%2E",
        "..%2Finfo",
        "a%2Fb%20c",
        "x:y@z",
        "j1",
        "0F1E2D3C4B5A69788796A5B4C3D2E1F0",  // nodes write lowercase
        job1.substr(1),
        job1 + "0",
        job1.substr(0, 31) + "g",
    };
    for (const auto& id : ids) {
        // Each id is tried on every route that takes one, HEAD included, so a route that forgot to
        // hand its job id to the check would be caught.
        for (const auto& [method, suffix] :
             {std::pair{http::verb::get, ""}, std::pair{http::verb::get, "/stream"},
              std::pair{http::verb::delete_, ""}, std::pair{http::verb::head, ""}}) {
            auto a = call(method, "/v1/center/servers/open-1/jobs/" + id + suffix, "api-alice");
            EXPECT_EQ(a.status, 404u) << id << suffix;
            // An answer to HEAD has no body on the wire, so only its status is checked.
            if (method != http::verb::head) {
                EXPECT_EQ(a.body, "{\"error\":\"not_found\",\"message\":\"任务不存在或已结束\"}\n")
                    << id << suffix;
            }
        }
    }
    EXPECT_TRUE(node.requests().empty());
    // What a node makes passes.
    const auto made = newID();
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(call(http::verb::get, "/v1/center/servers/open-1/jobs/" + *made, "api-alice").status,
              200u);
    EXPECT_EQ(node.requests().size(), 1u);
    // The caller and the server are checked first, as for any proxied request.
    EXPECT_EQ(call(http::verb::get, "/v1/center/servers/open-1/jobs/..", "wrong").status, 401u);
    EXPECT_EQ(call(http::verb::get, "/v1/center/servers/open-1/jobs/..", "api-bob").status, 403u);
}

TEST_F(CenterTest, HeadFollowsTheGetRoutesAndIsProxiedWithoutABody) {
    // The node announces a body that a HEAD answer never carries.
    FakeNode node([](const HttpRequest&, tcp::socket& s) {
        boost::system::error_code ec;
        // Written by hand because the header promises 42 bytes that never follow. A proxy that
        // waited for them would get no regular end and could not answer 200.
        asio::write(s,
                    asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json; "
                                             "charset=utf-8\r\nContent-Length: 42\r\n\r\n")),
                    ec);
    });
    addServer("a.json", "open-1", node.url(), R"(["ops"])", false);
    EXPECT_EQ(call(http::verb::head, "/v1/center/catalog", "api-alice").status, 200u);
    auto a = call(http::verb::head, "/v1/center/servers/open-1/jobs/" + job1, "api-alice");
    EXPECT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(a.body, "");
    auto seen = node.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The method reaches the node as HEAD and is not turned into GET.
    EXPECT_EQ(seen[0].method(), http::verb::head);
    EXPECT_EQ(seen[0].target(), "/v1/jobs/" + job1);
}

TEST_F(CenterTest, ProxyTurnsRedirectsAndUnreachableNodesIntoNodeErrors) {
    FakeNode node([](const HttpRequest&, tcp::socket& s) {
        reply(s, 302, "text/html", "moved", {{"Location", "http://127.0.0.1:1/"}});
    });
    // A port that refuses: bind one, note it, close it.
    int closedPort;
    {
        // The acceptor closes at the end of this block, so connections to the noted port are
        // refused from then on.
        asio::io_context io;
        tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
        closedPort = a.local_endpoint().port();
    }
    addServer("a.json", "moving", node.url(), R"(["ops"])", false);
    addServer("b.json", "gone", "http://127.0.0.1:" + std::to_string(closedPort), R"(["ops"])",
              false);
    addServer("c.json", "tls-gone", "https://127.0.0.1:" + std::to_string(closedPort), R"(["ops"])",
              false);

    // The node's status 302, its Location and its body must all stay hidden; the client sees only
    // the fixed sentence.
    auto moved = call(http::verb::post, "/v1/center/servers/moving/jobs", "api-alice", "{}");
    EXPECT_EQ(moved.status, 502u);
    EXPECT_EQ(moved.body, "{\"error\":\"node\",\"message\":\"节点地址发生了跳转\"}\n");

    // A line break in a node token never reaches the node as a second header.
    addServer("d.json", "split-token", node.url(), R"(["ops"])", false, R"(nt\r\nX-Injected: 1)");
    auto split = call(http::verb::post, "/v1/center/servers/split-token/jobs", "api-alice", "{}");
    EXPECT_EQ(split.status, 502u);
    EXPECT_EQ(split.body, "{\"error\":\"node\",\"message\":\"连不上节点\"}\n");
    // The single request comes from the redirect case above. The call with the line break in its
    // token failed before anything was sent.
    EXPECT_EQ(node.requests().size(), 1u);

    testing::internal::CaptureStderr();
    auto gone = call(http::verb::get, "/v1/center/servers/gone/jobs/" + job1, "api-alice");
    auto tlsGone = call(http::verb::get, "/v1/center/servers/tls-gone/jobs/" + job1, "api-alice");
    const std::string log = testing::internal::GetCapturedStderr();
    for (const auto& a : {gone, tlsGone}) {
        EXPECT_EQ(a.status, 502u);
        EXPECT_EQ(a.body, "{\"error\":\"node\",\"message\":\"连不上节点\"}\n");
    }
    EXPECT_NE(log.find("center proxy failed server=gone"), std::string::npos) << log;
    EXPECT_NE(log.find("center proxy failed server=tls-gone"), std::string::npos) << log;
}

TEST_F(CenterTest, InterimAnswersOfTheNodeAreSkippedAndTheFinalOneRelayed) {
    FakeNode node([](const HttpRequest&, tcp::socket& s) {
        boost::system::error_code ec;
        // Three interim answers arrive in one write ahead of the real one, so the reader has to
        // skip several in a row from the same buffer.
        asio::write(s,
                    asio::buffer(std::string("HTTP/1.1 100 Continue\r\n\r\n"
                                             "HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n"
                                             "HTTP/1.1 102 Processing\r\n\r\n")),
                    ec);
        reply(s, 201, "application/json; charset=utf-8", "{\"jobId\":\"j1\"}\n");
    });
    addServer("a.json", "open-1", node.url(), R"(["ops"])", false);
    auto a = call(http::verb::post, "/v1/center/servers/open-1/jobs", "api-alice", "{}");
    EXPECT_EQ(a.status, 201u);
    EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(a.body, "{\"jobId\":\"j1\"}\n");
}

// A node that streams the events the test hands it, then watches for the center to hang up.
struct StreamScript {
    // Guards every field below, which the test's thread and the node's connection thread share.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> events;
    bool watch = false;
    bool sawClose = false;

    void push(std::string e) {
        std::lock_guard lock(mu);
        events.push_back(std::move(e));
        cv.notify_all();
    }
    void watchForClose() {
        std::lock_guard lock(mu);
        watch = true;
        cv.notify_all();
    }
    // Returns false if the node has not seen the connection close in time, so a center that keeps
    // it open fails the test.
    bool waitClosed() {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, patience, [&] { return sawClose; });
    }

    void serve(tcp::socket& s) {
        boost::system::error_code ec;
        asio::write(
            s,
            asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                     "Cache-Control: no-cache\r\nX-Node: 1\r\n"
                                     "Transfer-Encoding: chunked\r\n\r\n")),
            ec);
        while (!ec) {
            std::unique_lock lock(mu);
            // Events still queued go out first: the loop ends only when the queue is empty and
            // watching has been asked for. If neither comes in time, serve() returns and the
            // connection thread ends.
            if (!cv.wait_for(lock, patience, [&] { return !events.empty() || watch; })) return;
            if (events.empty()) break;
            const std::string e = std::move(events.front());
            events.pop_front();
            // Released before the write, so push() is not held up by a socket that blocks.
            lock.unlock();
            std::ostringstream chunk;
            // A chunk is its size in hex, a line break, the data and another line break; an event
            // of 24 bytes starts with "18". No closing chunk of size zero is ever sent, so this
            // stream does not end from the node's side.
            chunk << std::hex << e.size() << "\r\n" << e << "\r\n";
            asio::write(s, asio::buffer(chunk.str()), ec);
        }
        char byte;
        s.read_some(asio::buffer(&byte, 1), ec);  // returns when the center closes
        std::lock_guard lock(mu);
        // A close may show as an orderly end or as a reset, depending on what was still under way;
        // both count. Any other outcome leaves the flag false.
        sawClose = ec == asio::error::eof || ec == asio::error::connection_reset;
        cv.notify_all();
    }
};

TEST_F(CenterTest, StreamIsRelayedAsWrittenAndEndsTheNodeSideWhenTheClientLeaves) {
    // Declared before the node on purpose. The node is destroyed first and joins its threads, so
    // no handler can use the script after it is gone.
    StreamScript script;
    FakeNode node([&](const HttpRequest&, tcp::socket& s) { script.serve(s); });
    addServer("a.json", "open-1", node.url(), R"(["ops"])", false, "nt");

    HttpRequest req =
        request(http::verb::get, "/v1/center/servers/open-1/jobs/" + job1 + "/stream", "api-alice");
    TestSink sink;
    auto done = start(req, sink);

    // Each event reaches the client while the node holds back the next one.
    for (int i = 1; i <= 3; ++i) {
        const std::string e = "event: sample\ndata: {\"seq\":" + std::to_string(i) + "}\n\n";
        script.push(e);
        // The next event is pushed only after this one has arrived. A relay that gathered several
        // events before writing would run into the time limit here.
        ASSERT_TRUE(sink.waitStreamed(e)) << i;
    }
    auto header = sink.header();
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->result_int(), 200u);
    EXPECT_EQ((*header)[http::field::content_type], "text/event-stream");
    EXPECT_EQ((*header)[http::field::cache_control], "no-cache");
    EXPECT_EQ((*header)["X-Accel-Buffering"], "no");
    EXPECT_EQ(header->count("X-Node"), 0u);

    // A large event is written on in pieces of at most 32768 bytes.
    const std::string big = "event: sample\ndata: " + std::string(100000, 'x') + "\n\n";
    script.push(big);
    ASSERT_TRUE(sink.waitStreamed(big));
    for (size_t n : sink.writes()) EXPECT_LE(n, 32768u);

    // Lets the node leave its wait for events and read from the socket instead, which is how it
    // notices that the center has hung up.
    script.watchForClose();
    sink.leave();
    EXPECT_TRUE(script.waitClosed());
    ASSERT_EQ(done.wait_for(patience), std::future_status::ready);
    done.get();
    EXPECT_EQ(node.requests().at(0).target(), "/v1/jobs/" + job1 + "/stream");
    EXPECT_EQ(node.requests().at(0)[http::field::authorization], "Bearer nt");
}

TEST_F(CenterTest, ClientLeavingBeforeTheNodeAnswersClosesTheUpstreamRequest) {
    // Both promises are declared before the node, whose destructor joins the thread that sets
    // them, so they outlive its use of them.
    std::promise<void> asked;
    std::promise<bool> closed;
    FakeNode node([&](const HttpRequest&, tcp::socket& s) {
        asked.set_value();
        char byte;
        boost::system::error_code ec;
        s.read_some(asio::buffer(&byte, 1), ec);  // never answers; returns when the center hangs up
        closed.set_value(ec == asio::error::eof || ec == asio::error::connection_reset);
    });
    addServer("a.json", "open-1", node.url(), R"(["ops"])", false);
    auto req = request(http::verb::post, "/v1/center/servers/open-1/jobs", "api-alice", "{}");
    TestSink sink;
    auto done = start(req, sink);
    auto askedFuture = asked.get_future();
    // Waits until the node holds the request. Leaving earlier could end the exchange before a
    // connection exists, and the node would have nothing to see closed.
    ASSERT_EQ(askedFuture.wait_for(patience), std::future_status::ready);
    EXPECT_FALSE(sink.response().has_value());
    sink.leave();
    auto closedFuture = closed.get_future();
    ASSERT_EQ(closedFuture.wait_for(patience), std::future_status::ready);
    // The node never answered, so only the cancelled context can have made the center hang up.
    EXPECT_TRUE(closedFuture.get());
    ASSERT_EQ(done.wait_for(patience), std::future_status::ready);
    done.get();
}

TEST_F(CenterTest, StreamEndsWithTheNodeAndStopsWhenAWriteFails) {
    {
        FakeNode node([](const HttpRequest&, tcp::socket& s) {
            // The event stream type sends this answer down the streaming path although it has a
            // length, so finish() has to follow once the length is used up.
            reply(s, 200, "text/event-stream", "event: end\ndata: {}\n\n");
        });
        addServer("a.json", "open-1", node.url(), R"(["ops"])", false);
        auto req = request(http::verb::get, "/v1/center/servers/open-1/jobs/" + job1 + "/stream",
                           "api-alice");
        TestSink sink;
        auto done = start(req, sink);
        ASSERT_EQ(done.wait_for(patience), std::future_status::ready);
        EXPECT_EQ(sink.streamed(), "event: end\ndata: {}\n\n");
        EXPECT_TRUE(sink.finished());
    }
    {
        StreamScript script;
        FakeNode node([&](const HttpRequest&, tcp::socket& s) { script.serve(s); });
        // Overwrites the same file with the second node's port; the first node is gone by now.
        addServer("a.json", "open-1", node.url(), R"(["ops"])", false);
        auto req = request(http::verb::get, "/v1/center/servers/open-1/jobs/" + job2 + "/stream",
                           "api-alice");
        TestSink sink;
        sink.failWrites = true;
        auto done = start(req, sink);
        // A failed write is noticed only when there is something to write, so the node has to send
        // an event before the relay can stop.
        script.push("event: sample\ndata: {}\n\n");
        ASSERT_EQ(done.wait_for(patience), std::future_status::ready);
        script.watchForClose();
        // Shows that giving up on the client also closes the connection to the node, which would
        // otherwise go on sending for nobody.
        EXPECT_TRUE(script.waitClosed());
        EXPECT_EQ(sink.streamed(), "");
    }
}

TEST_F(CenterTest, ANodeStreamThatBreaksOffIsCutOffForTheClientToo) {
    // The node's connection ends in the middle of its chunked body, as when the node dies.
    FakeNode node([](const HttpRequest&, tcp::socket& s) {
        boost::system::error_code ec;
        // The chunk is complete: hex 18 is 24, the length of the event. The closing chunk of size
        // zero is missing, so the end that follows falls inside the body.
        asio::write(
            s,
            asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                     "Transfer-Encoding: chunked\r\n\r\n"
                                     "18\r\nevent: sample\ndata: {}\n\n\r\n")),
            ec);
        s.close(ec);
    });
    addServer("a.json", "open-1", node.url(), R"(["ops"])", false);
    auto req =
        request(http::verb::get, "/v1/center/servers/open-1/jobs/" + job1 + "/stream", "api-alice");
    TestSink sink;
    auto done = start(req, sink);
    ASSERT_EQ(done.wait_for(patience), std::future_status::ready);
    done.get();
    EXPECT_EQ(sink.streamed(), "event: sample\ndata: {}\n\n");
    // The event that arrived whole is still handed on, but the stream is aborted and not finished,
    // so the client can tell that the answer broke off.
    EXPECT_TRUE(sink.aborted());
    EXPECT_FALSE(sink.finished());
}

TEST_F(CenterTest, EveryFramingOfTheNodesBodyIsRelayedWhole) {
    // Pieces larger than the relay's buffer, with each way a node can frame its body.
    const std::string big(100000, 'x');
    // Larger than one piece of 32768 bytes, so it takes at least two reads, yet far below the
    // limit of 1 MiB, so a plain answer must still be sent as one response.
    const std::string mid(40000, 'y');
    struct Case {
        std::string name, head, wire, body;
        bool stream;
    };
    // Frames data as one chunk with its size in hex: 100000 bytes start with "186a0", 40000 with
    // "9c40".
    const auto chunk = [](const std::string& data) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + data + "\r\n";
    };
    const std::string sse = "Content-Type: text/event-stream\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    const std::vector<Case> cases{
        {"chunked stream", sse + "Transfer-Encoding: chunked\r\n",
         chunk("a") + chunk(big) + chunk("bc") + "0\r\n\r\n", "a" + big + "bc", true},
        {"stream with a length", sse + "Content-Length: 100000\r\n", big, big, true},
        {"stream until the node closes", sse + "Connection: close\r\n", big, big, true},
        {"answer with a length", json + "Content-Length: 40000\r\n", mid, mid, false},
        {"answer until the node closes", json + "Connection: close\r\n", mid, mid, false},
        {"chunked answer", json + "Transfer-Encoding: chunked\r\n",
         chunk(mid) + chunk("z") + "0\r\n\r\n", mid + "z", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNode node([&c](const HttpRequest&, tcp::socket& s) {
            boost::system::error_code ec;
            asio::write(s, asio::buffer("HTTP/1.1 200 OK\r\n" + c.head + "\r\n" + c.wire), ec);
            // Ends only the sending side and then reads until the center closes. That marks the
            // end for bodies without a length, and closing at once could reset the connection and
            // lose bytes still on their way.
            s.shutdown(tcp::socket::shutdown_send, ec);
            std::array<char, 64> drain;
            while (!ec) s.read_some(asio::buffer(drain), ec);
        });
        // Each round rewrites the same file, because each node listens on a new port.
        addServer("a.json", "open-1", node.url(), R"(["ops"])", false);
        auto req = request(http::verb::get,
                           "/v1/center/servers/open-1/jobs/" + job1 + (c.stream ? "/stream" : ""),
                           "api-alice");
        TestSink sink;
        auto done = start(req, sink);
        ASSERT_EQ(done.wait_for(patience), std::future_status::ready);
        done.get();
        if (c.stream) {
            // Compares inside EXPECT_TRUE so that a mismatch prints the size and not 100000
            // characters of body.
            EXPECT_TRUE(sink.streamed() == c.body) << sink.streamed().size() << " bytes relayed";
            EXPECT_TRUE(sink.finished());
            EXPECT_FALSE(sink.aborted());
        } else {
            auto res = sink.response();
            ASSERT_TRUE(res);
            EXPECT_EQ(res->result_int(), 200u);
            EXPECT_TRUE(res->body() == c.body) << res->body().size() << " bytes relayed";
        }
    }
}

TEST(ControlHandler, SharesThePortBetweenNodeAndCenter) {
    std::vector<std::string> hits;
    // Makes a handler that notes its name and sends nothing. run() therefore returns 0 when one of
    // these took the request, and a status only when controlHandler answered by itself.
    auto tag = [&hits](std::string name) -> HttpHandler {
        return [&hits, name](HttpRequest&, HttpSink&) -> awaitable<void> {
            hits.push_back(name);
            co_return;
        };
    };
    asio::io_context io;
    auto run = [&](const HttpHandler& h, const std::string& target) {
        HttpRequest req{http::verb::get, target, 11};
        TestSink sink;
        asio::co_spawn(io, h(req, sink), asio::detached);
        // run() leaves the context stopped once its work is done; without the restart, the second
        // request would never be carried out.
        io.restart();
        io.run();
        auto res = sink.response();
        return res ? res->result_int() : 0u;
    };
    const HttpHandler both = controlHandler(tag("node"), tag("center"));
    EXPECT_EQ(run(both, "/v1/center/catalog"), 0u);
    EXPECT_EQ(run(both, "/v1/jobs"), 0u);
    // Only looks like a center path: the prefix ends in a slash, so the node gets it.
    EXPECT_EQ(run(both, "/v1/centerx"), 0u);
    EXPECT_EQ(run(both, "/v2/jobs"), 404u);
    // With one service alone nothing is sorted by path: the center gets "/other", and below the
    // node gets even a center path.
    EXPECT_EQ(run(controlHandler(nullptr, tag("center")), "/other"), 0u);
    EXPECT_EQ(run(controlHandler(tag("node"), nullptr), "/v1/center/catalog"), 0u);
    // Five names for six requests, since "/v2/jobs" reached neither service.
    EXPECT_EQ(hits, (std::vector<std::string>{"center", "node", "node", "center", "node"}));
}

}  // namespace
}  // namespace tw::server
