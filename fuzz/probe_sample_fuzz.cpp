// A node's sample JSON read into the screens' records: the lenient reader never fails, takes
// every counter and real that the node sent as a number (and nothing else), and reads the
// same record again from its own text written back.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "app/metrics/probe_summary.hpp"
#include "fuzz/check.hpp"

using namespace tw::app;

namespace {

// The field was sent as a number exactly when it was read.
void checkReal(const Json& object, const char* key, const std::optional<double>& read) {
    const Json& v = member(object, key);
    TW_FUZZ_CHECK(read.has_value() == v.is_number());
    if (read) TW_FUZZ_CHECK(*read == v.get<double>() || std::isnan(*read));
}

// A counter sent as an integer within range is kept as it is; anything but a number reads 0.
void checkCounter(const Json& object, const char* key, std::int64_t read) {
    const Json& v = member(object, key);
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            TW_FUZZ_CHECK(read == static_cast<std::int64_t>(u));
        else
            TW_FUZZ_CHECK(read == std::numeric_limits<std::int64_t>::max());
    } else if (v.is_number_integer()) {
        TW_FUZZ_CHECK(read == v.get<std::int64_t>());
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && std::fabs(d) < 1e18)
            TW_FUZZ_CHECK(read == static_cast<std::int64_t>(std::trunc(d)));
    } else {
        TW_FUZZ_CHECK(read == 0);
    }
}

void checkSummary(const Json& o, const ProbeSummary& s) {
    checkCounter(o, "sent", s.sent);
    checkCounter(o, "completed", s.completed);
    checkCounter(o, "ok", s.ok);
    checkCounter(o, "timeout", s.timeout);
    checkCounter(o, "unknown", s.unknown);
    checkCounter(o, "refused", s.refused);
    checkCounter(o, "dns", s.dns);
    checkCounter(o, "protocol", s.protocol);
    checkCounter(o, "other", s.other);
    checkCounter(o, "reconnects", s.reconnects);
    checkCounter(o, "consecutiveFailures", s.consecutiveFailures);
    checkCounter(o, "selectionSkipped", s.selectionSkipped);
    checkReal(o, "rttMs", s.rttMs);
    checkReal(o, "jitterMs", s.jitterMs);
    checkReal(o, "probeLossPct", s.probeLossPct);
    checkReal(o, "failurePct", s.failurePct);
    checkReal(o, "unknownPct", s.unknownPct);
    checkReal(o, "minRttMs", s.minRttMs);
    checkReal(o, "meanRttMs", s.meanRttMs);
    checkReal(o, "medianRttMs", s.medianRttMs);
    checkReal(o, "p95RttMs", s.p95RttMs);
    checkReal(o, "maxRttMs", s.maxRttMs);
    // Details keep exactly the string entries.
    const Json& detail = member(o, "detail");
    std::size_t strings = 0;
    if (detail.is_object()) {
        for (const auto& [key, value] : detail.items()) {
            if (!value.is_string()) continue;
            ++strings;
            const auto it = s.detail.find(key);
            TW_FUZZ_CHECK(it != s.detail.end() && it->second == value.get<std::string>());
        }
    }
    TW_FUZZ_CHECK(s.detail.size() <= strings);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Json value = parseJson(text);
    if (value.is_discarded()) return 0;

    const ProbeSample sample = ProbeSample::fromJson(value);
    TW_FUZZ_CHECK(sample.status == stringOr(member(value, "status"), ""));
    TW_FUZZ_CHECK(sample.note == stringOr(member(value, "note"), ""));
    checkReal(value, "rttMs", sample.rttMs);
    const Json& summary = member(value, "summary");
    if (summary.is_object()) {
        checkSummary(summary, sample.summary);
        TW_FUZZ_CHECK(sample.summary == ProbeSummary::fromJson(summary));
    } else {
        TW_FUZZ_CHECK(sample.summary == ProbeSummary::empty());
    }
    checkSummary(value, ProbeSummary::fromJson(value));

    // The value written back and read again gives the same record. NaN never comes out of
    // JSON, so the records compare equal.
    const Json again = parseJson(dumpJson(value));
    TW_FUZZ_CHECK(!again.is_discarded());
    TW_FUZZ_CHECK(ProbeSample::fromJson(again) == sample);
    return 0;
}
