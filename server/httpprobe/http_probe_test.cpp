// Tests of the HTTP probe against a scripted plain HTTP server and caddy over TLS.
#include "server/httpprobe/http_probe.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "core/text.hpp"
#include "server/httpprobe/http_test_peers.hpp"
#include "server/selection/dial_state.hpp"
#include "tests/e2e/support/process.hpp"

namespace tw::server {
namespace {

using testpeers::Caddy;
using testpeers::PlainServer;
using Reply = PlainServer::Reply;
using Request = PlainServer::Request;

// Runs one probe to its end on an I/O context of its own. io.run() returns when no work is left,
// so by then the completion handler has filled `out`, which the last line relies on. An exception
// leaving the probe is rethrown in the handler, comes out of io.run() and fails the test.
Outcome runProbe(const HTTPInput& in, Context ctx = Context()) {
    asio::io_context io;
    std::optional<Outcome> out;
    // probeHTTP takes both arguments by reference. They are parameters of this function and
    // io.run() is called in the same frame, so they outlive the coroutine.
    asio::co_spawn(io, probeHTTP(ctx, in), [&](std::exception_ptr e, Outcome o) {
        if (e) std::rethrow_exception(e);
        out = std::move(o);
    });
    io.run();
    return *out;
}

// The starting point that tests adjust: both families on, and private addresses allowed because
// the test servers listen on loopback. Tests of the safety rules set CheckSafety themselves. Five
// seconds bound a probe that would otherwise hang.
HTTPInput input(const std::string& target) {
    HTTPInput in;
    in.Target = target;
    in.Allow4 = true;
    in.Allow6 = true;
    in.AllowPrivate = true;
    in.Timeout = std::chrono::seconds(5);
    return in;
}

// No trailing slash, so a path can be appended directly. Used bare, it still yields a full URL,
// since the probe adds "/" for an empty path.
std::string base(const PlainServer& s) {
    return "http://127.0.0.1:" + std::to_string(s.port);
}

// Answers with fixed addresses per name, or a not-found error.
class FakeResolver : public Resolver {
  public:
    // The order within a list matters: it is the order in which the probe tries the addresses when
    // nothing is preferred.
    std::map<std::string, AddressList> names;
    awaitable<core::Result<AddressList>> LookupIPAddr(const Context&,
                                                      const std::string& host) override {
        // The stored list is returned whole, whatever the families of its addresses. The error
        // wraps errDNSNotFound, and that identity, not its text, is what lets an unknown name end
        // as status "dns".
        if (auto it = names.find(host); it != names.end()) co_return it->second;
        co_return core::Error::wrapping(errDNSNotFound, "lookup " + host + ": no such host");
    }
};

// Dereferences the parse result without a check, so it takes valid address literals only.
IPAddress ip(const char* text) {
    return *parseIP(text);
}

// Two readings of version text that differ in strictness: what a user may ask for, and what a
// response says. "HTTP/2.0" is refused as a request option but accepted as the protocol of a
// response, where it becomes "2".
TEST(HTTPProbeOptions, VersionNames) {
    const std::pair<const char*, const char*> ok[] = {
        {"", "auto"}, {" AUTO ", "auto"}, {"1.1", "1.1"}, {"HTTP/1.1", "1.1"},
        {"2", "2"},   {"HTTP/2", "2"},    {"3", "3"},     {"http/3", "3"},
    };
    for (const auto& [in, want] : ok) {
        auto v = normalizeHTTPVersion(in);
        ASSERT_TRUE(v.ok()) << in;
        EXPECT_EQ(*v, want);
    }
    // A refused name gives one fixed message that lists the choices, whatever was typed.
    for (const char* bad : {"h2", "1.0", "HTTP/2.0", "4"}) {
        auto v = normalizeHTTPVersion(bad);
        ASSERT_FALSE(v.ok()) << bad;
        EXPECT_EQ(v.error().message(), "HTTP 版本需要是自动、1.1、2 或 3");
    }
    // Unknown protocol text is passed on in upper case ("spdy" gives "SPDY") and is not an error,
    // so an odd answer can still be reported.
    const std::pair<const char*, const char*> protos[] = {
        {"HTTP/1.1", "1.1"}, {"HTTP/1.0", "1.0"},   {"HTTP/2.0", "2"}, {"HTTP/2", "2"},
        {"HTTP/3.0", "3"},   {" http/1.1 ", "1.1"}, {"spdy", "SPDY"},
    };
    for (const auto& [in, want] : protos) EXPECT_EQ(canonicalProto(in), want) << in;
}

// The port argument is a fallback. A port in the target wins (9000 over 8080), and 0 means the
// scheme's own default, 80 or 443. Anything else outside 1 to 65535 is an error, whether it came
// from the target or from the argument.
TEST(HTTPProbeOptions, BuildURL) {
    struct Case {
        const char* target;
        int port;
        const char* want;  // URL, or the error text
        bool ok;
    };
    // Edge cases held here: a bare IPv6 literal is taken as a host, not as host and port, and
    // gains brackets; a trailing colon counts as no port; the scheme is lower-cased while the host
    // keeps its case; a space is escaped in the path but refused in the host.
    const Case cases[] = {
        {"example.com", 0, "http://example.com:80/", true},
        {" example.com ", 8080, "http://example.com:8080/", true},
        {"example.com:9000/x?y=1", 8080, "http://example.com:9000/x?y=1", true},
        {"2001:db8::1", 0, "http://[2001:db8::1]:80/", true},
        {"[2001:db8::1]:8443/p", 0, "http://[2001:db8::1]:8443/p", true},
        {"https://example.com", 0, "https://example.com:443/", true},
        {"HTTPS://Example.com/a b", 0, "https://Example.com:443/a%20b", true},
        {"example.com:", 0, "http://example.com:80/", true},
        {"", 0, "请填写目标地址", false},
        {"   ", 0, "请填写目标地址", false},
        {"ftp://example.com", 0, "HTTP 目标需要是主机名或 http/https 网址", false},
        {"http://", 0, "HTTP 目标需要是主机名或 http/https 网址", false},
        {"http://exa mple.com/", 0, "HTTP 目标需要是主机名或 http/https 网址", false},
        {"example.com:0", 0, "端口需要在 1 到 65535 之间", false},
        {"example.com:70000", 0, "端口需要在 1 到 65535 之间", false},
        {"example.com", 70000, "端口需要在 1 到 65535 之间", false},
        {"example.com", -1, "端口需要在 1 到 65535 之间", false},
    };
    for (const auto& c : cases) {
        auto u = buildHTTPURL(c.target, c.port);
        ASSERT_EQ(u.ok(), c.ok) << c.target;
        EXPECT_EQ(u.ok() ? u->text() : u.error().message(), c.want) << c.target;
    }
}

// Values are rounded, not cut: 1234567 ns is 1.234567 ms and prints as 1.235. Minus 5 ns is
// clamped to 0.000, and 1500 ms stays in milliseconds with its three zeros.
TEST(HTTPProbeOptions, PutMsHasThreeDecimals) {
    core::Detail d;
    putMs(d, "a", std::chrono::nanoseconds(1234567));
    putMs(d, "b", std::chrono::nanoseconds(-5));
    putMs(d, "c", std::chrono::milliseconds(1500));
    putMs(d, "d", std::chrono::nanoseconds(0));
    EXPECT_EQ(d["a"], "1.235");
    EXPECT_EQ(d["b"], "0.000");
    EXPECT_EQ(d["c"], "1500.000");
    EXPECT_EQ(d["d"], "0.000");
}

// Each error is checked for its status, its note and whether another address is tried. A forbidden
// target, a closed family, a failed lookup and an ended probe stop the hop; a failure of one
// connection moves on to the next address.
TEST(HTTPProbeOptions, ClassifyAndRetry) {
    struct Case {
        core::Error err;
        std::string version;
        const char* status;
        const char* note;
        bool retry;
    };
    const core::Error forbidden =
        core::Error::wrapping(errForbiddenTarget, "forbidden target: 10.0.0.1");
    const core::Error family = core::Error::wrapping(errFamily, "目标是 IPv6 地址，但 IPv6 已关闭");
    const core::Error dns = core::Error::wrapping(errDNSNotFound, "lookup x: no such host");
    const core::Error refused = core::Error::wrapping(errRefused, "connection refused");
    const core::Error tls("SSL certificate problem");
    // errDeadline and errNetTimeout share status and note but not the retry: the first means the
    // probe's own time is gone, the second that one connection timed out. The forced version
    // matters for the plain TLS error alone: 2 and 3 turn it into a version refusal, while a
    // refused connection keeps its note under version 2.
    const Case cases[] = {
        {forbidden, "auto", "error",
         "远程节点默认不探测本机、内网、链路本地或云元数据地址。管理员开放局域网后才能测这些地址",
         false},
        {family, "2", "error", "目标是 IPv6 地址，但 IPv6 已关闭", false},
        {dns, "3", "dns", "域名无法解析", false},
        {core::Error::of(errDeadline), "auto", "timeout", "连接超时", false},
        {core::Error::of(errCanceled), "2", "timeout", "连接超时", false},
        {refused, "auto", "refused", "连接被拒绝", true},
        {refused, "2", "refused", "连接被拒绝", true},
        {core::Error::wrapping(errNetTimeout, "timed out"), "3", "timeout", "连接超时", true},
        {tls, "auto", "error", "连接失败", true},
        {tls, "1.1", "error", "连接失败", true},
        {tls, "2", "error", "服务器不支持 HTTP/2，已按设置失败，没有降级", true},
        {tls, "3", "error", "服务器不支持 HTTP/3，已按设置失败，没有降级", true},
        {core::Error("服务器没有使用 HTTP/1.1，已按设置失败，没有降级"), "1.1", "error",
         "服务器没有使用 HTTP/1.1，已按设置失败，没有降级", true},
    };
    for (const auto& c : cases) {
        // Connection errors go through the lookup classifier too, so it has to give a sensible
        // answer for errors that no lookup produced.
        const StatusNote got = classifyHTTPLookup(c.err, c.version);
        EXPECT_EQ(got.status, c.status) << c.err.message();
        EXPECT_EQ(got.note, c.note) << c.err.message();
        EXPECT_EQ(retryHTTP(&c.err), c.retry) << c.err.message();
    }
    EXPECT_FALSE(retryHTTP(nullptr));
    EXPECT_EQ(classifyHTTPDial(nullptr, "auto").note, "连接失败");
}

// Each case breaks one option and expects its exact note. The outcome has status "error" and
// carries no detail, unlike a failed connection, which reports at least the address and the URL.
TEST(HTTPProbeOptions, InvalidOptionsFailBeforeAnyNetworkActivity) {
    struct Case {
        std::function<void(HTTPInput&)> change;
        const char* note;
    };
    // The lengths are 64 KiB plus one for the body and 4 KiB plus one for the header texts.
    // Forcing HTTP/2 or HTTP/3 on an http URL is refused here as well, because both are offered
    // over TLS only.
    const Case cases[] = {
        {[](HTTPInput& in) { in.Version = "h2"; }, "HTTP 版本需要是自动、1.1、2 或 3"},
        {[](HTTPInput& in) { in.Method = "put"; }, "HTTP 方法只支持 GET 和 POST"},
        {[](HTTPInput& in) {
             // The case expects the length note, not the method note, for a method typed in lower
             // case with spaces around it.
             in.Method = " post ";
             in.Body = std::string(65537, 'x');
         },
         "HTTP 选项超过长度限制"},
        {[](HTTPInput& in) { in.Referer = std::string(4097, 'r'); }, "HTTP 选项超过长度限制"},
        {[](HTTPInput& in) { in.UserAgent = std::string(4097, 'u'); }, "HTTP 选项超过长度限制"},
        {[](HTTPInput& in) { in.Cookies = std::string(4097, 'c'); }, "HTTP 选项超过长度限制"},
        {[](HTTPInput& in) { in.Target = ""; }, "请填写目标地址"},
        {[](HTTPInput& in) { in.Version = "HTTP/2"; }, "强制 HTTP/2 需要 HTTPS，不会降级"},
        {[](HTTPInput& in) { in.Version = "3"; }, "强制 HTTP/3 需要 HTTPS，不会降级"},
        {[](HTTPInput& in) {
             // MaxSet tells a chosen limit from an untouched one. The next case leaves it unset
             // and -1 is still refused, so the range check does not depend on the flag.
             in.MaxRedirects = 21;
             in.MaxSet = true;
         },
         "跳转次数需要在 0 到 20 之间"},
        {[](HTTPInput& in) { in.MaxRedirects = -1; }, "跳转次数需要在 0 到 20 之间"},
    };
    for (const auto& c : cases) {
        // Nothing listens there: any network activity would show up as a refusal.
        HTTPInput in = input("http://127.0.0.1:1/");
        // Applied to a fresh input in each round, so the changes do not add up.
        c.change(in);
        const Outcome o = runProbe(in);
        EXPECT_EQ(o.Status, "error") << c.note;
        EXPECT_EQ(o.Kind, "query");
        EXPECT_EQ(o.Note, c.note);
        // No detail at all: the probe ended before its first hop had anything to report.
        EXPECT_FALSE(o.Detail) << c.note;
        EXPECT_FALSE(o.HasRtt);
    }
}

// Header texts go into the request as they are, so a line break or NUL in them could add
// headers or a whole second request: such a value is refused before anything is sent.
TEST(HTTPProbeOptions, HeaderTextsWithLineBreaksOrNulAreRefused) {
    // A live server that would answer "ok", so its empty request list later shows that nothing was
    // sent.
    PlainServer server([](const Request&) { return Reply{}; });
    // A pointer to the member lets one loop set the same values in three different fields.
    struct Field {
        std::string HTTPInput::*member;
        const char* note;
    };
    const Field fields[] = {
        {&HTTPInput::Referer, "Referer 不能包含回车、换行或空字符"},
        {&HTTPInput::UserAgent, "User-Agent 不能包含回车、换行或空字符"},
        {&HTTPInput::Cookies, "Cookies 不能包含回车、换行或空字符"},
    };
    const std::string smuggled =
        "a\r\n\r\nPOST /admin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    // The string with the NUL inside is built with an explicit length of 3. From the plain literal
    // it would end at the NUL and become "a", which is a valid value.
    const std::string bad[] = {
        "a\r\nX-Injected: 1", smuggled, "a\rb", "a\nb", std::string("a\0b", 3), "\n",
        std::string(1, '\0')};
    for (const auto& f : fields) {
        for (const auto& value : bad) {
            // Two targets give two proofs. The live server would record a request, and the closed
            // port would turn a connection attempt into a refusal with detail. Three fields, seven
            // values and two targets make 42 probes.
            for (const std::string& target :
                 {base(server) + "/", std::string("http://127.0.0.1:1/")}) {
                HTTPInput in = input(target);
                in.*f.member = value;
                const Outcome o = runProbe(in);
                EXPECT_EQ(o.Status, "error") << f.note;
                EXPECT_EQ(o.Kind, "query");
                EXPECT_EQ(o.Note, f.note);
                EXPECT_FALSE(o.Detail) << f.note;
            }
        }
    }
    // Has to come before the valid probe below, which adds a request to the same list.
    EXPECT_TRUE(server.requests().empty());

    // Tabs and other text pass unchanged.
    HTTPInput fine = input(base(server) + "/");
    fine.Referer = "http://example.test/\tx";
    // Text outside ASCII is sent as its raw UTF-8 bytes, and the server must see the same bytes.
    fine.UserAgent = "探测 1.0";
    fine.Cookies = "a=1; b=2";
    EXPECT_EQ(runProbe(fine).Status, "ok");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers.at("referer"), "http://example.test/\tx");
    EXPECT_EQ(seen[0].headers.at("user-agent"), "探测 1.0");
    EXPECT_EQ(seen[0].headers.at("cookie"), "a=1; b=2");
}

// The probe measures whether and how fast a server answers, so a 404 is a success with a round
// trip time. The note adds a sentence saying that the code is not packet loss.
TEST(HTTPProbePlain, FinalErrorStatusIsOkWithPhaseDetail) {
    PlainServer server([](const Request&) { return Reply{404, {}, "missing"}; });
    const Outcome o = runProbe(input(base(server) + "/nothing"));
    EXPECT_EQ(o.Status, "ok");
    EXPECT_EQ(o.Kind, "query");
    EXPECT_EQ(o.Note, "HTTP 404。这是服务器返回的状态，不是丢包");
    EXPECT_TRUE(o.HasRtt);
    EXPECT_GT(o.Rtt.count(), 0);
    EXPECT_EQ(o.detail("statusCode"), "404");
    EXPECT_EQ(o.detail("httpVersion"), "1.1");
    EXPECT_EQ(o.detail("finalUrl"), base(server) + "/nothing");
    // The chain ends with the final response, so even a probe without redirects has one entry,
    // "code URL".
    EXPECT_EQ(o.detail("redirects"), "404 " + base(server) + "/nothing");
    EXPECT_EQ(o.detail("address"), "127.0.0.1");
    EXPECT_EQ(o.detail("family"), "IPv4");
    // The phase keys are present even when a phase did not happen. Plain HTTP has no TLS phase and
    // reports tlsMs as 0.000 instead of leaving the key out.
    const std::regex ms("^[0-9]+\\.[0-9]{3}$");
    for (const char* key : {"dnsMs", "connectMs", "tlsMs", "ttfbMs", "totalMs"}) {
        EXPECT_TRUE(std::regex_match(o.detail(key), ms)) << key << "=" << o.detail(key);
    }
    EXPECT_EQ(o.detail("tlsMs"), "0.000");
    EXPECT_NE(o.detail("ttfbMs"), "0.000");
    // Unlike the phases, this key exists only when an address was skipped before the one that
    // answered.
    EXPECT_FALSE(o.Detail->count("fallback"));

    // A target without a path is requested too and gives the same 404 note. A 200 gets the bare
    // code with no added sentence.
    const Outcome fine = runProbe(input(base(server)));
    EXPECT_EQ(fine.Note, "HTTP 404。这是服务器返回的状态，不是丢包");
    PlainServer okServer([](const Request&) { return Reply{200, {}, "fine"}; });
    EXPECT_EQ(runProbe(input(base(okServer))).Note, "HTTP 200");
}

// The target has no scheme, so it is read as http. The Host header must carry the port because it
// is not the default one.
TEST(HTTPProbePlain, RequestHeadersAndHostWithPort) {
    PlainServer server([](const Request&) { return Reply{}; });
    HTTPInput in = input("127.0.0.1:" + std::to_string(server.port) + "/p?q=1");
    in.Referer = "https://ref.example/";
    in.UserAgent = "probe-agent";
    in.Cookies = "a=1; b=2";
    ASSERT_EQ(runProbe(in).Status, "ok");
    // Emptied fields behave differently: the user agent falls back to defaultUserAgent, while
    // Referer and Cookie are left out of the request entirely.
    in.Referer = in.UserAgent = in.Cookies = "";
    ASSERT_EQ(runProbe(in).Status, "ok");
    // The probes ran one after the other, so index 0 is the request with the three headers and
    // index 1 the one without.
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/p?q=1");
    EXPECT_EQ(reqs[0].headers.at("host"), "127.0.0.1:" + std::to_string(server.port));
    EXPECT_EQ(reqs[0].headers.at("referer"), "https://ref.example/");
    EXPECT_EQ(reqs[0].headers.at("user-agent"), "probe-agent");
    EXPECT_EQ(reqs[0].headers.at("cookie"), "a=1; b=2");
    EXPECT_EQ(reqs[1].headers.at("user-agent"), defaultUserAgent);
    EXPECT_FALSE(reqs[1].headers.count("referer"));
    EXPECT_FALSE(reqs[1].headers.count("cookie"));
}

// A POST passes a 307 unchanged and becomes a GET at the 302, losing its body and content type
// together. The relative location "c?x=1" is resolved against /b and gives /c?x=1.
TEST(HTTPProbePlain, RedirectsChangeMethodAsTheCodeSays) {
    PlainServer server([](const Request& r) {
        if (r.target == "/a") return Reply{307, {{"Location", "/b"}}, ""};
        if (r.target == "/b") return Reply{302, {{"Location", "c?x=1"}}, ""};
        return Reply{200, {}, "done"};
    });
    HTTPInput in = input(base(server) + "/a");
    in.Method = "post";
    in.Body = "payload";
    const Outcome o = runProbe(in);
    EXPECT_EQ(o.Status, "ok");
    // The chain pairs each code with the URL that returned it, not with the URL it points to.
    EXPECT_EQ(o.detail("redirects"), "307 " + base(server) + "/a -> 302 " + base(server) +
                                         "/b -> 200 " + base(server) + "/c?x=1");
    EXPECT_EQ(o.detail("finalUrl"), base(server) + "/c?x=1");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, "payload");
    EXPECT_EQ(reqs[0].headers.at("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].body, "payload");
    EXPECT_EQ(reqs[2].method, "GET");
    EXPECT_EQ(reqs[2].body, "");
    EXPECT_FALSE(reqs[2].headers.count("content-type"));

    // A GET never carries the body it was given.
    in = input(base(server) + "/c");
    // The method stays at its default here, so the body must have no effect, not even as a
    // Content-Length header.
    in.Body = "ignored";
    ASSERT_EQ(runProbe(in).Status, "ok");
    EXPECT_EQ(server.requests().back().body, "");
    EXPECT_FALSE(server.requests().back().headers.count("content-length"));
}

// Codes 301, 302 and 303 turn the POST into a GET without a body; 307 and 308 repeat the method
// and the body.
TEST(HTTPProbePlain, EachRedirectCodeKeepsOrDropsThePost) {
    struct Case {
        int code;
        const char* method;  // of the request that follows the redirect
        const char* body;
    };
    const Case cases[] = {
        {301, "GET", ""},      {302, "GET", ""},      {303, "GET", ""},
        {307, "POST", "form"}, {308, "POST", "form"},
    };
    for (const auto& c : cases) {
        // A new server for each code keeps the request list at two entries, so index 1 is the
        // request after the redirect. The handler refers to the loop's current case, which
        // outlives this server.
        PlainServer server([&](const Request& r) {
            if (r.target == "/from") return Reply{c.code, {{"Location", "/to"}}, ""};
            return Reply{200, {}, "there"};
        });
        HTTPInput in = input(base(server) + "/from");
        in.Method = "POST";
        in.Body = "form";
        const Outcome o = runProbe(in);
        EXPECT_EQ(o.Status, "ok") << c.code;
        EXPECT_EQ(o.detail("redirects"), std::to_string(c.code) + " " + base(server) +
                                             "/from -> 200 " + base(server) + "/to");
        const auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 2u) << c.code;
        EXPECT_EQ(reqs[1].target, "/to");
        EXPECT_EQ(reqs[1].method, c.method) << c.code;
        EXPECT_EQ(reqs[1].body, c.body) << c.code;
    }
}

// The same HTTP/1.0 answer is accepted under auto and refused when 1.1 is forced. Forcing means
// exactly that version, so an older answer fails just as a missing HTTP/2 does.
TEST(HTTPProbePlain, ForcedHTTP11RefusesAnHTTP10Answer) {
    PlainServer server([](const Request&) {
        Reply r;
        r.proto = "HTTP/1.0";
        return r;
    });
    HTTPInput in = input(base(server) + "/");
    Outcome o = runProbe(in);
    EXPECT_EQ(o.Status, "ok");
    EXPECT_EQ(o.detail("httpVersion"), "1.0");

    // The refusal is worth another address, so the one address tried is named.
    in.Version = "http/1.1";
    o = runProbe(in);
    EXPECT_EQ(o.Status, "error");
    EXPECT_EQ(o.Note, "已尝试 IPv4 127.0.0.1。服务器没有使用 HTTP/1.1，已按设置失败，没有降级");
    EXPECT_FALSE(o.HasRtt);
    // The server did answer, as the two recorded requests show, but a refused answer must not look
    // usable: its version, code and chain entry stay out of the detail, while the address tried is
    // kept.
    EXPECT_FALSE(o.Detail->count("httpVersion"));
    EXPECT_FALSE(o.Detail->count("statusCode"));
    EXPECT_FALSE(o.Detail->count("redirects"));
    EXPECT_EQ(o.detail("address"), "127.0.0.1");
    EXPECT_EQ(server.requests().size(), 2u);
}

// Runs one exchange on a fresh I/O context.
RoundTripResult roundTrip(const RoundTripRequest& req) {
    asio::io_context io;
    std::optional<RoundTripResult> out;
    const Context ctx = Context().withTimeout(std::chrono::seconds(10));
    // Version 3 takes the QUIC path and any other value the TCP path. Building the coroutine runs
    // none of it yet: it starts inside io.run(), with ctx and req still alive in this frame.
    auto call =
        req.version == "3" ? roundTripH3(ctx, req, nullptr) : roundTripTCP(ctx, req, nullptr);
    asio::co_spawn(io, std::move(call), [&](std::exception_ptr e, RoundTripResult r) {
        if (e) std::rethrow_exception(e);
        out = std::move(r);
    });
    io.run();
    return std::move(*out);
}

// The 200000-byte body is cut at 32768 bytes and the 1000-byte body is read whole, so a large page
// cannot stretch the probe. Stopping early is not an error: the status is still 200.
TEST(HTTPProbePlain, ReadsAtMost32KiBOfTheBody) {
    PlainServer server([](const Request& r) {
        return Reply{200, {}, std::string(r.target == "/big" ? 200000 : 1000, 'x')};
    });
    for (const auto& [path, want] :
         {std::pair<const char*, size_t>{"/big", 32768}, {"/small", 1000}}) {
        RoundTripRequest req;
        req.method = "GET";
        req.url = *buildHTTPURL(base(server) + path, 0);
        req.address = ip("127.0.0.1");
        req.version = "auto";
        const RoundTripResult r = roundTrip(req);
        // The message is streamed only when the assertion fails, so an empty error is not
        // dereferenced.
        ASSERT_FALSE(r.error) << r.error->message();
        EXPECT_EQ(r.response.head.status, 200);
        EXPECT_EQ(r.response.bodyBytes, want) << path;
    }
}

// One server offers each way a redirect can end: a loop, a location with a foreign scheme, one
// without a host, a redirect code without a location, and a countdown of known length.
TEST(HTTPProbePlain, RedirectLimitsLoopsAndBadLocations) {
    PlainServer server([](const Request& r) {
        if (r.target == "/loop") return Reply{302, {{"Location", "/loop"}}, ""};
        if (r.target == "/bad") return Reply{301, {{"Location", "ftp://example.com/"}}, ""};
        if (r.target == "/nohost") return Reply{301, {{"Location", "http:///x"}}, ""};
        if (r.target == "/empty") return Reply{301, {}, "no location"};
        // A prefix test. /hop5 redirects to /hop4 and so on down to /hop0, which answers 200, so
        // /hopN costs exactly N redirects.
        if (r.target.rfind("/hop", 0) == 0) {
            const int n = std::stoi(r.target.substr(4));
            if (n > 0) return Reply{301, {{"Location", "/hop" + std::to_string(n - 1)}}, ""};
        }
        return Reply{200, {}, "end"};
    });
    struct Case {
        std::string path;
        int max;
        bool set;
        const char* status;
        const char* note;
        const char* code;
    };
    // A limit of 0 means no redirects when `set` is true and the default of five when it is false:
    // /hop5 passes and /hop6 fails. Exceeding the limit or meeting a bad location keeps the 301 as
    // the code; the loop reports none. A 301 without a location is simply the final answer.
    const Case cases[] = {
        {"/hop1", 0, true, "error", "超过了最多 0 次跳转", "301"},
        {"/hop5", 0, false, "ok", "HTTP 200", "200"},
        {"/hop6", 0, false, "error", "超过了最多 5 次跳转", "301"},
        {"/hop6", 6, true, "ok", "HTTP 200", "200"},
        {"/bad", 0, false, "error", "跳转地址无效", "301"},
        {"/nohost", 0, false, "error", "跳转地址无效", "301"},
        {"/empty", 0, false, "ok", "HTTP 301", "301"},
        {"/loop", 0, false, "error", "跳转出现了循环", ""},
    };
    for (const auto& c : cases) {
        HTTPInput in = input(base(server) + c.path);
        in.MaxRedirects = c.max;
        in.MaxSet = c.set;
        const Outcome o = runProbe(in);
        EXPECT_EQ(o.Status, c.status) << c.path;
        EXPECT_EQ(o.Note, c.note) << c.path;
        EXPECT_EQ(o.detail("statusCode"), c.code) << c.path;
        // The round trip time is reported for successes alone, even though the failing cases here
        // also received responses.
        EXPECT_EQ(o.HasRtt, std::string(c.status) == "ok") << c.path;
    }
    // The loop: three requests of the same URL, then the fourth is refused.
    size_t loops = 0;
    // Counted before the next probe, which adds three more requests for /loop. The loop check ends
    // the chain after three redirects, before the default limit of five could.
    for (const auto& r : server.requests()) loops += r.target == "/loop" ? 1 : 0;
    EXPECT_EQ(loops, 3u);
    const Outcome loop = runProbe(input(base(server) + "/loop"));
    EXPECT_EQ(loop.detail("finalUrl"), base(server) + "/loop");
    EXPECT_EQ(loop.detail("redirects"), "302 " + base(server) + "/loop -> 302 " + base(server) +
                                            "/loop -> 302 " + base(server) + "/loop");
}

// The name ends in .invalid, which is reserved and does not resolve, so the first hop can only
// work through the given address. The redirect then leaves for another host and port.
TEST(HTTPProbePlain, ResolveAppliesToTheOriginHostOnly) {
    PlainServer other([](const Request&) { return Reply{200, {}, "other"}; });
    const std::string otherURL = "http://127.0.0.1:" + std::to_string(other.port) + "/there";
    PlainServer server([&](const Request&) { return Reply{302, {{"Location", otherURL}}, ""}; });
    HTTPInput in = input("http://origin.invalid:" + std::to_string(server.port) + "/start");
    // The spaces around the address are tolerated.
    in.Resolve = "  127.0.0.1 ";
    const Outcome o = runProbe(in);
    EXPECT_EQ(o.Status, "ok") << o.Note;
    EXPECT_EQ(o.detail("finalUrl"), otherURL);
    ASSERT_EQ(server.requests().size(), 1u);
    // Resolve changes where the connection goes, not what is asked for: the Host header still
    // holds the name and port of the URL.
    EXPECT_EQ(server.requests()[0].headers.at("host"),
              "origin.invalid:" + std::to_string(server.port));
}

// Addresses are tried in the resolver's order until one answers. Success after a skip is reported
// in "fallback"; when no address answers, the note lists those tried and then gives the failure.
TEST(HTTPProbePlain, AddressFallback) {
    PlainServer server([](const Request&) { return Reply{}; });
    auto resolver = std::make_shared<FakeResolver>();
    // Nothing listens on 127.0.0.2 and 127.0.0.3 at that port: they refuse.
    resolver->names["two.test"] = {ip("127.0.0.2"), ip("127.0.0.1")};
    resolver->names["dead.test"] = {ip("127.0.0.2"), ip("127.0.0.3")};
    const std::string port = std::to_string(server.port);

    HTTPInput in = input("http://two.test:" + port + "/");
    in.Resolver = resolver;
    Outcome o = runProbe(in);
    EXPECT_EQ(o.Status, "ok");
    EXPECT_EQ(o.detail("address"), "127.0.0.1");
    EXPECT_EQ(o.detail("fallback"), "已尝试 IPv4 127.0.0.2，随后改用 IPv4 127.0.0.1");

    // The preferred address moves to the front, so the refusing one is never tried and no fallback
    // is reported.
    in.Preferred = ip("127.0.0.1");
    o = runProbe(in);
    EXPECT_EQ(o.Status, "ok");
    EXPECT_FALSE(o.Detail->count("fallback"));

    in = input("http://dead.test:" + port + "/");
    in.Resolver = resolver;
    o = runProbe(in);
    EXPECT_EQ(o.Status, "refused");
    EXPECT_EQ(o.Note, "已尝试 IPv4 127.0.0.2、IPv4 127.0.0.3。连接被拒绝");
    // With no winner, the address shown is the last one tried. finalUrl is set as well, although
    // no response came.
    EXPECT_EQ(o.detail("address"), "127.0.0.3");
    EXPECT_FALSE(o.HasRtt);
    EXPECT_FALSE(o.Detail->count("statusCode"));
    EXPECT_EQ(o.detail("finalUrl"), "http://dead.test:" + port + "/");

    // A name that does not resolve is not retried elsewhere.
    in = input("http://nowhere.test:" + port + "/");
    in.Resolver = resolver;
    o = runProbe(in);
    // The lookup failed before an address was known, so the address is missing and the note names
    // none, yet the time spent on the lookup is still reported.
    EXPECT_EQ(o.Status, "dns");
    EXPECT_EQ(o.Note, "域名无法解析");
    EXPECT_FALSE(o.Detail->count("address"));
    EXPECT_TRUE(o.Detail->count("dnsMs"));
}

// Grants `grants` connection attempts, then reports the probe's time as spent.
awaitable<core::Status> grantAttempt(std::shared_ptr<int> asked, int grants) {
    if (++*asked > grants) co_return core::Error::of(errDeadline);
    co_return core::Status{};
}

// PaceAttempt is asked before each connection except the probe's first. The counter shared with
// the hook shows how often, first across the addresses of one hop and then across redirects.
TEST(HTTPProbePlain, EveryConnectionAfterTheFirstIsPaced) {
    // Thirty addresses where nothing listens at the port: each refuses in turn.
    const std::string port = std::to_string(e2e::freePort());
    auto resolver = std::make_shared<FakeResolver>();
    std::vector<std::string> tried;
    for (int i = 1; i <= 30; ++i) {
        const std::string a = "127.0.0." + std::to_string(i);
        resolver->names["many.test"].push_back(ip(a.c_str()));
        tried.push_back("IPv4 " + a);
    }
    // Pacing changes nothing of the outcome: every address is still tried, each after its grant.
    HTTPInput in = input("http://many.test:" + port + "/");
    in.Resolver = resolver;
    auto asked = std::make_shared<int>(0);
    // The lambda is not a coroutine itself; it passes its captured pointer to one. The coroutine
    // therefore does not depend on the lambda's captures staying alive.
    in.PaceAttempt = [asked](const Context&) { return grantAttempt(asked, 1000); };
    Outcome o = runProbe(in);
    EXPECT_EQ(o.Status, "refused");
    EXPECT_EQ(o.Note, "已尝试 " + core::join(tried, "、") + "。连接被拒绝");
    // Thirty addresses, 29 questions: the first connection starts without asking.
    EXPECT_EQ(*asked, 29);

    // A probe whose time runs out while it waits for the pace tries nothing more.
    *asked = 0;
    // One free attempt plus four grants make five addresses. The fifth question gets errDeadline,
    // so the status becomes "timeout" instead of the "refused" that those five addresses gave.
    in.PaceAttempt = [asked](const Context&) { return grantAttempt(asked, 4); };
    o = runProbe(in);
    EXPECT_EQ(o.Status, "timeout");
    EXPECT_EQ(o.Note,
              "已尝试 " +
                  core::join(std::vector<std::string>(tried.begin(), tried.begin() + 5), "、") +
                  "。连接超时");
    EXPECT_EQ(o.detail("address"), "127.0.0.5");

    // Redirects are connections too: a chain of three hops asks twice.
    PlainServer server([&](const Request& r) {
        if (r.target == "/3") return Reply{};
        return Reply{302, {{"Location", r.target == "/1" ? "/2" : "/3"}}, ""};
    });
    in = input(base(server) + "/1");
    *asked = 0;
    in.PaceAttempt = [asked](const Context&) { return grantAttempt(asked, 1000); };
    o = runProbe(in);
    EXPECT_EQ(o.Status, "ok") << o.Note;
    // /1, /2 and /3 take one connection each, and the first of them is free. The count runs over
    // the whole probe and does not start again at each hop.
    EXPECT_EQ(*asked, 2);
}

// Family and safety rules apply to the address about to be used, so they hold for the typed target
// and for redirect targets alike.
TEST(HTTPProbePlain, FamiliesAndSafetyOnEveryHop) {
    PlainServer server([](const Request& r) {
        if (r.target == "/meta")
            return Reply{302, {{"Location", "http://169.254.169.254/latest"}}, ""};
        return Reply{};
    });
    const std::string forbidden =
        "远程节点默认不探测本机、内网、链路本地或云元数据地址。管理员开放局域网后才能测这些地址";

    HTTPInput in = input(base(server));
    // With one family off, the note names the family of the literal. With both off, a different
    // note says that no probe can start at all.
    in.Allow4 = false;
    Outcome o = runProbe(in);
    EXPECT_EQ(o.Status, "error");
    EXPECT_EQ(o.Note, "目标是 IPv4 地址，但 IPv4 已关闭");
    in.Allow6 = false;
    EXPECT_EQ(runProbe(in).Note, "IPv4 和 IPv6 都已关闭，无法开始探测");

    in = input(base(server));
    in.CheckSafety = true;
    in.AllowPrivate = false;
    o = runProbe(in);
    EXPECT_EQ(o.Status, "error");
    EXPECT_EQ(o.Note, forbidden);
    // The refusal comes before the connection: the server has seen no request so far.
    EXPECT_TRUE(server.requests().empty());

    in.AllowPrivate = true;
    EXPECT_EQ(runProbe(in).Status, "ok");

    // An extra network opens loopback without opening every private address.
    in.AllowPrivate = false;
    // AllowPrivate stays false, so the listed network alone makes loopback reachable.
    in.Extra = {*parseCIDR("127.0.0.0/8")};
    EXPECT_EQ(runProbe(in).Status, "ok");

    // A redirect to the metadata address is refused like a first request would be.
    in = input(base(server) + "/meta");
    in.CheckSafety = true;
    // Allowing private addresses does not open the metadata address, which stays refused under the
    // safety rules.
    in.AllowPrivate = true;
    o = runProbe(in);
    EXPECT_EQ(o.Status, "error");
    EXPECT_EQ(o.Note, forbidden);
    // The chain holds the one response received, while finalUrl already names the refused target.
    // The status code is absent because the last hop had no response.
    EXPECT_EQ(o.detail("redirects"), "302 " + base(server) + "/meta");
    EXPECT_EQ(o.detail("finalUrl"), "http://169.254.169.254/latest");
    EXPECT_FALSE(o.Detail->count("statusCode"));

    // Blocked names are refused by name under the safety rules, and probed without them.
    in = input("http://localhost:" + std::to_string(server.port) + "/");
    // AllowPrivate is true from input(), so it is the name that is refused here, not the loopback
    // address behind it.
    in.CheckSafety = true;
    EXPECT_EQ(runProbe(in).Note, forbidden);
    in.CheckSafety = false;
    EXPECT_EQ(runProbe(in).Status, "ok");
}

// Two ways to end a probe that waits for an answer, its own timeout and a cancel from outside.
// Both give status "timeout" and the same note.
TEST(HTTPProbePlain, TimeoutAndCancellation) {
    // A listener that never accepts: the TCP handshake completes, no answer ever comes.
    asio::io_context io;
    // The kernel completes handshakes for a listening socket by itself, so this I/O context is
    // never run. Port 0 asks for a free port, which is read back for the URL.
    asio::ip::tcp::acceptor silent(io,
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string url =
        "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";

    HTTPInput in = input(url);
    in.Timeout = std::chrono::milliseconds(300);
    Outcome o = runProbe(in);
    EXPECT_EQ(o.Status, "timeout");
    // No list of tried addresses here: an expired probe is not worth another address, so the note
    // stays bare and the address appears only in the detail.
    EXPECT_EQ(o.Note, "连接超时");
    EXPECT_EQ(o.detail("address"), "127.0.0.1");

    // Long enough that only the cancel after 200 ms can be what ends the probe.
    in.Timeout = std::chrono::seconds(60);
    Context ctx;
    // The thread holds a copy of the context, and runProbe takes another. Copies share the cancel
    // state, so cancelling this one reaches the running probe.
    std::thread canceller([ctx] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ctx.cancel();
    });
    o = runProbe(in, ctx);
    canceller.join();
    EXPECT_EQ(o.Status, "timeout");
    EXPECT_EQ(o.Note, "连接超时");
}

// Covers the link between the prober and the shared dial state: the picker decides the first
// address, and the address that worked is written back to `used`.
TEST(HTTPProbePlain, ProberUsesAndRecordsTheSelectedAddress) {
    PlainServer server([](const Request&) { return Reply{}; });
    auto resolver = std::make_shared<FakeResolver>();
    resolver->names["two.test"] = {ip("127.0.0.2"), ip("127.0.0.1")};
    jobSpec spec;
    spec.Profile = "http";
    spec.HTTP = input("http://two.test:" + std::to_string(server.port) + "/");
    spec.HTTP.Resolver = resolver;
    // The prober keeps its own copy of the spec, but the state is a shared pointer, so the test
    // reads what the probe wrote.
    spec.state = std::make_shared<dialState>();
    spec.state->picker = newEndpointPicker({ip("127.0.0.1"), ip("127.0.0.2")});
    auto p = newHTTPProber(spec);

    asio::io_context io;
    std::optional<Outcome> out;
    const Context ctx;  // outlives the probe, which holds a reference to it
    asio::co_spawn(io, p->Probe(ctx), [&](std::exception_ptr, Outcome o) { out = o; });
    io.run();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Status, "ok");
    EXPECT_FALSE(out->Detail->count("fallback"));  // the picker's address went first
    ASSERT_TRUE(spec.state->used);
    EXPECT_EQ(*spec.state->used, ip("127.0.0.1"));
    EXPECT_TRUE(p->Close().ok());
    // Close holds no resources to release, so calling it again succeeds as well.
    EXPECT_TRUE(p->Close().ok());

