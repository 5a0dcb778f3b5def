// The remote node client against the built node (public, and private over HTTPS with a token),
// and against a scripted peer for what a real node never answers: odd statuses, redirects,
// streams cut short or split anywhere, silence, oversized events.
#include "app/probe/remote_probe.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <QTimer>

#include "app/probe/probe_errors.hpp"
#include "app/testing/await.hpp"
#include "app/testing/scripted_peer.hpp"
#include "app/testing/server_peers.hpp"

namespace tw::app {
namespace {

using namespace std::chrono_literals;
using testing::PeerRequest;
using testing::ScriptedPeer;
using testing::settle;
using testing::waitUntil;

// These texts are compared in full with what the client throws, so a change of wording in the
// client has to be repeated here. Texts that belong to a single case stand in that case instead.
const std::string badAddress = "节点地址需要是 http 或 https，且不能把口令写在地址里";
const std::string brokeOff = "节点连接中断";
const std::string unauthorized = "节点口令不正确或未提供";
const std::string redirected = "节点地址发生了跳转。请填写最终地址，不要在地址里带口令";

// What one run delivered.
struct RunLog {
    // In order of arrival, so tests can compare it by index.
    std::vector<ProbeSample> samples;
    // Overwritten by each call of the callback, not appended to.
    std::vector<ResolvedAddress> resolved;
    // The run asks for this through its stop check. A test sets it before it calls
    // `RemoteProbe::stop`; otherwise the cut stream would count as a broken connection.
    bool stopped = false;

