// TCP and UDP dialling for probers, and the classification of dial errors.
#include "server/probes/dial.hpp"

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

awaitable<core::Result<std::size_t>> receiveDatagram(const Context& ctx,
                                                     Context::Clock::time_point until,
                                                     asio::ip::udp::socket& sock,
                                                     asio::mutable_buffer buf) {
    if (ctx.done()) co_return contextError(ctx);
    boost::system::error_code ec;
    makeNonBlocking(sock, ec);
    const std::size_t ready = sock.receive(asio::buffer(buf), 0, ec);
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
    auto [rec, n] = co_await sock.async_receive(asio::buffer(buf), asTuple);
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
