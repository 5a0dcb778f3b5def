// Probe node under load. Pacing: four jobs at the minimum interval run in-process for their
// whole duration; every grant of the node-wide pacer is recorded and the fullest one-second
// window is reported against the caps, beside what the target saw per second. Control port:
// the built server with four streaming jobs, ten thousand idle kept-alive connections and
// clients that send their headers slowly; /v1/info latency is compared with the same node
// unloaded, slow clients' cut-off times, how many idle connections the server kept and its
// resident memory per idle connection are reported.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/node/node.hpp"
#include "tests/e2e/support/asio_peers.hpp"
#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/process.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tw::e2e::HttpClient;

namespace {

struct Options {
    int pacingSeconds = 20;
    int loadSeconds = 20;
    int idle = 10000;
    int slow = 50;
};

Options parseArgs(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--pacing-seconds")
            o.pacingSeconds = std::atoi(argv[++i]);
        else if (a == "--load-seconds")
            o.loadSeconds = std::atoi(argv[++i]);
        else if (a == "--idle")
            o.idle = std::atoi(argv[++i]);
        else if (a == "--slow")
            o.slow = std::atoi(argv[++i]);
    }
    o.pacingSeconds = std::clamp(o.pacingSeconds, 2, 120);
    return o;
}

// ---------------------------------------------------------------------------------------------
// Pacing, in-process.

void pacingBench(const Options& opt) {
    using namespace tw::server;
    tw::testing::IoThread io;
    std::mutex mu;
    std::map<Clock::time_point, std::pair<int, int64_t>> windows;  // pacer window -> grants
    std::vector<Clock::time_point> arrivals;
    tw::testing::UdpPeer peer(io, [&](const std::vector<uint8_t>& in) {
        {
            std::lock_guard lock(mu);
            arrivals.push_back(Clock::now());
        }
        return std::vector<std::vector<uint8_t>>{in};
    });
    auto node = newNode(io.ctx.get_executor(), "", true, {}, defaultLimits);
    node->pace().observe([&](Clock::time_point w, int probes, int64_t bytes) {
        windows[w] = {probes, bytes};  // called under the pacer's own lock
    });

    std::vector<std::shared_ptr<probeJob>> jobs;
    for (int i = 0; i < 4; ++i) {
        createReq r;
        r.Target = "127.0.0.1";
        r.Port = peer.port();
        r.Profile = "udp-generic";
        r.IntervalMs = 200;
        r.DurationSec = opt.pacingSeconds;
        r.PacketSize = 1400;
        Prepared p = io.run(node->prepare(Context(), r));
        if (!p.ok() || !node->tryTake()) {
            std::printf("pacing: could not create job %d\n", i);
            return;
        }
        auto job = node->start(std::move(*p.spec));
        if (!job) return;
        (*job)->markAttached();
        jobs.push_back(*job);
    }
    // Each job's reader, as a stream handler would be.
    std::vector<std::thread> readers;
    std::vector<int64_t> samples(jobs.size(), 0);
    for (size_t i = 0; i < jobs.size(); ++i) {
        readers.emplace_back([&, i] {
            sampleMsg s;
            while (io.run(jobs[i]->events.take(Context().withTimeout(10s), s)) ==
                   SampleQueue::Took::sample) {
                ++samples[i];
            }
        });
    }
    for (auto& t : readers) t.join();

    int maxProbes = 0;
    int64_t maxBytes = 0;
    int64_t granted = 0;
    std::vector<int> perWindow;
    {
        std::lock_guard lock(mu);
        for (const auto& [w, g] : windows) {
            maxProbes = std::max(maxProbes, g.first);
            maxBytes = std::max(maxBytes, g.second);
            granted += g.first;
            perWindow.push_back(g.first);
        }
    }
    // The target's view in fixed one-second buckets from the first arrival.
    std::map<int64_t, int> buckets;
    {
        std::lock_guard lock(mu);
        for (auto t : arrivals) {
            buckets[std::chrono::duration_cast<std::chrono::seconds>(t - arrivals.front())
                        .count()]++;
        }
    }
    int maxBucket = 0;
    for (const auto& [b, n] : buckets) maxBucket = std::max(maxBucket, n);
    const int64_t asked = 4LL * 5 * opt.pacingSeconds;
    std::printf("pacing: 4 jobs x %ds at 200ms, packet 1400 B\n", opt.pacingSeconds);
    std::printf("  pacer windows: %zu, fullest window: %d probes (cap %d), %lld bytes (cap %d)\n",
                perWindow.size(), maxProbes, defaultLimits.MaxProbePerSec,
                static_cast<long long>(maxBytes), defaultLimits.MaxBytesPerSec);
    std::printf("  granted %lld of about %lld asked (%.1f%%); samples per job:",
                static_cast<long long>(granted), static_cast<long long>(asked),
                100.0 * static_cast<double>(granted) / static_cast<double>(asked));
    for (auto s : samples) std::printf(" %lld", static_cast<long long>(s));
    std::printf("\n  target side: fullest calendar second %d datagrams, %zu arrivals\n", maxBucket,
                arrivals.size());
    std::printf("  verdict: %s\n", maxProbes <= defaultLimits.MaxProbePerSec &&
                                           maxBytes <= defaultLimits.MaxBytesPerSec
                                       ? "within the caps"
                                       : "CAP EXCEEDED");
}

