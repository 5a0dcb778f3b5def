// The records the node's control API carries, both ways: the job creation body, one streamed
// sample, and a refused request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/outcome.hpp"
#include "core/result.hpp"
#include "core/summary_msg.hpp"
#include "server/common/json.hpp"
#include "server/httpprobe/http_options.hpp"

namespace tw::server {

// The body of POST /v1/jobs. Integers are 64-bit so out-of-range values reach the range checks
// instead of failing the whole body.
struct createReq {
    std::string Target;
    int64_t Port = 0;
    std::string Profile;
    int64_t IntervalMs = 0;   // 0: 500
    int64_t TimeoutMs = 0;    // 0: 1500
    int64_t DurationSec = 0;  // 0: 60
    int64_t PacketSize = 0;   // 0: 128
    std::string EchoToken;
    std::string DNSName;
    std::string PayloadHex;
    std::string ExpectHex;
    std::optional<bool> AllowIPv4;  // missing or null: allowed
    std::optional<bool> AllowIPv6;
    httpOptionsReq HTTP;
};

// The first JSON value of a body read leniently, at most json::bodyLimit bytes of it. A value
// that does not end within the limit, invalid JSON or a key of the wrong type fails.
core::Result<createReq> decodeCreateReq(std::string_view body);

// The body a client sends for `req`: values left at their zero defaults are left out, so the
// node applies its own.
json::Record toJson(const createReq& req);

// One sample of a job as the stream and the snapshot answer it.
struct sampleMsg {
    int64_t Seq = 0;
    std::string Status;
    std::string Kind;
    std::optional<double> RttMs;
    std::optional<double> JitterMs;
    std::string Note;
    core::DetailPtr Detail;
    core::SummaryMsg Summary;
};

// Keys in field order; absent values and an empty note or detail left out.
json::Record toJson(const sampleMsg& s);

// One sample as a client reads it from the stream or a snapshot. Invalid JSON, a key of the
// wrong type or a sample without sequence number or status fails.
core::Result<sampleMsg> decodeSample(std::string_view text);

// The answer before a job's first sample: seq 0, status "pending", pending 1.
sampleMsg pendingSample();

// A refused request: HTTP status, short English code, Chinese message (its text).
struct apiError {
    int status = 400;
    std::string code;
    std::string msg;

    const std::string& message() const { return msg; }
};

// {"error": code, "message": message}
json::Record toJson(const apiError& e);

// RFC 3339 in UTC with whole seconds and the zone "Z".
std::string rfc3339UTC(std::chrono::system_clock::time_point t);

}  // namespace tw::server