    // A failed probe leaves no used address behind.
    auto& probe = static_cast<httpProbe&>(*p);
    probe.spec.HTTP.Target = "http://nowhere.test/";
    // After running out of work the context counts as stopped. Without the restart, run() would
    // return at once and `out` would still hold the first outcome.
    io.restart();
    asio::co_spawn(io, p->Probe(ctx), [&](std::exception_ptr, Outcome o) { out = o; });
    io.run();
    EXPECT_EQ(out->Status, "dns");
    // The address recorded by the first probe is cleared, so a later reader cannot mistake it for
    // the result of this one.
    EXPECT_FALSE(spec.state->used);
}

// One Caddy serves the whole suite: it is created before the first test and deleted after the
// last. The tests only send requests to it, so they share no changing state.
class HTTPProbeTLS : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { caddy = new Caddy(); }
    static void TearDownTestSuite() {
        delete caddy;
        caddy = nullptr;
    }
    // Caddy signs with its own local CA, which no system store knows, so its root certificate is
    // handed over as the trusted root. Tests of failed verification clear Roots again.
    static HTTPInput tlsInput(int port, const std::string& version) {
        HTTPInput in = input("https://localhost:" + std::to_string(port) + "/");
        in.Version = version;
        in.Roots = caddy->rootCert;
        return in;
    }
    static Caddy* caddy;
};
Caddy* HTTPProbeTLS::caddy = nullptr;

