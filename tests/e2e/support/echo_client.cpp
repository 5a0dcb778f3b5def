// Plain POSIX echo clients.
#include "tests/e2e/support/echo_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace tw::e2e {

namespace {

// Opens one connected socket per client from a numeric address and exchanges bytes over it, with
// poll bounding how long a receive blocks. Requests are built apart from the sockets: echoRequest
// returns marshalled bytes that either client's send accepts. The UDP client takes one recv as one
// datagram, while the TCP client loops until the requested count has arrived.
addrinfo* resolve(const std::string& host, int port, int type) {
    addrinfo hints{};
    hints.ai_socktype = type;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) {
        throw std::runtime_error("bad address " + host);
    }
    return res;
}

bool readable(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

}  // namespace

std::vector<uint8_t> echoRequest(uint32_t seq, const std::string& token, size_t payload,
                                 uint8_t type) {
    // The send time is a constant plus seq, not a clock reading, so seq 7 gives
    // 1700000000000000007 on every run.
    core::echo::Packet p{.Version = 1, .Type = type, .Sequence = seq,
                         .ClientSendUnixNano = 1700000000000000000ULL + seq};
    p.Token = core::echo::tokenBytes(token).value();
    p.Payload.assign(payload, 0x5A);
    return core::echo::Marshal(p).value();
}

UdpClient::UdpClient(const std::string& host, int port) {
    addrinfo* a = resolve(host, port, SOCK_DGRAM);
    fd_ = ::socket(a->ai_family, SOCK_DGRAM, 0);
    ::connect(fd_, a->ai_addr, a->ai_addrlen);
    freeaddrinfo(a);
}

UdpClient::~UdpClient() { ::close(fd_); }

void UdpClient::send(const std::vector<uint8_t>& data) { ::send(fd_, data.data(), data.size(), 0); }

std::optional<std::vector<uint8_t>> UdpClient::receive(std::chrono::milliseconds limit) {
    if (!readable(fd_, limit)) return std::nullopt;
    // Larger than any UDP payload, so no datagram is cut short. An empty datagram comes back as an
    // empty vector, not as nullopt.
    std::vector<uint8_t> buf(65536);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
}

TcpClient::TcpClient(const std::string& host, int port) {
    addrinfo* a = resolve(host, port, SOCK_STREAM);
    fd_ = ::socket(a->ai_family, SOCK_STREAM, 0);
    // A refused connection does not throw: fd_ goes back to -1, which connected() reports.
    if (::connect(fd_, a->ai_addr, a->ai_addrlen) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
    freeaddrinfo(a);
    if (fd_ >= 0) {
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
}

TcpClient::~TcpClient() {
    if (fd_ >= 0) ::close(fd_);
}

void TcpClient::send(const std::vector<uint8_t>& data) {
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test program.
        const ssize_t w = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (w <= 0) return;
        off += static_cast<size_t>(w);
    }
}

std::optional<std::vector<uint8_t>> TcpClient::receive(size_t n, std::chrono::milliseconds limit) {
    std::vector<uint8_t> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The zero check must come before poll, which takes a negative timeout as "wait forever".
        if (left.count() <= 0 || !readable(fd_, left)) return std::nullopt;
        uint8_t buf[4096];
        // Asks for no more than is missing, so bytes of the next message stay in the socket: n =
        // 5000 reads at most 4096, then 904.
        const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) return std::nullopt;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

bool TcpClient::closedByPeer(std::chrono::milliseconds limit) {
    if (!readable(fd_, limit)) return false;
    uint8_t b;
    return ::recv(fd_, &b, 1, 0) <= 0;
}

}  // namespace tw::e2e
