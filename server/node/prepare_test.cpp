// Creation requests against the node's checks: defaults, limits, the order of refusals, the
// safety rules and address families, and the job specification a good request gives.
#include <gtest/gtest.h>

#include <functional>

#include "server/node/node.hpp"
#include "server/selection/dial_state.hpp"
#include "tests/e2e/support/asio_peers.hpp"

namespace tw::server {
namespace {

using namespace std::chrono_literals;
using tw::testing::IoThread;

// Names the tests resolve, without touching the system resolver.
class TableResolver : public Resolver {
  public:
    // Fixture fills this table before the first lookup. A host that is missing here is a failed
    // lookup, not an empty address list.
    std::map<std::string, AddressList> names;
    std::vector<std::string> asked;

    // The coroutine answers from the table without suspending. The context is left unnamed, so
    // cancellation has no effect on a lookup here.
    awaitable<core::Result<AddressList>> LookupIPAddr(const Context&,
                                                      const std::string& host) override {
        // The host is recorded before the search, so failed lookups are listed as well.
        asked.push_back(host);
        auto it = names.find(host);
        if (it == names.end()) {
            // The error wraps errDNSNotFound, so the node sees the kind of failure a real resolver
            // gives. The "unknown name" case takes this path: nowhere.test is not in the table,
            // and prepare answers 400 "dns".
            co_return core::Error::wrapping(errDNSNotFound, "lookup " + host + ": no such host");
        }
        // The list is copied out of the table, which stays intact for later cases that use the
        // same name.
        co_return it->second;
    }
};

// make_address throws on malformed text, so a mistyped address here ends the test with an
// exception instead of giving a wrong address.
IPAddress ip(const char* text) {
    return asio::ip::make_address(text);
}

// Members are destroyed in reverse order, so the node goes before the IoThread whose executor it
// was built on. Keep io declared first.
struct Fixture {
    IoThread io;
    std::shared_ptr<TableResolver> resolver = std::make_shared<TableResolver>();
    std::shared_ptr<Node> node;