    // Starts a run whose callbacks write into this object. They capture `this`, so the log must
    // stay where it is, neither moved nor destroyed, until the task has finished. Tests that act
    // in the middle of a run keep the returned task and settle it later.
    QCoro::Task<void> start(RemoteProbe& probe, const std::string& address, ProbeBody body,
                            const std::string& token = "",
                            const std::string& jobsPath = "/v1/jobs") {
        return probe.run(
            address, std::move(body), [this] { return stopped; }, jobsPath, token,
            [this](const std::vector<ResolvedAddress>& list) { resolved = list; },
            [this](const ProbeSample& s) { samples.push_back(s); });
    }
};

// A plain request for tests against a scripted peer, which probes nothing, so port 80 is not
// contacted. `HeadersPathsAndBody` spells these values out in its expected JSON; change both
// together.
ProbeBody smallJob() {
    ProbeBody body;
    body.target = "127.0.0.1";
    body.port = 80;
    body.profile = "tcp-connect";
    body.intervalMs = 200;
    body.timeoutMs = 1000;
    body.durationSec = 5;
    return body;
}

// A scripted node: creation answered by `create`, the stream by `stream`, deletions with 204.
ScriptedPeer::Handler scriptedNode(std::function<void(QTcpSocket&)> create,
                                   std::function<void(QTcpSocket&)> stream) {
    // Both answers are captured by value because the handler is called long after this function
    // has returned. What they capture by reference themselves must still outlive the peer.
    return [create, stream](const PeerRequest& r, QTcpSocket& s) {
        if (r.method == "POST") return create(s);
        // Only the suffix is compared, so the handler fits every job id and jobs path; the tests
        // check the full path themselves.
        if (r.method == "GET" && r.path.endsWith("/stream")) return stream(s);
        if (r.method == "DELETE") return testing::writeAnswer(s, 204, "", "");
        testing::writeAnswer(s, 404, R"({"error":"not_found"})");
    };
}

void createJob(QTcpSocket& s) {
    // The address comes without a family on purpose: tests that expect `IPv4` in the resolved list
    // thereby also cover deriving it from the address. The id `j1` is what the expected stream and
    // deletion paths are built from.
    testing::writeAnswer(s, 201, R"({"jobId":"j1","resolved":[{"address":"127.0.0.1"}]})");
}

// ---- Against the built node -----------------------------------------------------------------

TEST(RemoteProbeNode, PublicNodeRunsTheJobToItsEnd) {
    testing::NodePeer node;
    RemoteProbe probe;
    RunLog run;
    const auto done = settle(run.start(probe, node.url(), node.connectJob(1)));
    ASSERT_FALSE(done.error) << done.messageOf<RemoteException>();
    EXPECT_EQ(run.resolved, (std::vector<ResolvedAddress>{{"127.0.0.1", "IPv4"}}));
    // A lower bound, since the exact number of samples depends on timing.
    ASSERT_GE(run.samples.size(), 3u);
    for (size_t i = 0; i < run.samples.size(); ++i) {
        const ProbeSample& s = run.samples[i];
        EXPECT_EQ(s.status, "ok") << s.note;
        EXPECT_TRUE(s.rttMs.has_value());
        EXPECT_FALSE(s.detail.empty());
        // The summary is cumulative: the sample at index 0 must say 1 sent, the one at index 1
        // must say 2. A sample lost, doubled or delivered out of order breaks the match.
        EXPECT_EQ(s.summary.sent, static_cast<int64_t>(i + 1));
        EXPECT_EQ(s.summary.ok, s.summary.sent);
        EXPECT_TRUE(s.summary.hasDistribution);
    }
}

TEST(RemoteProbeNode, StoppingEndsTheRunNormally) {
    testing::NodePeer node;
    RemoteProbe probe;
    RunLog run;
    auto task = run.start(probe, node.url(), node.connectJob(60));
    ASSERT_TRUE(waitUntil([&] { return !run.samples.empty(); }));
    // Set before `stop`, because `stop` ends the open stream and the run then has to find itself
    // stopped. The same cut without the flag is the failure that
    // `NodeKilledMidStreamBreaksTheRunOff` expects.
    run.stopped = true;
    settle(probe.stop(""));
    const auto done = settle(std::move(task));
    EXPECT_FALSE(done.error) << done.messageOf<RemoteException>();
    // The controller's second stop only closes what is left.
    EXPECT_FALSE(settle(probe.stop("")).error);
}

TEST(RemoteProbeNode, NodeKilledMidStreamBreaksTheRunOff) {
    testing::NodePeer node;
    RemoteProbe probe;
    RunLog run;
    auto task = run.start(probe, node.url(), node.connectJob(60));
    ASSERT_TRUE(waitUntil([&] { return !run.samples.empty(); }));
    // SIGKILL cannot be caught, so the node gets no chance to send its end event. The job's
    // deletion cannot be answered either, and the run must still report the broken stream rather
    // than a failure of the deletion.
    node.process().signal(SIGKILL);
    EXPECT_EQ(settle(std::move(task)).messageOf<RemoteException>(), brokeOff);
}

TEST(RemoteProbeNode, NodeRefusalsShowTheNodesOwnMessage) {
    // With private targets disallowed, the node refuses the loopback target that the unedited job
    // carries.
    testing::NodePeer closed({.allowPrivate = false});
    struct Case {
        const char* what;
        // Changes one field of an otherwise unchanged job.
        std::function<void(ProbeBody&)> edit;
        std::string message;
    };
    // The last three cases keep the loopback target as well, yet expect the message about their
    // own field: the node has to check profile, port and interval before it judges the target.
    const Case cases[] = {
        {"loopback target", [](ProbeBody&) {},
         "远程节点默认不探测本机、内网、链路本地或云元数据地址。管理员开放局域网后才能测这些地址"},
        {"unknown profile", [](ProbeBody& b) { b.profile = "ping"; }, "不支持的探测类型"},
        {"port", [](ProbeBody& b) { b.port = 0; }, "端口需要在 1 到 65535 之间"},
        {"interval", [](ProbeBody& b) { b.intervalMs = 50; }, "发送间隔超出节点允许的范围"},
    };
    for (const auto& c : cases) {
        RemoteProbe probe;
        RunLog run;
        ProbeBody body = closed.connectJob();
        c.edit(body);
        EXPECT_EQ(settle(run.start(probe, closed.url(), body)).messageOf<RemoteException>(),
                  c.message)
            << c.what;
        EXPECT_TRUE(run.samples.empty());
    }
}

TEST(RemoteProbeNode, PrivateNodeOverHttps) {
    testing::CertificateSet certs;
    ASSERT_EQ(certs.error, "");
    // The node gets a pointer to the certificate files, so `certs` is declared first and outlives
    // it.
    testing::NodePeer node({.token = "node-secret", .tls = &certs.files});
    // The same port as `node.url()`, but with the plain scheme, to speak HTTP to a listener that
    // expects TLS.
    const std::string plainUrl = "http://127.0.0.1:" + std::to_string(node.port());
    struct Case {
        const char* what;
        // Whether the test's own authority is trusted while the case runs.
        bool trusted;
        std::string url;
        std::string token;
        std::string message;  // "" for a run that delivers samples
    };
    const Case cases[] = {
        {"token", true, node.url(), "node-secret", ""},
        {"no token", true, node.url(), "", unauthorized},
        {"wrong token", true, node.url(), "other", unauthorized},
        {"untrusted certificate", false, node.url(), "node-secret",
         "TLS 握手失败。请检查证书，或改用正确的 HTTPS 地址"},
        {"plain HTTP to the TLS port", true, plainUrl, "node-secret", brokeOff},
    };
    for (const auto& c : cases) {
        // Lives for one pass of the loop. The untrusted case follows two trusted ones, so it
        // relies on the trust being withdrawn when this object is destroyed.
        std::optional<testing::TrustedAuthority> trust;
        if (c.trusted) trust.emplace(certs.files.caFile());
        RemoteProbe probe;
        RunLog run;
        const auto done = settle(run.start(probe, c.url, node.connectJob(1), c.token));
        EXPECT_EQ(done.messageOf<RemoteException>(), c.message) << c.what;
        // Samples must be missing exactly when a message is expected: a refused run delivers none,
        // and a successful one delivers at least one.
        EXPECT_EQ(run.samples.empty(), !c.message.empty()) << c.what;
    }

    {
        testing::TrustedAuthority trust(certs.files.caFile());
        // `fetchNodeInfo` takes no token: a private node describes itself without one, and this is
        // how a client learns that a token is required.
        const auto info = settle(fetchNodeInfo(node.url()));
        ASSERT_TRUE(info.value) << info.messageOf<MessageError>();
        EXPECT_EQ(info.value->visibility, "private");
        EXPECT_TRUE(info.value->authRequired);
    }
    // Outside the block above, so the authority is no longer trusted. The message is shorter than
    // the one a run gives for the same failure, which adds advice.
    EXPECT_EQ(settle(fetchNodeInfo(node.url())).messageOf<RemoteException>(), "TLS 握手失败");
}

TEST(RemoteProbeNode, NodeInformation) {
    testing::NodePeer node;
    // The path on the address must be replaced by `/v1/info`, not put in front of it.
    const auto info = settle(fetchNodeInfo(node.url() + "/some/base"));
    ASSERT_TRUE(info.value) << info.messageOf<MessageError>();
    EXPECT_EQ(info.value->visibility, "public");
    EXPECT_FALSE(info.value->authRequired);
    EXPECT_TRUE(info.value->ipFamily);
    // The whole list in the node's order, so a profile added to the node has to be added here too.
    EXPECT_EQ(
        info.value->profiles,
        (std::vector<std::string>{"tw-tcp", "tw-udp", "tcp-connect", "udp-generic", "dns",
                                  "minecraft-java", "minecraft-bedrock", "custom-udp", "http"}));
    // The strictest request, IPv4 switched off and profile `http`, needs no upgrade: the built
    // node must advertise both abilities.
    EXPECT_FALSE(remoteUpgradeMessage(*info.value, false, true, "http"));
}

// ---- Unreachable nodes and bad addresses ----------------------------------------------------

TEST(RemoteProbeAddress, RefusedBeforeAnyRequest) {
    // The peer would accept a job, so an address that slipped through would show both as a missing
    // error and as a connection.
    ScriptedPeer peer([](const PeerRequest&, QTcpSocket& s) { createJob(s); });
    const std::string port = std::to_string(peer.port());
    // In turn: empty, a scheme other than HTTP, user and password, a user name alone, and no
    // scheme at all. Each but the empty one names the peer's port, so the count of connections
    // below would reveal an attempt to use it.
    for (const std::string& address :
         std::vector<std::string>{"", "ftp://127.0.0.1:" + port, "http://user:pw@127.0.0.1:" + port,
                                  "http://token@127.0.0.1:" + port, "127.0.0.1:" + port}) {
        RemoteProbe probe;
        RunLog run;
        EXPECT_EQ(settle(run.start(probe, address, smallJob())).messageOf<RemoteException>(),
                  badAddress)
            << address;
        EXPECT_EQ(settle(fetchNodeInfo(address)).messageOf<RemoteException>(), badAddress)
            << address;
    }
    EXPECT_EQ(peer.connections(), 0);
}

TEST(RemoteProbeAddress, NothingListening) {
    const std::string url = "http://127.0.0.1:" + std::to_string(e2e::freePort());
    RemoteProbe probe;
    RunLog run;
    EXPECT_EQ(settle(run.start(probe, url, smallJob())).messageOf<RemoteException>(),
              "连不上节点。请检查地址、端口和防火墙");
    // The same failure as above, but without the advice that a run adds.
    EXPECT_EQ(settle(fetchNodeInfo(url)).messageOf<RemoteException>(), "连不上节点");
}

// ---- Answers of a scripted node -------------------------------------------------------------

TEST(RemoteProbeAnswers, JobCreationStatuses) {
    // The target of the redirects. It would create a job if asked, so a redirect that was followed
    // would succeed here instead of failing, and would be counted as a connection.
    ScriptedPeer elsewhere([](const PeerRequest&, QTcpSocket& s) { createJob(s); });
    const QByteArray location =
        "Location: " + QByteArray::fromStdString(elsewhere.url()) + "/v1/jobs\r\n";
    struct Case {
        int status;
        QByteArray body;
        std::string message;
        QByteArray headers = "";
    };
    // Three groups. A 201 without a non-empty string as `jobId` is an invalid job. For 400 and 403
    // the node's own `message` is shown, or a general refusal if the body has none. The other
    // statuses use the client's texts even when the node sends a message: 429 with "忙" still reads
    // as the limit on jobs being reached.
    const Case cases[] = {
        {201, R"({"resolved":[]})", "节点返回的任务无效"},
        {201, "not json", "节点返回的任务无效"},
        {201, R"(["jobId"])", "节点返回的任务无效"},
        {201, R"({"jobId":7})", "节点返回的任务无效"},
        {201, R"({"jobId":""})", "节点返回的任务无效"},
        {301, "", redirected, location},
        {302, "", redirected, location},
        {307, "", redirected, location},
        {308, "", redirected, location},
        {400, R"({"error":"bad_port","message":"端口需要在 1 到 65535 之间"})",
         "端口需要在 1 到 65535 之间"},
        {400, R"({"error":"bad_request"})", "节点拒绝了这次探测"},
        {403, R"({"error":"forbidden_target","message":"不许"})", "不许"},
        {403, "<html>forbidden</html>", "节点拒绝了这次探测"},
        {401, R"({"error":"unauthorized","message":"别的话"})", unauthorized},
        {404, R"({"error":"not_found","message":"没有"})", "节点没有接受探测（404）"},
        {409, "", "节点没有接受探测（409）"},
        {429, R"({"error":"busy","message":"忙"})", "节点同时探测的任务已达上限"},
        {500, R"({"error":"error","message":"任务没有启动"})", "节点没有接受探测（500）"},
        {503, "", "节点没有接受探测（503）"},
    };
    for (const auto& c : cases) {
        // The stream is answered too, so that a client that wrongly went on to open it would show
        // up as a second request rather than hang.
        ScriptedPeer node(scriptedNode(
            [&](QTcpSocket& s) {
                testing::writeAnswer(s, c.status, c.body, "application/json", c.headers);
            },
            [](QTcpSocket& s) { testing::writeStreamHead(s); }));
        RemoteProbe probe;
        RunLog run;
        EXPECT_EQ(settle(run.start(probe, node.url(), smallJob())).messageOf<RemoteException>(),
                  c.message)
            << c.status << " " << c.body.toStdString();
        // No stream and nothing to delete without a job id.
        EXPECT_EQ(node.requests().size(), 1u) << c.status;
    }
    EXPECT_EQ(elsewhere.connections(), 0);
}

TEST(RemoteProbeAnswers, StreamOutcomesAndTheOneDeletion) {
    struct Case {
        const char* what;
        std::function<void(QTcpSocket&)> stream;
        std::string message;  // "" for a normal end
        size_t samples;
    };
    // A run ends normally only with the end event. A closed body, a reset, and a 200 whose body
    // holds no event all count as a broken connection, and samples that came before the break stay
    // delivered. For a refused stream, 401 has the token message, while 404 and a redirect share
    // one text.
    const Case cases[] = {
        {"samples then the end event",
         [](QTcpSocket& s) {
             testing::writeStreamHead(s);
             s.write(testing::sampleEvent(1) + testing::sampleEvent(2) + testing::endEvent);
             s.disconnectFromHost();
         },
         "", 2},
        {"body ends without the end event",
         [](QTcpSocket& s) {
             testing::writeStreamHead(s);
             s.write(testing::sampleEvent(1));
             s.disconnectFromHost();
         },
         brokeOff, 1},
        {"connection reset",
         [](QTcpSocket& s) {
             testing::writeStreamHead(s);
             // Put off to the next turn of the event loop: `abort` discards data not yet written,
             // so calling it at once would drop the head queued just above. With the socket as
             // context, the timer does not fire once the socket is gone.
             QTimer::singleShot(0, &s, [&s] { s.abort(); });
         },
         brokeOff, 0},
        {"401", [](QTcpSocket& s) { testing::writeAnswer(s, 401, "{}"); }, unauthorized, 0},
        {"404", [](QTcpSocket& s) { testing::writeAnswer(s, 404, "{}"); },
         "无法接收节点上的探测结果", 0},
        {"redirect",
         [](QTcpSocket& s) {
             // Nothing is expected to connect to this address; the redirect itself must already
             // end the run.
             testing::writeAnswer(s, 302, "", "", "Location: http://127.0.0.1:1/\r\n");
         },
         "无法接收节点上的探测结果", 0},
        {"200 that is not a stream but ends",
         [](QTcpSocket& s) { testing::writeAnswer(s, 200, "{}"); }, brokeOff, 0},
    };
    for (const auto& c : cases) {
        ScriptedPeer node(scriptedNode(createJob, c.stream));
        RemoteProbe probe;
        RunLog run;
        const auto done = settle(run.start(probe, node.url(), smallJob(), "tok"));
        EXPECT_EQ(done.messageOf<RemoteException>(), c.message) << c.what;
        EXPECT_EQ(run.samples.size(), c.samples) << c.what;
        // The list comes from the creation answer, so it is reported even when the stream then
        // fails.
        EXPECT_EQ(run.resolved, (std::vector<ResolvedAddress>{{"127.0.0.1", "IPv4"}}));
        // Whatever the ending, the job is deleted, once, before run returns.
        EXPECT_EQ(node.count("DELETE", "/v1/jobs/j1"), 1) << c.what;
        // A stop after the run has ended must find the job already deleted and send nothing more.
        settle(probe.stop("tok"));
        EXPECT_EQ(node.count("DELETE", "/v1/jobs/j1"), 1) << c.what;
    }
}

TEST(RemoteProbeAnswers, StopDeletesTheJobExactlyOnce) {
    // The id holds a slash: it must stay one path segment.
    ScriptedPeer node(
        scriptedNode([](QTcpSocket& s) { testing::writeAnswer(s, 201, R"({"jobId":"a/b c"})"); },
                     [](QTcpSocket& s) {
                         // No end event and no disconnect follow, so only the stop can end this
                         // run.
                         testing::writeStreamHead(s);
                         s.write(testing::sampleEvent(1));
                     }));
    RemoteProbe probe;
    RunLog run;
    auto task = run.start(probe, node.url(), smallJob(), "tok");
    ASSERT_TRUE(waitUntil([&] { return run.samples.size() == 1; }));
    // As the controller stops a run: the run reads as stopped, then stop deletes the job.
    run.stopped = true;
    settle(probe.stop("tok"));
    EXPECT_FALSE(settle(std::move(task)).error);
    settle(probe.stop("tok"));
    // In the encoded path `/` becomes `%2F` and the space `%20`. Left as it is, the slash would
    // split the id into two segments and name another resource.
    ASSERT_EQ(node.count("DELETE", "/v1/jobs/a%2Fb%20c"), 1);
    for (const auto& r : node.requests()) {
        if (r.method == "DELETE") {
            EXPECT_EQ(r.header("authorization"), "Bearer tok");
        }
    }
    // One creation, one stream and one deletion, although `stop` was called twice and the run also
    // deletes its job when it ends.
    EXPECT_EQ(node.requests().size(), 3u);
}

TEST(RemoteProbeAnswers, StopWhileTheJobIsBeingCreated) {
    ScriptedPeer node([](const PeerRequest&, QTcpSocket&) {});  // never answers
    RemoteProbe probe;
    RunLog run;
    auto task = run.start(probe, node.url(), smallJob());
    // Waits for the request to reach the peer, so that the stop falls into the creation and not
    // before it.
    ASSERT_TRUE(waitUntil([&] { return node.requests().size() == 1; }));
    run.stopped = true;
    settle(probe.stop(""));
    EXPECT_FALSE(settle(std::move(task)).error);
    // The one request is the creation. Without an answer there is no job id, so there is nothing a
    // deletion could name.
    EXPECT_EQ(node.requests().size(), 1u);
}

TEST(RemoteProbeAnswers, SilentNodeRunsIntoTheTimeLimits) {
    // Shortened so that the waits take fractions of a second. The stream case uses up two of them
    // in turn, the one for the stream's headers and then the one for the deletion, about 600 ms.
    const RemoteProbe::Limits short_{
        .createWithin = 300ms, .streamWithin = 300ms, .deleteWithin = 300ms};
    struct Case {
        const char* what;
        bool answerCreate;
    };
    for (const Case c : {Case{"creation", false}, Case{"stream", true}}) {
        ScriptedPeer node([&](const PeerRequest& r, QTcpSocket& s) {
            // Everything else stays unanswered, so in the stream case both the stream request and
            // the deletion meet silence.
            if (r.method == "POST" && c.answerCreate) createJob(s);
        });
        RemoteProbe probe(short_);
        RunLog run;
        EXPECT_EQ(settle(run.start(probe, node.url(), smallJob())).messageOf<RemoteException>(),
                  "节点没有及时响应")
            << c.what;
        // The unanswered deletion is bounded too.
        EXPECT_EQ(node.count("DELETE", "/v1/jobs/j1"), c.answerCreate ? 1 : 0) << c.what;
    }
}

TEST(RemoteProbeStream, EventsSplitAnywhere) {
    const QByteArray one = testing::sampleEvent(1), two = testing::sampleEvent(2);
    struct Case {
        const char* what;
        std::vector<QByteArray> chunks;
        // The `sent` counts of the samples expected, which tell which events got through and in
        // what order.
        std::vector<int64_t> sent;
    };
    std::vector<QByteArray> bytes;
    // One chunk for each byte. The events contain Chinese text, so this also splits UTF-8
    // characters in the middle; decoding chunk by chunk would spoil them.
    for (char ch : one + two + testing::endEvent) bytes.push_back(QByteArray(1, ch));
    // Every case contains the end event, so each run must end without an error, whatever else is
    // in the stream. In the case of two data lines, `mid(14)` drops `event: sample` and its line
    // feed (13 + 1 characters) from the first event, leaving its data line to follow the `timeout`
    // one. The result must be sample 1, so the earlier line is replaced, not joined.
    const Case cases[] = {
        {"two events in one chunk", {one + two + testing::endEvent}, {1, 2}},
        {"one event over two chunks", {one.left(40), one.mid(40) + testing::endEvent}, {1}},
        {"boundary split between its line feeds",
         {one.chopped(1), "\n" + two.chopped(1), "\n" + testing::endEvent},
         {1, 2}},
        {"byte by byte", bytes, {1, 2}},
        {"pending, empty, unreadable and statusless events deliver nothing",
         {one + testing::sampleEvent(5, "pending") + "event: sample\ndata: {}\n\n" +
          "event: sample\ndata: {not json\n\n" + "event: sample\ndata: [1]\n\n" +
          "event: sample\ndata: {\"status\":\"\"}\n\n" + "event: sample\n\n" + two +
          testing::endEvent},
         {1, 2}},
        {"the last data line counts",
         {"event: sample\ndata: {\"status\":\"timeout\"}\n" + one.mid(14) + testing::endEvent},
         {1}},
        {"nothing after the end event", {one + testing::endEvent + two}, {1}},
    };
    for (const auto& c : cases) {
        ScriptedPeer node(scriptedNode(createJob, [&](QTcpSocket& s) {
            testing::writeStreamHead(s);
            // One write per event-loop turn, so the chunks leave separately.
            auto next = std::make_shared<size_t>(0);
            // Owned by the socket, so it goes away with the connection. The position is shared
            // through a pointer because the handler returns before the first tick.
            auto timer = new QTimer(&s);
            QObject::connect(timer, &QTimer::timeout, &s, [&c, &s, next, timer] {
                // The tick after the last chunk closes the connection. The timer has to stop here,
                // or a later tick would write to a closing socket.
                if (*next == c.chunks.size()) {
                    timer->stop();
                    s.disconnectFromHost();
                    return;
                }
                s.write(c.chunks[(*next)++]);
                // Hands the chunk to the system now; otherwise Qt could gather several chunks into
                // one write and the splits would be lost.
                s.flush();
            });
            // The byte-by-byte case has hundreds of chunks, and 5 ms for each would add up to
            // seconds, so it runs without a pause.
            timer->start(c.chunks.size() > 100 ? 0 : 5);
        }));
        RemoteProbe probe;
        RunLog run;
        const auto done = settle(run.start(probe, node.url(), smallJob()));
        EXPECT_FALSE(done.error) << c.what << ": " << done.messageOf<RemoteException>();
        std::vector<int64_t> sent;
        for (const auto& s : run.samples) sent.push_back(s.summary.sent);
        EXPECT_EQ(sent, c.sent) << c.what;
    }
}

TEST(RemoteProbeStream, EachSampleArrivesWhenItsEventEnds) {
    // Null until the stream is requested, and null again if the socket is destroyed. Declared
    // before the peer, whose handler writes to it.
    QPointer<QTcpSocket> stream;
    ScriptedPeer node(scriptedNode(createJob, [&](QTcpSocket& s) {
        testing::writeStreamHead(s);
        stream = &s;
    }));
    RemoteProbe probe;
    RunLog run;
    auto task = run.start(probe, node.url(), smallJob());
    ASSERT_TRUE(waitUntil([&] { return !stream.isNull(); }));

    // The connection stays open: nothing but the end of an event can release a sample.
    stream->write(testing::sampleEvent(1));
    ASSERT_TRUE(waitUntil([&] { return run.samples.size() == 1; }));
    const QByteArray third = testing::sampleEvent(3);
    // One write with a whole event and the start of the next: the second sample must come out at
    // once, while the 30 bytes of the third are kept until the rest arrives.
    stream->write(testing::sampleEvent(2) + third.left(30));
    ASSERT_TRUE(waitUntil([&] { return run.samples.size() == 2; }));
    stream->write(third.mid(30));
    ASSERT_TRUE(waitUntil([&] { return run.samples.size() == 3; }));
    // The third event came in two parts, so its fields show that it was put together again without
    // loss.
    EXPECT_EQ(run.samples[2].note, "第3次");
    EXPECT_EQ(run.samples[2].detail.at("address"), "127.0.0.1");
    EXPECT_EQ(run.samples[2].rttMs, 1.5);

    // The end event alone finishes the run; the peer has not closed the connection.
    stream->write(testing::endEvent);
    EXPECT_FALSE(settle(std::move(task)).error);
}

TEST(RemoteProbeStream, EventSizeIsBounded) {
    // 64 KiB, between the two events below: the one with a 48 KiB note must pass, and the 100 KiB
    // without an event boundary must not.
    const RemoteProbe::Limits limits{.maxEventBytes = 64 * 1024};
    const QByteArray big = testing::sampleEvent(1).replace("第1次", QByteArray(48 * 1024, 'x'));
    struct Case {
        const char* what;
        QByteArray data;
        std::string message;
        size_t samples;
    };
    // As the connection stays open, the second case can only break off because of the size bound;
    // the stream's time limit covers just its headers.
    const Case cases[] = {
        {"large event within the bound", big + testing::endEvent, "", 1},
        {"no event boundary", "event: sample\ndata: " + QByteArray(100 * 1024, 'x'), brokeOff, 0},
    };
    for (const auto& c : cases) {
        ScriptedPeer node(scriptedNode(createJob, [&](QTcpSocket& s) {
            testing::writeStreamHead(s);
            s.write(c.data);  // the connection stays open
        }));
        RemoteProbe probe(limits);
        RunLog run;
        EXPECT_EQ(settle(run.start(probe, node.url(), smallJob())).messageOf<RemoteException>(),
                  c.message)
            << c.what;
        EXPECT_EQ(run.samples.size(), c.samples) << c.what;
    }
}

TEST(RemoteProbeRequests, HeadersPathsAndBody) {
    ProbeBody body = smallJob();
    body.echoToken = "e";
    body.dnsName = "example.com";
    body.allowIPv6 = false;
    // The profile is `tcp-connect`, and the expected body still has `http`: the key is written
    // whenever the field is set, whatever the profile.
    body.http = Json{{"version", "auto"}, {"method", "GET"}};
    // Compared as text, so the order of the keys counts as well as their values. Empty strings and
    // zeros are written, not left out.
    const std::string expected =
        R"({"target":"127.0.0.1","port":80,"profile":"tcp-connect","intervalMs":200,)"
        R"("timeoutMs":1000,"durationSec":5,"packetSize":0,"echoToken":"e",)"
        R"("dnsName":"example.com","payloadHex":"","expectHex":"","allowIPv4":true,)"
        R"("allowIPv6":false,"http":{"version":"auto","method":"GET"}})";
    struct Case {
        std::string token;
        std::string jobsPath;
        QByteArray createPath;
    };
    // However many slashes a jobs path starts with, the request has exactly one. Without that,
    // `//elsewhere/v1/jobs` could be resolved as a URL whose host is `elsewhere`, and the request
    // with its token would go there.
    const Case cases[] = {
        {"tok", "/v1/jobs", "/v1/jobs"},
        {"", "v1/center/servers/s-1/jobs", "/v1/center/servers/s-1/jobs"},
        {"tok", "//elsewhere/v1/jobs", "/elsewhere/v1/jobs"},
    };
    for (const auto& c : cases) {
        // The stream stays open after its end event: Qt sends a request again when its
        // connection closes before Qt has seen its own request leave, which would count twice.
        ScriptedPeer node(scriptedNode(createJob, [](QTcpSocket& s) {
            testing::writeStreamHead(s);
            s.write(testing::endEvent);
        }));
        RemoteProbe probe;
        RunLog run;
        // A path on the node's address is replaced, not extended.
        const auto done =
            settle(run.start(probe, node.url() + "/base/?q=1", body, c.token, c.jobsPath));
        ASSERT_FALSE(done.error) << done.messageOf<RemoteException>();
        // A list of the requests with their connection numbers, shown if the count is wrong, to
        // tell a repeated request from an unexpected one.
        std::string seen;
        for (const auto& r : node.requests())
            seen += (QByteArray::number(r.connection) + " " + r.method + " " + r.path + "\n")
                        .toStdString();
        ASSERT_EQ(node.requests().size(), 3u) << seen;
        const PeerRequest& create = node.requests()[0];
        EXPECT_EQ(create.path, c.createPath);
        EXPECT_EQ(create.header("content-type"), "application/json; charset=utf-8");
        EXPECT_EQ(create.body.toStdString(), expected);
        EXPECT_EQ(node.requests()[1].path, c.createPath + "/j1/stream");
        // The deletion is sent even though the node itself ended the stream.
        EXPECT_EQ(node.requests()[2].method, "DELETE");
        EXPECT_EQ(node.requests()[2].path, c.createPath + "/j1");
        for (const auto& r : node.requests()) {
            // An empty token means no header at all, not `Bearer` with nothing after it.
            if (c.token.empty()) {
                EXPECT_FALSE(r.has("authorization")) << r.method.toStdString();
            } else {
                EXPECT_EQ(r.header("authorization").toStdString(), "Bearer " + c.token);
            }
        }
    }
}

TEST(RemoteProbeRequests, NodeInformationAnswers) {
    struct Case {
        int status;
        QByteArray body;
        std::string message;
    };
    // A status other than 200 and a body that is not a JSON object have different messages. Inside
    // an object, wrong types are no error: the number among the profiles is skipped, while the
    // numeric `visibility` and the string "true" for `authRequired` leave the defaults, an empty
    // string and false.
    const Case cases[] = {
        {404, R"({"error":"not_found"})", "读不到节点信息"},
        {302, "", "读不到节点信息"},
        {500, "{}", "读不到节点信息"},
        {200, "[]", "节点信息无效"},
        {200, "not json", "节点信息无效"},
        {200, R"({"profiles":["tw-tcp",1,"http"],"visibility":5,"authRequired":"true"})", ""},
    };
    for (const auto& c : cases) {
        ScriptedPeer node(
            [&](const PeerRequest&, QTcpSocket& s) { testing::writeAnswer(s, c.status, c.body); });
        const auto info = settle(fetchNodeInfo(node.url() + "/base"));
        EXPECT_EQ(info.messageOf<RemoteException>(), c.message) << c.status << c.body.data();
        ASSERT_EQ(node.requests().size(), 1u);
        EXPECT_EQ(node.requests()[0].path, "/v1/info");
        // The request for information carries no token.
        EXPECT_FALSE(node.requests()[0].has("authorization"));
        if (c.message.empty()) {
            EXPECT_EQ(info.value->profiles, (std::vector<std::string>{"tw-tcp", "http"}));
            EXPECT_EQ(info.value->visibility, "");
            EXPECT_FALSE(info.value->authRequired);
            EXPECT_FALSE(info.value->ipFamily);
        }
    }
}

// ---- Pure parts -----------------------------------------------------------------------------

TEST(RemoteProbeRules, UpgradeMessages) {
    // A node that lacks `ipFamily` in its answer reads as false, like this one.
    const NodeInfo old{.profiles = {"tw-tcp", "dns"}};
    const NodeInfo familyAware{.profiles = {"tw-tcp"}, .ipFamily = true};
    const NodeInfo current{.profiles = {"tw-tcp", "http"}, .ipFamily = true};
    const std::string http = "这个节点还不支持 HTTP 探测，需要升级到 1.1.3。";
    const std::string family = "这个节点还不会遵守 IPv4 / IPv6 开关，需要升级到 1.1.3。";
    struct Case {
        // A reference, so the three nodes above must outlive the table.
        const NodeInfo& info;
        bool v4, v6;
        const char* profile;
        std::optional<std::string> message;
    };
    // The HTTP message comes first: the old node asked for `http` with IPv4 off lacks both
    // abilities but gets only that one. The family message needs a switch that is off and a node
    // without `ipFamily`. Both switches off is no reason for an upgrade, as the last case shows.
    const Case cases[] = {
        {old, true, true, "http", http},
        {old, false, true, "http", http},
        {old, true, true, "tw-tcp", std::nullopt},
        {old, false, true, "dns", family},
        {old, true, false, "dns", family},
        {familyAware, false, true, "tw-tcp", std::nullopt},
        {familyAware, true, true, "http", http},
        {current, false, false, "http", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(remoteUpgradeMessage(c.info, c.v4, c.v6, c.profile), c.message)
            << c.profile << c.v4 << c.v6;
    }
}

TEST(RemoteProbeRules, ResolvedList) {
    struct Case {
        const char* body;
        std::vector<ResolvedAddress> list;
    };
    // A missing or empty family is derived from the address, and stays empty for `host`, which is
    // no IP address. A family that is given is kept unchecked, even `IPv4` for `::1`. Entries
    // without a non-empty string as address are dropped, and a body of another shape gives an
    // empty list instead of an error.
    const Case cases[] = {
        {R"({"resolved":[{"address":"10.0.0.1","family":"IPv4"},{"address":"::1"}]})",
         {{"10.0.0.1", "IPv4"}, {"::1", "IPv6"}}},
        {R"({"resolved":[{"address":"10.0.0.1","family":""},{"address":"host"},)"
         R"({"address":"::1","family":"IPv4"}]})",
         {{"10.0.0.1", "IPv4"}, {"host", ""}, {"::1", "IPv4"}}},
        {R"({"resolved":[{"address":""},{"address":5},"10.0.0.1",{"family":"IPv4"}]})", {}},
        {R"({"resolved":{"address":"10.0.0.1"}})", {}},
        {R"({})", {}},
        {R"([1])", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(readResolvedList(Json::parse(c.body)), c.list) << c.body;
}

}  // namespace
}  // namespace tw::app
