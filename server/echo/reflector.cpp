// The reflector's UDP loop (batched receive and send), TCP accept loop and per-connection task.
#include "server/echo/reflector.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/write.hpp>

#include "server/common/log.hpp"
#include "server/metrics/metrics.hpp"

namespace tw::server::echo {

namespace {

// Answers echo requests over UDP and TCP and counts what becomes of them. The UDP loop reads a
// batch of datagrams with one system call, writes each reply into a slot of its own and sends the
// replies together, while a TCP connection alternates between a plain wait for bytes and a
// coroutine that serves whole frames. Both paths parse a view over the receive buffer and pass it
// to one shared decision, which leaves its tallies in the caller's locals, so the server's atomics
// are touched once per batch or frame. Closing is posted to each socket's executor, and the loops
// end when they find their socket closed.
constexpr int udpBatchSize = 32;

using Via = Server::Via;

// Why a packet got no answer; the words are the exported label values.
enum class Drop { malformed, notRequest, token, tooLarge, count };
// Indexed by the value of Drop, so the words must stand in the order of the enumerators. A reason
// added without a word would leave a null pointer at the end of the array.
constexpr std::array<const char*, static_cast<size_t>(Drop::count)> dropWords = {
    "malformed", "not_request", "token", "payload_too_large"};

// The pointers refer to counters that the registry handed out by reference; nothing here owns or
// frees them.
struct ViaCounters {
    metrics::Counter* requests;
    metrics::Counter* replies;
    std::array<metrics::Counter*, static_cast<size_t>(Drop::count)> drops;
};

ViaCounters makeCounters(const char* transport) {
    auto& r = metrics::registry();
    ViaCounters c{};
    c.requests =
        &r.counter("tidewell_reflector_requests_total",
                   "Echo requests received, malformed ones included.", {{"transport", transport}});
    c.replies = &r.counter("tidewell_reflector_replies_total", "Echo replies sent.",
                           {{"transport", transport}});
    // Fills every slot, one labelled series per reason, so that countDrop can use any of them
    // without a null check.
    for (size_t i = 0; i < c.drops.size(); ++i) {
        c.drops[i] = &r.counter("tidewell_reflector_dropped_total",
                                "Echo requests dropped without an answer, by reason.",
                                {{"transport", transport}, {"reason", dropWords[i]}});
    }
    return c;
}

// Null for packets that only the reflector's own figures count.
const ViaCounters* countersFor(Via via) {
    // Function-local statics are initialised exactly once even when several UDP threads arrive
    // together; the Server constructor triggers this early.
    static const ViaCounters udp = makeCounters("udp");
    static const ViaCounters tcp = makeCounters("tcp");
    switch (via) {
        case Via::udp:
            return &udp;
        case Via::tcp:
            return &tcp;
        default:
            return nullptr;
    }
}

metrics::Gauge& openConnections() {
    static metrics::Gauge& g = metrics::registry().gauge("tidewell_reflector_tcp_connections",
                                                         "Open TCP echo connections.");
    return g;
}

// Touches the exported figure only. The server's own rejected count is kept separately by the
// callers, and TCP framing errors call this without raising that count.
void countDrop(Via via, Drop why) {
    if (const auto* c = countersFor(via)) c->drops[static_cast<size_t>(why)]->inc();
}

// Reads errno, so it must be called before anything else that could overwrite it.
boost::system::error_code lastError() {
    return boost::system::error_code(errno, boost::system::system_category());
}

// The address bytes are already in network order, as Asio's bytes_type expects, so only the port
// is swapped. Any family other than AF_INET is read as IPv6.
std::string sockaddrText(const sockaddr_storage& sa) {
    if (sa.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &in.sin_addr, 4);
        return endpointText(asio::ip::udp::endpoint(asio::ip::address_v4(b), ntohs(in.sin_port)));
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return endpointText(asio::ip::udp::endpoint(asio::ip::address_v6(b), ntohs(in6.sin6_port)));
}

}  // namespace

// Receive and reply slots for one batch of datagrams, allocated once per socket.
struct UdpBatch {
    // A datagram longer than a slot is cut to the slot's size by the kernel, so msg_len never runs
    // past it.
    std::array<std::array<uint8_t, udpBufferSize>, udpBatchSize> in;
    std::array<std::array<uint8_t, pkt::maxPacketSize>, udpBatchSize> out;
    // Replies point back at these addresses, so a batch must be sent before the next receive
    // overwrites them.
    std::array<sockaddr_storage, udpBatchSize> from;
    std::array<iovec, udpBatchSize> inVec;
    std::array<iovec, udpBatchSize> outVec;
    std::array<mmsghdr, udpBatchSize> inMsg;
    std::array<mmsghdr, udpBatchSize> outMsg;
    std::array<int, udpBatchSize> outSlot;  // the receive slot whose sender a reply goes to
};

Server::Server() {
    countersFor(Via::udp);
    countersFor(Via::tcp);
    openConnections();
}

// The checks run in a fixed order and the first failure returns, so a packet is counted under one
// reason only. The caller must provide room for the header plus the payload, and add the two
// tallies to the atomics itself. On the TCP path `out` is the request's own memory, so the token
// and payload spans in `p` may no longer show the request once the reply is encoded.
std::size_t Server::answer(uint64_t now, const pkt::PacketView& p, std::span<uint8_t> out,
                           uint64_t& replies, uint64_t& rejected, Via via) {
    if (p.Type != pkt::typeRequest || p.Version != pkt::protocolVer) {
        ++rejected;
        countDrop(via, Drop::notRequest);
        return 0;
    }
    // Compares the whole fixed-length field, so a sent token that merely begins with the
    // configured one does not match.
    if (Required && !std::equal(p.Token.begin(), p.Token.end(), Token.begin())) {
        ++rejected;
        countDrop(via, Drop::token);
        if (Verbose) logLine("reject seq=" + std::to_string(p.Sequence) + ": token mismatch");
        return 0;
    }
    if (p.Payload.size() > pkt::maxPayloadSize) {
        ++rejected;
        countDrop(via, Drop::tooLarge);
        return 0;
    }
    const std::size_t n = pkt::encodeReply(p, now, out);
    ++replies;
    if (Verbose) {
        logLine("echo seq=" + std::to_string(p.Sequence) + " bytes=" + std::to_string(n));
    }
    return n;
}

std::optional<std::vector<uint8_t>> Server::HandlePacket(uint64_t now, const pkt::Packet& p) {
    requests_.fetch_add(1, std::memory_order_relaxed);
    // Tested before the reply vector is allocated, so an oversized payload costs no allocation.
    if (p.Payload.size() > pkt::maxPayloadSize) {
        rejected_.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    // The view borrows the token and payload from `p`, so it is valid only during this call.
    const pkt::PacketView view{.Version = p.Version,
                               .Type = p.Type,
                               .Flags = p.Flags,
                               .Sequence = p.Sequence,
                               .ClientSendUnixNano = p.ClientSendUnixNano,
                               .ServerUnixNano = p.ServerUnixNano,
                               .Token = std::span<const uint8_t, pkt::tokenLen>(p.Token),
                               .Payload = p.Payload};
    // Sized for the header plus the echoed payload and returned without trimming: a 3-byte payload
    // gives headerSize + 3 bytes.
    std::vector<uint8_t> reply(pkt::headerSize + p.Payload.size());
    uint64_t replies = 0, rejected = 0;
    const std::size_t n = answer(now, view, reply, replies, rejected, Via::none);
    replies_.fetch_add(replies, std::memory_order_relaxed);
    rejected_.fetch_add(rejected, std::memory_order_relaxed);
    if (n == 0) return std::nullopt;
    return reply;
}

// The three loads are independent, so a snapshot taken under traffic can show a request whose
// reply is not yet counted.
Stats Server::stats() const {
    return {requests_.load(std::memory_order_relaxed), replies_.load(std::memory_order_relaxed),
            rejected_.load(std::memory_order_relaxed)};
}

void Server::Close() {
    std::lock_guard lock(lisMu_);
    closing_ = true;
    // Wakes each blocked receive. A descriptor leaves the list, under this lock, before it is
    // closed, so every one here is still open.
    for (const int fd : udpFds_) ::shutdown(fd, SHUT_RD);
    if (tcpListener_) {
        asio::post(tcpListener_->get_executor(), [l = tcpListener_] {
            boost::system::error_code ignored;
            l->close(ignored);
        });
    }
    for (const auto& socket : udpConns_) {
        asio::post(socket->get_executor(), [socket] {
            boost::system::error_code ignored;
            socket->close(ignored);
        });
    }
}

namespace {

void initBatch(UdpBatch& b) {
    for (int i = 0; i < udpBatchSize; ++i) {
        b.inVec[i] = {b.in[i].data(), b.in[i].size()};
        b.outVec[i] = {b.out[i].data(), 0};
    }
}

// Makes every receive slot ready for the next recvmmsg.
void resetReceive(UdpBatch& b) {
    for (int i = 0; i < udpBatchSize; ++i) {
        std::memset(&b.inMsg[i].msg_hdr, 0, sizeof(msghdr));
        b.inMsg[i].msg_hdr.msg_name = &b.from[i];
        b.inMsg[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        b.inMsg[i].msg_hdr.msg_iov = &b.inVec[i];
        b.inMsg[i].msg_hdr.msg_iovlen = 1;
    }
}

}  // namespace

int Server::answerBatch(UdpBatch& b, int n) {
    uint64_t replies = 0, rejected = 0;
    int count = 0;
    for (int i = 0; i < n; ++i) {
        const std::span<const uint8_t> data(b.in[i].data(), b.inMsg[i].msg_len);
        auto view = pkt::parseView(data);
        if (!view) {
            ++rejected;
            countDrop(Via::udp, Drop::malformed);
            if (Verbose) {
                logLine("udp " + sockaddrText(b.from[i]) +
                        " bad packet: " + view.error().message());
            }
            continue;
        }
        const std::size_t size =
            answer(unixNanoNow(), *view, b.out[count], replies, rejected, Via::udp);
        if (size == 0) continue;
        b.outVec[count].iov_len = size;
        std::memset(&b.outMsg[count].msg_hdr, 0, sizeof(msghdr));
        b.outMsg[count].msg_hdr.msg_name = &b.from[i];
        b.outMsg[count].msg_hdr.msg_namelen = b.inMsg[i].msg_hdr.msg_namelen;
        b.outMsg[count].msg_hdr.msg_iov = &b.outVec[count];
        b.outMsg[count].msg_hdr.msg_iovlen = 1;
        b.outSlot[count] = i;
        ++count;
    }
    requests_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    if (replies) replies_.fetch_add(replies, std::memory_order_relaxed);
    countersFor(Via::udp)->requests->inc(static_cast<uint64_t>(n));
    if (replies) countersFor(Via::udp)->replies->inc(replies);
    if (rejected) rejected_.fetch_add(rejected, std::memory_order_relaxed);
    return count;
}

int Server::sendUntilFull(int fd, UdpBatch& b, int sent, int count) {
    while (sent < count) {
        const int n =
            ::sendmmsg(fd, &b.outMsg[sent], static_cast<unsigned>(count - sent), MSG_DONTWAIT);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return sent;
        if (errno == EINTR) continue;
        if (errno == EBADF) return -1;
        // This datagram cannot be sent; the rest of the batch still goes.
        if (Verbose)
            logLine("udp " + sockaddrText(b.from[b.outSlot[sent]]) +
                    " write: " + errorText(lastError()));
        ++sent;
    }
    return sent;
}

void Server::logUnsent(const UdpBatch& b, int sent, int count) const {
    if (!Verbose) return;
    for (int i = sent; i < count; ++i) {
        logLine("udp " + sockaddrText(b.from[b.outSlot[i]]) + " write: i/o timeout");
    }
}

awaitable<bool> Server::sendBatch(asio::ip::udp::socket& socket, UdpBatch& b, int count) {
    bool waited = false;
    for (int sent = 0;;) {
        sent = sendUntilFull(socket.native_handle(), b, sent, count);
        if (sent < 0 || sent == count) co_return waited;
        // The send buffer is full: wait up to the write deadline for room.
        waited = true;
        asio::steady_timer deadline(socket.get_executor(), writeDeadline);
        auto result = co_await (socket.async_wait(asio::socket_base::wait_write, asTuple) ||
                                deadline.async_wait(asTuple));
        if (result.index() == 0 && !std::get<0>(std::get<0>(result))) continue;
        if (socket.is_open()) logUnsent(b, sent, count);
        co_return waited;
    }
}

awaitable<void> Server::ServeUDP(std::shared_ptr<asio::ip::udp::socket> socket) {
    {
        std::lock_guard lock(lisMu_);
        udpConns_.push_back(socket);
    }
    socket->non_blocking(true);
    auto batch = std::make_unique<UdpBatch>();
    UdpBatch& b = *batch;
    initBatch(b);
    // A readiness wait ends only at an arrival after it begins, so datagrams still queued when
    // it begins would sit there until the next one comes. The socket is therefore read until it
    // is known to be empty, and waited on only then: after a short batch, or after an error.
    bool mayHaveMore = true;
    int fullBatches = 0;
    // An idle socket simply waits: a receive deadline that expires has no effect of its own.
    while (socket->is_open()) {
        if (mayHaveMore && ++fullBatches % 16 == 0) {
            // A socket that never runs dry would otherwise keep its context from running
            // anything else, the handler that closes it included.
            co_await asio::post(socket->get_executor(), use_awaitable);
        }
        if (!mayHaveMore) {
            fullBatches = 0;
            auto [waitEc] = co_await socket->async_wait(asio::socket_base::wait_read, asTuple);
            if (!socket->is_open() || waitEc == asio::error::operation_aborted ||
                waitEc == asio::error::bad_descriptor) {
                co_return;
            }
            if (waitEc) {
                logLine("udp read: " + errorText(waitEc));
                continue;
            }
        }
        resetReceive(b);
        const int n = ::recvmmsg(socket->native_handle(), b.inMsg.data(), udpBatchSize,
                                 MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            mayHaveMore = false;
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
            if (errno == EBADF) co_return;
            logLine("udp read: " + errorText(lastError()));
            continue;
        }
        mayHaveMore = n == udpBatchSize;
        const int count = answerBatch(b, n);
        // A send that had to wait for room may have let the loop miss arrivals meanwhile.
        if (count > 0 && co_await sendBatch(*socket, b, count)) mayHaveMore = true;
    }
}

void Server::ServeUDPBlocking(asio::ip::udp::socket socket) {
    boost::system::error_code ec;
    // Out of its event loop's epoll set; the descriptor is ours to close from here on.
    const int fd = socket.release(ec);
    if (ec) {
        logLine("udp read: " + errorText(ec));
        return;
    }
    {
        std::lock_guard lock(lisMu_);
        if (closing_) {
            ::close(fd);
            return;
        }
        udpFds_.push_back(fd);
    }
    auto batch = std::make_unique<UdpBatch>();
    UdpBatch& b = *batch;
    initBatch(b);
    while (!closing_.load(std::memory_order_relaxed)) {
        resetReceive(b);
        // Sleeps until the first datagram, then takes what else is queued without waiting.
        const int n = ::recvmmsg(fd, b.inMsg.data(), udpBatchSize, MSG_WAITFORONE, nullptr);
        // Close() wakes the receive with an empty datagram, which nobody sent.
        if (closing_.load(std::memory_order_relaxed)) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EBADF) break;
            logLine("udp read: " + errorText(lastError()));
            continue;
        }
        const int count = answerBatch(b, n);
        for (int sent = 0; sent < count;) {
            sent = sendUntilFull(fd, b, sent, count);
            if (sent < 0 || sent == count) break;
            // The send buffer is full: wait up to the write deadline for room.
            pollfd room{fd, POLLOUT, 0};
            const int ready = ::poll(
                &room, 1, static_cast<int>(std::chrono::milliseconds(writeDeadline).count()));
            if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
            if (!closing_.load(std::memory_order_relaxed)) logUnsent(b, sent, count);
            break;
        }
    }
    {
        std::lock_guard lock(lisMu_);
        std::erase(udpFds_, fd);
    }
    ::close(fd);
}

awaitable<void> Server::ServeTCP(std::shared_ptr<asio::ip::tcp::acceptor> listener) {
    {
        std::lock_guard lock(lisMu_);
        tcpListener_ = listener;
    }
    // The cast holds only if the listener's executor belongs to an io_context. The context is
    // needed to give each connection a new strand and not the listener's.
    auto& ctx = static_cast<asio::io_context&>(
        asio::query(listener->get_executor(), asio::execution::context));
    while (true) {
        auto [ec, conn] = co_await listener->async_accept(asio::make_strand(ctx), asTuple);
        if (!listener->is_open() || ec == asio::error::operation_aborted ||
            ec == asio::error::bad_descriptor) {
            co_return;
        }
        if (ec) {
            logLine("tcp accept: " + errorText(ec));
            continue;
        }
        // Both counts go up before the connection starts, because endTCPConn lowers them as soon
        // as it ends.
        wg_.fetch_add(1);
        openConnections().add(1);
        startTCPConn(std::move(conn));
    }
}

namespace {

enum class ReadEnd { none, eof, unexpectedEof, timeout, closed, failed };

struct ReadStatus {
    ReadEnd end = ReadEnd::none;
    boost::system::error_code ec;
    explicit operator bool() const { return end != ReadEnd::none; }
    std::string text() const {
        switch (end) {
            case ReadEnd::eof:
            case ReadEnd::unexpectedEof:
                return "unexpected EOF";
            case ReadEnd::timeout:
                return "i/o timeout";
            case ReadEnd::failed:
                return errorText(ec);
            default:
                return "";
        }
    }
};

// Read buffers of one largest packet, lent to connections only while they hold unread bytes,
// so that thousands of idle connections cost no buffer at all.
class BufferPool {
  public:
    using Buffer = std::unique_ptr<std::array<uint8_t, pkt::maxPacketSize>>;
    // A reused buffer still holds bytes of an earlier connection, so only the range between start_
    // and end_ may be read.
    static Buffer take() {
        auto& free = list();
        if (free.empty()) return std::make_unique<std::array<uint8_t, pkt::maxPacketSize>>();
        Buffer b = std::move(free.back());
        free.pop_back();
        return b;
    }
    static void give(Buffer b) {
        auto& free = list();
        // Keeps at most 256 spare buffers per thread; a further one is freed on return. Null is
        // accepted, so a connection that never read can hand in its empty pointer.
        if (b && free.size() < 256) free.push_back(std::move(b));
    }

