// The HTTP probe's steps: options, URL, lookup, address fallback, version checks, redirects,
// and the outcome with its phase times.
#include "server/httpprobe/http_probe.hpp"

#include <cstdio>
#include <map>

#include "core/text.hpp"
#include "server/probes/job_spec.hpp"
#include "server/selection/dial_state.hpp"
#include "server/selection/selection.hpp"

namespace tw::server {

namespace {

using Clock = Context::Clock;

// Sizes are counted in bytes and compared with ">", so a body of exactly 65536 bytes still passes.
// The header limit applies to Referer, User-Agent and Cookies separately, not to their sum.
constexpr size_t maxBody = 65536;
constexpr size_t maxHeaderText = 4096;

const char* const forbiddenNote =
    "远程节点默认不探测本机、内网、链路本地或云元数据地址。管理员开放局域网后才能测这些地址";
// These three notes are both user text and markers: classifyHTTPDial searches error messages for
// fragments of them. Rewording one means changing the matching fragment there too.
const char* const noH11 = "服务器没有使用 HTTP/1.1，已按设置失败，没有降级";
const char* const noH2 = "服务器不支持 HTTP/2，已按设置失败，没有降级";
const char* const noH3 = "服务器不支持 HTTP/3，已按设置失败，没有降级";

std::string addrText(const IPAddress& ip) {
    return unmap(ip).to_string();
}

// Only a to z change, whatever the locale, so the bytes of UTF-8 text pass through intact.
std::string asciiUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    return core::asciiLower(a) == core::asciiLower(b);
}

Outcome failure(const std::string& note) {
    Outcome o;
    o.Status = core::status::error;
    o.Kind = core::kind::query;
    o.Note = note;
    return o;
}

bool containsAny(const std::string& s, std::initializer_list<const char*> parts) {
    for (const char* p : parts) {
        if (s.find(p) != std::string::npos) return true;
    }
    return false;
}

// The canonical path-and-more of a port that must be 1..65535.
std::optional<int> parsePortText(std::string_view p) {
    // At most five characters keeps v at 99999 or less, so the sum cannot overflow before the
    // range check. Leading zeros are accepted within that length: "00080" gives 80, while "000080"
    // is refused.
    if (p.empty() || p.size() > 5) return std::nullopt;
    int v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > 65535) return std::nullopt;
    return v;
}

}  // namespace

// Reduces the user's spelling to exactly "auto", "1.1", "2" or "3". The rest of the probe compares
// these strings directly, so a new spelling has to be mapped here. Empty input means "auto"; an
// unlisted form such as "http/2.0" is an error.
core::Result<std::string> normalizeHTTPVersion(std::string_view v) {
    const std::string s = core::asciiLower(core::trimSpace(v));
    if (s.empty() || s == "auto") return std::string("auto");
    if (s == "1.1" || s == "http/1.1") return std::string("1.1");
    if (s == "2" || s == "http/2") return std::string("2");
    if (s == "3" || s == "http/3") return std::string("3");
    return core::Error("HTTP 版本需要是自动、1.1、2 或 3");
}

// Matches loosely, by substring, so the order of the tests matters: "h3-29" contains both digits
// and must come out as "3". "HTTP/2.0" becomes "2". Text that matches nothing is returned trimmed
// and in upper case, which then fails a comparison with a forced version.
std::string canonicalProto(std::string_view proto) {
    const std::string p = asciiUpper(core::trimSpace(proto));
    if (p.find('3') != std::string::npos) return "3";
    if (p.find('2') != std::string::npos) return "2";
    if (p.find("1.1") != std::string::npos) return "1.1";
    if (p.find("1.0") != std::string::npos) return "1.0";
    return p;
}

