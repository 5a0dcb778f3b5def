// The probe controller: refusals before a run, local runs against the project's reflector, a
// remote run fed by a small node that streams faster than a real one may, and what an old run
// can no longer change.
#include "app/probe/probe_controller.hpp"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <memory>

#include "tests/e2e/support/process.hpp"

namespace tw::app {
namespace {

using namespace std::chrono_literals;

// Runs the reflector program on loopback for as long as the object lives. The port members are
// initialised before the constructor body, which builds the process arguments from them.
struct Reflector {
    int tcp = e2e::freePort();
    int udp = e2e::freePort();
    std::unique_ptr<e2e::Process> proc;

    Reflector() {
        proc = std::make_unique<e2e::Process>(
            e2e::binPath("tidewell-reflector"),
            e2e::ProcessOptions{.args = {"-bind", "127.0.0.1", "-tcp-port", std::to_string(tcp),
                                         "-udp-port", std::to_string(udp)}});
        // Holds the test until the program has printed this text. A constructor cannot use
        // ASSERT_TRUE, so a failed wait is only recorded, with the program's stderr, and the test
        // goes on.
        EXPECT_TRUE(proc->waitForStderr("echo token check")) << proc->stderrText();
    }
};

// The host is left as defaultConfig() gives it; LocalRunThenStop relies on it being 127.0.0.1. The
// short interval and timeout keep the local runs quick.
SessionConfig localConfig(const std::string& profile, int port) {
    return defaultConfig().with([&](SessionConfig& c) {
        c.profileId = profile;
        c.port = port;
        c.intervalMs = 100;
        c.timeoutMs = 500;
    });
}

// Starts a run without waiting for it to end, as the home page does.
void launch(ProbeController& controller, SessionConfig config, std::string echo = "",
            std::string token = "") {
    // A QCoro task starts running at the call and goes on when its handle is dropped. When this
    // returns, start() has already run up to its first suspension, so the tests can check the view
    // at once.
    controller.start(std::move(config), std::move(echo), std::move(token));
}

TEST(ProbeController, Vocabulary) {
    const std::pair<const char*, const char*> phases[] = {
        {"ok", "有应答"},    {"timeout", "超时"},      {"unknown", "无应答"}, {"refused", "被拒绝"},
        {"dns", "域名失败"}, {"protocol", "协议不符"}, {"error", "出错"},     {"", "出错"},
    };
    for (const auto& [status, phase] : phases) EXPECT_EQ(phaseFor(status), phase) << status;

    const std::string eleven = "一二三四五六七八九十壹";  // 33 UTF-8 bytes
    EXPECT_EQ(echoProblem("tw-tcp", eleven), "目标回显口令最长 32 字节");
    EXPECT_EQ(echoProblem("tw-udp", eleven), "目标回显口令最长 32 字节");
    // The limit counts UTF-8 bytes, not characters: the 11 characters above take 11 × 3 = 33 bytes
    // and are refused, while exactly 32 bytes pass. The dns profile below is not held to the
    // limit.
    EXPECT_EQ(echoProblem("tw-udp", std::string(32, 'a')), std::nullopt);
    EXPECT_EQ(echoProblem("dns", eleven), std::nullopt);

    RemoteNode secret;
    secret.id = "n1";
    secret.confidential = true;
    secret.serverId = "7";
    // The node list holds a copy of `secret`, so each later change to `secret` has to be put in
    // through another with(). The chosen nodeId stays "n1" throughout.
    auto config = defaultConfig().with([&](SessionConfig& c) {
        c.nodes = {secret};
        c.nodeId = "n1";
    });
    EXPECT_EQ(jobsPath(config), "/v1/center/servers/7/jobs");
    // The server id has to stay a single path segment. Each slash becomes %2F, so the ".." between
    // them cannot climb out of /v1/center/servers/.
    secret.serverId = "a/../b";
    EXPECT_EQ(jobsPath(config.with([&](SessionConfig& c) { c.nodes = {secret}; })),
              "/v1/center/servers/a%2F..%2Fb/jobs");
    secret.serverId = "";
    EXPECT_EQ(jobsPath(config.with([&](SessionConfig& c) { c.nodes = {secret}; })), "/v1/jobs");
    EXPECT_EQ(jobsPath(defaultConfig()), "/v1/jobs");

    // The blanks around the resolve entry must be trimmed. The comparison below is on the dumped
    // text, so the order of the keys and maxRedirects being a number count as well.
    const auto http = httpJson(defaultConfig().with([](SessionConfig& c) {
        c.httpResolve = "  example.com:443:127.0.0.1 ";
        c.httpMethod = "POST";
        c.httpMaxRedirects = 3;
    }));
    EXPECT_EQ(
        http.dump(),
        R"({"version":"auto","resolve":"example.com:443:127.0.0.1","method":"POST","body":"",)"
        R"("referer":"","userAgent":"","cookies":"","maxRedirects":3})");
}

// A refusal is published as a finished view with a banner, and start() returns by itself without a
// stop().
TEST(ProbeController, RefusedStartsLeaveNoRun) {
    struct Case {
        SessionConfig config;
        std::string echo;
        std::string banner;
    };
    // Each case breaks one rule only: 19090 is a valid port, so the second refusal can come only
    // from the 33-byte token.
    const Case cases[] = {
        {localConfig("tw-tcp", 0), "", "端口需要在 1 到 65535 之间"},
        {localConfig("tw-tcp", 19090), "一二三四五六七八九十壹", "目标回显口令最长 32 字节"},
    };
    for (const auto& c : cases) {
        ProbeController controller;
        int changes = 0;
        QObject::connect(&controller, &ProbeController::changed, [&] { ++changes; });
        QCoro::waitFor(controller.start(c.config, c.echo, ""));
        // Exactly one publication: listeners must not see a running view first and the refusal
        // after it.
        EXPECT_EQ(changes, 1);
        EXPECT_FALSE(controller.view().running);
        EXPECT_EQ(controller.view().phase, "无法开始");
        EXPECT_EQ(controller.view().banner, c.banner);
        EXPECT_FALSE(controller.starting());
    }
}

TEST(ProbeController, LocalRunThenStop) {
    // Declared before the controller and therefore destroyed after it, so the peer outlives the
    // run that probes it.
    Reflector reflector;
    ProbeController controller;
    // The long token is fine for a profile that carries no echo token.
    launch(controller, localConfig("tw-udp", reflector.udp));
    // No event has been processed since launch(), so the running view must come from the part of
    // start() that runs before its first suspension.
    ASSERT_TRUE(controller.view().running);
    EXPECT_EQ(controller.view().phase, "探测中");
    EXPECT_EQ(controller.view().note, "正在从本机向目标发包");
    EXPECT_EQ(controller.view().sourceLabel, "本机");
    EXPECT_EQ(controller.view().targetLabel, "127.0.0.1:" + std::to_string(reflector.udp));
    EXPECT_EQ(controller.view().rateLabel, "探测无应答");
    EXPECT_EQ(controller.view().generation, 1);

    // qWaitFor processes events while it polls, which is what lets the probes proceed. At 100 ms
    // apart, three answers take a small part of the 10 s allowed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.view().summary.ok >= 3; }, 10000));
    const ProbeView& v = controller.view();
    EXPECT_EQ(v.phase, "有应答");
    EXPECT_EQ(v.usedAddress, "127.0.0.1");
    EXPECT_EQ(v.usedFamily, "IPv4");
    EXPECT_FALSE(v.addressUnreported);
    ASSERT_EQ(v.resolved.size(), 1u);
    EXPECT_EQ(v.resolved[0], (ResolvedAddress{"127.0.0.1", "IPv4"}));
    ASSERT_FALSE(v.samples.empty());
    EXPECT_TRUE(v.samples.back().latencyMs.has_value());
    EXPECT_EQ(v.samples.back().ratePct, 0.0);

    // A second start while the first runs changes nothing.
    const ProbeView before = controller.view();
    // Port 0 would be refused with a banner on an idle controller. The view stays running here, so
    // the check for a current run has to win over the validation. The call also returns without
    // waiting for the first run to end.
    QCoro::waitFor(controller.start(localConfig("tw-udp", 0), "", ""));
    EXPECT_EQ(controller.view().generation, before.generation);
    EXPECT_TRUE(controller.view().running);

    QCoro::waitFor(controller.stop());
    // A copy, not a reference: view() refers to the controller's own member, and comparing that
    // with itself after the wait would prove nothing.
    const ProbeView stopped = controller.view();
    EXPECT_FALSE(stopped.running);
    EXPECT_EQ(stopped.phase, "已停止");
    ASSERT_TRUE(stopped.report.has_value());
    EXPECT_EQ(stopped.report->targetLabel, stopped.targetLabel);
    EXPECT_EQ(stopped.report->summary, stopped.summary);
    EXPECT_EQ(stopped.report->usedAddress, "127.0.0.1");
    ASSERT_TRUE(stopped.endedAt.has_value());

    // Neither the ticker nor a late reply of the stopped run changes the view.
    QTest::qWait(1300);
    EXPECT_EQ(controller.view(), stopped);
    EXPECT_FALSE(controller.starting());
}

TEST(ProbeController, NewRunStartsFromAFreshView) {
    Reflector reflector;
    ProbeController controller;
    launch(controller, localConfig("tw-tcp", reflector.tcp));
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.view().summary.ok >= 1; }, 10000));
    QCoro::waitFor(controller.stop());
    // stop() can return before the first start() does, and a start made while an earlier one is
    // still going changes nothing. Without this wait the second launch could be ignored.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller.starting(); }, 5000));

    launch(controller, localConfig("tcp-connect", reflector.tcp));
    const ProbeView& v = controller.view();
    EXPECT_TRUE(v.running);
    // Checked before any event is processed, so no sample of the second run can have arrived. What
    // is empty here was cleared by the start itself, and the generation has moved from 1 to 2.
    EXPECT_EQ(v.generation, 2);
    EXPECT_TRUE(v.samples.empty());
    EXPECT_EQ(v.summary, ProbeSummary::empty());
    EXPECT_FALSE(v.report.has_value());
    EXPECT_EQ(v.rateLabel, "失败率");
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.view().summary.ok >= 1; }, 10000));
    EXPECT_EQ(controller.view().phase, "有应答");
    QCoro::waitFor(controller.stop());
}

