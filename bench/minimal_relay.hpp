// The least a stream relay can do, as the floor the center is measured against: one thread,
// level-triggered epoll, the client's request head passed to the node as it came, then one read
// from the node and one write to the client for each chunk the node sends. No parsing, no
// authentication, no timers, no re-framing: what is left is the kernel's share of relaying.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/process.hpp"

namespace tw::bench {

class MinimalRelay {
  public:
    explicit MinimalRelay(int nodePort) : nodePort_(nodePort) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a = e2e::loopbackAddress(0);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 4096);
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        watch(listener_, &listenerSide_);
        watch(stop_, &stopSide_);
        thread_ = std::thread([this] { run(); });
    }
    ~MinimalRelay() {
        const uint64_t one = 1;
        (void)!write(stop_, &one, sizeof one);
        thread_.join();
        close(listener_);
        close(stop_);
        close(epoll_);
    }
    MinimalRelay(const MinimalRelay&) = delete;
    MinimalRelay& operator=(const MinimalRelay&) = delete;

    int port = 0;

  private:
    struct Pair;
    // What epoll hands back: which socket of which pair became readable.
    struct Side {
        Pair* pair = nullptr;
        bool node = false;
    };
    struct Pair {
        int client = -1;
        int node = -1;
        bool closed = false;
        std::string head;
        Side clientSide, nodeSide;
    };

    void watch(int fd, Side* side) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = side;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    }

    static void noDelay(int fd) {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    // Writes all of it; a client that is slow to read is waited for.
    static bool sendAll(int fd, const char* data, size_t size) {
        while (size > 0) {
            const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, 1000);
                continue;
            }
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    // Closing takes the sockets out of the epoll set; the pair itself goes after the current
    // batch of events, which may still name it.
    void drop(Pair* p) {
        p->closed = true;
        close(p->client);
        if (p->node >= 0) close(p->node);
        dropped_.push_back(p);
    }

    void accept() {
        while (true) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            noDelay(fd);
            auto* p = new Pair;
            p->client = fd;
            p->clientSide = {p, false};
            p->nodeSide = {p, true};
            watch(fd, &p->clientSide);
        }
    }

    // Reads the client's request head and, once whole, opens the node connection with it.
    void fromClient(Pair* p) {
        char buf[4096];
        const ssize_t n = recv(p->client, buf, sizeof buf, 0);
        if (n <= 0) {
            drop(p);
            return;
        }
        if (p->node >= 0) return;  // nothing is expected after the head
        p->head.append(buf, static_cast<size_t>(n));
        if (p->head.find("\r\n\r\n") == std::string::npos) return;
        p->node = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        noDelay(p->node);
        const sockaddr_in a = e2e::loopbackAddress(nodePort_);
        if (connect(p->node, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
            !sendAll(p->node, p->head.data(), p->head.size())) {
            drop(p);
            return;
        }
        fcntl(p->node, F_SETFL, O_NONBLOCK);
        watch(p->node, &p->nodeSide);
    }

    void fromNode(Pair* p) {
        const ssize_t n = recv(p->node, buffer_, sizeof buffer_, 0);
        if (n <= 0 || !sendAll(p->client, buffer_, static_cast<size_t>(n))) drop(p);
    }

    void run() {
        epoll_event events[256];
        while (true) {
            const int n = epoll_wait(epoll_, events, 256, -1);
            for (int i = 0; i < n; ++i) {
                auto* side = static_cast<Side*>(events[i].data.ptr);
                if (side == &stopSide_) {
                    for (Pair* p : dropped_) delete p;
                    return;
                }
                if (side == &listenerSide_) {
                    accept();
                } else if (side->pair->closed) {
                    continue;
                } else if (side->node) {
                    fromNode(side->pair);
                } else {
                    fromClient(side->pair);
                }
            }
            for (Pair* p : dropped_) delete p;
            dropped_.clear();
        }
    }

    int nodePort_;
    int listener_ = -1;
    int epoll_ = -1;
    int stop_ = -1;
    Side listenerSide_, stopSide_;
    char buffer_[65536];
    std::vector<Pair*> dropped_;
    std::thread thread_;
};

}  // namespace tw::bench