// Turns user input into an absolute http or https URL with its port written out and a path that is
// not empty. A port inside the target wins, and the port argument is then not even checked.
core::Result<HTTPURL> buildHTTPURL(std::string_view target, int port) {
    const std::string t(core::trimSpace(target));
    if (t.empty()) return core::Error("请填写目标地址");
    const core::Error badTarget("HTTP 目标需要是主机名或 http/https 网址");
    std::string raw = t;
    if (t.find("://") == std::string::npos) {
        const size_t slash = t.find('/');
        std::string hostPart = t.substr(0, slash);
        const std::string rest = slash == std::string::npos ? "" : t.substr(slash);
        if (std::count(hostPart.begin(), hostPart.end(), ':') > 1 && hostPart.front() != '[') {
            hostPart = "[" + hostPart + "]";
        }
        raw = "http://" + hostPart + rest;
    }
    auto parsed = parseAbsoluteURL(raw);
    if (!parsed) return badTarget;
    HTTPURL u = std::move(*parsed);
    if (u.host().empty() || (u.scheme() != "http" && u.scheme() != "https")) return badTarget;
    const core::Error badPort("端口需要在 1 到 65535 之间");
    if (u.hasPort()) {
        if (!parsePortText(u.url().port())) return badPort;
    } else {
        int p = port;
        // Zero means the scheme's default port. The range check must come before the cast to 16
        // bits, where 65616 would wrap round to 80.
        if (p == 0) p = u.scheme() == "https" ? 443 : 80;
        if (p < 1 || p > 65535) return badPort;
        u.url().set_port_number(static_cast<std::uint16_t>(p));
    }
    if (u.url().encoded_path().empty()) u.url().set_path_absolute(true);
    return u;
}

// Gives the addresses one hop may connect to, and the time the name lookup took. doHop calls it
// again for each redirect, so the family filter and, with CheckSafety, the address rules also
// cover hosts that a redirect names.
awaitable<LookupResult> lookup(const Context& ctx, const HTTPInput& in, const std::string& hostIn) {
    const std::string host = cleanHost(hostIn);
    if (host.empty()) co_return LookupResult{core::Error("empty host")};
    if (!in.Allow4 && !in.Allow6) {
        co_return LookupResult{
            core::Error::wrapping(errFamily, "IPv4 和 IPv6 都已关闭，无法开始探测")};
    }
    // A literal address needs no DNS query, so no time is measured. The family filter runs before
    // the safety check, so a literal of a disabled family is reported as a family error even if it
    // is also forbidden.
    if (auto ip = parseIP(host)) {
        auto kept = filterFamily(host, {*ip}, in.Allow4, in.Allow6);
        if (!kept) co_return LookupResult{kept.error()};
        if (in.CheckSafety && !ipAllowed(ip, in.AllowPrivate, in.Extra)) {
            co_return LookupResult{core::Error::wrapping(
                errForbiddenTarget, std::string(errForbiddenTarget.text) + ": " + addrText(*ip))};
        }
        co_return LookupResult{std::move(kept)};
    }
    const auto started = Clock::now();
    // (GCC 12 destroys the result of a co_await inside ?: twice: keep these as statements.)
    core::Result<AddressList> ips = core::Error("no lookup");
    if (in.CheckSafety) {
        ips = co_await resolveTargets(ctx, in.Resolver.get(), host, in.AllowPrivate, in.Extra);
    } else {
        ips = co_await lookupPlain(ctx, in.Resolver.get(), host);
    }
    // Time is taken before filtering and returned with errors too, so a failed lookup still shows
    // its duration in dnsMs.
    const auto took = Clock::now() - started;
    if (!ips) co_return LookupResult{ips.error(), took};
    co_return LookupResult{filterFamily(host, *ips, in.Allow4, in.Allow6), took};
}

// Decides whether doHop goes on to the next address. Ended contexts, disabled families, forbidden
// targets and DNS errors stop the attempts. Other errors allow a retry, including the version
// mismatch that exchange reports, since another address may answer with the wanted version.
bool retryHTTP(const core::Error* err) {
    if (!err) return false;
    if (err->is(errDeadline) || err->is(errCanceled) || err->is(errFamily) ||
        err->is(errForbiddenTarget) || isDNSError(*err)) {
        return false;
    }
    return true;
}

