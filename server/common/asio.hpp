// The Asio pieces every server task uses: coroutines, awaitable operators, timers.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

namespace tw::server {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
inline constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// Nanoseconds since the Unix epoch.
inline uint64_t unixNanoNow() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// "host:port", with IPv6 hosts in brackets and IPv4-mapped addresses in their IPv4 form.
template <class Endpoint>
std::string endpointText(const Endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    }
    const std::string host = addr.to_string();
    const std::string port = std::to_string(ep.port());
    return addr.is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

// "host:port" joined the way listen addresses are written: IPv6 literals in brackets.
inline std::string joinHostPort(const std::string& host, int port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

// Error text in the lower-case style of the rest of the log lines.
inline std::string errorText(const boost::system::error_code& ec) {
    std::string m = ec.message();
    if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
    return m;
}

}  // namespace tw::server