// ---------------------------------------------------------------------------------------------
// Control port under load, against the built server.

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto a = tw::e2e::loopbackAddress(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer closes or the limit passes; true when it closed.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
    char buf[4096];
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
        if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return true;
    }
    return false;
}

long residentKiB(pid_t pid, const char* field = "VmRSS:") {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    }
    return -1;
}

struct Latency {
    double p50 = 0, p99 = 0, max = 0;
    size_t n = 0, failed = 0;
};

// /v1/info on one kept-alive connection every 20 ms for the given time.
Latency sampleInfo(int port, std::chrono::seconds duration) {
    HttpClient c("127.0.0.1", port);
    std::vector<double> ms;
    size_t failed = 0;
    const auto end = Clock::now() + duration;
    while (Clock::now() < end) {
        const auto t0 = Clock::now();
        auto a = c.request("GET", "/v1/info", "", {}, 2s);
        const auto t1 = Clock::now();
        if (!a || a->status != 200) {
            ++failed;
            c.close();
        } else {
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
        std::this_thread::sleep_until(t0 + 20ms);
    }
    Latency l;
    l.n = ms.size();
    l.failed = failed;
    if (ms.empty()) return l;
    std::sort(ms.begin(), ms.end());
    l.p50 = ms[ms.size() / 2];
    l.p99 = ms[std::min(ms.size() - 1, (ms.size() * 99 + 99) / 100 - 1)];
    l.max = ms.back();
    return l;
}

// The idle connections take a file each here and in the server, which keeps up to 4096 of its
// files (half, on a small limit) from connections waiting for a request. Where the system's hard
// limit is too low for that (and this process may raise it, as root may), it is raised; the
// server started below inherits it.
void raiseFileLimit(const Options& opt) {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
    const rlim_t want = static_cast<rlim_t>(opt.idle + opt.slow) + 4096 + 1024;
    if (r.rlim_max != RLIM_INFINITY && r.rlim_max < want) {
        rlimit raised{want, want};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
    }
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    std::printf("open-file limit for the bench and the server: %llu\n",
                static_cast<unsigned long long>(r.rlim_cur));
}

void loadBench(const Options& opt) {
    raiseFileLimit(opt);
    const int control = tw::e2e::freePort();
    const int udp = tw::e2e::freePort();
    tw::e2e::Process node(
        tw::e2e::binPath("tidewell-reflector"),
        tw::e2e::ProcessOptions{.args = {"-mode", "both", "-allow-private", "-bind", "127.0.0.1",
                                         "-tcp-port", "0", "-udp-port", std::to_string(udp),
                                         "-control-addr", "127.0.0.1:" + std::to_string(control)}});
    if (!node.waitForStderr("node control listening")) {
        std::printf("load: the server did not start\n%s", node.stderrText().c_str());
        return;
    }
    const long rssStart = residentKiB(node.pid());
    const auto loadTime = std::chrono::seconds(opt.loadSeconds);

    // Baseline: the same node, nothing else going on.
    const Latency base = sampleInfo(control, 5s);

    // Four jobs at the minimum interval, each streamed by its own reader.
    std::atomic<bool> stop{false};
    std::atomic<int64_t> events{0};
    std::vector<std::thread> streams;
    for (int i = 0; i < 4; ++i) {
        HttpClient c("127.0.0.1", control);
        auto a = c.request("POST", "/v1/jobs",
                           R"({"target":"127.0.0.1","port":)" + std::to_string(udp) +
                               R"(,"profile":"tw-udp","intervalMs":200,"durationSec":)" +
                               std::to_string(opt.loadSeconds + 30) + "}");
        if (!a || a->status != 201) {
            std::printf("load: job not created: %s\n", a ? a->body.c_str() : "no answer");
            return;
        }
        const std::string id = a->body.substr(a->body.find("\"jobId\":\"") + 9, 32);
        streams.emplace_back([&, id] {
            HttpClient s("127.0.0.1", control);
            if (!s.openStream("/v1/jobs/" + id + "/stream")) return;
            // Events are framed by blank lines; pieces may split them anywhere.
            std::string tail;
            while (!stop) {
                auto piece = s.readBody(1s);
                if (piece && piece->empty()) break;
                if (!piece) continue;
                tail += *piece;
                for (size_t at; (at = tail.find("\n\n")) != std::string::npos;) {
                    if (tail.rfind("event: sample\n", 0) == 0) ++events;
                    tail.erase(0, at + 2);
                }
            }
        });
    }

    // Idle kept-alive connections: one request each, then silence.
    std::vector<int> idle;
    const std::string info = "GET /v1/info HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < opt.idle; ++i) {
        const int fd = connectTo(control);
        if (fd < 0) break;
        (void)!::write(fd, info.data(), info.size());
        idle.push_back(fd);
    }
    for (int fd : idle) {
        char buf[2048];
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) > 0) (void)!::read(fd, buf, sizeof buf);
    }

    // Slow-header clients: one header byte every 250 ms until the server cuts them.
    std::vector<double> cutSeconds(static_cast<size_t>(opt.slow), -1);
    std::vector<std::thread> slow;
    for (int i = 0; i < opt.slow; ++i) {
        slow.emplace_back([&, i] {
            const int fd = connectTo(control);
            if (fd < 0) return;
            const std::string head = "GET /v1/info HTTP/1.1\r\nHost: x\r\nX-Slow: ";
            (void)!::write(fd, head.data(), head.size());
            const auto t0 = Clock::now();
            while (Clock::now() - t0 < 30s) {
                if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) break;
                if (closedWithin(fd, 250ms)) break;
            }
            cutSeconds[static_cast<size_t>(i)] =
                std::chrono::duration<double>(Clock::now() - t0).count();
            ::close(fd);
        });
    }

    const Latency loaded = sampleInfo(control, loadTime);
    const long rssLoaded = residentKiB(node.pid());
    for (auto& t : slow) t.join();

    // How many idle connections are still open (the idle limit is two minutes).
    int stillOpen = 0;
    for (int fd : idle) {
        pollfd p{fd, POLLIN, 0};
        char b;
        if (::poll(&p, 1, 0) == 0 || ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0) ++stillOpen;
    }
    stop = true;
    for (auto& t : streams) t.join();
    for (int fd : idle) ::close(fd);
    const long rssPeak = residentKiB(node.pid(), "VmHWM:");
    node.signal(SIGTERM);
    node.wait(15s);

    std::vector<double> cuts;
    for (double s : cutSeconds) {
        if (s >= 0) cuts.push_back(s);
    }
    std::sort(cuts.begin(), cuts.end());
    std::printf(
        "control port: %d idle connections (%d still open at the end), %d slow-header "
        "clients, 4 jobs streaming (%lld sample events read)\n",
        static_cast<int>(idle.size()), stillOpen, opt.slow, static_cast<long long>(events.load()));
    std::printf("  /v1/info unloaded: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu requests)\n",
                base.p50, base.p99, base.max, base.n);
    std::printf(
        "  /v1/info loaded:   p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu requests, %zu "
        "failed); p99 ratio loaded/unloaded %.2f; target p99 < 50 ms: %s\n",
        loaded.p50, loaded.p99, loaded.max, loaded.n, loaded.failed,
        base.p99 > 0 ? loaded.p99 / base.p99 : 0.0, loaded.p99 < 50 ? "met" : "MISSED");
    if (!cuts.empty()) {
        std::printf("  slow-header clients cut after: min %.2f s, median %.2f s, max %.2f s\n",
                    cuts.front(), cuts[cuts.size() / 2], cuts.back());
    }
    const double perIdle =
        idle.empty() ? 0.0
                     : static_cast<double>(rssLoaded - rssStart) / static_cast<double>(idle.size());
    std::printf(
        "  server resident memory: %ld KiB at start, %ld KiB under load, peak %ld KiB "
        "(%.1f KiB per idle connection above start)\n",
        rssStart, rssLoaded, rssPeak, perIdle);
    const bool met = static_cast<int>(idle.size()) == opt.idle && stillOpen == opt.idle &&
                     loaded.failed == 0 && loaded.p99 < 50 && perIdle <= 4.0;
    std::printf(
        "  goal (%d idle connections held, /v1/info p99 < 50 ms, at most 4 KiB per idle "
        "connection): %s\n",
        opt.idle, met ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const Options opt = parseArgs(argc, argv);
    pacingBench(opt);
    loadBench(opt);
    return 0;
}