TEST(ProbeController, LocalHttpWithoutHelperIsRefused) {
    // The variable belongs to the whole process. It is unset again before the first ASSERT, which
    // could leave the test early and pass the bad path on to later tests.
    qputenv("TW_PROBE_HELPER", "/nonexistent/tidewell-reflector");
    ProbeController controller;
    QCoro::waitFor(controller.start(defaultConfig().with([](SessionConfig& c) {
        c.profileId = "http";
        c.host = "http://127.0.0.1:9/";
    }),
                                    "", ""));
    qunsetenv("TW_PROBE_HELPER");
    const ProbeView& v = controller.view();
    EXPECT_FALSE(v.running);
    EXPECT_EQ(v.phase, "无法开始");
    ASSERT_TRUE(v.banner.has_value());
    // Only the program's name is looked for, so the rest of the sentence may change without
    // breaking the test.
    EXPECT_NE(v.banner->find("tidewell-reflector"), std::string::npos) << *v.banner;
    EXPECT_TRUE(v.samples.empty());
    EXPECT_FALSE(v.report.has_value());
}

// A node that answers the job creation, streams prepared sample events in one go, ends the
// stream, and counts deletions. Real nodes may not send faster than every 200 ms.
class StreamingNode : public QObject {
  public:
    explicit StreamingNode(std::vector<std::string> events) : events_(std::move(events)) {
        // No port is given, so the system picks a free one; url() can name it only once this call
        // has been made.
        server_.listen(QHostAddress::LocalHost);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal may stand for several waiting connections, so they are
            // taken until none is left.
            while (auto* socket = server_.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            }
        });
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.serverPort()); }
    int deletes = 0;

  private:
    // readyRead may bring any part of a request, so bytes gather per socket until the head and the
    // whole body are there; until then the method returns and waits for the next signal.
    void serve(QTcpSocket* socket) {
        auto& buffer = buffers_[socket];
        buffer += socket->readAll();
        const int end = buffer.indexOf("\r\n\r\n");
        if (end < 0) return;
        const QByteArray head = buffer.left(end);
        // The header is located in a lower-cased copy, whose positions match the original. 15 is
        // the length of "content-length:", so "Content-Length: 42" leaves " 42", which is trimmed
        // and read as 42. Without the header the body counts as empty.
        const int length = head.toLower().contains("content-length:")
                               ? head.mid(head.toLower().indexOf("content-length:") + 15)
                                     .split('\r')[0]
                                     .trimmed()
                                     .toInt()
                               : 0;
        if (buffer.size() < end + 4 + length) return;
        // Removes the request just read, so the next one on the same connection starts at position
        // 0. `head` is a copy and stays valid.
        buffer.remove(0, end + 4 + length);
        if (head.startsWith("POST ")) {
            // The resolved entry names no family, yet the test expects IPv4 beside the address in
            // the view.
            const QByteArray body = R"({"jobId":"j1","resolved":[{"address":"192.0.2.1"}]})";
            socket->write(
                "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n"
                "Content-Length: " +
                QByteArray::number(body.size()) + "\r\n\r\n" + body);
        } else if (head.startsWith("GET ")) {
            // There is no Content-Length, so the body lasts until the connection closes.
            // disconnectFromHost() below first sends what is still queued, so the events and the
            // closing "end" event are not cut off.
            socket->write(
                "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                "Connection: close\r\n\r\n");
            for (const auto& e : events_) socket->write(QByteArray::fromStdString(e));
            socket->write("event: end\ndata: {}\n\n");
            socket->disconnectFromHost();
        } else if (head.startsWith("DELETE ")) {
            ++deletes;
            socket->write("HTTP/1.1 204 No Content\r\n\r\n");
        }
    }

    QTcpServer server_;
    std::vector<std::string> events_;
    std::map<QTcpSocket*, QByteArray> buffers_;
};