    // The default arguments build the strict node: private targets closed and no extra networks.
    // The names cover both families (pub), IPv6 only (six), a private address (inside) and a
    // public address followed by a private one (mixed).
    explicit Fixture(bool allowPrivate = false, std::vector<IPNet> extra = {}) {
        node = newNode(io.ctx.get_executor(), "", allowPrivate, std::move(extra));
        // The table has to be in place before the first prepare, otherwise names such as pub.test
        // would not be looked up in it. The pointer is shared, so names added afterwards are
        // visible to the node too.
        node->Resolver = resolver;
        resolver->names["pub.test"] = {ip("93.184.216.34"), ip("2606:2800:220:1::1")};
        resolver->names["six.test"] = {ip("2606:2800:220:1::1")};
        resolver->names["inside.test"] = {ip("10.0.0.7")};
        // The public address comes first on purpose: a check that looked only at the first address
        // would let this name through.
        resolver->names["mixed.test"] = {ip("93.184.216.34"), ip("192.168.1.1")};
    }
    // Runs the coroutine on the IoThread and hands back its result, so the cases can call prepare
    // like a plain function.
    Prepared prepare(const createReq& r) { return io.run(node->prepare(Context(), r)); }
};

// This request is accepted unchanged, as the "defaults" case shows, so a refusal in a changed copy
// comes from the change. The target is a literal that is not in the resolver's table, so
// acceptance also shows that literals need no lookup. The interval, timeout, duration and packet
// size stay 0 and take the node's defaults.
createReq base() {
    createReq r;
    r.Target = "93.184.216.34";
    r.Port = 443;
    r.Profile = "tcp-connect";
    return r;
}

// One changed request and the exact answer expected for it. The message is compared in full, so
// rewording a refusal in the node means updating the text here too.
struct Refusal {
    std::string name;
    std::function<void(createReq&)> change;
    int status;
    std::string code;
    std::string message;
};

// One text serves literals, names, mixed address lists and the HTTP resolve option, so the answer
// does not depend on how the forbidden address was reached.
const std::string forbiddenText =
    "远程节点默认不探测本机、内网、链路本地或云元数据地址。管理员开放局域网后才能测这些地址";

// Most cases break one rule. Those with two faults pin down which check comes first, so reordering
// the checks in prepare fails here even if each check still works.
TEST(Prepare, RefusalsWithCodeStatusAndMessage) {
    const std::vector<Refusal> cases = {
        {"unknown profile", [](createReq& r) { r.Profile = "ping"; }, 400, "bad_profile",
         "不支持的探测类型"},
        {"profile case", [](createReq& r) { r.Profile = "TCP-CONNECT"; }, 400, "bad_profile",
         "不支持的探测类型"},
        {"profile before port",
         [](createReq& r) {
             // Both the profile and the port are bad, and the profile's code must be the one
             // reported.
             r.Profile = "";
             r.Port = 0;
         },
         400, "bad_profile", "不支持的探测类型"},
        {"port 0", [](createReq& r) { r.Port = 0; }, 400, "bad_port", "端口需要在 1 到 65535 之间"},
        {"port 65536", [](createReq& r) { r.Port = 65536; }, 400, "bad_port",
         "端口需要在 1 到 65535 之间"},
        {"port before interval",
         [](createReq& r) {
             // Port -1 and interval 1 are both out of range, and the port is reported first.
             r.Port = -1;
             r.IntervalMs = 1;
         },
         400, "bad_port", "端口需要在 1 到 65535 之间"},
        {"interval 199", [](createReq& r) { r.IntervalMs = 199; }, 400, "bad_interval",
         "发送间隔超出节点允许的范围"},
        {"interval 30001", [](createReq& r) { r.IntervalMs = 30001; }, 400, "bad_interval",
         "发送间隔超出节点允许的范围"},
        {"interval huge", [](createReq& r) { r.IntervalMs = INT64_MAX; }, 400, "bad_interval",
         "发送间隔超出节点允许的范围"},
        {"interval negative", [](createReq& r) { r.IntervalMs = -500; }, 400, "bad_interval",
         "发送间隔超出节点允许的范围"},
        {"timeout 99", [](createReq& r) { r.TimeoutMs = 99; }, 400, "bad_timeout",
         "超时超出节点允许的范围"},
        {"timeout 15001", [](createReq& r) { r.TimeoutMs = 15001; }, 400, "bad_timeout",
         "超时超出节点允许的范围"},
        {"duration 121", [](createReq& r) { r.DurationSec = 121; }, 400, "bad_duration",
         "探测时长超出节点允许的范围"},
        {"duration negative", [](createReq& r) { r.DurationSec = -1; }, 400, "bad_duration",
         "探测时长超出节点允许的范围"},
        {"packet 1401", [](createReq& r) { r.PacketSize = 1401; }, 400, "bad_size",
         "报文超过节点允许的大小"},
        {"echo token 33 bytes", [](createReq& r) { r.EchoToken = std::string(33, 'k'); }, 400,
         "bad_token", "目标回显口令最长 32 字节"},
        {"payload odd",
         [](createReq& r) {
             // Three digits cannot form whole bytes. The profile has to change as well, because
             // the payload is not required for tcp-connect: base() leaves it empty and passes.
             r.Profile = "custom-udp";
             r.PayloadHex = "abc";
         },
         400, "bad_payload", "自定义载荷需要是不超过上限的十六进制"},
        {"payload empty", [](createReq& r) { r.Profile = "custom-udp"; }, 400, "bad_payload",
         "自定义载荷需要是不超过上限的十六进制"},
        {"payload not hex",
         [](createReq& r) {
             // The length is even, so the digits themselves are what is refused.
             r.Profile = "custom-udp";
             r.PayloadHex = "zz";
         },
         400, "bad_payload", "自定义载荷需要是不超过上限的十六进制"},
        {"payload 1401 bytes",
         [](createReq& r) {
             // 2802 digits decode to 1401 bytes, one more than the 1400 accepted in the next test.
             r.Profile = "custom-udp";
             r.PayloadHex = std::string(2 * 1401, 'a');
         },
         400, "bad_payload", "自定义载荷需要是不超过上限的十六进制"},
        {"expect not hex",
         [](createReq& r) {
             // The payload is valid here, so the refusal comes from the expected response. "0x"
             // has an even length, but x is not a hex digit, so a prefix is not accepted. The code
             // is the same as for a bad payload and only the message differs.
             r.Profile = "custom-udp";
             r.PayloadHex = "01";
             r.ExpectHex = "0x";
         },
         400, "bad_payload", "预期响应需要是十六进制"},
        {"http empty target",
         [](createReq& r) {
             // A blank HTTP target is treated as empty. The message differs from the one
             // tcp-connect gives for an empty target further down, although the code is the same.
             r.Profile = "http";
             r.Target = " ";
         },
         400, "bad_target", "请填写目标地址"},
        {"http bad scheme",
         [](createReq& r) {
             // The host resolves to public addresses, which leaves the scheme as the reason for
             // refusal.
             r.Profile = "http";
             r.Target = "ftp://pub.test/";
         },
         400, "bad_target", "HTTP 目标需要是主机名或 http/https 网址"},
        {"http version",
         [](createReq& r) {
             r.Profile = "http";
             r.Target = "pub.test";
             r.HTTP.Version = "4";
         },
         400, "bad_profile", "HTTP 版本需要是自动、1.1、2 或 3"},
        {"http method",
         [](createReq& r) {
             // A bad method answers "bad_request", while a bad HTTP version answers "bad_profile".
             r.Profile = "http";
             r.Target = "pub.test";
             r.HTTP.Method = "put";
         },
         400, "bad_request", "HTTP 方法只支持 GET 和 POST"},
        {"unknown name", [](createReq& r) { r.Target = "nowhere.test"; }, 400, "dns",
         "域名无法解析"},
        {"loopback literal", [](createReq& r) { r.Target = "127.0.0.1"; }, 403, "forbidden_target",
         forbiddenText},
        {"localhost name", [](createReq& r) { r.Target = "localhost"; }, 403, "forbidden_target",
         forbiddenText},
        {"private by name", [](createReq& r) { r.Target = "inside.test"; }, 403, "forbidden_target",
         forbiddenText},
        {"mixed public and private", [](createReq& r) { r.Target = "mixed.test"; }, 403,
         "forbidden_target", forbiddenText},
        {"http resolve option is checked too",
         [](createReq& r) {
             // The target itself is public and only the resolve option leads inside, so checking
             // the target alone would miss it. The spaces matter too: the table has no key with
             // spaces, so a 403 instead of "dns" shows that the name is trimmed before the lookup.
             r.Profile = "http";
             r.Target = "pub.test";
             r.HTTP.Resolve = " inside.test ";
         },
         403, "forbidden_target", forbiddenText},
        {"empty target", [](createReq& r) { r.Target = ""; }, 400, "bad_target", "目标地址无效"},
        {"IPv4 switched off", [](createReq& r) { r.AllowIPv4 = false; }, 400, "bad_family",
         "目标是 IPv4 地址，但 IPv4 已关闭"},
        {"both families off",
         [](createReq& r) {
             // The target is an IPv4 literal, so the "IPv4 switched off" message would fit as
             // well. The more general message must win when both families are off.
             r.AllowIPv4 = false;
             r.AllowIPv6 = false;
         },
         400, "bad_family", "IPv4 和 IPv6 都已关闭，无法开始探测"},
        {"no address left",
         [](createReq& r) {
             // The lookup succeeds but gives only IPv6, so filtering leaves an empty list. That is
             // reported as a family problem, not as a DNS failure.
             r.Target = "six.test";
             r.AllowIPv6 = false;
         },
         400, "bad_family", "解析到的地址都不在已打开的地址族里"},
    };
    // One strict node serves all the cases, while each case starts from a fresh base() so changes
    // do not add up.
    Fixture f;
    for (const auto& c : cases) {
        createReq r = base();
        c.change(r);
        const Prepared p = f.prepare(r);
        // These two are ASSERTs because the lines below dereference p.error. A failure here ends
        // the whole test, whereas a wrong status, code or message lets the remaining cases run.
        ASSERT_FALSE(p.ok()) << c.name;
        ASSERT_TRUE(p.error) << c.name;
        EXPECT_EQ(p.error->status, c.status) << c.name;
        EXPECT_EQ(p.error->code, c.code) << c.name;
        EXPECT_EQ(p.error->message(), c.message) << c.name;
    }
}

// The counterpart of Refusal: check receives the specification only after prepare has succeeded.
struct Accepted {
    std::string name;
    std::function<void(createReq&)> change;
    std::function<void(const jobSpec&)> check;
};

TEST(Prepare, DefaultsBoundsAndTheSpec) {
    const std::vector<Accepted> cases = {
        {"defaults", [](createReq&) {},
         [](const jobSpec& s) {
             // The request carried 0 for these four values, so the numbers are the node's own
             // defaults. A family switch that is missing from the request counts as allowed.
             EXPECT_EQ(s.Interval, 500ms);
             EXPECT_EQ(s.Timeout, 1500ms);
             EXPECT_EQ(s.Duration, 60s);
             EXPECT_EQ(s.PacketSize, 128);
             EXPECT_EQ(s.Host, "93.184.216.34");
             EXPECT_EQ(s.Port, 443);
             EXPECT_EQ(s.Profile, "tcp-connect");
             EXPECT_TRUE(s.Allow4);
             EXPECT_TRUE(s.Allow6);
         }},
        {"lowest bounds",
         [](createReq& r) {
             // 199 ms and 99 ms are refused in the previous test, so these are the exact lower
             // edges. For the duration, -1 is refused and 0 means the default, which makes 1 the
             // smallest explicit value.
             r.IntervalMs = 200;
             r.TimeoutMs = 100;
             r.DurationSec = 1;
             r.Port = 1;
         },
         [](const jobSpec& s) {
             EXPECT_EQ(s.Interval, 200ms);
             EXPECT_EQ(s.Timeout, 100ms);
             EXPECT_EQ(s.Duration, 1s);
         }},
        {"highest bounds",
         [](createReq& r) {
             // Each value is one below a refused one: 30001, 15001, 121, 1401, 65536 and a 33-byte
             // token.
             r.IntervalMs = 30000;
             r.TimeoutMs = 15000;
             r.DurationSec = 120;
             r.PacketSize = 1400;
             r.Port = 65535;
             r.EchoToken = std::string(32, 'k');
         },
         [](const jobSpec& s) {
             EXPECT_EQ(s.Interval, 30s);
             EXPECT_EQ(s.Timeout, 15s);
             EXPECT_EQ(s.Duration, 120s);
             EXPECT_EQ(s.PacketSize, 1400);
             // Index 31 is the last byte of the longest token, so a copy that stopped one byte
             // short would show here.
             EXPECT_EQ(s.Echo[31], 'k');
         }},
        {"negative packet size passes", [](createReq& r) { r.PacketSize = -5; },
         [](const jobSpec& s) { EXPECT_EQ(s.PacketSize, -5); }},
        {"custom payload with spaces",
         [](createReq& r) {
             r.Profile = "custom-udp";
             // Blanks at the ends and between the bytes are dropped and both letter cases are
             // read: " 0a 0B " becomes 0a0B and then the bytes 0x0a and 0x0b.
             r.PayloadHex = " 0a 0B ";
             r.ExpectHex = "0A";
         },
         [](const jobSpec& s) {
             EXPECT_EQ(s.Payload, (std::vector<uint8_t>{0x0a, 0x0b}));
             EXPECT_EQ(s.Expect, (std::vector<uint8_t>{0x0a}));
         }},
        {"custom payload at the limit",
         [](createReq& r) {
             r.Profile = "custom-udp";
             // 2800 digits decode to exactly 1400 bytes, the largest payload accepted.
             r.PayloadHex = std::string(2 * 1400, 'F');
         },
         [](const jobSpec& s) { EXPECT_EQ(s.Payload.size(), 1400u); }},
        {"names keep every address in order, picker holds a copy",
         [](createReq& r) { r.Target = "pub.test"; },
         [](const jobSpec& s) {
             // Host keeps the name as requested, while IP holds the first address that it resolved
             // to.
             EXPECT_EQ(s.Host, "pub.test");
             ASSERT_TRUE(s.IP);
             EXPECT_EQ(*s.IP, ip("93.184.216.34"));
             // Checked with ASSERT because the next lines go through both pointers.
             ASSERT_TRUE(s.state && s.state->picker);
             EXPECT_EQ(s.state->picker->ips(),
                       (std::vector<IPAddress>{ip("93.184.216.34"), ip("2606:2800:220:1::1")}));
             EXPECT_FALSE(s.state->picker->locked());
         }},
        {"family switch filters the list",
         [](createReq& r) {
             // pub.test has one address of each family. With IPv4 off only the IPv6 one remains,
             // so it becomes the chosen IP and the picker's single entry.
             r.Target = "pub.test";
             r.AllowIPv4 = false;
         },
         [](const jobSpec& s) {
             EXPECT_FALSE(s.Allow4);
             ASSERT_TRUE(s.IP);
             EXPECT_EQ(*s.IP, ip("2606:2800:220:1::1"));
             EXPECT_EQ(s.state->picker->ips().size(), 1u);
         }},
        {"http port 0 takes the URL's port",
         [](createReq& r) {
             // Port 0 is refused for tcp-connect, but for http it means that the port comes from
             // the URL, here 8443.
             r.Profile = "http";
             r.Port = 0;
             r.Target = "https://pub.test:8443/health?x=1";
             // The method is accepted despite its case and spaces, yet the specification keeps the
             // text exactly as given. Code that uses the specification must not expect "POST"
             // here.
             r.HTTP.Method = " post ";
             // A given 0 counts as set, so MaxSet is true. The next case leaves the value out and
             // gets false.
             r.HTTP.MaxRedirects = 0;
         },
         [](const jobSpec& s) {
             EXPECT_EQ(s.Port, 8443);
             EXPECT_EQ(s.Host, "https://pub.test:8443/health?x=1");
             EXPECT_EQ(s.HTTP.Port, 8443);
             EXPECT_EQ(s.HTTP.Target, "https://pub.test:8443/health?x=1");
             EXPECT_EQ(s.HTTP.Method, " post ");
             EXPECT_TRUE(s.HTTP.MaxSet);
             EXPECT_TRUE(s.HTTP.CheckSafety);
             // The HTTP options receive the job's timeout, which here is the 1500 ms default.
             EXPECT_EQ(s.HTTP.Timeout, 1500ms);
         }},
        {"http host text gets the scheme and the request's port",
         [](createReq& r) {
             r.Profile = "http";
             r.Port = 8080;
             r.Target = "pub.test/x";
         },
         [](const jobSpec& s) {
             EXPECT_EQ(s.Port, 8080);
             EXPECT_EQ(s.HTTP.Target, "http://pub.test:8080/x");
             EXPECT_FALSE(s.HTTP.MaxSet);
         }},
        {"http resolve option names the host to resolve",
         [](createReq& r) {
             r.Profile = "http";
             // Looking up this target would fail with "dns", so acceptance shows that the resolve
             // option replaces the target in the lookup.
             r.Target = "nowhere.test";
             r.HTTP.Resolve = "six.test";
         },
         [](const jobSpec& s) {
             ASSERT_TRUE(s.IP);
             EXPECT_EQ(*s.IP, ip("2606:2800:220:1::1"));
             EXPECT_EQ(s.HTTP.Resolve, "six.test");
         }},
    };
    Fixture f;
    for (const auto& c : cases) {
        createReq r = base();
        c.change(r);
        const Prepared p = f.prepare(r);
        // The refusal's code is printed on failure, guarded because error may be empty, and tells
        // which check turned the request down.
        ASSERT_TRUE(p.ok()) << c.name << ": " << (p.error ? p.error->code : "");
        // The expectations inside check do not name their case, so the trace adds the name to
        // their failure output.
        SCOPED_TRACE(c.name);
        c.check(*p.spec);
    }
}

TEST(Prepare, PrivateTargetsNeedTheSwitchAndMetadataStaysBlocked) {
    struct Case {
        bool allowPrivate;
        std::vector<IPNet> extra;
        std::string target;
        bool accepted;
    };
    const auto net = [](const char* t) { return parseCIDR(t).value(); };
    const std::vector<Case> cases = {
        {true, {}, "127.0.0.1", true},
        {true, {}, "inside.test", true},
        {true, {}, "169.254.169.254", false},
        {true, {}, "fd00:ec2::254", false},
        {true, {}, "localhost", false},
        {true, {}, "metadata.google.internal", false},
        {false, {net("10.0.0.0/8")}, "inside.test", true},
        {false, {net("10.0.0.0/8")}, "192.168.1.1", false},
        {false, {net("169.254.0.0/16")}, "169.254.169.254", false},
    };
    for (const auto& c : cases) {
        // The switch and the networks are constructor arguments, so each case needs its own node.
        Fixture f(c.allowPrivate, c.extra);
        createReq r = base();
        r.Target = c.target;
        const Prepared p = f.prepare(r);
        EXPECT_EQ(p.ok(), c.accepted) << c.target;
        if (!c.accepted && p.error) {
            // The code is checked as well, so a refusal for another reason, such as a failed
            // lookup, does not pass for a safety refusal.
            EXPECT_EQ(p.error->status, 403) << c.target;
            EXPECT_EQ(p.error->code, "forbidden_target") << c.target;
        }
    }
}

// One body covers the lenient rules: keys match in any letter case, unknown keys are skipped, null
// counts as missing, and text after the first value is ignored.
TEST(CreateReq, LenientBoundedReading) {
    auto r = decodeCreateReq(
        R"({"TARGET":"a","Target":"b","port":80,"PROFILE":"dns","intervalms":250,)"
        R"("allowIPv6":false,"allowIPv4":null,"http":{"Version":"2","maxRedirects":3},)"
        R"("unknown":[1,2]} trailing garbage)");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Target, "b");  // the last matching key wins
    EXPECT_EQ(r->Port, 80);
    EXPECT_EQ(r->Profile, "dns");
    EXPECT_EQ(r->IntervalMs, 250);
    EXPECT_FALSE(r->AllowIPv4.has_value());
    // Comparing the optional with false also fails when the value is missing, so this proves that
    // the switch was really read.
    EXPECT_EQ(r->AllowIPv6, false);
    EXPECT_EQ(r->HTTP.Version, "2");
    EXPECT_EQ(r->HTTP.MaxRedirects, 3);

