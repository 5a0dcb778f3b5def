// The configuration record: JSON form, lenient reading, first-form migration, validation and
// node addresses.
#include "app/models/session_config.hpp"

#include <gtest/gtest.h>

namespace tw::app {
namespace {

// Pins down how a session configuration behaves at its edges: writing to JSON and back, reading
// odd input, migrating an older text form, validating, and handling node addresses. The larger
// tests are tables whose rows pair an input or an edit with the expected outcome, and one loop
// runs them with a label in the failure message. The validation table starts each row from
// valid(), so what comes out is due to the row's edit. Tests share no records; each builds its
// own. Messages are compared as whole strings, so rewording one in the validation means changing
// it here too.
Json parse(const char* text) {
    return Json::parse(text);
}

TEST(SessionConfig, ToJsonWritesAllKeysInFieldOrder) {
    SessionConfig c;
    c.nodes.push_back(
        RemoteNode{"n1", "Tokyo", "https://n1.example", "public", false, false, "", ""});
    c.centers.push_back(CenterLink{"c1", "https://center.example", "alice"});
    const Json j = c.toJson();
    // The expected list is not alphabetical, so this holds only if the JSON type iterates in
    // insertion order. Comparing the whole vector also catches a missing, extra or moved key.
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    const std::vector<std::string> expected{
        "remote",     "nodeId",       "nodes",         "host",        "port",
        "profileId",  "intervalMs",   "timeoutMs",     "durationSec", "packetSize",
        "dnsName",    "payloadHex",   "expectHex",     "allowIPv4",   "allowIPv6",
        "autoUpdate", "updateSource", "httpVersion",   "httpResolve", "httpMethod",
        "httpBody",   "httpReferer",  "httpUserAgent", "httpCookies", "httpMaxRedirects",
        "centers"};
    EXPECT_EQ(keys, expected);
    // Comparing the dumped text, not single fields, fixes the key order inside a node and the
    // compact form without spaces.
    EXPECT_EQ(dumpJson(j["nodes"][0]),
              R"({"id":"n1","name":"Tokyo","baseUrl":"https://n1.example","visibility":"public",)"
              R"("fromCenter":false,"confidential":false,"centerLinkId":"","serverId":""})");
    EXPECT_EQ(dumpJson(j["centers"][0]),
              R"({"id":"c1","url":"https://center.example","account":"alice"})");
    // Reading accepts a port given as a string or a real, but writing has to give a plain integer,
    // and likewise a real boolean for the switch.
    EXPECT_TRUE(j["port"].is_number_integer());
    EXPECT_TRUE(j["remote"].is_boolean());
    EXPECT_EQ(j["dnsName"], "example.com");
}

TEST(SessionConfig, RoundTripsThroughJson) {
    // Host, port, allowIPv6 and updateSource, among others, differ from the defaults. A field lost
    // in writing or reading would come back as its default and break the equality.
    SessionConfig c = defaultConfig().with([](SessionConfig& s) {
        s.remote = true;
        s.nodeId = "n2";
        // The confidential flag, the sixth value, has to stay false here: toJson() writes an empty
        // baseUrl for a confidential node, so the address would not survive the trip.
        s.nodes = {
            RemoteNode{"n2", "节点", "http://10.0.0.2:8443", "private", true, false, "c", "srv"}};
        s.host = "https://example.com/x";
        s.port = 443;
        s.profileId = "http";
        s.allowIPv6 = false;
        s.updateSource = "github";
        s.httpMethod = "POST";
        s.httpBody = "a=1";
        s.httpMaxRedirects = 0;
        s.centers = {CenterLink{"c", "https://c.example", "bob"}};
    });
    // Going through dumped text rather than the Json value also covers escaping and the non-ASCII
    // node name.
    EXPECT_EQ(SessionConfig::fromJson(parseJson(dumpJson(c.toJson()))), c);
}

TEST(SessionConfig, FromEmptyObjectIsTheDefault) {
    EXPECT_EQ(SessionConfig::fromJson(Json::object()), defaultConfig());
    // A top-level value that is not an object counts as having no keys, so it gives the defaults
    // instead of an error.
    EXPECT_EQ(SessionConfig::fromJson(Json::array()), defaultConfig());
}

TEST(SessionConfig, FromJsonIsLenient) {
    // A predicate instead of a full expected record lets a row look at one field and ignore the
    // rest.
    struct Case {
        const char* json;
        std::function<bool(const SessionConfig&)> holds;
        const char* what;
    };
    // A value of the wrong kind leaves the default in place: port 19090, switches on, remote off,
    // source "gitea". Switches take only JSON booleans, so the string "false" does not turn IPv6
    // off. Reals are cut toward zero, so -7.9 gives -7 where rounding down would give -8. Reading
    // does not check ranges; that is left to validate(). 4294967377 is 2^32 + 81, so a 32-bit wrap
    // would turn it into the plausible port 81, which the row rules out.
    const Case cases[] = {
        {R"({"port":"8080"})", [](auto& c) { return c.port == 8080; }, "port as string"},
        {R"({"port":8080.9})", [](auto& c) { return c.port == 8080; }, "port as real"},
        {R"({"port":-7.9})", [](auto& c) { return c.port == -7; }, "truncated toward zero"},
        {R"({"port":"80x"})", [](auto& c) { return c.port == 19090; }, "port unparsable"},
        {R"({"port":true})", [](auto& c) { return c.port == 19090; }, "port as boolean"},
        {R"({"port":4294967377})", [](auto& c) { return c.port > 65535; }, "no wrap-around"},
        {R"({"allowIPv6":"false"})", [](auto& c) { return c.allowIPv6; }, "switch as string"},
        {R"({"allowIPv4":false})", [](auto& c) { return !c.allowIPv4; }, "switch off"},
        {R"({"autoUpdate":0})", [](auto& c) { return c.autoUpdate; }, "switch as number"},
        {R"({"remote":"true"})", [](auto& c) { return !c.remote; }, "remote as string"},
        {R"({"remote":true})", [](auto& c) { return c.remote; }, "remote on"},
        {R"({"updateSource":"GitHub"})", [](auto& c) { return c.updateSource == "gitea"; },
         "mixed-case source"},
        {R"({"updateSource":"github"})", [](auto& c) { return c.updateSource == "github"; },
         "github"},
        {R"({"host":5})", [](auto& c) { return c.host == "127.0.0.1"; }, "host as number"},
        {R"({"dnsName":null})", [](auto& c) { return c.dnsName == "example.com"; }, "null"},
        {R"({"nodes":{"id":"x"}})", [](auto& c) { return c.nodes.empty(); }, "nodes not a list"},
        {R"({"centers":[{"id":"c","url":7},"x"]})",
         [](auto& c) {
             // The string entry "x" is dropped from the list, while the object stays and its
             // numeric url merely reads as empty.
             return c.centers == std::vector{CenterLink{"c", "", ""}};
         },
         "center fields"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.holds(SessionConfig::fromJson(parse(c.json)))) << c.what;
    }
}

TEST(SessionConfig, NodesAreReadLeniently) {
    // Entries that are not objects are skipped without failing the list, and a node without a name
    // gets a placeholder.
    const auto c = SessionConfig::fromJson(parse(R"({"nodes":[{"id":"a"},3,"x"]})"));
    ASSERT_EQ(c.nodes.size(), 1u);
    EXPECT_EQ(c.nodes[0].id, "a");
    EXPECT_EQ(c.nodes[0].name, "未命名节点");
    EXPECT_FALSE(c.nodes[0].fromCenter);

    // A confidential node loses its address already on reading, although the input carries one.
    // The string "true" does not set fromCenter.
    const auto n = RemoteNode::fromJson(parse(
        R"({"id":"s","baseUrl":"http://secret.example","confidential":true,"fromCenter":"true"})"));
    EXPECT_TRUE(n.confidential);
    EXPECT_FALSE(n.fromCenter);
    EXPECT_EQ(n.baseUrl, "");
    // Reading has already dropped the address, so it is put back by hand; otherwise the check on
    // toJson() would pass without testing the writer.
    RemoteNode leaked = n;
    leaked.baseUrl = "http://secret.example";  // never written, even if set in memory
    EXPECT_EQ(leaked.toJson()["baseUrl"], "");
}

TEST(SessionConfig, DerivedMembers) {
    SessionConfig c;
    // Two nodes share the id "b" so that the lookup has to choose: the first in list order wins,
    // giving B1.
    c.nodes = {RemoteNode{.id = "a", .name = "A"}, RemoteNode{.id = "b", .name = "B1"},
               RemoteNode{.id = "b", .name = "B2"}};
    c.centers = {CenterLink{"x", "u", ""}};
    // No node is selected yet, and the lookup answers that with an empty result rather than the
    // first node.
    EXPECT_FALSE(c.node());
    c.nodeId = "b";
    EXPECT_EQ(c.node()->name, "B1");
    EXPECT_EQ(c.centerLink("x")->url, "u");
    EXPECT_FALSE(c.centerLink("y"));
    // An unknown profile id falls back to the tw-tcp profile, and httpTarget() then has nothing to
    // give.
    c.profileId = "nope";
    EXPECT_EQ(c.profile().id, "tw-tcp");
    EXPECT_FALSE(c.httpTarget());
    c.profileId = "http";
    c.host = "example.com:8080";
    EXPECT_EQ(c.httpTarget()->url, "http://example.com:8080/");
    c.host = "ftp://x";
    EXPECT_FALSE(c.httpTarget());
}

TEST(SessionConfig, MigratesTheFirstForm) {
    // With enableTcp false the profile becomes tw-udp and the port comes from udpPort, here a
    // string that is still read as 7000. The old token ends up in legacyEcho, beside the
    // configuration and not in it. The input has no duration, so that stays at the default of 60.
    auto m = migrateV1(R"({"token":"secret","enableTcp":false,"udpPort":"7000","host":"10.1.1.1",
                         "intervalMs":500,"timeoutMs":2000,"packetSize":256})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->legacyEcho, "secret");
    EXPECT_EQ(m->config.profileId, "tw-udp");
    EXPECT_EQ(m->config.port, 7000);
    EXPECT_EQ(m->config.host, "10.1.1.1");
    EXPECT_EQ(m->config.intervalMs, 500);
    EXPECT_EQ(m->config.timeoutMs, 2000);
    EXPECT_EQ(m->config.packetSize, 256);
    EXPECT_EQ(m->config.durationSec, 60);

    // The string "no" is not a boolean and so does not switch TCP off: the profile stays tw-tcp
    // and tcpPort is the port that counts.
    m = migrateV1(R"({"enableTcp":"no","tcpPort":8000})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->config.profileId, "tw-tcp");
    EXPECT_EQ(m->config.port, 8000);
    m = migrateV1(R"({"enableTcp":"no"})");
    EXPECT_EQ(m->config, defaultConfig());

    // Valid JSON of the wrong shape still migrates, to the defaults and an empty legacyEcho. Text
    // that does not parse, the empty text included, gives no result at all, so callers can tell
    // the two apart.
    m = migrateV1("[1,2]");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->config, defaultConfig());
    EXPECT_EQ(m->legacyEcho, "");

    EXPECT_FALSE(migrateV1("{not json"));
    EXPECT_FALSE(migrateV1(""));
}

// A configuration that passes every rule, to break one rule at a time.
SessionConfig valid(const char* profile) {
    SessionConfig c;
    c.profileId = profile;
    // A host name has no address family of its own, so a family message in the http rows comes
    // from the address that the row puts in.
    if (c.profileId == "http") c.host = "https://example.com/";
    // The custom-udp profile refuses an empty payload, so it needs one to be valid; expectHex may
    // stay empty.
    if (c.profileId == "custom-udp") c.payloadHex = "01 02";
    return c;
}

TEST(SessionConfig, ValidatePassesGoodConfigurations) {
    // Runs over the profile list itself, so a profile added later is covered at once. If it needs
    // more than the defaults, valid() needs a branch for it.
    for (const auto& p : probeProfiles()) {
        EXPECT_EQ(valid(p.id.c_str()).validate(), std::nullopt) << p.id;
    }
}

TEST(SessionConfig, ValidateRules) {
    const std::string bothOff = "IPv4 和 IPv6 都已关闭，无法开始探测。请在设置里至少打开一个。";
    using Edit = std::function<void(SessionConfig&)>;
    // An empty message means that the edited configuration must pass.
    struct Case {
        const char* profile;
        Edit edit;
        std::optional<std::string> message;
        const char* what;
    };
    // Limits are mostly tested on both sides of the edge: port 65535 passes and 65536 fails,
    // interval 100 passes and 99 fails. Rules that do not concern the profile stay silent: http
    // ignores port 0, and dns ignores packet size 0. Rows that break several rules at once fix the
    // order of the checks, because only one message is reported.
    const Case cases[] = {
        {"http", [](auto& c) { c.host = "ftp://x"; }, "HTTP 目标需要是主机名或 http/https 网址",
         "bad HTTP target"},
        {"http",
         [](auto& c) {
             // Both the target and the families are wrong here; the message about the target must
             // win.
             c.host = "ftp://x";
             c.allowIPv4 = c.allowIPv6 = false;
         },
         "HTTP 目标需要是主机名或 http/https 网址", "unparsable target before families"},
        {"tw-tcp",
         [](auto& c) {
             // Port, host and interval are invalid as well, yet the message about the families has
             // to come first.
             c.allowIPv4 = c.allowIPv6 = false;
             c.port = 0;
             c.host = "";
             c.intervalMs = 1;
         },
         bothOff, "families before everything else"},
        {"http",
         [](auto& c) {
             // IPv6 stays on, so the rule for both families being off keeps quiet and the conflict
             // is with the literal address inside the URL.
             c.host = "http://10.0.0.1/";
             c.allowIPv4 = false;
         },
         "目标是 IPv4 地址，但设置里的 IPv4 已关闭。", "HTTP target family"},
        {"http",
         [](auto& c) {
             // The spaces around the address must be trimmed before its family is judged.
             c.httpResolve = " ::1 ";
             c.allowIPv6 = false;
         },
         "指定解析是 IPv6 地址，但设置里的 IPv6 已关闭。", "resolve address family"},
        {"http", [](auto& c) { c.httpResolve = "  "; }, std::nullopt, "blank resolve"},
        {"dns", [](auto& c) { c.host = "  "; }, "请填写目标地址", "blank host"},
        {"http", [](auto& c) { c.httpMethod = " post "; }, std::nullopt, "method case"},
        {"http", [](auto& c) { c.httpMethod = "PUT"; }, "HTTP 方法只支持 GET 和 POST", "method"},
        {"http", [](auto& c) { c.httpMaxRedirects = 21; }, "跳转次数需要在 0 到 20 之间",
         "redirects"},
        {"http", [](auto& c) { c.httpMaxRedirects = 0; }, std::nullopt, "no redirects"},
        {"http", [](auto& c) { c.httpVersion = "1.0"; }, "HTTP 版本需要是自动、1.1、2 或 3",
         "version"},
        {"http", [](auto& c) { c.port = 0; }, std::nullopt, "HTTP ignores the port field"},
        {"tw-udp", [](auto& c) { c.port = 65536; }, "端口需要在 1 到 65535 之间", "port"},
        {"tw-udp", [](auto& c) { c.port = 65535; }, std::nullopt, "top port"},
        {"tw-udp", [](auto& c) { c.intervalMs = 100; }, std::nullopt, "local interval 100"},
        {"tw-udp", [](auto& c) { c.intervalMs = 99; }, "发送间隔需要在 100 到 30000 毫秒之间",
         "local interval 99"},
        {"tw-udp", [](auto& c) { c.intervalMs = 30001; }, "发送间隔需要在 100 到 30000 毫秒之间",
         "local interval too long"},
        {"tw-udp",
         [](auto& c) {
             // 150 lies between the local minimum of 100 and the remote one of 200, so only the
             // remote rule rejects it. No node is selected either, which shows that the interval
             // is checked before the node.
             c.remote = true;
             c.intervalMs = 150;
         },
         "远程节点的发送间隔需要在 200 到 30000 毫秒之间", "remote interval"},
        {"tw-udp", [](auto& c) { c.timeoutMs = 99; }, "超时需要在 100 到 15000 毫秒之间",
         "timeout"},
        {"tw-udp", [](auto& c) { c.timeoutMs = 15000; }, std::nullopt, "longest timeout"},
        {"tw-udp",
         [](auto& c) {
             // One second over the limit. The missing node is not reported, so the duration also
             // comes before the node check.
             c.remote = true;
             c.durationSec = 301;
         },
         "远程探测时长需要在 1 到 300 秒之间，节点还会再加自己的上限", "duration"},
        {"tw-udp", [](auto& c) { c.durationSec = 0; }, std::nullopt, "local ignores duration"},
        {"udp-generic", [](auto& c) { c.packetSize = 1; }, std::nullopt, "generic 1 byte"},
        {"tw-udp", [](auto& c) { c.packetSize = 1; }, "报文大小需要在 62 到 1400 字节之间",
         "echo 1 byte"},
        {"tw-udp", [](auto& c) { c.packetSize = 62; }, std::nullopt, "echo 62 bytes"},
        {"udp-generic", [](auto& c) { c.packetSize = 1401; }, "报文大小需要在 1 到 1400 字节之间",
         "generic too large"},
        {"tw-tcp", [](auto& c) { c.packetSize = 1401; }, "报文大小需要在 62 到 1400 字节之间",
         "echo too large"},
        {"unknown-profile", [](auto& c) { c.packetSize = 10; },
         "报文大小需要在 62 到 1400 字节之间", "unknown profile sized as echo"},
        {"dns", [](auto& c) { c.packetSize = 0; }, std::nullopt, "dns has no packet size"},
        {"dns", [](auto& c) { c.dnsName = " "; }, "请填写要查询的域名", "dns name"},
        {"custom-udp", [](auto& c) { c.payloadHex = " 0a  FF "; }, std::nullopt, "payload"},
        {"custom-udp", [](auto& c) { c.payloadHex = "abc"; }, "自定义载荷需要是偶数位的十六进制",
         "odd payload"},
        {"custom-udp", [](auto& c) { c.payloadHex = ""; }, "自定义载荷需要是十六进制",
         "empty payload"},
        {"custom-udp", [](auto& c) { c.expectHex = "zz"; }, "预期响应需要是偶数位的十六进制",
         "bad expect"},
        {"custom-udp", [](auto& c) { c.expectHex = "  "; }, std::nullopt, "empty expect"},
    };
    for (const auto& c : cases) {
        // A fresh configuration for each row keeps one edit from leaking into the next.
        SessionConfig config = valid(c.profile);
        c.edit(config);
        EXPECT_EQ(config.validate(), c.message) << c.what;
    }
}

TEST(SessionConfig, ValidateRemoteNodes) {
    SessionConfig c = valid("tw-udp");
    c.remote = true;
    // The steps of this test build on one record, and each expectation depends on the edits above
    // it. Here remote is on with no node to use.
    EXPECT_EQ(c.validate(), "请先添加并选择一个远程节点");
    c.nodes = {RemoteNode{.id = "n", .baseUrl = "https://user:pw@n.example"}};
    c.nodeId = "n";
    EXPECT_EQ(c.validate(), "节点地址需要是 http 或 https，且不能把口令写在地址里");
    // Surrounding spaces and a trailing slash in the address are tolerated.
    c.nodes[0].baseUrl = " http://n.example:8443/ ";
    EXPECT_EQ(c.validate(), std::nullopt);

    // A confidential node has no address of its own and is reached through the center whose id
    // equals its centerLinkId. A missing link and a link with an unusable address give the same
    // message.
    c.nodes = {RemoteNode{.id = "n", .confidential = true, .centerLinkId = "c"}};
    EXPECT_EQ(c.validate(), "保密节点需要一个可用的中心地址");
    c.centers = {CenterLink{"c", "ftp://center", ""}};
    EXPECT_EQ(c.validate(), "保密节点需要一个可用的中心地址");
    c.centers[0].url = "https://center.example";
    EXPECT_EQ(c.validate(), std::nullopt);
}

TEST(SessionConfig, HexError) {
    struct Case {
        const char* text;
        bool emptyAllowed;
        std::optional<std::string> message;
    };
    // 2800 digits are 1400 bytes, the longest text accepted. The longer one is 1401 bytes and
    // still has an even number of digits, so it fails on length and not on parity.
    const std::string longHex(2800, 'a');
    const std::string tooLong(2802, 'a');
    // The table keeps raw pointers into the two long strings, which therefore have to be declared
    // before it. Spaces between digits do not count, so "0A bc" is four digits. The ideographic
    // space U+3000 counts as blank, but a full-width zero is not a hex digit. A bad digit and an
    // odd count share one message.
    const Case cases[] = {
        {"", true, std::nullopt},
        {" \t\n\u3000", true, std::nullopt},
        {"", false, "需要是十六进制"},
        {"  ", false, "需要是十六进制"},
        {"0A bc", false, std::nullopt},
        {"0Ab", false, "需要是偶数位的十六进制"},
        {"0g", false, "需要是偶数位的十六进制"},
        {"０1", false, "需要是偶数位的十六进制"},
        {longHex.c_str(), false, std::nullopt},
        {tooLong.c_str(), false, "太长了"},
    };
    for (const auto& c : cases) EXPECT_EQ(hexError(c.text, c.emptyAllowed), c.message) << c.text;
}

TEST(SessionConfig, NormalizeNodeUrl) {
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    };
    // Scheme and host are lowercased, and query and fragment are dropped. A port goes only if it
    // is the default of its own scheme: 443 disappears from https, while 80 stays there. A lone
    // slash is removed, but the path "/base/" keeps its closing one. User information, other
    // schemes, a missing scheme or host and a port above 65535 give no result.
    const Case cases[] = {
        {"HTTPS://Node.Example.COM:443/", "https://node.example.com"},
        {"http://node.example:9000/base/", "http://node.example:9000/base/"},
        {"  http://node.example/  ", "http://node.example"},
        {"http://node.example:80?x=1#y", "http://node.example"},
        {"https://node.example:80", "https://node.example:80"},
        {"http://[2001:DB8::1]:8443/", "http://[2001:db8::1]:8443"},
        {"http://user:pw@node.example", std::nullopt},
        {"http://token@node.example", std::nullopt},
        {"ftp://node.example", std::nullopt},
        {"node.example", std::nullopt},
        {"http://", std::nullopt},
        {"http://node.example:99999", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizeNodeUrl(c.text), c.expected) << c.text;
}

TEST(SessionConfig, NodeUrlLooksPublic) {
    EXPECT_FALSE(nodeUrlLooksPublic("http://LOCALHOST:8443"));
    EXPECT_FALSE(nodeUrlLooksPublic("http://127.0.0.1:8443/"));
    EXPECT_FALSE(nodeUrlLooksPublic("http://[::1]:8443/"));
    EXPECT_FALSE(nodeUrlLooksPublic("https://203.0.113.7:8443"));
    EXPECT_TRUE(nodeUrlLooksPublic("http://203.0.113.7:8443"));
    EXPECT_TRUE(nodeUrlLooksPublic("http://node.example"));
    EXPECT_FALSE(nodeUrlLooksPublic("http://node.example:99999"));
}

}  // namespace
}  // namespace tw::app