// Builds one server-sent event, ended by a blank line. The summary is cumulative: event 200 says
// sent 200 and ok 200, so the last event alone carries the totals.
std::string sampleEvent(int n, bool withAddress) {
    std::string detail = withAddress ? R"({"address":"192.0.2.1","family":"IPv4"})" : "{}";
    return "event: sample\ndata: {\"seq\":" + std::to_string(n) +
           R"(,"status":"ok","kind":"probe","rttMs":1.5,"note":"收到回显","detail":)" + detail +
           R"(,"summary":{"sent":)" + std::to_string(n) + R"(,"ok":)" + std::to_string(n) +
           R"(,"probeLossPct":0}})" + "\n\n";
}

TEST(ProbeController, RemoteRunKeepsTheLatestChartPoints) {
    std::vector<std::string> events;
    for (int n = 1; n <= 200; ++n) events.push_back(sampleEvent(n, n == 1));
    StreamingNode node(events);

    RemoteNode remote;
    remote.id = "n1";
    remote.name = "测试节点";
    remote.baseUrl = node.url();
    auto config = defaultConfig().with([&](SessionConfig& c) {
        c.remote = true;
        c.nodes = {remote};
        c.nodeId = "n1";
        c.intervalMs = 200;
    });
    ProbeController controller;
    // Returns without a stop(), because the node ends the stream itself.
    QCoro::waitFor(controller.start(config, "", ""));
    const ProbeView& v = controller.view();
    EXPECT_EQ(v.phase, "已停止") << v.banner.value_or("");
    EXPECT_EQ(v.sourceLabel, "测试节点");
    // All 200 events arrive, but only the newest maxChartSamples are kept for the chart. The
    // totals come from the node's summary, so `sent` is still 200.
    EXPECT_EQ(v.samples.size(), maxChartSamples);
    EXPECT_EQ(v.summary.sent, 200);
    // Only the first sample named its address: it stays, flagged as no longer reported.
    EXPECT_EQ(v.usedAddress, "192.0.2.1");
    EXPECT_TRUE(v.addressUnreported);
    ASSERT_EQ(v.resolved.size(), 1u);
    EXPECT_EQ(v.resolved[0], (ResolvedAddress{"192.0.2.1", "IPv4"}));
    ASSERT_TRUE(v.report.has_value());
    EXPECT_TRUE(v.report->addressUnreported);
    // The job is deleted even though the stream ended by itself, and only once.
    EXPECT_EQ(node.deletes, 1);
}

TEST(ProbeController, UnreachableNodeEndsWithItsMessage) {
    RemoteNode remote;
    remote.id = "n1";
    remote.baseUrl = "http://127.0.0.1:" + std::to_string(e2e::freePort());
    ProbeController controller;
    QCoro::waitFor(controller.start(defaultConfig().with([&](SessionConfig& c) {
        c.remote = true;
        c.nodes = {remote};
        c.nodeId = "n1";
        c.intervalMs = 200;
    }),
                                    "", ""));
    EXPECT_FALSE(controller.view().running);
    // The configuration is valid, so this is a run that failed, not a refused setup, which would
    // read "无法开始".
    EXPECT_EQ(controller.view().phase, "出错");
    EXPECT_EQ(controller.view().banner, "连不上节点。请检查地址、端口和防火墙");
}

}  // namespace
}  // namespace tw::app
