// Endpoint selection inside probes and job loops: stamping outcomes with the address used,
// trying stream candidates in turn, aiming datagram sockets at the current candidate, and the
// per-round steps a job loop runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/outcome.hpp"
#include "core/selection_ledger.hpp"
#include "server/common/asio.hpp"
#include "server/common/context.hpp"
#include "server/probes/job_spec.hpp"
#include "server/selection/dial_state.hpp"

namespace tw::server {

// The outcome with `address` and `family` of ip added to a copy of its detail.
core::Outcome stampIP(core::Outcome o, const std::optional<IPAddress>& ip);

// Puts the pending selection facts of the job's dial state (or the job's address) on the outcome.
core::Outcome decorate(const jobSpec& spec, core::Outcome o);

struct DialedTCP {
    asio::ip::tcp::socket conn;
    IPAddress addr;
};

struct DialFirstResult {
    std::optional<DialedTCP> dialed;
    std::vector<std::string> failures;  // "family address note" of each failed attempt
    std::optional<core::Error> error;
};

using TcpDialer =
    std::function<awaitable<core::Result<asio::ip::tcp::socket>>(const Context&, const IPAddress&)>;

// Tries the addresses in order, each within `timeout`, until one connects.
awaitable<DialFirstResult> dialFirst(const Context& ctx, const std::vector<IPAddress>& ips,
                                     std::chrono::nanoseconds timeout, const TcpDialer& dial);

// Dials a stream profile's target, starting at the picker's current candidate.
awaitable<core::Result<DialedTCP>> dialSpecTCP(const Context& ctx, const jobSpec& spec);

// Keeps `socket` when it is aimed at the current candidate, else replaces it; `made` tells
// whether a new socket was made.
core::Status ensureUDP(std::unique_ptr<asio::ip::udp::socket>& socket, const jobSpec& spec,
                       const asio::any_io_executor& ex, bool* made = nullptr);

// The selection steps of one job loop, round by round.
class jobSelection {
  public:
    explicit jobSelection(const jobSpec& spec);

    // Time budget of the next probe's context.
    std::chrono::nanoseconds budget() const;
    // Before a probe: a datagram round records the address it is about to use.
    void beforeProbe();

    struct Step {
        std::vector<core::Outcome> commit;  // in order, to the statistics and the stream
        bool nextAtOnce = false;            // nothing committed: start the next round now
    };
    // After a probe: decorate, then the datagram rules or a plain commit.
    Step afterProbe(core::Outcome outcome);

    bool datagram() const { return datagram_; }

  private:
    const jobSpec& spec_;
    core::SelectionLedger ledger_;
    bool datagram_;
};

}  // namespace tw::server