  private:
    // One list per thread needs no lock. A buffer may be taken on one thread and given back on
    // another, since it is owned outright.
    static std::vector<Buffer>& list() {
        thread_local std::vector<Buffer> free;
        return free;
    }
};

}  // namespace

// One TCP connection: the socket, its deadline timer and the lent read buffer. The deadline
// cancels the pending operation when it expires; the timer's handler holds only a weak
// reference, so a connection that ends first is never touched by it.
//
// Between frames a connection holds no coroutine: it waits for its next bytes with a plain
// completion handler, and a coroutine serves frames only while some are coming. Thousands of
// idle connections then cost little more than their sockets.
class TcpConn : public std::enable_shared_from_this<TcpConn> {
  public:
    TcpConn(asio::ip::tcp::socket s, Server& server)
        : sock(std::move(s)), server(server), timer_(sock.get_executor()) {}
    ~TcpConn() { BufferPool::give(std::move(buf_)); }

    void setDeadline(std::chrono::steady_clock::duration d) {
        expired_ = false;
        timer_.expires_after(d);
        timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) {
                self->expired_ = true;
                boost::system::error_code ignored;
                self->sock.cancel(ignored);
            }
        });
    }
    bool expired() const { return expired_; }

    // True when no unread byte is held; the buffer then goes back to the pool.
    bool drained() {
        if (end_ != start_) return false;
        BufferPool::give(std::move(buf_));
        start_ = end_ = 0;
        return true;
    }

    // Makes at least n bytes available.
    awaitable<ReadStatus> fill(std::size_t n) {
        if (end_ - start_ >= n) co_return ReadStatus{};
        if (!buf_) buf_ = BufferPool::take();
        if (start_ > 0) {
            std::memmove(buf_->data(), buf_->data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        while (end_ < n) {
            auto [ec, got] = co_await sock.async_read_some(
                asio::buffer(buf_->data() + end_, buf_->size() - end_), asTuple);
            if (ec) co_return status(ec);
            end_ += got;
        }
        co_return ReadStatus{};
    }

    uint8_t* data() { return buf_->data() + start_; }
    void consume(std::size_t n) { start_ += n; }

    ReadStatus status(const boost::system::error_code& ec) const {
        if (ec == asio::error::eof)
            return {end_ == start_ ? ReadEnd::eof : ReadEnd::unexpectedEof, ec};
        if (ec == asio::error::operation_aborted) {
            return {expired_ ? ReadEnd::timeout : ReadEnd::closed, ec};
        }
        if (ec == asio::error::bad_descriptor) return {ReadEnd::closed, ec};
        return {ReadEnd::failed, ec};
    }

    std::string peer() const { return endpointText(remote); }

    asio::ip::tcp::socket sock;
    Server& server;
    asio::ip::tcp::endpoint remote;

  private:
    asio::steady_timer timer_;
    BufferPool::Buffer buf_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool expired_ = false;
};

namespace {

// The reasons a connection ends that are worth a line in the verbose log.
void logReadEnd(const TcpConn& conn, const std::string& readError) {
    if (conn.server.Verbose && !readError.empty()) {
        logLine("tcp " + conn.peer() + " read: " + readError);
    }
}

}  // namespace

void Server::startTCPConn(asio::ip::tcp::socket socket) {
    auto conn = std::make_shared<TcpConn>(std::move(socket), *this);
    auto& sock = conn->sock;
    // A failure to set an option is ignored, since the connection can be served without it.
    boost::system::error_code ignored;
    // Sends small replies at once and does not hold them back to be merged with later data.
    sock.set_option(asio::ip::tcp::no_delay(true), ignored);
    sock.set_option(asio::socket_base::keep_alive(true), ignored);
    const int period = keepAlivePeriodSec;
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
    // Kept now, because the address can no longer be asked for once the peer has gone and the
    // closing log lines still need it.
    conn->remote = sock.remote_endpoint(ignored);
    if (Verbose) logLine("tcp connected " + conn->peer());
    // One frame under one deadline: the wait for its first bytes, the header, its checks, then
    // the announced payload.
    conn->setDeadline(readDeadline);
    awaitTCPFrame(std::move(conn));
}

void Server::awaitTCPFrame(std::shared_ptr<TcpConn> conn) {
    auto& sock = conn->sock;
    // The handler owns the connection during the wait. `sock` was bound beforehand, so moving
    // `conn` into the capture does not affect it.
    sock.async_wait(asio::socket_base::wait_read, [this, conn = std::move(conn)](
                                                      boost::system::error_code ec) mutable {
        if (ec) {
            const ReadStatus st = conn->status(ec);
            logReadEnd(*conn, st.end != ReadEnd::closed ? st.text() : "");
            endTCPConn();
            return;
        }
        auto ex = conn->sock.get_executor();
        asio::co_spawn(ex, serveTCPFrames(conn),
                       [this, conn](std::exception_ptr e, bool waitsForMore) mutable {
                           // Goes back to waiting only after a normal `true`; an exception ends
                           // the connection just as `false` does.
                           if (!e && waitsForMore) {
                               awaitTCPFrame(std::move(conn));
                           } else {
                               endTCPConn();
                           }
                       });
    });
}

// Runs once per connection, from a failed wait or from the coroutine's completion, and undoes the
// two increments in ServeTCP.
void Server::endTCPConn() {
    openConnections().add(-1);
    wg_.fetch_sub(1);
}

awaitable<bool> Server::serveTCPFrames(std::shared_ptr<TcpConn> conn) {
    auto& sock = conn->sock;
    std::string readError;
    // The socket has just become readable, under the deadline of the frame to come.
    bool woken = true;
    while (true) {
        if (!woken) {
            conn->setDeadline(readDeadline);
            // Nothing more has come: wait for the next frame without this coroutine.
            if (conn->drained()) co_return true;
        }
        woken = false;
        if (auto st = co_await conn->fill(pkt::headerSize)) {
            if (st.end != ReadEnd::eof && st.end != ReadEnd::closed) readError = st.text();
            break;
        }
        const uint8_t* h = conn->data();
        if (!std::equal(pkt::magic.begin(), pkt::magic.end(), h)) {
            readError = std::string(pkt::errBadMagic.text);
            countDrop(Via::tcp, Drop::malformed);
            break;
        }
        if (h[4] != pkt::protocolVer) {
            readError = std::string(pkt::errBadVersion.text);
            countDrop(Via::tcp, Drop::malformed);
            break;
        }
        const std::size_t payloadLen = pkt::readLE16(h + pkt::payloadLenOff);
        if (payloadLen > pkt::maxPayloadSize) {
            readError = std::string(pkt::errBadPayloadLen.text);
            countDrop(Via::tcp, Drop::malformed);
            break;
        }
        const std::size_t frameLen = pkt::headerSize + payloadLen;
        if (auto st = co_await conn->fill(frameLen)) {
            if (st.end != ReadEnd::closed) readError = st.text();
            break;
        }
        const std::span<uint8_t> frame(conn->data(), frameLen);
        auto view = pkt::parseView(frame);
        if (!view) {
            readError = view.error().message();
            countDrop(Via::tcp, Drop::malformed);
            break;
        }
        requests_.fetch_add(1, std::memory_order_relaxed);
        countersFor(Via::tcp)->requests->inc();
        uint64_t replies = 0, rejected = 0;
        // The reply has the request's size, so it is written over the request in place.
        const std::size_t size = answer(unixNanoNow(), *view, frame, replies, rejected, Via::tcp);
        if (replies) replies_.fetch_add(replies, std::memory_order_relaxed);
        if (replies) countersFor(Via::tcp)->replies->inc(replies);
        if (rejected) rejected_.fetch_add(rejected, std::memory_order_relaxed);
        if (size == 0) {
            conn->consume(frameLen);
            continue;
        }
        conn->setDeadline(writeDeadline);
        auto [ec, written] =
            co_await asio::async_write(sock, asio::buffer(frame.data(), size), asTuple);
        conn->consume(frameLen);
        if (ec) {
            if (Verbose) {
                logLine("tcp " + conn->peer() + " write: " +
                        (conn->expired() ? std::string("i/o timeout") : errorText(ec)));
            }
            co_return false;
        }
    }
    logReadEnd(*conn, readError);
    co_return false;
}

}  // namespace tw::server::echo