// This function and classifyHTTPDial call each other. The recursion ends because the dial side
// hands back only family, forbidden and DNS errors, and those are answered here before the final
// call. A new kind handed back there needs its own case here.
StatusNote classifyHTTPLookup(const core::Error& err, const std::string& version) {
    if (err.is(errFamily)) return {core::status::error, err.message()};
    if (err.is(errForbiddenTarget)) return {core::status::error, forbiddenNote};
    if (isDNSError(err)) return {core::status::dns, "域名无法解析"};
    return classifyHTTPDial(&err, version);
}

StatusNote classifyHTTPDial(const core::Error* err, const std::string& version) {
    if (!err) return {core::status::error, "连接失败"};
    if (err->is(errFamily) || err->is(errForbiddenTarget) || isDNSError(*err)) {
        return classifyHTTPLookup(*err, version);
    }
    // A version mismatch already carries its final wording, so it is passed on before the general
    // dial classification could replace it.
    if (containsAny(err->message(), {"没有使用 HTTP/1.1", "不支持 HTTP/2", "不支持 HTTP/3"})) {
        return {core::status::error, err->message()};
    }
    const Outcome dial = classifyDial(err);
    StatusNote c{dial.Status, dial.Note.empty() ? "连接失败" : dial.Note};
    // With version 2 or 3 forced, a failure other than a timeout, a refusal or a DNS error is
    // reported as the version not being supported. So a general error under "2" yields noH2, while
    // a timeout keeps its own note.
    if ((version == "2" || version == "3") && c.status != core::status::timeout &&
        c.status != core::status::refused && c.status != core::status::dns) {
        return {core::status::error, version == "2" ? noH2 : noH3};
    }
    return c;
}

// Writes milliseconds with three decimals: 1234567 ns becomes "1.235". A negative duration is
// written as "0.000".
void putMs(core::Detail& detail, const std::string& key, nanoseconds d) {
    if (d.count() < 0) d = nanoseconds(0);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(d.count()) / 1e6);
    detail[key] = buf;
}

// Builds the outcome for each end of the redirect loop. The total runs from start to this call, so
// it should be called as soon as the result is known. The five times are written even when zero;
// the other details appear only when known, and a status code of 0 means that no answer is being
// reported.
Outcome httpDone(Clock::time_point start, nanoseconds dns, nanoseconds connect, nanoseconds tls,
                 nanoseconds ttfb, const std::optional<IPAddress>& addr, const std::string& version,
                 int statusCode, const std::string& finalURL, const std::vector<std::string>& chain,
                 const std::string& status, const std::string& note) {
    auto d = std::make_shared<core::Detail>();
    putMs(*d, "dnsMs", dns);
    putMs(*d, "connectMs", connect);
    putMs(*d, "tlsMs", tls);
    putMs(*d, "ttfbMs", ttfb);
    putMs(*d, "totalMs", Clock::now() - start);
    if (!version.empty()) (*d)["httpVersion"] = version;
    if (statusCode > 0) (*d)["statusCode"] = std::to_string(statusCode);
    if (!finalURL.empty()) (*d)["finalUrl"] = finalURL;
    if (!chain.empty()) (*d)["redirects"] = core::join(chain, " -> ");
    Outcome o;
    o.Status = status;
    o.Kind = core::kind::query;
    o.Note = note;
    o.Detail = std::move(d);
    return stampIP(std::move(o), addr);
}

