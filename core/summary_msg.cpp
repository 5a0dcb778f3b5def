// JSON form of the running statistics.
#include "core/summary_msg.hpp"

namespace tw::core {

// Builds an ordered JSON object whose keys keep the order in which they are assigned here. The
// counters are written even when zero, whereas put adds a figure only when its optional holds a
// value, so a reader meets a missing key rather than null.
nlohmann::ordered_json toJson(const SummaryMsg& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["sent"] = s.sent;
    j["pending"] = s.pending;
    j["completed"] = s.completed;
    j["ok"] = s.ok;
    j["timeout"] = s.timeout;
    j["unknown"] = s.unknown;
    j["refused"] = s.refused;
    j["dns"] = s.dns;
    j["protocol"] = s.protocol;
    j["other"] = s.other;
    j["reconnects"] = s.reconnects;
    j["consecutiveFailures"] = s.consecutiveFailures;
    auto put = [&j](const char* key, const std::optional<double>& v) {
        // The test is on the optional, not on the number, so a measured 0.0 is still written.
        if (v) j[key] = *v;
    };
    put("rttMs", s.rttMs);
    put("jitterMs", s.jitterMs);
    put("probeLossPct", s.probeLossPct);
    put("failurePct", s.failurePct);
    put("unknownPct", s.unknownPct);
    put("minRttMs", s.minRttMs);
    put("meanRttMs", s.meanRttMs);
    put("medianRttMs", s.medianRttMs);
    put("p95RttMs", s.p95RttMs);
    put("maxRttMs", s.maxRttMs);
    if (s.selectionSkipped != 0) j["selectionSkipped"] = s.selectionSkipped;
    if (!s.lastNote.empty()) j["lastNote"] = s.lastNote;
    if (s.detail && !s.detail->empty()) {
        // Keys come out sorted, as for every object built from a map.
        auto& d = j["detail"] = nlohmann::ordered_json::object();
        // d refers to the object stored inside j; adding a key to j while d is in use could move
        // that object and leave d dangling.
        for (const auto& [k, v] : *s.detail) d[k] = v;
    }
    return j;
}

}  // namespace tw::core
