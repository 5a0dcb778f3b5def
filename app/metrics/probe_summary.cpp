// The statistics records of a run and their reading from a node's JSON.
#include "app/metrics/probe_summary.hpp"

#include <cmath>
#include <limits>

namespace tw::app {

namespace {

// Fills the statistics records from two sources: fromBook copies a local summary message, while
// the fromJson functions read a node's JSON. Reading JSON is lenient and reports no errors:
// counters of the wrong type become 0, measurements become empty, and values in string maps that
// aren't strings are dropped. ProbeSample::fromJson builds on the same helpers and on
// ProbeSummary::fromJson for its nested summary.
std::int64_t counterOf(const Json& object, const char* key) {
    const Json& v = member(object, key);
    // Must come before the integer test, which also accepts unsigned values; without it a number
    // above the signed maximum would wrap instead of being capped.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        // Fractions are cut towards zero, so 3.9 counts as 3 and -3.9 as -3.
        const double t = std::trunc(v.get<double>());
        if (!std::isfinite(t)) return 0;
        // The bound lies just below 2^63, about 9.223e18, so the cast further down can't overflow.
        if (t >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
        if (t <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(t);
    }
    return 0;
}

// Returns empty rather than 0 for anything but a number, so a missing measurement stays distinct
// from a measured zero.
std::optional<double> realOf(const Json& object, const char* key) {
    const Json& v = member(object, key);
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
}

}  // namespace

core::Detail stringMapOf(const Json& object) {
    core::Detail out;
    if (!object.is_object()) return out;
    for (const auto& [key, value] : object.items()) {
        if (value.is_string()) out[key] = value.get<std::string>();
    }
    return out;
}

// One shared instance that lives until the program ends, so the reference stays valid.
const ProbeSummary& ProbeSummary::empty() {
    static const ProbeSummary summary;
    return summary;
}

ProbeSummary ProbeSummary::fromBook(const core::SummaryMsg& m) {
    ProbeSummary s;
    s.sent = m.sent;
    s.completed = m.completed;
    s.ok = m.ok;
    s.timeout = m.timeout;
    s.unknown = m.unknown;
    s.refused = m.refused;
    s.dns = m.dns;
    s.protocol = m.protocol;
    s.other = m.other;
    s.reconnects = m.reconnects;
    s.consecutiveFailures = m.consecutiveFailures;
    s.rttMs = m.rttMs;
    s.jitterMs = m.jitterMs;
    s.probeLossPct = m.probeLossPct;
    s.failurePct = m.failurePct;
    s.unknownPct = m.unknownPct;
    // The message may carry no detail; the map then stays empty.
    if (m.detail) s.detail = *m.detail;
    s.minRttMs = m.minRttMs;
    s.meanRttMs = m.meanRttMs;
    s.medianRttMs = m.medianRttMs;
    s.p95RttMs = m.p95RttMs;
    s.maxRttMs = m.maxRttMs;
    s.selectionSkipped = m.selectionSkipped;
    // Set even when the individual figures are empty, unlike in fromJson, where it depends on the
    // keys present.
    s.hasDistribution = true;
    return s;
}

ProbeSummary ProbeSummary::fromJson(const Json& o) {
    ProbeSummary s;
    s.sent = counterOf(o, "sent");
    s.completed = counterOf(o, "completed");
    s.ok = counterOf(o, "ok");
    s.timeout = counterOf(o, "timeout");
    s.unknown = counterOf(o, "unknown");
    s.refused = counterOf(o, "refused");
    s.dns = counterOf(o, "dns");
    s.protocol = counterOf(o, "protocol");
    s.other = counterOf(o, "other");
    s.reconnects = counterOf(o, "reconnects");
    s.consecutiveFailures = counterOf(o, "consecutiveFailures");
    s.rttMs = realOf(o, "rttMs");
    s.jitterMs = realOf(o, "jitterMs");
    s.probeLossPct = realOf(o, "probeLossPct");
    s.failurePct = realOf(o, "failurePct");
    s.unknownPct = realOf(o, "unknownPct");
    s.detail = stringMapOf(member(o, "detail"));
    s.minRttMs = realOf(o, "minRttMs");
    s.meanRttMs = realOf(o, "meanRttMs");
    s.medianRttMs = realOf(o, "medianRttMs");
    s.p95RttMs = realOf(o, "p95RttMs");
    s.maxRttMs = realOf(o, "maxRttMs");
    s.selectionSkipped = counterOf(o, "selectionSkipped");
    // Tests for the keys, not their values: a null minRttMs still counts as having a distribution,
    // while meanRttMs or maxRttMs alone doesn't.
    s.hasDistribution = o.is_object() && (o.contains("minRttMs") || o.contains("medianRttMs") ||
                                          o.contains("p95RttMs"));
    return s;
}

ProbeSample ProbeSample::fromJson(const Json& o) {
    ProbeSample s;
    s.status = stringOr(member(o, "status"), "");
    s.note = stringOr(member(o, "note"), "");
    s.rttMs = realOf(o, "rttMs");
    s.detail = stringMapOf(member(o, "detail"));
    const Json& summary = member(o, "summary");
    // A summary that isn't an object gives a copy of the empty one.
    s.summary = summary.is_object() ? ProbeSummary::fromJson(summary) : ProbeSummary::empty();
    return s;
}

}  // namespace tw::app