// Makes one request to one address and records its phases, version, status and note in hop. On
// error, hop.status and hop.note are set before returning, because the callers build the outcome
// from them.
awaitable<core::Result<RoundTripResponse>> exchange(const Context& ctx, const HTTPInput& in,
                                                    const HTTPURL& url, const std::string& method,
                                                    const std::string& body,
                                                    const std::string& version,
                                                    const IPAddress& addr, httpHop& hop) {
    RoundTripRequest req;
    req.method = method;
    req.url = url;
    req.body = body;
    req.referer = in.Referer;
    req.userAgent = in.UserAgent;
    req.cookies = in.Cookies;
    req.address = addr;
    req.version = version;
    req.insecure = in.Insecure;
    req.roots = in.Roots;

    // The body is worth reading only for a final answer in the wanted version.
    BodyPolicy wantBody = [version](const ResponseHead& head) {
        const std::string proto = canonicalProto(head.proto);
        if (version == "1.1" && proto != "1.1") return false;
        if ((version == "2" || version == "3") && proto != version) return false;
        // A redirect with a Location is followed by its header alone, so its body is not needed. A
        // 3xx without Location counts as a final answer, matching the test in probeHTTP.
        return !(head.status >= 300 && head.status <= 399 && !head.location.empty());
    };

    const auto started = Clock::now();
    RoundTripResult res;
    if (version == "3") {
        res = co_await roundTripH3(ctx, std::move(req), std::move(wantBody));
    } else {
        res = co_await roundTripTCP(ctx, std::move(req), std::move(wantBody));
    }
    RoundTripResponse& r = res.response;
    if (version == "3") {
        // The QUIC client reports no phases: connect and TLS both span the whole request.
        if (r.connect.count() <= 0) r.connect = r.tls = Clock::now() - started;
        r.firstByte = false;
    }
    // Phases are stored before the error check, so that a failed attempt still reports how far it
    // got. Zero values are not copied and leave what hop already holds.
    if (r.connect.count() > 0) hop.connect = r.connect;
    if (r.tls.count() > 0) hop.tls = r.tls;
    if (res.error) {
        const StatusNote c = classifyHTTPDial(&*res.error, version);
        hop.status = c.status;
        hop.note = c.note;
        co_return *res.error;
    }
    // The floor of 1 ns keeps a measured time distinct from "not measured", because probeHTTP
    // tests for a count above zero.
    if (r.firstByte) hop.ttfb = std::max(nanoseconds(1), nanoseconds(r.headersAt - started));
    const std::string proto = canonicalProto(r.head.proto);
    const char* mismatch = nullptr;
    // The transport may succeed in another version than the one forced, so the answer itself is
    // checked. "auto" matches none of these tests and accepts what the server used.
    if (version == "1.1" && proto != "1.1") mismatch = noH11;
    if (version == "2" && proto != "2") mismatch = noH2;
    if (version == "3" && proto != "3") mismatch = noH3;
    if (mismatch) {
        hop.status = core::status::error;
        hop.note = mismatch;
        co_return core::Error(mismatch);
    }
    hop.version = proto;
    hop.status = core::status::ok;
    // An earlier address of this hop may have left a failure note, which must not remain after a
    // success.
    hop.note.clear();
    co_return r;
}

// Carries out one hop: looks the host up, then tries its addresses in order until one answers or
// an error rules out further attempts.
awaitable<core::Result<RoundTripResponse>> doHop(const Context& ctx, const HTTPInput& in,
                                                 const HTTPURL& url, const std::string& method,
                                                 const std::string& body,
                                                 const std::string& version,
                                                 const std::string& originHost, httpHop& hop) {
    std::string host = url.host();
    const std::string_view resolve = core::trimSpace(in.Resolve);
    // The override applies only while the hop's host equals the first URL's host, ignoring case; a
    // redirect to another host is looked up normally. Only the lookup changes: the request still
    // carries the original URL.
    if (equalFold(host, originHost) && !resolve.empty()) host = std::string(resolve);

    LookupResult found = co_await lookup(ctx, in, host);
    hop.dns = found.took;
    if (!found.ips) {
        const StatusNote c = classifyHTTPLookup(found.ips.error(), version);
        hop.status = c.status;
        hop.note = c.note;
        co_return found.ips.error();
    }
    const AddressList addrs = preferIP(*found.ips, in.Preferred);
    std::vector<std::string> skipped;
    std::optional<core::Error> last;
    for (const auto& addr : addrs) {
        // The counter continues across hops, so only the very first attempt of the probe is not
        // paced. With two addresses tried on the first hop, the redirect's first attempt sees 2
        // and waits. The increment stands left of the && so that it also happens without a pacing
        // function.
        if (hop.attempts++ > 0 && in.PaceAttempt) {
            auto allowed = co_await in.PaceAttempt(ctx);
            if (!allowed) {
                const StatusNote c = classifyHTTPDial(&allowed.error(), version);
                hop.status = c.status;
                hop.note = c.note;
                last = allowed.error();
                break;
            }
        }
        hop.addr = addr;
        auto res = co_await exchange(ctx, in, url, method, body, version, addr, hop);
        const std::string entry = std::string(familyName(addr)) + " " + addrText(addr);
        if (res) {
            if (!skipped.empty()) {
                hop.fallback = "已尝试 " + core::join(skipped, "、") + "，随后改用 " + entry;
            }
            co_return res;
        }
        last = res.error();
        if (!retryHTTP(&*last)) break;
        // Only addresses whose failure allowed a retry are listed. One that ends the loop with a
        // final error is described by hop.note instead.
        skipped.push_back(entry);
    }
    // No error recorded at this point means that the address list was empty.
    if (!last) {
        hop.status = core::status::error;
        hop.note = "连接失败";
        co_return core::Error("连接失败");
    }
    if (!skipped.empty()) hop.note = "已尝试 " + core::join(skipped, "、") + "。" + hop.note;
    co_return *last;
}

