// The node API's handlers through a recording sink: authentication by token and by center
// credential, the capability answer, creation answers, the pending placeholder, the event
// stream's framing and endings, and removal.
#include "server/control/node_api.hpp"

#include <gtest/gtest.h>

#include "server/control/recording_sink.hpp"
#include "server/credential/credential.hpp"
#include "tests/e2e/support/asio_peers.hpp"

namespace tw::server {
namespace {

using namespace std::chrono_literals;
using tw::testing::IoThread;
using tw::testing::UdpPeer;
using Clock = std::chrono::system_clock;

// Runs requests through the complete handler from nodeHandler, routing and authentication
// included, without opening an HTTP connection. Each Api owns an IoThread, a node and its handler;
// call() runs one request to its end there and returns the sink that recorded the answer. Jobs are
// real: they probe a loopback UDP peer that echoes, so tests that depend on a job's progress wait
// for it or allow for either outcome. Expected bodies are mostly compared as exact text, which
// pins key order, wording and the trailing newline.
const std::string unauthorizedBody =
    "{\"error\":\"unauthorized\",\"message\":\"节点口令不正确或未提供\"}\n";

// io is declared first and therefore destroyed last, after the handler and the node that use its
// executor.
struct Api {
    IoThread io;
    std::shared_ptr<Node> node;
    HttpHandler handler;

    // The defaults give a public node, with neither token nor center key, so tests about other
    // matters need no Authorization header.
    explicit Api(std::string token = "", std::string centerKey = "", std::string id = "") {
        node = newNode(io.ctx.get_executor(), std::move(token), true, {});
        node->CenterKey = std::move(centerKey);
        node->ServerID = std::move(id);
        handler = nodeHandler(node);
    }

    // The handler keeps references to the local req and sink. That holds because run() waits for
    // the coroutine to finish before this function returns.
    RecordingSink call(http::verb method, const std::string& target, std::string body = {},
                       std::string authorization = {}) {
        RecordingSink sink;
        HttpRequest req = makeRequest(method, target, std::move(body), std::move(authorization));
        io.run(completed(handler(req, sink)));
        return sink;
    }
    // Takes the sink by value so that a test can preset flushable or onPiece. The handler works on
    // this copy, so results must be read from the returned sink and not from the one passed in.
    RecordingSink call(HttpRequest req, RecordingSink sink = {}) {
        io.run(completed(handler(req, sink)));
        return sink;
    }

