// The echo reflector: answers every valid request packet over UDP and TCP, optionally demanding
// the echo token, and counts what it sees.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/echo_packet.hpp"
#include "server/common/asio.hpp"

namespace tw::server::echo {

namespace pkt = core::echo;

class TcpConn;

inline constexpr std::size_t udpBufferSize = 2174;
inline constexpr auto readDeadline = std::chrono::seconds(120);
inline constexpr auto writeDeadline = std::chrono::seconds(5);
inline constexpr int keepAlivePeriodSec = 30;

struct Stats {
    uint64_t requests = 0;
    uint64_t replies = 0;
    uint64_t rejected = 0;
};

class Server {
  public:
    // Puts the exported counters in place, so they show before the first packet.
    Server();

    pkt::TokenField Token{};
    bool Required = false;
    bool Verbose = false;

    // The decision common to both transports; counts the request.
    std::optional<std::vector<uint8_t>> HandlePacket(uint64_t nowUnixNano, const pkt::Packet& p);

    // Serves the socket until it is closed. The socket must live on a strand. Several sockets
    // may be served at once, each on a thread of its own, sharing the counters.
    awaitable<void> ServeUDP(std::shared_ptr<asio::ip::udp::socket> socket);
    // Serves the socket on the calling thread, which it holds until Close(): each batch's
    // receive blocks until its first datagram. For a thread with nothing else to do; on one
    // core it gives about a tenth more replies than ServeUDP. The socket leaves its event loop
    // for this: while it is in an epoll set, every reply the kernel frees walks that set's
    // wait queue (with interrupts off, in sock_wfree), and waiting through the loop costs an
    // epoll_ctl and an epoll_wait per batch.
    void ServeUDPBlocking(asio::ip::udp::socket socket);
    // Accepts until the listener is closed; each connection gets its own task and strand.
    awaitable<void> ServeTCP(std::shared_ptr<asio::ip::tcp::acceptor> listener);

    // Closes the listener and the UDP sockets; open connections go on.
    void Close();

    Stats stats() const;
    // Open TCP connections.
    int64_t connections() const { return wg_.load(); }

    // The transport a packet came by, for the exported counters; `none` counts only here.
    enum class Via { none, udp, tcp };

  private:
    // HandlePacket without allocating: writes the reply into `out`; returns its size, 0 for none.
    std::size_t answer(uint64_t nowUnixNano, const pkt::PacketView& p, std::span<uint8_t> out,
                       uint64_t& replies, uint64_t& rejected, Via via);
    // A connection's life: its set-up, the wait for each frame's first bytes, the coroutine that
    // serves frames while they come, and its end in the counts.
    void startTCPConn(asio::ip::tcp::socket conn);
    void awaitTCPFrame(std::shared_ptr<class TcpConn> conn);
    // True when the connection waits for its next frame, false when it has ended.
    awaitable<bool> serveTCPFrames(std::shared_ptr<class TcpConn> conn);
    void endTCPConn();
    // Answers the first `n` received datagrams of the batch into its reply slots and counts
    // them; returns how many replies there are to send.
    int answerBatch(struct UdpBatch& batch, int n);
    // Sends the batch's replies from `sent` on until all have gone or the send buffer is full;
    // returns how many have gone by then, or -1 when the socket is closed.
    int sendUntilFull(int fd, struct UdpBatch& batch, int sent, int count);
    // Logs the replies from `sent` on as given up at the write deadline.
    void logUnsent(const struct UdpBatch& batch, int sent, int count) const;
    // True when it had to wait for room in the send buffer.
    awaitable<bool> sendBatch(asio::ip::udp::socket& socket, struct UdpBatch& batch, int count);

    std::atomic<uint64_t> requests_{0};
    std::atomic<uint64_t> replies_{0};
    std::atomic<uint64_t> rejected_{0};
    std::mutex lisMu_;
    std::shared_ptr<asio::ip::tcp::acceptor> tcpListener_;
    std::vector<std::shared_ptr<asio::ip::udp::socket>> udpConns_;
    // The sockets served by ServeUDPBlocking, and whether Close() has been called; under lisMu_.
    std::vector<int> udpFds_;
    std::atomic<bool> closing_{false};
    std::atomic<int64_t> wg_{0};
};

}  // namespace tw::server::echo
