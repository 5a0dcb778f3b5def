// Jobs on a node against in-test peers: samples and statistics in order, the end of a job and
// its token, the attach deadline, stopping mid-probe, a lagging reader holding the job back, and
// datagram selection inside the job loop.
#include "server/node/node.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "server/httpprobe/http_test_peers.hpp"
#include "server/selection/dial_state.hpp"
#include "tests/e2e/support/asio_peers.hpp"
#include "tests/e2e/support/process.hpp"

namespace tw::server {
namespace {

using namespace std::chrono_literals;
using tw::testing::IoThread;
using tw::testing::UdpPeer;

using Bytes = std::vector<uint8_t>;

UdpPeer::Reply echoBack() {
    return [](const Bytes& in) { return std::vector<Bytes>{in}; };
}
UdpPeer::Reply silent() {
    return [](const Bytes&) { return std::vector<Bytes>{}; };
}

// Fast limits so tests do not wait on the real minimum interval.
constexpr Limits fastLimits{2, 120s, 1ms, 1000, 1 << 20, 1400};

struct NodeFixture {
    IoThread io;
    std::shared_ptr<Node> node;

    explicit NodeFixture(Limits limits = defaultLimits) {
        node = newNode(io.ctx.get_executor(), "", true, {}, limits);
    }

    jobSpec spec(unsigned short port, int64_t intervalMs, int64_t durationSec,
                 int64_t timeoutMs = 1000, std::string profile = "udp-generic") {
        createReq r;
        r.Target = "127.0.0.1";
        r.Port = port;
        r.Profile = std::move(profile);
        r.IntervalMs = intervalMs;
        r.DurationSec = durationSec;
        r.TimeoutMs = timeoutMs;
        r.PacketSize = 32;
        Prepared p = io.run(node->prepare(Context(), r));
        EXPECT_TRUE(p.ok()) << (p.error ? p.error->code : "");
        return *p.spec;
    }

    std::shared_ptr<probeJob> start(jobSpec s) {
        EXPECT_TRUE(node->tryTake());
        auto job = node->start(std::move(s));
        EXPECT_TRUE(job.ok());
        return *job;
    }

    // Waits for the job to finish; false when it is still running after `limit`.
    bool waitDone(const std::shared_ptr<probeJob>& job, std::chrono::seconds limit = 10s) {
        return io.run([&]() -> awaitable<bool> {
            co_await job->done.context().withTimeout(limit).sleep(limit);
            co_return job->done.fired();
        }());
    }

