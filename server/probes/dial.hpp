// Connecting to a candidate address over TCP or UDP, and turning connection errors into the
// outcome vocabulary.
#pragma once

#include <memory>
#include <optional>

#include "core/outcome.hpp"
#include "core/result.hpp"
#include "server/common/asio.hpp"
#include "server/common/context.hpp"
#include "server/common/ip_net.hpp"

namespace tw::server {

// A socket error as a probe error: refusals and time-outs keep their identity.
core::Error netError(const boost::system::error_code& ec, const std::string& op);

// "addr:port" as dialled: IPv6 in brackets.
std::string dialAddress(const IPAddress& ip, int port);

// Connects to ip:port, IPv4 for 4-byte and IPv4-mapped addresses. Bounded only by ctx.
awaitable<core::Result<asio::ip::tcp::socket>> dialTCP(const Context& ctx, const IPAddress& ip,
                                                       int port);

// A connected datagram socket to ip:port, bound to the unspecified address of its family.
core::Result<std::unique_ptr<asio::ip::udp::socket>> dialUDP(const asio::any_io_executor& ex,
                                                             const IPAddress& ip, int port);

// Connection errors as outcomes of kind connect; no error gives ok.
core::Outcome classifyDial(const core::Error* err);
inline core::Outcome classifyDial(const core::Error& err) {
    return classifyDial(&err);
}

// Runs an I/O step that completes with (error_code, size) until `until` or the end of ctx.
// A context that ends gives its error; the step's own deadline gives errNetTimeout.
template <class Op>
awaitable<core::Result<std::size_t>> ioUntil(const Context& ctx, Context::Clock::time_point until,
                                             Op op, const char* what) {
    const Context bounded = ctx.withDeadline(until);
    auto r = co_await bounded.run(std::move(op));
    if (!r) {
        if (ctx.done()) co_return contextError(ctx);
        co_return core::Error::wrapping(errNetTimeout, std::string(what) + ": i/o timeout");
    }
    auto [ec, n] = *r;
    if (ec) co_return netError(ec, what);
    co_return n;
}

// Sends one datagram on a connected socket. A datagram send almost never has to wait, so it is
// tried at once and only raced against the time allowed when the socket is full.
awaitable<core::Result<std::size_t>> sendDatagram(const Context& ctx,
                                                  Context::Clock::time_point until,
                                                  asio::ip::udp::socket& sock,
                                                  asio::const_buffer data);

// The moment a probe's datagram goes out, on both clocks its reply's arrival may be read with.
struct SendTime {
    Context::Clock::time_point steady;
    std::chrono::system_clock::time_point wall;
    static SendTime now();
};

// When a datagram was taken off its socket, and when the kernel saw it arrive if the socket asks
// for arrival stamps (stampArrivals).
struct DatagramArrival {
    Context::Clock::time_point readAt;
    std::optional<std::chrono::system_clock::time_point> kernelAt;
};

// Asks the kernel to stamp each datagram's arrival on `sock`. Best effort: without stamps a round
// trip is timed when the datagram is read.
void stampArrivals(asio::ip::udp::socket& sock);

// The time from `sent` until the reply arrived: the kernel's stamp where it has one it can trust,
// else the moment the reply was read.
std::chrono::nanoseconds roundTrip(const SendTime& sent, const DatagramArrival& arrival);

// Receives one datagram before `until` or the end of ctx. The deadline is a timer that cancels the
// receive, with no extra task per receive: a probe's round trip pays only for the receive. With
// `arrival`, also tells when the datagram was read and when it arrived.
awaitable<core::Result<std::size_t>> receiveDatagram(const Context& ctx,
                                                     Context::Clock::time_point until,
                                                     asio::ip::udp::socket& sock,
                                                     asio::mutable_buffer buf,
                                                     DatagramArrival* arrival = nullptr);

}  // namespace tw::server
