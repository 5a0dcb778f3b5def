// Job creation bodies and samples, read and written; refusals written.
#include "server/node/records.hpp"

#include <ctime>

namespace tw::server {

// The reader remembers type errors, so the results of the single get calls are not looked at and
// its status is checked once at the end. A missing key leaves the field at its default: a body
// without "port" gives Port 0, and the range checks come later in prepare.
core::Result<createReq> decodeCreateReq(std::string_view body) {
    auto value = json::readFirst(body, json::bodyLimit);
    if (!value) return value.error();
    json::Reader r(*value);
    createReq req;
    r.get("target", req.Target);
    r.get("port", req.Port);
    r.get("profile", req.Profile);
    r.get("intervalMs", req.IntervalMs);
    r.get("timeoutMs", req.TimeoutMs);
    r.get("durationSec", req.DurationSec);
    r.get("packetSize", req.PacketSize);
    r.get("echoToken", req.EchoToken);
    r.get("dnsName", req.DNSName);
    r.get("payloadHex", req.PayloadHex);
    r.get("expectHex", req.ExpectHex);
    r.get("allowIPv4", req.AllowIPv4);
    r.get("allowIPv6", req.AllowIPv6);
    // The nested options are read before the status check, so that errors found in them can still
    // fail the body.
    req.HTTP = readHTTPOptions(r.object("http"));
    if (auto st = r.status(); !st) return st.error();
    return req;
}

// The target is written even when empty. The other keys appear only when they carry something.
json::Record toJson(const createReq& req) {
    json::Record r;
    r["target"] = req.Target;
    // Zero is left out because the node reads a missing number as its default. An IntervalMs of 0
    // sends no key, and the node then uses 500.
    const auto number = [&r](const char* key, int64_t v) {
        if (v != 0) r[key] = v;
    };
    const auto text = [&r](const char* key, const std::string& v) {
        if (!v.empty()) r[key] = v;
    };
    number("port", req.Port);
    text("profile", req.Profile);
    number("intervalMs", req.IntervalMs);
    number("timeoutMs", req.TimeoutMs);
    number("durationSec", req.DurationSec);
    number("packetSize", req.PacketSize);
    text("echoToken", req.EchoToken);
    text("dnsName", req.DNSName);
    text("payloadHex", req.PayloadHex);
    text("expectHex", req.ExpectHex);
    // Whether the switch was given decides here, not its value, so an explicit false is sent.
    if (req.AllowIPv4) r["allowIPv4"] = *req.AllowIPv4;
    if (req.AllowIPv6) r["allowIPv6"] = *req.AllowIPv6;
    // The options are built first and attached only if they produced a key, so a plain request has
    // no empty "http" object.
    json::Record http = toJson(req.HTTP);
    if (!http.empty()) r["http"] = std::move(http);
    return r;
}

namespace {

// Fills a summary from a nested object. It returns no error itself: a wrong type is noted by the
// reader and surfaces in decodeSample's status check.
core::SummaryMsg readSummary(json::Reader r) {
    core::SummaryMsg m;
    // Each key is paired with the address of its field in m, so the loop writes straight into the
    // result. A new count needs a row here, or it is silently lost on reading.
    const std::pair<const char*, int64_t*> counts[] = {
        {"sent", &m.sent},
        {"pending", &m.pending},
        {"completed", &m.completed},
        {"ok", &m.ok},
        {"timeout", &m.timeout},
        {"unknown", &m.unknown},
        {"refused", &m.refused},
        {"dns", &m.dns},
        {"protocol", &m.protocol},
        {"other", &m.other},
        {"reconnects", &m.reconnects},
        {"consecutiveFailures", &m.consecutiveFailures},
        {"selectionSkipped", &m.selectionSkipped}};
    for (const auto& [key, field] : counts) r.get(key, *field);
    // These fields are optional, so a key that is missing stays "no value" and is not confused
    // with a measured 0.
    const std::pair<const char*, std::optional<double>*> values[] = {
        {"rttMs", &m.rttMs},
        {"jitterMs", &m.jitterMs},
        {"probeLossPct", &m.probeLossPct},
        {"failurePct", &m.failurePct},
        {"unknownPct", &m.unknownPct},
        {"minRttMs", &m.minRttMs},
        {"meanRttMs", &m.meanRttMs},
        {"medianRttMs", &m.medianRttMs},
        {"p95RttMs", &m.p95RttMs},
        {"maxRttMs", &m.maxRttMs}};
    for (const auto& [key, field] : values) r.get(key, *field);
    r.get("lastNote", m.lastNote);
    core::Detail detail;
    // An empty detail leaves the pointer null, so readers of the summary have one form of "no
    // detail" to handle.
    if (r.get("detail", detail) && !detail.empty()) {
        m.detail = std::make_shared<const core::Detail>(std::move(detail));
    }
    return m;
}

}  // namespace

core::Result<sampleMsg> decodeSample(std::string_view text) {
    auto value = json::readFirst(text, json::bodyLimit);
    if (!value) return value.error();
    if (!value->is_object()) return core::Error("a sample must be a JSON object");
    json::Reader r(*value);
    sampleMsg s;
    // The results are kept because the fields alone cannot tell: a missing seq and a given 0 both
    // leave Seq at 0, and 0 is a valid number in pendingSample.
    const bool numbered = r.get("seq", s.Seq);
    const bool hasStatus = r.get("status", s.Status);
    r.get("kind", s.Kind);
    r.get("rttMs", s.RttMs);
    r.get("jitterMs", s.JitterMs);
    r.get("note", s.Note);
    core::Detail detail;
    if (r.get("detail", detail) && !detail.empty()) {
        s.Detail = std::make_shared<const core::Detail>(std::move(detail));
    }
    s.Summary = readSummary(r.object("summary"));
    // The status comes first, so a seq of the wrong type is reported as a type error instead of as
    // missing.
    if (auto st = r.status(); !st) return st.error();
    if (!numbered || !hasStatus) return core::Error("a sample needs seq and status");
    return s;
}

// Seq, status, kind and summary are written even when empty or zero. A round-trip time of 0 is
// written too, since only an absent value is skipped.
json::Record toJson(const sampleMsg& s) {
    json::Record r;
    r["seq"] = s.Seq;
    r["status"] = s.Status;
    r["kind"] = s.Kind;
    if (s.RttMs) r["rttMs"] = *s.RttMs;
    if (s.JitterMs) r["jitterMs"] = *s.JitterMs;
    if (!s.Note.empty()) r["note"] = s.Note;
    if (s.Detail && !s.Detail->empty()) {
        auto& d = r["detail"] = json::Record::object();
        for (const auto& [k, v] : *s.Detail) d[k] = v;  // from a map: keys sorted
    }
    r["summary"] = core::toJson(s.Summary);
    return r;
}

// Kind stays empty here, and toJson still writes it as an empty string.
sampleMsg pendingSample() {
    sampleMsg s;
    s.Seq = 0;
    s.Status = "pending";
    s.Summary.pending = 1;
    return s;
}

// The HTTP status is not part of the body, so the caller has to set it on the response from
// e.status.
json::Record toJson(const apiError& e) {
    json::Record r;
    r["error"] = e.code;
    r["message"] = e.msg;
    return r;
}

std::string rfc3339UTC(std::chrono::system_clock::time_point t) {
    // floor rounds towards the past, also before 1970: half a second before the epoch becomes -1,
    // not 0. Without it, the rounding in to_time_t would be up to the library.
    const std::time_t secs =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm utc{};
    // gmtime_r fills the caller's struct, so concurrent calls do not share a buffer as they could
    // with gmtime.
    gmtime_r(&secs, &utc);
    char buf[32];
    // A four-digit year gives 20 characters, well within the buffer. strftime returns 0 when the
    // text does not fit, which would give an empty string here.
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(buf, n);
}

}  // namespace tw::server