    SampleQueue::Took take(const std::shared_ptr<probeJob>& job, sampleMsg& out) {
        return io.run(job->events.take(Context().withTimeout(10s), out));
    }
};

TEST(NodeJob, SamplesInOrderThenTheEndAndTheTokenComesBack) {
    NodeFixture f(fastLimits);
    UdpPeer peer(f.io, echoBack());
    auto job = f.start(f.spec(peer.port(), 100, 1));
    job->markAttached();
    EXPECT_EQ(f.node->get(job->id), job);

    std::vector<sampleMsg> got;
    sampleMsg s;
    while (f.take(job, s) == SampleQueue::Took::sample) got.push_back(s);
    ASSERT_GE(got.size(), 3u);
    for (size_t i = 0; i < got.size(); ++i) {
        const auto& m = got[i];
        EXPECT_EQ(m.Seq, static_cast<int64_t>(i + 1));
        EXPECT_EQ(m.Status, "ok");
        EXPECT_EQ(m.Kind, "query");
        EXPECT_TRUE(m.RttMs.has_value());
        EXPECT_TRUE(m.JitterMs.has_value());
        EXPECT_EQ(m.Summary.sent, m.Seq);
        EXPECT_EQ(m.Summary.ok, m.Seq);
        ASSERT_TRUE(m.Detail);
        EXPECT_EQ(m.Detail->at("address"), "127.0.0.1");
        EXPECT_EQ(m.Detail->at("family"), "IPv4");
    }
    // The interval is kept between rounds: a one-second job gets about ten probes, not hundreds.
    EXPECT_LE(got.size(), 12u);

    ASSERT_TRUE(f.waitDone(job));
    EXPECT_EQ(f.node->get(job->id), nullptr);
    EXPECT_FALSE(f.node->Stop(job->id));
    // Both tokens are free again.
    EXPECT_TRUE(f.node->tryTake());
    EXPECT_TRUE(f.node->tryTake());
    EXPECT_FALSE(f.node->tryTake());
}

TEST(NodeJob, AttachDeadlineStopsOnlyUnreadJobs) {
    NodeFixture f(fastLimits);
    f.node->attachAfter = 300ms;
    UdpPeer peer(f.io, echoBack());

    auto unread = f.start(f.spec(peer.port(), 200, 60));
    auto read = f.start(f.spec(peer.port(), 200, 60));
    read->markAttached();
    read->markAttached();  // harmless twice

    ASSERT_TRUE(f.waitDone(unread));
    EXPECT_EQ(f.node->get(unread->id), nullptr);
    // The attached job outlives the window by far.
    EXPECT_FALSE(f.waitDone(read, 1s));
    EXPECT_NE(f.node->get(read->id), nullptr);
    EXPECT_TRUE(f.node->Stop(read->id));
    f.node->Stop(read->id);  // harmless whether or not the job has left yet
    ASSERT_TRUE(f.waitDone(read));
    EXPECT_FALSE(f.node->Stop(read->id));
}

TEST(NodeJob, StopDuringAProbeBooksNothing) {
    NodeFixture f(fastLimits);
    UdpPeer peer(f.io, silent());
    auto job = f.start(f.spec(peer.port(), 200, 60, 15000));
    job->markAttached();
    // Wait until the probe is on the wire, then stop the job while it waits for an answer.
    for (int i = 0; i < 500 && peer.received() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(peer.received(), 1);
    EXPECT_TRUE(f.node->Stop(job->id));
    ASSERT_TRUE(f.waitDone(job, 5s));  // well before the 15 s probe budget
    EXPECT_FALSE(job->latest().has_value());
    sampleMsg s;
    EXPECT_EQ(f.take(job, s), SampleQueue::Took::closed);
}

TEST(NodeJob, ALaggingReaderHoldsTheJobBack) {
    NodeFixture f(fastLimits);
    UdpPeer peer(f.io, echoBack());
    auto job = f.start(f.spec(peer.port(), 1, 60));
    job->markAttached();
    // 64 queued plus the one waiting for room: the job probes no further.
    for (int i = 0; i < 1000 && peer.received() < 65; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(peer.received(), 65);
    EXPECT_EQ(job->events.size(), eventsRoom);
    ASSERT_TRUE(job->latest());
    EXPECT_EQ(job->latest()->Seq, 65);

    sampleMsg s;
    for (int64_t want = 1; want <= 70; ++want) {
        ASSERT_EQ(f.take(job, s), SampleQueue::Took::sample);
        EXPECT_EQ(s.Seq, want);
    }
    f.node->Stop(job->id);
    ASSERT_TRUE(f.waitDone(job));
    // What was queued before the end is still delivered, then the end.
    SampleQueue::Took t;
    int64_t last = s.Seq;
    while ((t = f.take(job, s)) == SampleQueue::Took::sample) EXPECT_EQ(s.Seq, ++last);
    EXPECT_EQ(t, SampleQueue::Took::closed);
}

TEST(NodeJob, DatagramSelectionSkipsASilentCandidate) {
    NodeFixture f(fastLimits);
    const auto port = static_cast<unsigned short>(e2e::freePort());
    UdpPeer quiet(f.io, silent(), "127.0.0.1", port);
    UdpPeer answering(f.io, echoBack(), "127.0.0.2", port);
    jobSpec s = f.spec(port, 100, 60, 200);
    s.state->picker = newEndpointPicker(
        {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("127.0.0.2")});
    auto job = f.start(std::move(s));
    job->markAttached();

    sampleMsg first;
    ASSERT_EQ(f.take(job, first), SampleQueue::Took::sample);
    EXPECT_EQ(first.Seq, 1);
    EXPECT_EQ(first.Status, "ok");
    ASSERT_TRUE(first.Detail);
    EXPECT_EQ(first.Detail->at("address"), "127.0.0.2");
    EXPECT_EQ(first.Detail->at("fallback").rfind("候选未成功：127.0.0.1（IPv4）：", 0), 0u)
        << first.Detail->at("fallback");
    EXPECT_EQ(first.Summary.selectionSkipped, 1);
    EXPECT_EQ(first.Summary.sent, 1);  // the held timeout is not booked
    EXPECT_EQ(quiet.received(), 1);
    f.node->Stop(job->id);
    ASSERT_TRUE(f.waitDone(job));
}

TEST(NodeJob, ExpiryEndsTheJobAtItsDuration) {
    NodeFixture f(fastLimits);
    UdpPeer peer(f.io, echoBack());
    auto job = f.start(f.spec(peer.port(), 200, 1));
    job->markAttached();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(f.waitDone(job, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
    EXPECT_LE(job->expires - std::chrono::system_clock::now(), 0s);
}

// A name that answers a public address to the job's creation and loopback afterwards, the way
// a rebinding name would.
class RebindingResolver : public Resolver {
  public:
    awaitable<core::Result<AddressList>> LookupIPAddr(const Context&, const std::string&) override {
        if (calls_++ == 0) co_return AddressList{asio::ip::make_address("93.184.216.34")};
        co_return AddressList{asio::ip::make_address("127.0.0.1")};
    }

  private:
    std::atomic<int> calls_{0};
};

TEST(NodeJob, HttpJobsCheckEveryProbeAgainstTheNodesRules) {
    const std::string forbidden =
        "远程节点默认不探测本机、内网、链路本地或云元数据地址。管理员开放局域网后才能测这些地址";
    struct Case {
        std::string name;
        std::vector<IPNet> extra;
        std::string status, note;
        size_t requests;
    };
    const std::vector<Case> cases = {
        {"loopback refused at probe time", {}, "error", forbidden, 0},
        {"the node's extra networks reach the probe",
         {parseCIDR("127.0.0.0/8").value()},
         "ok",
         "HTTP 200",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IoThread io;
        testpeers::PlainServer server(
            [](const testpeers::PlainServer::Request&) { return testpeers::PlainServer::Reply{}; });
        auto node = newNode(io.ctx.get_executor(), "", false, c.extra, fastLimits);
        node->Resolver = std::make_shared<RebindingResolver>();
        createReq r;
        r.Target = "http://rebind.test/health";
        r.Port = server.port;
        r.Profile = "http";
        r.DurationSec = 30;
        r.IntervalMs = 30000;  // one probe only
        Prepared p = io.run(node->prepare(Context(), r));
        ASSERT_TRUE(p.ok()) << (p.error ? p.error->code : "");
        ASSERT_TRUE(node->tryTake());
        auto job = node->start(std::move(*p.spec));
        ASSERT_TRUE(job.ok());
        (*job)->markAttached();

        sampleMsg s;
        ASSERT_EQ(io.run((*job)->events.take(Context().withTimeout(10s), s)),
                  SampleQueue::Took::sample);
        node->Stop((*job)->id);
        EXPECT_EQ(s.Status, c.status);
        EXPECT_EQ(s.Note, c.note);
        EXPECT_EQ(server.requests().size(), c.requests);
        io.run([&]() -> awaitable<bool> {
            co_await (*job)->done.context().withTimeout(10s).sleep(10s);
            co_return true;
        }());
    }
}

// Answers every name with the same addresses.
class FixedResolver : public Resolver {
  public:
    explicit FixedResolver(AddressList addrs) : addrs_(std::move(addrs)) {}
    awaitable<core::Result<AddressList>> LookupIPAddr(const Context&, const std::string&) override {
        co_return addrs_;
    }

  private:
    const AddressList addrs_;
};

TEST(NodeJob, EveryConnectionOfAnHttpProbeTakesItsPace) {
    // Thirty addresses that each take a connection and drop it unanswered, so that a probe
    // tries them all; two jobs at the shortest interval under a cap of ten a second.
    constexpr Limits limits{2, 120s, 1ms, 10, 1 << 20, 1400};
    IoThread io;
    const auto port = static_cast<unsigned short>(e2e::freePort());
    std::vector<std::unique_ptr<tw::testing::TcpPeer>> peers;
    AddressList addrs;
    for (int i = 1; i <= 30; ++i) {
        const std::string a = "127.0.0." + std::to_string(i);
        peers.push_back(std::make_unique<tw::testing::TcpPeer>(
            io,
            [](asio::ip::tcp::socket s) -> awaitable<void> {
                s.close();
                co_return;
            },
            a, port));
        addrs.push_back(asio::ip::make_address(a));
    }
    const auto accepted = [&] {
        int n = 0;
        for (const auto& p : peers) n += p->accepted();
        return n;
    };
    auto node = newNode(io.ctx.get_executor(), "", true, {}, limits);
    node->Resolver = std::make_shared<FixedResolver>(addrs);
    std::atomic<int> grants{0};
    node->pace().observe([&](paced::Clock::time_point, int, int64_t) { ++grants; });

    std::vector<std::shared_ptr<probeJob>> jobs;
    for (int j = 0; j < 2; ++j) {
        createReq r;
        r.Target = "http://many.test/";
        r.Port = port;
        r.Profile = "http";
        r.IntervalMs = 1;
        r.TimeoutMs = 15000;
        r.DurationSec = 60;
        Prepared p = io.run(node->prepare(Context(), r));
        ASSERT_TRUE(p.ok()) << (p.error ? p.error->code : "");
        ASSERT_TRUE(node->tryTake());
        auto job = node->start(std::move(*p.spec));
        ASSERT_TRUE(job.ok());
        (*job)->markAttached();
        jobs.push_back(*job);
    }
    // Well beyond one window's worth of connections.
    for (int i = 0; i < 1000 && accepted() < 35; ++i) std::this_thread::sleep_for(10ms);
    for (const auto& job : jobs) node->Stop(job->id);
    for (const auto& job : jobs) {
        io.run([&]() -> awaitable<bool> {
            co_await job->done.context().withTimeout(10s).sleep(10s);
            co_return true;
        }());
        ASSERT_TRUE(job->done.fired());
    }
    ASSERT_GE(accepted(), 35);
    // No connection went out without a grant of the node's pace.
    EXPECT_LE(accepted(), grants.load());
}

TEST(SampleQueue, CloseLetsReadersDrainAndWritersGiveUp) {
    IoThread io;
    SampleQueue q(2);
    const Context ctx = Context().withTimeout(5s);
    sampleMsg a, b, c;
    a.Seq = 1;
    b.Seq = 2;
    c.Seq = 3;
    EXPECT_TRUE(io.run(q.put(ctx, a)));
    EXPECT_TRUE(io.run(q.put(ctx, b)));
    // Full: a writer waits until the queue closes, then gives up.
    auto blocked = std::async(std::launch::async, [&] { return io.run(q.put(ctx, c)); });
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    q.close();
    EXPECT_FALSE(blocked.get());
    sampleMsg out;
    EXPECT_EQ(io.run(q.take(ctx, out)), SampleQueue::Took::sample);
    EXPECT_EQ(out.Seq, 1);
    EXPECT_EQ(io.run(q.take(ctx, out)), SampleQueue::Took::sample);
    EXPECT_EQ(out.Seq, 2);
    EXPECT_EQ(io.run(q.take(ctx, out)), SampleQueue::Took::closed);
    EXPECT_FALSE(io.run(q.put(ctx, a)));

    // A reader of an empty queue stops with its context.
    SampleQueue empty(1);
    Context reader;
    auto waiting = std::async(std::launch::async, [&] { return io.run(empty.take(reader, out)); });
    reader.cancel();
    EXPECT_EQ(waiting.get(), SampleQueue::Took::stopped);
}

// The node runs its context on several threads: a close that lands while a reader is just
// starting to wait, its wake-up handled by the other thread, must still end the wait. The close
// comes after a varying spin so that some land inside that moment.
TEST(SampleQueue, CloseReachesAReaderOnAContextRunByTwoThreads) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread a([&] { io.run(); }), b([&] { io.run(); });
    int lost = 0;
    for (int i = 0; i < 20000 && lost == 0; ++i) {
        SampleQueue q(1);
        const Context reader;
        sampleMsg out;
        auto took = asio::co_spawn(io, q.take(reader, out), asio::use_future);
        const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(i % 40 * 500);
        while (std::chrono::steady_clock::now() < until) {
        }
        q.close();
        if (took.wait_for(5s) != std::future_status::ready) {
            ++lost;
        } else {
            EXPECT_EQ(took.get(), SampleQueue::Took::closed);
        }
    }
    EXPECT_EQ(lost, 0);
    work.reset();
    io.stop();
    a.join();
    b.join();
}

TEST(SampleMsg, JsonKeysInFieldOrder) {
    sampleMsg s;
    s.Seq = 3;
    s.Status = "ok";
    s.Kind = "probe";
    s.RttMs = 12.5;
    s.JitterMs = 0.25;
    s.Note = "<ok>";
    s.Detail = std::make_shared<core::Detail>(core::Detail{{"z", "1"}, {"a", "2"}});
    s.Summary.sent = 3;
    const std::string full = json::writeCompact(toJson(s));
    EXPECT_EQ(full.substr(0, full.find("{\"sent\"")),
              R"({"seq":3,"status":"ok","kind":"probe","rttMs":12.5,"jitterMs":0.25,)"
              R"("note":"\u003cok\u003e","detail":{"a":"2","z":"1"},"summary":)");
    const std::string pending = json::writeCompact(toJson(pendingSample()));
    EXPECT_EQ(pending.rfind(R"({"seq":0,"status":"pending","kind":"","summary":{"sent":0,)", 0),
              0u);
    EXPECT_NE(pending.find(R"("pending":1,)"), std::string::npos);
    EXPECT_EQ(json::write(toJson(apiError{404, "not_found", "任务不存在或已结束"})),
              "{\"error\":\"not_found\",\"message\":\"任务不存在或已结束\"}\n");
}

}  // namespace
}  // namespace tw::server
