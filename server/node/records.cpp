// Reading job creation bodies and writing samples and errors.
#include "server/node/records.hpp"

#include <ctime>

namespace tw::server {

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
    req.HTTP = readHTTPOptions(r.object("http"));
    if (auto st = r.status(); !st) return st.error();
    return req;
}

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

sampleMsg pendingSample() {
    sampleMsg s;
    s.Seq = 0;
    s.Status = "pending";
    s.Summary.pending = 1;
    return s;
}

json::Record toJson(const apiError& e) {
    json::Record r;
    r["error"] = e.code;
    r["message"] = e.msg;
    return r;
}

std::string rfc3339UTC(std::chrono::system_clock::time_point t) {
    const std::time_t secs =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm utc{};
    gmtime_r(&secs, &utc);
    char buf[32];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(buf, n);
}

}  // namespace tw::server