// Checks all options before any network use, then follows redirects one hop per turn. Rejected
// options return through failure() and carry no times; once the loop starts, every result goes
// through httpDone.
awaitable<Outcome> probeHTTP(const Context& ctx, const HTTPInput& in) {
    const auto start = Clock::now();
    auto version = normalizeHTTPVersion(in.Version);
    if (!version) co_return failure(version.error().message());

    std::string method = asciiUpper(core::trimSpace(in.Method));
    if (method.empty()) method = "GET";
    if (method != "GET" && method != "POST") co_return failure("HTTP 方法只支持 GET 和 POST");
    // A body given with GET is dropped here, before the size check, so it cannot cause a length
    // error.
    std::string body = method == "POST" ? in.Body : std::string();

    if (body.size() > maxBody || in.Referer.size() > maxHeaderText ||
        in.UserAgent.size() > maxHeaderText || in.Cookies.size() > maxHeaderText) {
        co_return failure("HTTP 选项超过长度限制");
    }
    // These texts become header lines as they are: a line break would end the header and let
    // the rest add headers or a whole request of its own choosing.
    for (const auto& [text, label] :
         {std::pair{&in.Referer, "Referer"}, std::pair{&in.UserAgent, "User-Agent"},
          std::pair{&in.Cookies, "Cookies"}}) {
        // The explicit length 3 is needed because a view built from the plain literal would end at
        // the zero byte and not search for it.
        if (text->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            co_return failure(std::string(label) + " 不能包含回车、换行或空字符");
        }
    }

    auto built = buildHTTPURL(in.Target, in.Port);
    if (!built) co_return failure(built.error().message());
    HTTPURL current = std::move(*built);

    if ((*version == "2" || *version == "3") && current.scheme() != "https") {
        co_return failure("强制 " + std::string(*version == "2" ? "HTTP/2" : "HTTP/3") +
                          " 需要 HTTPS，不会降级");
    }

    int limit = in.MaxRedirects;
    // MaxSet separates an explicit 0, which follows no redirect, from a limit that was not given,
    // which becomes 5.
    if (!in.MaxSet && limit == 0) limit = 5;
    if (limit < 0 || limit > 20) co_return failure("跳转次数需要在 0 到 20 之间");

    // A limit beyond a year would overflow the clock; no probe meaningfully waits that long.
    const Context pctx = ctx.withTimeout(
        std::min<nanoseconds>(effectiveTimeout(in.Timeout), std::chrono::hours(24 * 365)));
    // Fixed before the loop, because doHop compares each later host with the first one to decide
    // on the Resolve override.
    const std::string origin = current.host();

    nanoseconds dns{0}, connect{0}, tls{0}, ttfb{0};
    std::optional<IPAddress> addr;
    std::string proto;
    std::vector<std::string> chain;
    std::map<std::string, int> seen;
    int followed = 0;
    int attempts = 0;

    while (true) {
        const std::string here = current.text();
        // One URL may be requested three times; the fourth visit is a loop. With the default limit
        // of 5, a page redirecting to itself is caught here after three redirects, while two pages
        // redirecting to each other reach the redirect limit first.
        if (seen[here] >= 3) {
            co_return httpDone(start, dns, connect, tls, ttfb, addr, proto, 0, here, chain,
                               core::status::error, "跳转出现了循环");
        }
        ++seen[here];

        httpHop hop;
        hop.attempts = attempts;
        // The context is shared by all hops, so lookups, pacing waits and requests draw on a
        // single timeout rather than one per redirect.
        auto res = co_await doHop(pctx, in, current, method, body, *version, origin, hop);
        attempts = hop.attempts;
        dns += hop.dns;
        connect += hop.connect;
        tls += hop.tls;
        if (hop.addr) addr = hop.addr;
        if (!hop.version.empty()) proto = hop.version;
        if (!res) {
            co_return httpDone(start, dns, connect, tls, ttfb, addr, proto, 0, here, chain,
                               hop.status, hop.note);
        }
        const RoundTripResponse& r = *res;
        // DNS, connect and TLS times add up over the hops, but this one is replaced and counts
        // from the start of the probe. If headers arrive at 40 ms and, after a redirect, at 90 ms,
        // the result is 90. The hop's own value only tells whether a first byte was measured.
        if (hop.ttfb.count() > 0) ttfb = r.headersAt - start;
        const int code = r.head.status;
        // Each answered hop is listed, the final one too, so the redirects detail has one entry
        // even when nothing redirected.
        chain.push_back(std::to_string(code) + " " + here);

        if (code >= 300 && code <= 399 && !r.head.location.empty()) {
            if (followed < limit) {
                auto next = resolveReference(current, r.head.location);
                if (!next || next->host().empty() ||
                    (next->scheme() != "http" && next->scheme() != "https")) {
                    co_return httpDone(start, dns, connect, tls, ttfb, addr, proto, code, here,
                                       chain, core::status::error, "跳转地址无效");
                }
                // These three codes continue as GET without a body. Others, such as 307 and 308,
                // repeat the method and the body at the new address.
                if (code == 301 || code == 302 || code == 303) {
                    method = "GET";
                    body.clear();
                }
                ++followed;
                current = std::move(*next);
                continue;
            }
            co_return httpDone(start, dns, connect, tls, ttfb, addr, proto, code, here, chain,
                               core::status::error,
                               "超过了最多 " + std::to_string(limit) + " 次跳转");
        }

        std::string note = "HTTP " + std::to_string(code);
        // An error code from the server still counts as a successful probe, since the server was
        // reached and answered; the note says so.
        if (code >= 400) note += "。这是服务器返回的状态，不是丢包";
        Outcome o = httpDone(start, dns, connect, tls, ttfb, addr, proto, code, here, chain,
                             core::status::ok, note);
        // A new hop is created each turn, so only a fallback on the final hop is reported.
        if (!hop.fallback.empty())
            o.Detail = core::withDetail(o.Detail, {{"fallback", hop.fallback}});
        o.HasRtt = true;
        // The round trip covers the whole probe, with lookups, pacing and redirects. Failed
        // outcomes do not get one here.
        o.Rtt = Clock::now() - start;
        co_return o;
    }
}

awaitable<Outcome> httpProbe::Probe(const Context& ctx) {
    // Works on a copy, so the preferred address set for this run does not alter the stored spec.
    HTTPInput in = spec.HTTP;
    in.Preferred = dialIP(spec);
    Outcome o = co_await probeHTTP(ctx, in);
    if (spec.state) {
        // Cleared first, so that after a failed probe the shared state does not keep the address
        // of an earlier success.
        spec.state->used.reset();
        if (o.Status == core::status::ok) {
            if (auto a = parseIP(o.detail("address"))) spec.state->used = *a;
        }
    }
    co_return o;
}

std::unique_ptr<prober> newHTTPProber(const jobSpec& spec) {
    return std::make_unique<httpProbe>(spec);
}

}  // namespace tw::server