    // A running job probing a loopback UDP peer; its id.
    std::string createJob(unsigned short port, std::string authorization = {},
                          int durationSec = 60) {
        // An interval of 200 ms is the smallest the node's limits allow, which brings samples
        // quickly; the default 60 s keeps a job alive until the test stops it.
        const std::string body = R"({"target":"127.0.0.1","port":)" + std::to_string(port) +
                                 R"(,"profile":"udp-generic","intervalMs":200,"durationSec":)" +
                                 std::to_string(durationSec) + "}";
        auto s = call(http::verb::post, "/v1/jobs", body, std::move(authorization));
        // EXPECT and not ASSERT, because ASSERT needs a function returning void. After a failure
        // the caller gets an empty id or the one the body holds.
        EXPECT_EQ(s.status(), 201) << s.body();
        auto v = json::readFirst(s.body());
        return v ? v->value("jobId", "") : "";
    }
};

// Answers each datagram with one identical datagram, so the probes get replies.
UdpPeer::Reply echoBack() {
    return [](const std::vector<uint8_t>& in) { return std::vector<std::vector<uint8_t>>{in}; };
}

// Each refused credential differs from the good one in one respect: its node, its key or its
// expiry. A refusal therefore points to the check that made it.
TEST(NodeAuth, TokensAndCredentials) {
    const std::string key = "center-secret-key";
    // Read once for minting, while the handler reads the clock anew for each request; ten minutes
    // of validity leave ample room for the whole table.
    const auto now = Clock::now();
    const std::string good = mintCredential("node-a", now + 10min, key).value();
    const std::string otherNode = mintCredential("node-b", now + 10min, key).value();
    const std::string otherKey = mintCredential("node-a", now + 10min, "other-key").value();
    const std::string expired = mintCredential("node-a", now - 1s, key).value();

    struct Case {
        std::string name;
        std::string token, centerKey, serverID, authorization;
        bool allowed;
    };
    // The near misses guard against loose comparison: "s3cre" is one character short of the token
    // and "s3crett" one too long. A scheme with nothing behind it counts as no token. In the case
    // without a server id, the credential names node-a, which the node does not call itself, so it
    // is refused.
    const std::vector<Case> cases = {
        {"public node, no header", "", "", "", "", true},
        {"public node, any header", "", "", "", "Bearer whatever", true},
        {"token, none given", "s3cret", "", "", "", false},
        {"token, exact", "s3cret", "", "", "Bearer s3cret", true},
        {"token, lower-case scheme and blanks", "s3cret", "", "", "bearer   s3cret  ", true},
        {"token, scheme only", "s3cret", "", "", "Bearer", false},
        {"token, scheme and blank", "s3cret", "", "", "Bearer  ", false},
        {"token, other scheme", "s3cret", "", "", "Basic s3cret", false},
        {"token, prefix of it", "s3cret", "", "", "Bearer s3cre", false},
        {"token, longer", "s3cret", "", "", "Bearer s3crett", false},
        {"center key only, empty token", "", key, "node-a", "", false},
        {"center key only, credential", "", key, "node-a", "Bearer " + good, true},
        {"center key only, other node's credential", "", key, "node-a", "Bearer " + otherNode,
         false},
        {"center key only, other key", "", key, "node-a", "Bearer " + otherKey, false},
        {"center key only, expired", "", key, "node-a", "Bearer " + expired, false},
        {"center key without server id", "", key, "", "Bearer " + good, false},
        {"token and key, token", "s3cret", key, "node-a", "Bearer s3cret", true},
        {"token and key, credential", "s3cret", key, "node-a", "Bearer " + good, true},
        {"token and key, neither", "s3cret", key, "node-a", "Bearer nope", false},
    };
    for (const auto& c : cases) {
        // A fresh node per case, so no setting carries over from the one before.
        Api api(c.token, c.centerKey, c.serverID);
        // Protected route on an unknown job: 404 when let through, 401 otherwise.
        auto s = api.call(http::verb::get, "/v1/jobs/0123", "", c.authorization);
        if (c.allowed) {
            EXPECT_EQ(s.status(), 404) << c.name;
        } else {
            EXPECT_EQ(s.status(), 401) << c.name;
            // The same answer whatever was expected or presented.
            EXPECT_EQ(s.body(), unauthorizedBody) << c.name;
        }
        // The capability answer never needs a token.
        EXPECT_EQ(api.call(http::verb::get, "/v1/info").status(), 200) << c.name;
    }
}

TEST(NodeAPI, InfoAnswer) {
    // The middle of the answer, from limits to version. It is spliced between ipFamily and
    // visibility, the parts around it that stay outside the shared text.
    const std::string limits =
        R"("limits":{"maxBytesPerSec":262144,"maxDurationSec":120,"maxJobs":4,)"
        R"("maxPacketBytes":1400,"maxProbePerSec":20,"minIntervalMs":200},)"
        R"("profiles":["tw-tcp","tw-udp","tcp-connect","udp-generic","dns","minecraft-java",)"
        R"("minecraft-bedrock","custom-udp","http"],"version":"1.1.4",)";
    struct Case {
        std::string token, key;
        std::string want;
    };
    // A token alone and a center key alone each make the node private; only the first case, with
    // neither, is public.
    for (const Case& c : std::vector<Case>{
             {"", "",
              R"({"authRequired":false,"ipFamily":true,)" + limits + R"("visibility":"public"})" +
                  "\n"},
             {"t", "",
              R"({"authRequired":true,"ipFamily":true,)" + limits + R"("visibility":"private"})" +
                  "\n"},
             {"", "k",
              R"({"authRequired":true,"ipFamily":true,)" + limits + R"("visibility":"private"})" +
                  "\n"},
         }) {
        Api api(c.token, c.key, "n");
        auto s = api.call(http::verb::get, "/v1/info");
        ASSERT_TRUE(s.response);
        EXPECT_EQ(s.status(), 200);
        EXPECT_EQ((*s.response)[http::field::content_type], "application/json; charset=utf-8");
        EXPECT_EQ(s.body(), c.want);
    }
}

// Follows one job on a private node from refused attempts through creation and snapshot to
// removal, after which its id must answer 404.
TEST(NodeAPI, CreateSnapshotRemove) {
    Api api("tok");
    UdpPeer peer(api.io, echoBack());
    const std::string auth = "Bearer tok";

    // Unreadable bodies, then a refusal from the checks.
    for (const std::string& bad : {std::string(""), std::string("{\"port\":\"x\"}"),
                                   R"({"target":")" + std::string(70000, 'a') + R"("})"}) {
        // The empty body is no JSON, the second has a string for the port, and the third is
        // well-formed JSON but 70,013 bytes long. The three get the same answer.
        auto s = api.call(http::verb::post, "/v1/jobs", bad, auth);
        EXPECT_EQ(s.status(), 400);
        EXPECT_EQ(s.body(), "{\"error\":\"bad_request\",\"message\":\"请求内容无法解析\"}\n");
    }
    // This body decodes, so the refusal comes from prepare(), and create passes its code and
    // message on unchanged.
    auto refused = api.call(http::verb::post, "/v1/jobs", R"({"Profile":"ping"})", auth);
    EXPECT_EQ(refused.status(), 400);
    EXPECT_EQ(refused.body(), "{\"error\":\"bad_profile\",\"message\":\"不支持的探测类型\"}\n");
    // The refusal names the target, so the key was read although it is written in capitals. The
    // status is 403, which shows that create uses the error's own status and not a fixed 400.
    auto forbidden =
        api.call(http::verb::post, "/v1/jobs",
                 R"({"TARGET":"169.254.169.254","port":80,"profile":"tcp-connect"})", auth);
    EXPECT_EQ(forbidden.status(), 403);
    EXPECT_EQ(forbidden.body(),
              "{\"error\":\"forbidden_target\",\"message\":\"远程节点默认不探测本机、内网、链路本地"
              "或云元数据地址。管理员开放局域网后才能测这些地址\"}\n");

    auto created = api.call(http::verb::post, "/v1/jobs",
                            R"({"target":"127.0.0.1","port":)" + std::to_string(peer.port()) +
                                R"(,"profile":"udp-generic","durationSec":30})",
                            auth);
    ASSERT_EQ(created.status(), 201) << created.body();
    const std::string& body = created.body();
    // Position 0 means that expiresAt is the first key of the body.
    EXPECT_EQ(body.rfind(R"({"expiresAt":")", 0), 0u) << body;
    auto v = json::readFirst(body).value();
    const std::string id = v["jobId"];
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(v["resolved"].dump(), R"([{"address":"127.0.0.1","family":"IPv4"}])");
    EXPECT_EQ(v["version"], "1.1.4");
    EXPECT_EQ(v["visibility"], "private");
    const std::string expiresAt = v["expiresAt"];
    // Twenty characters is the length of YYYY-MM-DDThh:mm:ssZ: whole seconds in UTC, without a
    // fraction.
    EXPECT_EQ(expiresAt.size(), 20u);
    EXPECT_EQ(expiresAt.back(), 'Z');
    EXPECT_NE(body.find(R"(,"jobId":")"), std::string::npos);

    // Right after creation, before the first sample is likely: either the placeholder or a
    // real sample; with no sample yet it is exactly the placeholder.
    auto job = api.node->get(id);
    ASSERT_TRUE(job);
    auto snap = api.call(http::verb::get, "/v1/jobs/" + id, "", auth);
    EXPECT_EQ(snap.status(), 200);
    // Asked after the snapshot was taken. If there is no sample even now, there was none then, so
    // the answer must have been the placeholder. If one has arrived since, the snapshot could be
    // either, and the body is not checked.
    if (!job->latest()) {
        EXPECT_EQ(
            snap.body().rfind(
                R"({"seq":0,"status":"pending","kind":"","summary":{"sent":0,"pending":1,)", 0),
            0u)
            << snap.body();
    }

    auto removed = api.call(http::verb::delete_, "/v1/jobs/" + id, "", auth);
    EXPECT_EQ(removed.status(), 204);
    EXPECT_TRUE(removed.body().empty());
    // Gone once its run task has cleaned up.
    for (int i = 0; i < 500 && api.node->get(id); ++i) std::this_thread::sleep_for(10ms);
    // The wait above lasts at most 5 s, 500 rounds of 10 ms. A second DELETE gets the same 404 as
    // a GET, since Stop() no longer finds the id.
    for (auto method : {http::verb::get, http::verb::delete_}) {
        auto s = api.call(method, "/v1/jobs/" + id, "", auth);
        EXPECT_EQ(s.status(), 404);
        EXPECT_EQ(s.body(), "{\"error\":\"not_found\",\"message\":\"任务不存在或已结束\"}\n");
    }
    // The lookup fails before the stream header is sent, so this is an ordinary 404 response.
    EXPECT_EQ(api.call(http::verb::get, "/v1/jobs/" + id + "/stream", "", auth).status(), 404);
}

TEST(NodeAPI, NumbersBeyondTheDoubleRangeAreUnreadableBodies) {
    Api api;
    // A double ends near 1.8e308, so 1e999 and -1e400 cannot be held. The third body hides such a
    // number in a nested array, which shows that the rule covers more than the fields at the top.
    for (const char* body : {R"({"target":"127.0.0.1","port":80,"profile":"tcp-connect",)"
                             R"("timeoutMs":1e999})",
                             R"({"target":"127.0.0.1","port":-1e400,"profile":"tcp-connect"})",
                             R"({"profile":"http","http":{"x":[1e400]}})"}) {
        auto s = api.call(http::verb::post, "/v1/jobs", body);
        EXPECT_EQ(s.status(), 400) << body;
        EXPECT_EQ(s.body(), "{\"error\":\"bad_request\",\"message\":\"请求内容无法解析\"}\n");
    }
}

TEST(NodeAPI, BusyAtMaxJobsAndFreeAgainAfterOneEnds) {
    Api api;
    UdpPeer peer(api.io, echoBack());
    std::vector<std::string> ids;
    // Four is the node's default maxJobs, so these jobs fill it and the next request must be
    // refused.
    for (int i = 0; i < 4; ++i) ids.push_back(api.createJob(peer.port()));
    const std::string body = R"({"target":"127.0.0.1","port":)" + std::to_string(peer.port()) +
                             R"(,"profile":"udp-generic"})";
    auto busy = api.call(http::verb::post, "/v1/jobs", body);
    EXPECT_EQ(busy.status(), 429);
    EXPECT_EQ(busy.body(), "{\"error\":\"busy\",\"message\":\"节点同时探测的任务已达上限\"}\n");
    // Keeps the job itself, so that its done signal can still be awaited once the node has dropped
    // the id.
    auto first = api.node->get(ids[0]);
    ASSERT_TRUE(first);
    api.call(http::verb::delete_, "/v1/jobs/" + ids[0]);
    // The sleep ends early when done fires and after 10 s at the latest; fired() then tells which
    // it was. The closure is a temporary, but run() returns before it is destroyed, so its
    // references stay valid.
    ASSERT_TRUE(api.io.run([&]() -> awaitable<bool> {
        co_await first->done.context().withTimeout(10s).sleep(10s);
        co_return first->done.fired();
    }()));
    // A 201 right after done fired shows that the slot is already free by then.
    EXPECT_EQ(api.call(http::verb::post, "/v1/jobs", body).status(), 201);
    for (const auto& id : ids) api.node->Stop(id);
}

// Covers four endings: a sink that cannot stream, a job that runs out, a client that leaves and a
// job stopped from elsewhere. The last piece and the finished flag tell them apart.
TEST(NodeAPI, StreamFramingAndEndings) {
    Api api;
    UdpPeer peer(api.io, echoBack());

    // A sink that cannot flush gets the 500 and the job is not attached.
    {
        const std::string id = api.createJob(peer.port());
        RecordingSink sink;
        sink.flushable = false;
        auto s = api.call(makeRequest(http::verb::get, "/v1/jobs/" + id + "/stream"), sink);
        EXPECT_EQ(s.status(), 500);
        EXPECT_EQ(s.body(), "{\"error\":\"error\",\"message\":\"服务器不支持流式输出\"}\n");
        // Looking the job up again also shows that the refused stream left it in place.
        EXPECT_FALSE(api.node->get(id)->attach.fired());
        api.node->Stop(id);
    }
    // A job that ends by itself: samples, then the end event, the body finished.
    {
        // One second at 200 ms intervals leaves time for several samples while the stream still
        // ends quickly by itself.
        const std::string id = api.createJob(peer.port(), "", 1);
        auto s = api.call(makeRequest(http::verb::get, "/v1/jobs/" + id + "/stream"));
        ASSERT_TRUE(s.streamHeader);
        EXPECT_EQ(s.streamHeader->result_int(), 200);
        EXPECT_EQ((*s.streamHeader)[http::field::content_type], "text/event-stream");
        EXPECT_EQ((*s.streamHeader)[http::field::cache_control], "no-cache");
        EXPECT_EQ((*s.streamHeader)["X-Accel-Buffering"], "no");
        // At least one sample and the end event.
        ASSERT_GE(s.pieces.size(), 2u);
        // Leaves out the last piece, the end event. Sequence numbers start at 1, so piece 0 must
        // carry seq 1 and piece 1 seq 2; a lost or reordered sample would break the match.
        for (size_t i = 0; i + 1 < s.pieces.size(); ++i) {
            const std::string& p = s.pieces[i];
            const std::string head = "event: sample\ndata: {\"seq\":" + std::to_string(i + 1) + ",";
            EXPECT_EQ(p.rfind(head, 0), 0u) << p;
            EXPECT_EQ(p.substr(p.size() - 3), "}\n\n");
            // One newline after the event line and two after the data. A line break inside the
            // JSON would make it four.
            EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 3) << p;  // one data line
        }
        EXPECT_EQ(s.pieces.back(), "event: end\ndata: {}\n\n");
        EXPECT_TRUE(s.finished);
    }
    // The client leaving stops the job.
    {
        const std::string id = api.createJob(peer.port());
        // Fetched before streaming, because the node may have dropped the id by the time the
        // stream has ended.
        auto job = api.node->get(id);
        RecordingSink sink;
        // Cancels the context of the test's own sink while the handler runs on a copy, so this
        // relies on copies of a Context sharing their cancelled state.
        sink.onPiece = [&](const std::string&) { sink.ctx.cancel(); };
        auto s = api.call(makeRequest(http::verb::get, "/v1/jobs/" + id + "/stream"), sink);
        // The cancel comes during the first write, so the next take() reports stopped. The loop
        // then breaks without an end event and without finish().
        EXPECT_EQ(s.pieces.size(), 1u);
        EXPECT_FALSE(s.finished);
        EXPECT_TRUE(job->ctx.cancelled());
    }
    // DELETE while streaming: the stream ends with the end event.
    {
        const std::string id = api.createJob(peer.port());
        RecordingSink sink;
        // Called for the end event as well; Stop() may find nothing by then, and its result is
        // ignored.
        sink.onPiece = [&](const std::string&) { api.node->Stop(id); };
        auto s = api.call(makeRequest(http::verb::get, "/v1/jobs/" + id + "/stream"), sink);
        // The sample whose arrival triggered the stop, then the end event. The request's context
        // is still alive here, so it is the closed queue that ends the loop.
        ASSERT_GE(s.pieces.size(), 2u);
        EXPECT_EQ(s.pieces.back(), "event: end\ndata: {}\n\n");
    }
}

}  // namespace
}  // namespace tw::server
