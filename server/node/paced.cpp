// Node-wide pacing of probes and bytes.
#include "server/node/paced.hpp"

#include <algorithm>

#include "server/metrics/metrics.hpp"

namespace tw::server {

namespace {
// A waiting job never spins faster than this.
constexpr auto minPaceSleep = std::chrono::milliseconds(10);

// References to the registry's own counters, so counting a grant or a refusal needs no lookup by
// name.
struct PaceCounters {
    metrics::Counter& granted;
    metrics::Counter& grantedBytes;
    metrics::Counter& refused;
    metrics::Counter& refusedBytes;
};

// Refusals count every turned-away attempt: a job that waits asks again.
const PaceCounters& counters() {
    auto& r = metrics::registry();
    // Built on the first call and then shared by every pacer in the process, so the counts add up
    // over all of them. Initialization of a function-local static is thread-safe.
    static const PaceCounters c{
        r.counter("tidewell_pacer_probes_granted_total", "Probes the node's pace let go."),
        r.counter("tidewell_pacer_probe_bytes_granted_total",
                  "Probe bytes the node's pace let go."),
        r.counter("tidewell_pacer_probes_refused_total",
                  "Probe attempts the node's pace turned away for now."),
        r.counter("tidewell_pacer_probe_bytes_refused_total",
                  "Probe bytes of attempts the node's pace turned away for now.")};
    return c;
}
}  // namespace

paced::paced(int maxProbe_, int64_t maxBytes_)
    : window(Clock::now()), maxProbe(maxProbe_), maxBytes(maxBytes_) {
    counters();  // shown from the start, not from the first probe
}

void paced::observe(GrantObserver fn) {
    std::lock_guard lock(mu);
    observer = std::move(fn);
}

bool paced::tryTake(int packetSize, Clock::duration& sleepFor) {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    // A window lasts one full second and the next one starts at the first request after it, not on
    // a fixed grid. Unused slots are not carried over: after an idle minute a job still finds just
    // maxProbe of them.
    if (now - window > std::chrono::nanoseconds(999'999'999)) {
        window = now;
        probes = 0;
        bytes = 0;
    }
    // Without the floor of one, a zero size would be free and a negative one would hand bytes back
    // to the window.
    const int64_t cost = packetSize < 1 ? 1 : packetSize;
    // Both caps need room, and a refused attempt spends nothing, so a smaller probe can still fit
    // afterwards. A cost above maxBytes fits no window.
    if (probes < maxProbe && bytes + cost <= maxBytes) {
        ++probes;
        bytes += cost;
        counters().granted.inc();
        counters().grantedBytes.inc(static_cast<uint64_t>(cost));
        // Runs with mu held, so an observer that calls tryTake or observe on this pacer would
        // deadlock.
        if (observer) observer(window, probes, bytes);
        return true;
    }
    counters().refused.inc();
    counters().refusedBytes.inc(static_cast<uint64_t>(cost));
    // Sleeps out the rest of the window, but at least minPaceSleep: 995 ms into a window the
    // remaining 5 ms become 10 ms.
    sleepFor = std::max<Clock::duration>(window + std::chrono::seconds(1) - now, minPaceSleep);
    return false;
}

awaitable<core::Status> paced::wait(const Context& ctx, int packetSize) {
    while (true) {
        // Checked before each attempt, so a job that has already ended takes no slot from the
        // others.
        if (ctx.done()) co_return contextError(ctx);
        Clock::duration sleepFor{};
        if (tryTake(packetSize, sleepFor)) co_return core::Status{};
        // Sleeping reserves nothing. The loop asks again and may be refused again when other jobs
        // have filled the new window first.
        if (!co_await ctx.sleep(sleepFor)) co_return contextError(ctx);
    }
}

}  // namespace tw::server
