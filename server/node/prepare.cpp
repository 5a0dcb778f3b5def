// Turning a job creation request into a job specification: every check in a fixed order, each
// refusal with its own code and message, then the target resolved under the safety rules.
#include <algorithm>
#include <array>
#include <charconv>

#include "core/echo_packet.hpp"
#include "core/text.hpp"
#include "server/httpprobe/http_probe.hpp"
#include "server/node/node.hpp"
#include "server/selection/dial_state.hpp"

namespace tw::server {

namespace {

// Matched exactly, so a name in other letter case is refused as bad_profile.
constexpr std::array<std::string_view, 9> profiles = {
    "tw-tcp", "tw-udp",         "tcp-connect",       "udp-generic",
    "dns",    "minecraft-java", "minecraft-bedrock", "custom-udp",
    "http"};

// These bounds are the same on every node; the shortest interval, the longest duration and the
// packet cap come from Limits.
constexpr int64_t maxIntervalMs = 30'000;
constexpr int64_t minTimeoutMs = 100;
constexpr int64_t maxTimeoutMs = 15'000;

// Leaves spec empty, which is what makes ok() false.
Prepared refuse(std::string code, std::string msg, int status = 400) {
    Prepared p;
    p.error = apiError{status, std::move(code), std::move(msg)};
    return p;
}

// Changes ASCII letters only and ignores the locale; other bytes pass through as they are.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace

// Takes no job token and changes nothing in the node. The first failed check decides the answer,
// and the cheap checks run before the name lookup. Since req is read again after the co_await, the
// caller must keep it alive until the coroutine ends.
awaitable<Prepared> Node::prepare(const Context& ctx, const createReq& req) const {
    using std::chrono::milliseconds;
    using std::chrono::seconds;

    if (std::find(profiles.begin(), profiles.end(), req.Profile) == profiles.end()) {
        co_return refuse("bad_profile", "不支持的探测类型");
    }
    // A family left out of the request counts as allowed.
    const bool allow4 = req.AllowIPv4.value_or(true);
    const bool allow6 = req.AllowIPv6.value_or(true);
    const bool isHTTP = req.Profile == "http";

    // An HTTP job may leave the port at 0 here, because its URL can supply one further down.
    if (!isHTTP && (req.Port < 1 || req.Port > 65535)) {
        co_return refuse("bad_port", "端口需要在 1 到 65535 之间");
    }
    // Ranges are checked in the request's own unit, so huge values cannot wrap into range.
    const int64_t intervalMs = req.IntervalMs == 0 ? 500 : req.IntervalMs;
    // The cast drops fractions: a MinInterval of 1.5 ms gives 1 here. The last comparison below
    // works on the exact duration and still refuses 1 ms.
    const int64_t minIntervalMs =
        std::chrono::duration_cast<milliseconds>(Limits.MinInterval).count();
    // The plain integer comparisons come first, so milliseconds(intervalMs) is built only for a
    // value within maxIntervalMs and cannot overflow when it is converted to nanoseconds.
    if (intervalMs < minIntervalMs || intervalMs > maxIntervalMs ||
        milliseconds(intervalMs) < Limits.MinInterval) {
        co_return refuse("bad_interval", "发送间隔超出节点允许的范围");
    }
    const int64_t timeoutMs = req.TimeoutMs == 0 ? 1500 : req.TimeoutMs;
    if (timeoutMs < minTimeoutMs || timeoutMs > maxTimeoutMs) {
        co_return refuse("bad_timeout", "超时超出节点允许的范围");
    }
    const int64_t durationSec = req.DurationSec == 0 ? 60 : req.DurationSec;
    const int64_t maxDurationSec = std::chrono::duration_cast<seconds>(Limits.MaxDuration).count();
    // Same order as for the interval: the count is bounded before it becomes a duration.
    if (durationSec < 1 || durationSec > maxDurationSec ||
        seconds(durationSec) > Limits.MaxDuration) {
        co_return refuse("bad_duration", "探测时长超出节点允许的范围");
    }
    const int64_t packetSize = req.PacketSize == 0 ? 128 : req.PacketSize;
    if (packetSize > Limits.MaxPacket) {
        co_return refuse("bad_size", "报文超过节点允许的大小");
    }
    auto echo = core::echo::tokenBytes(req.EchoToken);
    if (!echo) co_return refuse("bad_token", "目标回显口令最长 32 字节");

    std::vector<uint8_t> payload, expect;
    if (req.Profile == "custom-udp") {
        auto p = decodeHex(req.PayloadHex);
        // The size is counted in decoded bytes, so a MaxPacket of 1400 admits 2800 hex digits. An
        // empty payload is refused, while an empty ExpectHex below just leaves expect empty.
        if (!p || p->empty() || static_cast<int64_t>(p->size()) > Limits.MaxPacket) {
            co_return refuse("bad_payload", "自定义载荷需要是不超过上限的十六进制");
        }
        payload = std::move(p).value();
        if (!req.ExpectHex.empty()) {
            auto e = decodeHex(req.ExpectHex);
            if (!e) co_return refuse("bad_payload", "预期响应需要是十六进制");
            expect = std::move(e).value();
        }
    }

    // Other profiles are already in range here, but an HTTP port is not checked yet. A plain cast
    // could turn 4294967376 into 80; the clamp gives 2147483647 instead.
    int port = static_cast<int>(std::clamp<int64_t>(req.Port, INT32_MIN, INT32_MAX));
    HTTPInput in;
    in.Target = req.Target;
    in.Port = port;
    in.Timeout = milliseconds(timeoutMs);
    in.Allow4 = allow4;
    in.Allow6 = allow6;
    // The node's address rules travel with the job, so each HTTP probe can check the addresses it
    // gets itself. A name may resolve differently later than it does during this request.
    in.CheckSafety = true;
    in.AllowPrivate = AllowPrivate;
    in.Extra = ExtraNets;
    in.Resolver = Resolver;
    applyHTTPOptions(req.HTTP, in);

    std::string host = req.Target;
    if (isHTTP) {
        auto url = buildHTTPURL(req.Target, port);
        if (!url) co_return refuse("bad_target", url.error().message());
        // A port in the built URL replaces the requested one, in both port and in.Port, so the
        // specification and the HTTP input agree. Text that does not parse completely as a number
        // leaves the requested port in place.
        if (url->hasPort()) {
            const auto text = url->url().port();
            int parsed = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
            if (ec == std::errc() && end == text.data() + text.size()) {
                port = parsed;
                in.Port = parsed;
            }
        }
        in.Target = url->text();
        if (auto v = normalizeHTTPVersion(in.Version); !v) {
            co_return refuse("bad_profile", v.error().message());
        }
        // Only this copy is trimmed and upper-cased; in.Method keeps the client's spelling. An
        // empty method is accepted.
        const std::string method = upper(core::trimSpace(in.Method));
        if (!method.empty() && method != "GET" && method != "POST") {
            co_return refuse("bad_request", "HTTP 方法只支持 GET 和 POST");
        }
        const std::string_view resolve = core::trimSpace(in.Resolve);
        // When in.Resolve is set, that host is resolved and checked in place of the one in the
        // URL.
        host = resolve.empty() ? url->host() : std::string(resolve);
    }

    // The only point where this coroutine waits. Failures are sorted from specific to general:
    // lookup errors, then forbidden addresses, the one refusal answered with 403, then everything
    // else as bad_target.
    auto resolved = co_await resolveTargets(ctx, Resolver.get(), host, AllowPrivate, ExtraNets);
    if (!resolved) {
        const core::Error& err = resolved.error();
        if (isDNSError(err)) co_return refuse("dns", "域名无法解析");
        if (err.is(errForbiddenTarget)) {
            co_return refuse("forbidden_target",
                             "远程节点默认不探测本机、内网、链路本地或云元数据地址。"
                             "管理员开放局域网后才能测这些地址",
                             403);
        }
        co_return refuse("bad_target", "目标地址无效");
    }
    auto ips = filterFamily(host, *resolved, allow4, allow6);
    if (!ips) {
        if (ips.error().is(errFamily)) co_return refuse("bad_family", ips.error().message());
        co_return refuse("bad_family", "地址族不被允许");
    }

    jobSpec spec;
    // Keeps the target as the client wrote it, while the HTTP input carries the text of the built
    // URL.
    spec.Host = req.Target;
    spec.Port = port;
    spec.Profile = req.Profile;
    // Relies on filterFamily returning at least one address whenever it succeeds.
    spec.IP = ips->front();
    // Created anew for each request, so jobs do not share a picker; copies of one specification do
    // share it.
    spec.state = std::make_shared<dialState>();
    spec.state->picker = newEndpointPicker(*ips);
    spec.Interval = milliseconds(intervalMs);
    spec.Timeout = milliseconds(timeoutMs);
    spec.Duration = seconds(durationSec);
    // MaxPacket already bounds the upper end. The lower clamp keeps a hugely negative size from
    // wrapping to a positive one in the cast.
    spec.PacketSize = static_cast<int>(std::max<int64_t>(packetSize, INT32_MIN));
    spec.Echo = *echo;
    spec.DNSName = req.DNSName;
    spec.Payload = std::move(payload);
    spec.Expect = std::move(expect);
    spec.Allow4 = allow4;
    spec.Allow6 = allow6;
    spec.HTTP = std::move(in);
    Prepared out;
    out.spec = std::move(spec);
    co_return out;
}

}  // namespace tw::server
