// TCP and UDP dialling for probers, and the classification of dial errors.
#include "server/probes/dial.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "server/safety/safety.hpp"

namespace tw::server {

namespace {

// The mode is kept by the socket object, so only the first call pays for the ioctl: every
// syscall between a probe's send and its reply is time the probe reports.
void makeNonBlocking(asio::ip::udp::socket& sock, boost::system::error_code& ec) {
    if (!sock.non_blocking()) sock.non_blocking(true, ec);
}

}  // namespace

core::Error netError(const boost::system::error_code& ec, const std::string& op) {
    const std::string text = op + ": " + errorText(ec);
    if (ec == asio::error::connection_refused) return core::Error::wrapping(errRefused, text);
    if (ec == asio::error::timed_out) return core::Error::wrapping(errNetTimeout, text);
    return core::Error(text);
}

std::string dialAddress(const IPAddress& ip, int port) {
    const IPAddress a = unmap(ip);
    const std::string host = a.to_string();
    return a.is_v6() ? "[" + host + "]:" + std::to_string(port) : host + ":" + std::to_string(port);
}

awaitable<core::Result<asio::ip::tcp::socket>> dialTCP(const Context& ctx, const IPAddress& ip,
                                                       int port) {
    auto ex = co_await asio::this_coro::executor;
    const IPAddress a = unmap(ip);
    asio::ip::tcp::socket sock(ex);
    const asio::ip::tcp::endpoint ep(a, static_cast<unsigned short>(port));
    if (ctx.done()) co_return contextError(ctx);
    auto r = co_await ctx.run(sock.async_connect(ep, asTuple));
    if (!r) co_return contextError(ctx);
    auto [ec] = *r;
    if (ec) co_return netError(ec, "dial tcp " + dialAddress(a, port));
    co_return std::move(sock);
}

core::Result<std::unique_ptr<asio::ip::udp::socket>> dialUDP(const asio::any_io_executor& ex,
                                                             const IPAddress& ip, int port) {
    const IPAddress a = unmap(ip);
    auto sock = std::make_unique<asio::ip::udp::socket>(ex);
    boost::system::error_code ec;
    const asio::ip::udp::endpoint ep(a, static_cast<unsigned short>(port));
    sock->open(ep.protocol(), ec);
    if (!ec) sock->bind(asio::ip::udp::endpoint(ep.protocol(), 0), ec);
    if (!ec) sock->connect(ep, ec);
    if (ec) return netError(ec, "dial udp " + dialAddress(a, port));
    return sock;
}

awaitable<core::Result<std::size_t>> sendDatagram(const Context& ctx,
                                                  Context::Clock::time_point until,
                                                  asio::ip::udp::socket& sock,
                                                  asio::const_buffer data) {
    if (ctx.done()) co_return contextError(ctx);
    boost::system::error_code ec;
    makeNonBlocking(sock, ec);
    const std::size_t n = sock.send(asio::buffer(data), 0, ec);
    if (!ec) co_return n;
    if (ec != asio::error::would_block) co_return netError(ec, "write");
    co_return co_await ioUntil(ctx, until, sock.async_send(asio::buffer(data), asTuple), "write");
}

SendTime SendTime::now() {
    // Steady first: a wall reading taken after it can only make a stamped round trip shorter
    // than the steady one, which roundTrip relies on.
    const auto steady = Context::Clock::now();
    return {steady, std::chrono::system_clock::now()};
}

void stampArrivals(asio::ip::udp::socket& sock) {
    const int on = 1;
    (void)::setsockopt(sock.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

std::chrono::nanoseconds roundTrip(const SendTime& sent, const DatagramArrival& arrival) {
    const auto seen = arrival.readAt - sent.steady;
    if (arrival.kernelAt) {
        // The kernel stamps a datagram when it reaches the host, before this process wakes up
        // and reads it, so the stamp leaves the reactor's wake-up and our own scheduling out of
        // a figure that means the time until the reply arrived. The stamp is on the wall clock,
        // which can be stepped: one that falls outside what the steady clock saw is not trusted.
        const auto stamped = *arrival.kernelAt - sent.wall;
        if (stamped.count() > 0 && stamped <= seen) return stamped;
    }
    return seen;
}

namespace {

// One datagram if one is queued, without waiting; with `arrival`, also when it came.
std::size_t receiveQueued(asio::ip::udp::socket& sock, asio::mutable_buffer buf,
                          DatagramArrival* arrival, boost::system::error_code& ec) {
    if (!arrival) return sock.receive(asio::buffer(buf), 0, ec);
    // The arrival stamp comes as a control message, which the socket object has no call for.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control;
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    ssize_t n;
    do {
        n = ::recvmsg(sock.native_handle(), &msg, 0);
    } while (n < 0 && errno == EINTR);
    const int err = errno;
    arrival->readAt = Context::Clock::now();
    arrival->kernelAt.reset();
    if (n < 0) {
        ec.assign(err, boost::system::system_category());
        return 0;
    }
    ec.clear();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        arrival->kernelAt = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
    }
    return static_cast<std::size_t>(n);
}

}  // namespace

awaitable<core::Result<std::size_t>> receiveDatagram(const Context& ctx,
                                                     Context::Clock::time_point until,
                                                     asio::ip::udp::socket& sock,
                                                     asio::mutable_buffer buf,
                                                     DatagramArrival* arrival) {
    if (ctx.done()) co_return contextError(ctx);
    boost::system::error_code ec;
    makeNonBlocking(sock, ec);
    const std::size_t ready = receiveQueued(sock, buf, arrival, ec);
    if (!ec) co_return ready;
    if (ec != asio::error::would_block) co_return netError(ec, "read");

    // The watch outlives this frame if its handlers are still queued; `live` keeps them off
    // the socket once the receive is over. Everything here runs on the socket's executor.
    struct Watch {
        explicit Watch(const asio::any_io_executor& ex) : timer(ex) {}
        asio::steady_timer timer;
        asio::ip::udp::socket* sock = nullptr;
        bool live = true;
        bool expired = false;
    };
    auto ex = sock.get_executor();
    auto watch = std::make_shared<Watch>(ex);
    watch->sock = &sock;
    const auto deadline = ctx.deadline() && *ctx.deadline() < until ? *ctx.deadline() : until;
    watch->timer.expires_at(deadline);
    watch->timer.async_wait([watch](boost::system::error_code e) {
        if (e || !watch->live) return;
        watch->expired = true;
        boost::system::error_code ignored;
        watch->sock->cancel(ignored);
    });
    const uint64_t sub = ctx.onCancel([watch, ex] {
        asio::post(ex, [watch] {
            if (!watch->live) return;
            boost::system::error_code ignored;
            watch->sock->cancel(ignored);
        });
    });
    // A wait for readiness and our own read, rather than an asynchronous receive, so the read
    // can take the arrival stamp along; it costs the same syscalls.
    std::size_t n = 0;
    boost::system::error_code rec;
    while (true) {
        std::tie(rec) = co_await sock.async_wait(asio::socket_base::wait_read, asTuple);
        if (rec) break;
        n = receiveQueued(sock, buf, arrival, rec);
        if (rec != asio::error::would_block) break;
        // Readiness without a datagram (one dropped for a bad checksum, say). The watch's
        // handlers may already have run while nothing was pending; they would not stop the
        // next wait, so their outcome is taken here.
        if (ctx.done() || watch->expired) {
            rec = asio::error::operation_aborted;
            break;
        }
    }
    watch->live = false;
    watch->timer.cancel();
    ctx.unsubscribe(sub);
    if (!rec) co_return n;
    if (rec == asio::error::operation_aborted) {
        if (ctx.done()) co_return contextError(ctx);
        if (watch->expired) co_return core::Error::wrapping(errNetTimeout, "read: i/o timeout");
    }
    co_return netError(rec, "read");
}

core::Outcome classifyDial(const core::Error* err) {
    core::Outcome o{.Kind = core::kind::connect};
    const auto set = [&](const char* status, const char* note) {
        o.Status = status;
        o.Note = note;
        return o;
    };
    if (!err) return set(core::status::ok, "");
    if (err->is(errDeadline) || err->is(errCanceled)) return set(core::status::timeout, "连接超时");
    if (isDNSError(*err)) return set(core::status::dns, "域名无法解析");
    if (err->is(errRefused)) return set(core::status::refused, "连接被拒绝");
    if (err->is(errNetTimeout)) return set(core::status::timeout, "连接超时");
    return set(core::status::error, "连接失败");
}

}  // namespace tw::server