// Over TLS the empty version, auto, settles on HTTP/2 when the server offers it. It does not pick
// HTTP/3, which has to be asked for.
TEST_F(HTTPProbeTLS, EachVersion) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "2"}, {"1.1", "1.1"}, {"2", "2"}, {"3", "3"}};
    for (const auto& [version, want] : cases) {
        const Outcome o = runProbe(tlsInput(caddy->port, version));
        EXPECT_EQ(o.Status, "ok") << version << ": " << o.Note;
        EXPECT_EQ(o.Note, "HTTP 200");
        EXPECT_TRUE(o.HasRtt);
        EXPECT_EQ(o.detail("httpVersion"), want);
        EXPECT_EQ(o.detail("finalUrl"), caddy->url());
        EXPECT_NE(o.detail("tlsMs"), "0.000");
        EXPECT_NE(o.detail("connectMs"), "0.000");
        if (std::string(want) == "3") {
            // QUIC reports no phases of its own: connect and TLS both span the request.
            EXPECT_EQ(o.detail("connectMs"), o.detail("tlsMs"));
            // A successful HTTP/3 probe reports no first-byte time, so a zero here does not mean
            // failure: HasRtt is still true.
            EXPECT_EQ(o.detail("ttfbMs"), "0.000");
        } else {
            EXPECT_NE(o.detail("ttfbMs"), "0.000");
        }
    }
}

