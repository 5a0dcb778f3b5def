// A small synthetic node for the application's benchmarks: it accepts job creation, streams
// sample events shaped like a node's (about 600 bytes each) at a set pace, then ends the stream,
// and answers deletion. Each connection has its own thread so one stream never waits for another.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/process.hpp"

namespace tw::bench {

struct StreamPace {
    int events = 150;                        // per stream
    std::chrono::milliseconds interval{50};  // zero: as fast as the socket takes them
};

inline int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A sample event shaped like the node's (about 600 bytes), its note holding the time it was
// written; the round-trip time varies with the sequence number so charts have a shape.
inline std::string sampleEvent(int seq) {
    const std::string n = std::to_string(seq);
    return "event: sample\ndata: {\"seq\":" + n +
           ",\"status\":\"ok\",\"kind\":\"connect\",\"rttMs\":" +
           std::to_string(0.3 + (seq % 37) * 0.01) +
           ",\"jitterMs\":0.031,"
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

inline bool sendAll(int fd, const std::string& data) {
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
    explicit SyntheticNode(StreamPace st) : st_(st) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = e2e::loopbackAddress(0);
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
            const auto start = std::chrono::steady_clock::now();
            for (int i = 1; i <= st_.events && !stopping_; ++i) {
                if (st_.interval.count() > 0)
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

    StreamPace st_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> jobs_{0};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
};

}  // namespace tw::bench