    // A bare null is accepted and gives a request with its defaults. decodeSample is stricter and
    // insists on an object.
    auto empty = decodeCreateReq("null");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->Profile.empty());

    // Both texts are longer than the limit. In padded the string is still open when the limit is
    // reached, while in valueThenSpace the object ends after 17 bytes and only blanks follow.
    const std::string padded = R"({"target":")" + std::string(70000, 'x') + R"("})";
    const std::string valueThenSpace = R"({"profile":"dns"})" + std::string(70000, ' ');
    for (const std::string& bad :
         {std::string(""), std::string("{"), std::string("[1]"), std::string(R"({"port":"80"})"),
          std::string(R"({"port":80.5})"), padded}) {
        // The text is cut to 40 characters so that a failure does not print the whole
        // 70000-character body.
        EXPECT_FALSE(decodeCreateReq(bad).ok()) << bad.substr(0, 40);
    }
    // A value that ends within the limit is read even when more follows it.
    EXPECT_TRUE(decodeCreateReq(valueThenSpace).ok());
}

TEST(DecodeHex, ServerRules) {
    // An empty want means decoding must fail. An empty err on a failing case means that the
    // message is not compared.
    struct Case {
        std::string text;
        std::optional<std::vector<uint8_t>> want;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"0a 0B", std::vector<uint8_t>{0x0a, 0x0b}, ""},
        {"  DEADbeef\t", std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef}, ""},
        {"", std::vector<uint8_t>{}, ""},
        {"abc", std::nullopt, "odd hex"},
        {"0a\t0b", std::nullopt, ""},  // only blanks are removed inside
        {"0g", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto got = decodeHex(c.text);
        // Once both sides agree on success or failure, the branch below can dereference got and
        // want together.
        ASSERT_EQ(got.ok(), c.want.has_value()) << c.text;
        if (got.ok()) {
            EXPECT_EQ(*got, *c.want) << c.text;
        } else if (!c.err.empty()) {
            EXPECT_EQ(got.error().message(), c.err);
        }
    }
}

TEST(NewID, RandomLowercaseHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto id = newID();
        ASSERT_TRUE(id.ok());
        // 32 hex digits stand for 16 bytes.
        ASSERT_EQ(id->size(), 32u);
        for (char c : *id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
        seen.insert(*id);
    }
    // The set drops duplicates, so a size of 64 means that all the ids differ.
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace tw::server
