// Endpoint selection for stream and datagram profiles.
#include "server/selection/selection.hpp"

#include "core/text.hpp"
#include "server/probes/dial.hpp"
#include "server/safety/safety.hpp"

namespace tw::server {

// Turns a job's candidate addresses into connections and sockets, and records what happened on the
// way as facts on the probe's outcome. The link is the shared dial state: dialSpecTCP and
// beforeProbe write it, and decorate moves its contents onto the next outcome. A job loop
// therefore runs beforeProbe, the probe and afterProbe in that order each round. Stream jobs may
// try several candidates inside one probe, while datagram jobs aim at one per round and let
// selectDatagramRound choose what is committed.
core::Outcome stampIP(core::Outcome o, const std::optional<IPAddress>& ip) {
    if (!ip) return o;
    o.Detail = core::withDetail(o.Detail,
                                {{"address", unmap(*ip).to_string()}, {"family", familyName(*ip)}});
    return o;
}

core::Outcome decorate(const jobSpec& spec, core::Outcome o) {
    if (!spec.state) return stampIP(std::move(o), spec.IP);
    dialState& st = *spec.state;
    // With a state but no recorded address nothing is stamped, not even spec.IP, because a dial
    // that failed everywhere belongs to no single address.
    if (st.used) o = stampIP(std::move(o), st.used);
    if (!st.fallback.empty()) {
        o.Detail = core::withDetail(o.Detail, {{"fallback", st.fallback}});
        // Cleared once handed over, as is the skipped count below, so that a later outcome cannot
        // report the same failures again.
        st.fallback.clear();
    }
    if (st.skipped > 0) {
        o.SelectionSkipped += st.skipped;
        st.skipped = 0;
    }
    return o;
}

namespace {

bool isContextError(const core::Error& e) {
    return e.is(errCanceled) || e.is(errDeadline);
}

}  // namespace

awaitable<DialFirstResult> dialFirst(const Context& ctx, const std::vector<IPAddress>& ips,
                                     std::chrono::nanoseconds timeout, const TcpDialer& dial) {
    DialFirstResult r;
    if (ips.empty()) {
        r.error = core::Error("no address");
        co_return r;
    }
    timeout = effectiveTimeout(timeout);
    std::optional<core::Error> last;
    for (const IPAddress& ip : ips) {
        if (ctx.done()) {
            r.error = contextError(ctx);
            co_return r;
        }
        // Each attempt gets a timeout of its own, so a silent candidate does not eat into the next
        // one's share.
        auto conn = co_await dial(ctx.withTimeout(timeout), ip);
        if (conn) {
            r.dialed = DialedTCP{std::move(conn).value(), ip};
            co_return r;
        }
        // Both tests matter: a context error while ctx is still live is just this attempt running
        // out of time, which counts as a failure and moves on to the next address.
        if (isContextError(conn.error()) && ctx.done()) {
            r.error = contextError(ctx);
            co_return r;
        }
        r.failures.push_back(std::string(familyName(ip)) + " " + unmap(ip).to_string() + " " +
                             classifyDial(conn.error()).Note);
        last = conn.error();
    }
    r.error = last ? *last : core::Error("连接失败");
    co_return r;
}

awaitable<core::Result<DialedTCP>> dialSpecTCP(const Context& ctx, const jobSpec& spec) {
    std::vector<IPAddress> ips;
    std::shared_ptr<endpointPicker> picker = spec.state ? spec.state->picker : nullptr;
    if (picker && !picker->ips().empty()) {
        ips = picker->rotated();
    } else if (spec.IP) {
        ips = {*spec.IP};
    }
    const int port = spec.Port;
    auto r = co_await dialFirst(
        ctx, ips, spec.Timeout,
        [port](const Context& c, const IPAddress& ip) { return dialTCP(c, ip, port); });
    // Facts left by an earlier dial go first, so whichever way this one ends, decorate cannot
    // describe the wrong probe.
    if (spec.state) {
        spec.state->used.reset();
        spec.state->fallback.clear();
        spec.state->skipped = 0;
    }
    if (!r.dialed) {
        // dialFirst sets an error on every path that leaves dialed empty, so the dereference
        // holds.
        if (spec.state && !r.failures.empty() && !isContextError(*r.error)) {
            spec.state->fallback =
                "已尝试 " + core::join(r.failures, "；") + "。没有地址连通，这次记为失败。";
        }
        co_return *r.error;
    }
    if (spec.state) {
        // Later dials start at this address, and budget() shrinks to a single timeout.
        if (picker) picker->lock(r.dialed->addr, sameIP);
        spec.state->used = r.dialed->addr;
        if (!r.failures.empty()) {
            spec.state->skipped = static_cast<int>(r.failures.size());
            spec.state->fallback = "候选未连通：" + core::join(r.failures, "；") + "。已改用 " +
                                   unmap(r.dialed->addr).to_string() + "（" +
                                   familyName(r.dialed->addr) +
                                   "）。这些失败没有计入正式丢包或失败率。";
        }
    }
    co_return std::move(*r.dialed);
}

core::Status ensureUDP(std::unique_ptr<asio::ip::udp::socket>& socket, const jobSpec& spec,
                       const asio::any_io_executor& ex, bool* made) {
    if (made) *made = false;
    const auto want = dialIP(spec);
    if (!want) return core::Error("no address");
    if (socket) {
        boost::system::error_code ec;
        const auto remote = socket->remote_endpoint(ec);
        if (!ec && sameIP(remote.address(), *want)) return {};
        // The old socket goes before the new one is made, so when dialUDP fails the caller holds
        // null and the next call dials afresh.
        socket->close(ec);
        socket.reset();
    }
    auto fresh = dialUDP(ex, *want, spec.Port);
    if (!fresh) return fresh.error();
    socket = std::move(fresh).value();
    if (made) *made = true;
    return {};
}

// Keeps a reference to spec, which must outlive this object; the ledger's candidate count is fixed
// here.
jobSelection::jobSelection(const jobSpec& spec)
    : spec_(spec), ledger_(candidates(spec)), datagram_(core::isDatagramProfile(spec.Profile)) {}

std::chrono::nanoseconds jobSelection::budget() const {
    auto t = effectiveTimeout(spec_.Timeout);
    // An unlocked stream probe may have to try every candidate: two at 300 ms get 600 ms.
    if (!datagram_ && spec_.state && spec_.state->picker && !spec_.state->picker->locked() &&
        spec_.state->picker->ips().size() > 1) {
        t *= static_cast<long>(spec_.state->picker->ips().size());
    }
    return t;
}

void jobSelection::beforeProbe() {
    if (!datagram_ || !spec_.state) return;
    if (auto ip = dialIP(spec_)) spec_.state->used = *ip;
}

jobSelection::Step jobSelection::afterProbe(core::Outcome outcome) {
    Step step;
    // Has to precede the datagram rules, which may hold this outcome or move the picker on; by
    // then it must carry the address it was probed at.
    outcome = decorate(spec_, std::move(outcome));
    if (datagram_ && spec_.state && spec_.state->picker) {
        auto round = core::selectDatagramRound(*spec_.state->picker, ledger_, std::move(outcome));
        step.commit = std::move(round.decision.outcomes);
        step.nextAtOnce = step.commit.empty();
        return step;
    }
    step.commit.push_back(std::move(outcome));
    return step;
}

}  // namespace tw::server
