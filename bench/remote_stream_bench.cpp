// Remote stream latency: four runs of the application's node client side by side, each following
// one job on a small synthetic node inside this program. Every sample event carries the moment
// the node wrote it; the figure is how long each took to reach the client's sample callback. Set
// beside it, measured in the same run: bare socket readers of the same streams on the same event
// loop, the floor that the client's HTTP stack and event parsing add to.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/probe/remote_probe.hpp"
#include "bench/synthetic_node.hpp"

namespace {

using tw::bench::nowNs;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Adds the number of parallel runs to the pace, which the node is built from.
struct Settings : tw::bench::StreamPace {
    int runs = 4;
};

// Expects ascending order and picks the nearest element without interpolating: for 101 values and
// p = 99 the index is 0.99 * 100 + 0.5, cut to 99. An empty list gives 0.
double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

// The stamp is in nanoseconds from the same nowNs clock. stoll stops at the first non-digit, so
// text may follow the number, but it throws if no number comes first.
double latencyMsOf(const std::string& stamp) {
    return static_cast<double>(nowNs() - std::stoll(stamp)) / 1e6;
}

// Spins the event loop until `done` holds.
void runUntil(const std::function<bool()>& done) {
    // Checks every 20 ms. That delays just the return, not the figures, which are taken inside the
    // callbacks.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    poll.start(20);
    loop.exec();
}

// The floor: plain sockets on the same loop, cutting events and reading the stamp by hand.
std::vector<double> bareReaders(const Settings& st, int port) {
    // The callbacks of every socket write here without a lock, as they run on this thread's event
    // loop.
    std::vector<double> latency;
    int ended = 0;
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int r = 0; r < st.runs; ++r) {
        auto socket = std::make_unique<QTcpSocket>();
        // Holds the unfinished tail of this socket's stream between reads, since a read may end in
        // the middle of an event or bring several.
        auto pending = std::make_shared<std::string>();
        auto over = std::make_shared<bool>(false);
        QTcpSocket* s = socket.get();
        QObject::connect(s, &QTcpSocket::connected, s, [s, r] {
            s->write("GET /v1/jobs/bare" + QByteArray::number(r) +
                     "/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        });
        QObject::connect(s, &QTcpSocket::readyRead, s, [&, s, pending] {
            const QByteArray data = s->readAll();
            pending->append(data.constData(), static_cast<size_t>(data.size()));
            size_t cut;
            // An empty line ends an event. The HTTP header ends in \r\n\r\n, which contains no
            // \n\n, so it simply becomes part of the first block.
            while ((cut = pending->find("\n\n")) != std::string::npos) {
                const std::string block = pending->substr(0, cut);
                pending->erase(0, cut + 2);
                // The 8 added below is the length of the searched text, so the substring starts at
                // the first digit of the stamp. Blocks without a note are skipped.
                const size_t note = block.find("\"note\":\"");
                if (note != std::string::npos)
                    latency.push_back(latencyMsOf(block.substr(note + 8)));
            }
        });
        // One socket can report both an error and a disconnect. Counting it twice would end the
        // wait while other streams are still running.
        const auto end = [&ended, over] {
            if (!std::exchange(*over, true)) ++ended;
        };
        QObject::connect(s, &QTcpSocket::disconnected, s, end);
        QObject::connect(s, &QTcpSocket::errorOccurred, s, end);
        s->connectToHost("127.0.0.1", static_cast<quint16>(port));
        sockets.push_back(std::move(socket));
    }
    runUntil([&] { return ended >= st.runs; });
    return latency;
}

QCoro::Task<void> followJob(tw::app::RemoteProbe& probe, std::string url,
                            std::vector<double>& latency, int& failed, int& finished) {
    // `url` is taken by value so that it lives in the coroutine; the reference parameters must
    // outlive the task.
    tw::app::ProbeBody body;
    body.target = "127.0.0.1";
    body.port = 1;
    body.profile = "tcp-connect";
    body.intervalMs = 200;
    try {
        co_await probe.run(
            url, std::move(body), [] { return false; }, "/v1/jobs", "", {},
            [&](const tw::app::ProbeSample& s) { latency.push_back(latencyMsOf(s.note)); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "run failed: %s\n", e.what());
        ++failed;
    }
    // Reached after a failure too, otherwise clientRuns would wait forever.
    ++finished;
}

std::vector<double> clientRuns(const Settings& st, int port, int& failed) {
    std::vector<double> latency;
    int finished = 0;
    // Held by pointer, so the probes stay put while the vector grows and the coroutines refer to
    // them. Declared before `tasks`, they are also destroyed after them.
    std::vector<std::unique_ptr<tw::app::RemoteProbe>> probes;
    std::vector<QCoro::Task<void>> tasks;
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    for (int r = 0; r < st.runs; ++r) {
        probes.push_back(std::make_unique<tw::app::RemoteProbe>());
        // A QCoro task starts running when called, so the runs are under way together before the
        // loop below spins.
        tasks.push_back(followJob(*probes.back(), url, latency, failed, finished));
    }
    runUntil([&] { return finished >= st.runs; });
    return latency;
}

void report(const char* name, std::vector<double>& latency, const Settings& st) {
    // Sorts the caller's vector in place; main relies on that when it calls percentile afterwards.
    std::sort(latency.begin(), latency.end());
    std::printf("%-7s events %zu/%d  p50 %.3f ms  p99 %.3f ms  max %.3f ms\n", name, latency.size(),
                st.runs * st.events, percentile(latency, 50), percentile(latency, 99),
                latency.empty() ? 0 : latency.back());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Settings st;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "-events")) st.events = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "-interval-ms"))
            st.interval = std::chrono::milliseconds(std::atoi(argv[i + 1]));
    }
    tw::bench::SyntheticNode node(st);
    std::printf("remote stream: %d runs side by side, %d events each, one every %lld ms\n", st.runs,
                st.events, static_cast<long long>(st.interval.count()));

    // The bare readers finish before the client runs begin, so the two do not compete for the
    // event loop.
    std::vector<double> bare = bareReaders(st, node.port());
    int failed = 0;
    std::vector<double> client = clientRuns(st, node.port(), failed);
    report("bare", bare, st);
    report("client", client, st);
    const double bareP99 = percentile(bare, 99), clientP99 = percentile(client, 99);
    std::printf("client p99 / bare p99: %.2f (%.3f ms added at p99)\n",
                bareP99 > 0 ? clientP99 / bareP99 : 0, clientP99 - bareP99);
    // The count matters as much as the latency: percentile returns 0 for an empty list, so a
    // client that received nothing would otherwise meet the 10 ms goal.
    const bool pass = failed == 0 && client.size() == static_cast<size_t>(st.runs * st.events) &&
                      clientP99 <= 10.0;
    std::printf("goal (every event delivered, p99 within 10 ms): %s\n", pass ? "met" : "NOT met");
    return pass ? 0 : 1;
}