// The forced version holds along the chain: after the redirect the final response must use it too,
// and both URLs appear in the chain with their port.
TEST_F(HTTPProbeTLS, RedirectsOverEachVersion) {
    for (const char* version : {"1.1", "2", "3"}) {
        HTTPInput in = tlsInput(caddy->port, version);
        in.Target = caddy->url("/redirect");
        const Outcome o = runProbe(in);
        EXPECT_EQ(o.Status, "ok") << version << ": " << o.Note;
        EXPECT_EQ(o.detail("redirects"),
                  "302 " + caddy->url("/redirect") + " -> 200 " + caddy->url("/final"))
            << version;
        EXPECT_EQ(o.detail("finalUrl"), caddy->url("/final"));
        EXPECT_EQ(o.detail("httpVersion"), version);
    }
}

// Caddy forwards to a plain backend, so the test sees what arrives after each protocol has carried
// it. The backend is declared first and therefore outlives the proxy.
TEST(HTTPProbeTLSBackend, RequestsReachTheBackendOverEachVersion) {
    PlainServer backend([](const Request& r) {
        if (r.target == "/big") return Reply{200, {}, std::string(300000, 'b')};
        return Reply{201, {}, "made"};
    });
    Caddy proxy("reverse_proxy 127.0.0.1:" + std::to_string(backend.port));
    for (const char* version : {"1.1", "2", "3"}) {
        // The version goes into the query and the body, which ties each recorded request to the
        // probe that sent it.
        HTTPInput in = input(proxy.url("/submit?v=") + version);
        in.Version = version;
        in.Roots = proxy.rootCert;
        in.Method = "POST";
        in.Body = std::string("body over ") + version;
        in.Referer = "https://ref.example/";
        in.Cookies = "k=v";
        in.UserAgent = "agent/1";
        const Outcome o = runProbe(in);
        EXPECT_EQ(o.Status, "ok") << version << ": " << o.Note;
        EXPECT_EQ(o.Note, "HTTP 201");
        EXPECT_EQ(o.detail("httpVersion"), version);
    }
    // A large body is read only in part and the probe still ends.
    for (const char* version : {"1.1", "2", "3"}) {
        HTTPInput in = input(proxy.url("/big"));
        in.Version = version;
        in.Roots = proxy.rootCert;
        const Outcome o = runProbe(in);
        EXPECT_EQ(o.Status, "ok") << version << ": " << o.Note;
        EXPECT_EQ(o.Note, "HTTP 200");

        // The outcome has no byte count, so the same URL is fetched once more by a direct
        // exchange. The 300000-byte body must be cut at exactly maxBodyRead over each version.
        RoundTripRequest req;
        req.method = "GET";
        req.url = *buildHTTPURL(proxy.url("/big"), 0);
        req.address = ip("127.0.0.1");
        req.version = version;
        req.roots = proxy.rootCert;
        const RoundTripResult r = roundTrip(req);
        ASSERT_FALSE(r.error) << version << ": " << r.error->message();
        EXPECT_EQ(canonicalProto(r.response.head.proto), version);
        EXPECT_EQ(r.response.bodyBytes, maxBodyRead) << version;
    }
    auto reqs = backend.requests();
    // The three POSTs came first, in the order 1.1, 2, 3; the requests for /big follow and are
    // dropped. The position therefore gives the version expected below.
    reqs.resize(3);
    for (size_t i = 0; i < reqs.size(); ++i) {
        const std::string version = i == 0 ? "1.1" : i == 1 ? "2" : "3";
        EXPECT_EQ(reqs[i].method, "POST");
        EXPECT_EQ(reqs[i].target, "/submit?v=" + version);
        EXPECT_EQ(reqs[i].body, "body over " + version);
        EXPECT_EQ(reqs[i].headers.at("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(reqs[i].headers.at("referer"), "https://ref.example/");
        EXPECT_EQ(reqs[i].headers.at("cookie"), "k=v");
        EXPECT_EQ(reqs[i].headers.at("user-agent"), "agent/1");
    }
}

// Two HTTP/3 failures that must read differently: silence is a timeout, while a failed certificate
// check counts as a version refusal.
TEST_F(HTTPProbeTLS, HTTP3Failures) {
    // Nothing answers QUIC on the HTTP/1.1-only port: the handshake gives up after its idle limit.
    Outcome o = runProbe(tlsInput(caddy->h1Port, "3"));
    EXPECT_EQ(o.Status, "timeout");
    // This timeout belongs to one connection, not to the whole probe, so another address would be
    // tried and the note lists the one used.
    EXPECT_EQ(o.Note, "已尝试 IPv4 127.0.0.1。连接超时");
    HTTPInput in = tlsInput(caddy->port, "3");
    in.Roots.clear();
    o = runProbe(in);
    EXPECT_EQ(o.Status, "error");
    EXPECT_EQ(o.Note, "已尝试 IPv4 127.0.0.1。服务器不支持 HTTP/3，已按设置失败，没有降级");
    // Skipping verification alone turns the failure into a success, which shows that the
    // certificate was the cause.
    in.Insecure = true;
    EXPECT_EQ(runProbe(in).Status, "ok");
}

// The same HTTP/1.1-only port gives an error when version 2 is forced and a normal 1.1 answer
// under auto. Falling back is allowed only when no version was demanded.
TEST_F(HTTPProbeTLS, ForcedVersionNeverDowngrades) {
    // A version refusal is worth another address, so the one address tried is named.
    Outcome o = runProbe(tlsInput(caddy->h1Port, "2"));
    EXPECT_EQ(o.Status, "error");
    EXPECT_EQ(o.Note, "已尝试 IPv4 127.0.0.1。服务器不支持 HTTP/2，已按设置失败，没有降级");
    EXPECT_FALSE(o.Detail->count("httpVersion"));
    o = runProbe(tlsInput(caddy->h1Port, "auto"));
    EXPECT_EQ(o.Status, "ok");
    EXPECT_EQ(o.detail("httpVersion"), "1.1");
}

// One certificate failure, two notes: under auto it is a plain failed connection, under forced
// HTTP/2 it is worded as a version refusal. The note alone thus does not tell a bad certificate
// from a missing protocol.
TEST_F(HTTPProbeTLS, CertificateVerification) {
    HTTPInput in = tlsInput(caddy->port, "auto");
    in.Roots.clear();  // the system's roots do not know caddy's local CA
    Outcome o = runProbe(in);
    EXPECT_EQ(o.Status, "error");
    EXPECT_EQ(o.Note, "已尝试 IPv4 127.0.0.1。连接失败");
    in.Version = "2";
    EXPECT_EQ(runProbe(in).Note,
              "已尝试 IPv4 127.0.0.1。服务器不支持 HTTP/2，已按设置失败，没有降级");
    // Version 2 is still forced here, so success also shows that the server did support it and
    // that verification was what failed.
    in.Insecure = true;
    o = runProbe(in);
    EXPECT_EQ(o.Status, "ok");
    EXPECT_EQ(o.detail("httpVersion"), "2");
}

}  // namespace
}  // namespace tw::server
