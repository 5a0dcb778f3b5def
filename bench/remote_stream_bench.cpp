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
#include "tests/e2e/support/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Settings {
    int runs = 4;
    int events = 150;  // per run
    std::chrono::milliseconds interval{50};
};

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// A sample event shaped like the node's (about 600 bytes), its note holding the time it was
// written.
std::string sampleEvent(int seq) {
    const std::string n = std::to_string(seq);
    return "event: sample\ndata: {\"seq\":" + n +
           ",\"status\":\"ok\",\"kind\":\"connect\",\"rttMs\":0.412,\"jitterMs\":0.031,"
           "\"note\":\"" +
           std::to_string(nowNs()) +
           "\",\"detail\":{\"address\":\"127.0.0.1\",\"family\":\"IPv4\"},"
           "\"summary\":{\"sent\":" +
           n + ",\"completed\":" + n + ",\"ok\":" + n +
           ",\"timeout\":0,\"unknown\":0,\"refused\":0,\"dns\":0,\"protocol\":0,\"other\":0,"
           "\"reconnects\":0,\"consecutiveFailures\":0,\"rttMs\":0.412,\"jitterMs\":0.031,"
           "\"probeLossPct\":0,\"failurePct\":0,\"unknownPct\":0,\"detail\":{\"address\":"
           "\"127.0.0.1\",\"family\":\"IPv4\"},\"minRttMs\":0.301,\"meanRttMs\":0.402,"
           "\"medianRttMs\":0.398,\"p95RttMs\":0.51,\"maxRttMs\":0.602,\"selectionSkipped\":0,"
           "\"pending\":0}}\n\n";
}

bool sendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// The synthetic node: job creation, streams paced at the interval, deletion. Each connection
// has its own thread so one stream's writes never wait for another's.
class SyntheticNode {
  public:
    explicit SyntheticNode(Settings st) : st_(st) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = tw::e2e::loopbackAddress(0);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(listener_, 64);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~SyntheticNode() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        std::lock_guard lock(mu_);
        for (auto& t : workers_) t.join();
    }
    int port() const { return port_; }

  private:
    void acceptLoop() {
        while (!stopping_) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            std::lock_guard lock(mu_);
            workers_.emplace_back([this, fd] {
                serve(fd);
                ::close(fd);
            });
        }
    }

    void serve(int fd) {
        std::string in;
        char buf[4096];
        size_t headEnd;
        while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
        }
        // Bodies are small and read by nobody: the request line decides.
        const std::string line = in.substr(0, in.find("\r\n"));
        if (line.starts_with("POST ")) {
            const std::string body =
                "{\"jobId\":\"j" + std::to_string(++jobs_) + "\",\"resolved\":[]}\n";
            sendAll(fd,
                    "HTTP/1.1 201 Created\r\nContent-Type: application/json; charset=utf-8"
                    "\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        } else if (line.starts_with("GET ") && line.find("/stream ") != std::string::npos) {
            if (!sendAll(fd,
                         "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                         "Cache-Control: no-cache\r\nConnection: close\r\n\r\n"))
                return;
            const auto start = Clock::now();
            for (int i = 1; i <= st_.events && !stopping_; ++i) {
                std::this_thread::sleep_until(start + i * st_.interval);
                if (!sendAll(fd, sampleEvent(i))) return;
            }
            sendAll(fd, "event: end\ndata: {}\n\n");
        } else {
            sendAll(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
        }
        ::shutdown(fd, SHUT_WR);
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
    }

    Settings st_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> jobs_{0};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
};

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

double latencyMsOf(const std::string& stamp) {
    return static_cast<double>(nowNs() - std::stoll(stamp)) / 1e6;
}

// Spins the event loop until `done` holds.
void runUntil(const std::function<bool()>& done) {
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
    std::vector<double> latency;
    int ended = 0;
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int r = 0; r < st.runs; ++r) {
        auto socket = std::make_unique<QTcpSocket>();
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
            while ((cut = pending->find("\n\n")) != std::string::npos) {
                const std::string block = pending->substr(0, cut);
                pending->erase(0, cut + 2);
                const size_t note = block.find("\"note\":\"");
                if (note != std::string::npos)
                    latency.push_back(latencyMsOf(block.substr(note + 8)));
            }
        });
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
    ++finished;
}

std::vector<double> clientRuns(const Settings& st, int port, int& failed) {
    std::vector<double> latency;
    int finished = 0;
    std::vector<std::unique_ptr<tw::app::RemoteProbe>> probes;
    std::vector<QCoro::Task<void>> tasks;
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    for (int r = 0; r < st.runs; ++r) {
        probes.push_back(std::make_unique<tw::app::RemoteProbe>());
        tasks.push_back(followJob(*probes.back(), url, latency, failed, finished));
    }
    runUntil([&] { return finished >= st.runs; });
    return latency;
}

void report(const char* name, std::vector<double>& latency, const Settings& st) {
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
    SyntheticNode node(st);
    std::printf("remote stream: %d runs side by side, %d events each, one every %lld ms\n", st.runs,
                st.events, static_cast<long long>(st.interval.count()));

    std::vector<double> bare = bareReaders(st, node.port());
    int failed = 0;
    std::vector<double> client = clientRuns(st, node.port(), failed);
    report("bare", bare, st);
    report("client", client, st);
    const double bareP99 = percentile(bare, 99), clientP99 = percentile(client, 99);
    std::printf("client p99 / bare p99: %.2f (%.3f ms added at p99)\n",
                bareP99 > 0 ? clientP99 / bareP99 : 0, clientP99 - bareP99);
    const bool pass = failed == 0 && client.size() == static_cast<size_t>(st.runs * st.events) &&
                      clientP99 <= 10.0;
    std::printf("goal (every event delivered, p99 within 10 ms): %s\n", pass ? "met" : "NOT met");
    return pass ? 0 : 1;
}
