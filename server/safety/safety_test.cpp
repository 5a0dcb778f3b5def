// Target safety and address-family rules, with a resolver the test controls.
#include "server/safety/safety.hpp"

#include <gtest/gtest.h>

#include <map>

#include "tests/e2e/support/asio_peers.hpp"

namespace tw::server {
namespace {

using tw::testing::IoThread;

// make_address throws on malformed text, so a typing error in a table fails the test instead of
// testing another address.
IPAddress ip(const char* text) {
    return asio::ip::make_address(text);
}

// Answers from a fixed table; counts lookups.
class TableResolver : public Resolver {
  public:
    // Keys must match the host as resolveTargets passes it on: trimmed and without brackets, but
    // with its original case.
    std::map<std::string, core::Result<AddressList>> answers;
    int lookups = 0;
    awaitable<core::Result<AddressList>> LookupIPAddr(const Context&,
                                                      const std::string& host) override {
        // Counted before the table is searched, so names without an entry count too.
        ++lookups;
        auto it = answers.find(host);
        if (it == answers.end())
            co_return core::Error::wrapping(errDNSNotFound, "lookup " + host + ": no such host");
        co_return it->second;
    }
};

TEST(Safety, IpAllowedInOrder) {
    const std::vector<IPNet> none;
    const std::vector<IPNet> tenNet = {parseCIDR("10.0.0.0/8").value()};
    const std::vector<IPNet> linkLocal = {parseCIDR("169.254.0.0/16").value()};
    const std::vector<IPNet> multicast = {parseCIDR("239.0.0.0/8").value()};
    struct Case {
        const char* addr;
        bool allowPrivate;
        // A pointer to one of the lists above, which therefore have to outlive the table.
        const std::vector<IPNet>* extra;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"169.254.169.254", true, &linkLocal, false},
        {"::ffff:169.254.169.254", true, &none, false},
        {"fd00:ec2::254", true, &none, false},
        {"10.0.0.5", false, &none, false},
        {"10.0.0.5", true, &none, true},
        {"10.0.0.5", false, &tenNet, true},
        {"239.1.2.3", true, &none, false},
        {"239.1.2.3", false, &multicast, true},
        {"ff02::1", true, &none, false},
        {"0.0.0.0", true, &none, false},
        {"::", true, &none, false},
        {"127.0.0.1", false, &none, false},
        {"::1", false, &none, false},
        {"172.16.3.4", false, &none, false},
        {"192.168.1.1", false, &none, false},
        {"fc00::1", false, &none, false},
        {"fe80::1", false, &none, false},
        {"169.254.1.1", false, &none, false},
        {"100.64.0.1", false, &none, true},
        {"255.255.255.255", false, &none, true},
        {"8.8.8.8", false, &none, true},
        {"2001:db8::1", false, &none, true},
        {"::ffff:10.0.0.1", false, &none, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ipAllowed(ip(c.addr), c.allowPrivate, *c.extra), c.allowed)
            << c.addr << " private=" << c.allowPrivate;
    }
    // A missing address is refused even with allowPrivate on.
    EXPECT_FALSE(ipAllowed(std::nullopt, true, none));
}

// Metadata services stay out of reach however their address is written, whatever the node
// allows; addresses that carry an IPv4 address are judged by that address.
TEST(Safety, MetadataAndEmbeddedIPv4Spellings) {
    const std::vector<IPNet> none;
    // The widest extra list there can be, covering every address of both families. A refusal under
    // it can come only from the metadata rule.
    const std::vector<IPNet> everything = {parseCIDR("0.0.0.0/0").value(),
                                           parseCIDR("::/0").value()};
    const std::vector<IPNet> ten = {parseCIDR("10.0.0.0/8").value()};
    struct Case {
        const char* addr;
        bool allowPrivate;
        const std::vector<IPNet>* extra;
        bool allowed;
    };
    std::vector<Case> cases;
    for (const char* metadata :
         {"fd00:ec2::254%1", "fd00:ec2::254%4294967295", "FD00:EC2:0:0:0:0:0:254%7",
          "::ffff:169.254.169.254%3", "169.254.170.2", "100.100.100.200", "168.63.129.16",
          "::ffff:100.100.100.200", "64:ff9b::169.254.169.254", "64:ff9b::a9fe:a9fe%2",
          "2002:a9fe:a9fe::", "2002:a9fe:a9fe:1234::1", "::169.254.169.254",
          "64:ff9b::169.254.170.2", "2002:a83f:8110::1", "::100.100.100.200"}) {
        // Each spelling is tried with everything open and with nothing open, so the refusal is
        // shown not to depend on the node's settings.
        cases.push_back({metadata, true, &everything, false});
        cases.push_back({metadata, false, &none, false});
    }
    const std::vector<Case> embedded = {
        {"64:ff9b::10.0.0.1", false, &none, false},
        {"64:ff9b::10.0.0.1", true, &none, true},
        {"64:ff9b::10.0.0.1", false, &ten, true},
        {"64:ff9b::127.0.0.1", false, &none, false},
        {"64:ff9b::8.8.8.8", false, &none, true},
        {"64:ff9b::224.0.0.1", true, &none, false},
        {"2002:c0a8:0101::1", false, &none, false},
        {"2002:7f00:1::", false, &none, false},
        {"2002:c0a8:0101::1", true, &none, true},
        {"2002:0808:0808::1", false, &none, true},
        {"2002::1", true, &none, false},  // carries 0.0.0.0
        {"::10.0.0.1", false, &none, false},
        {"::127.0.0.1", false, &none, false},
        {"::8.8.8.8", false, &none, true},
        // Neither the loopback nor the unspecified address is an IPv4-compatible form.
        {"::1", false, &none, false},
        {"::1", true, &none, true},
        {"::", true, &none, false},
        // Only the well-known NAT64 prefix is an IPv4 carrier.
        {"64:ff9c::10.0.0.1", false, &none, true},
        // A zone does not change how any other address is judged.
        {"fe80::1%2", false, &none, false},
        {"fe80::1%2", true, &none, true},
        {"2001:db8::1%2", false, &none, true},
    };
    cases.insert(cases.end(), embedded.begin(), embedded.end());
    for (const auto& c : cases) {
        // The same address appears in several rows, so the message adds the size of the extra list
        // to tell them apart: 0 for none, 1 for ten, 2 for everything.
        EXPECT_EQ(ipAllowed(ip(c.addr), c.allowPrivate, *c.extra), c.allowed)
            << c.addr << " private=" << c.allowPrivate << " extra=" << c.extra->size();
    }
}

// A zone index the system resolver accepts is no way around the metadata rule, neither as the
// target nor as an answer of the node's resolver.
TEST(Safety, ZonedMetadataTargetsAreRefused) {
    IoThread io;
    TableResolver r;
    r.answers.emplace("zoned.test", AddressList{ip("fd00:ec2::254%1")});
    // This range covers fd00:ec2::254, so without the metadata rule the extra list would let every
    // target here through.
    const std::vector<IPNet> fd = {parseCIDR("fd00::/8").value()};
    for (const char* host : {"fd00:ec2::254%1", "[fd00:ec2::254%1]", "fd00:ec2:0::254%01"}) {
        for (bool allowPrivate : {true, false}) {
            // With a null resolver, a spelling that parseIP does not take goes to the system
            // resolver. Both routes have to end in the same error kind.
            auto res = io.run(resolveTargets(Context(), nullptr, host, allowPrivate, fd));
            ASSERT_FALSE(res.ok()) << host;
            EXPECT_TRUE(res.error().is(errForbiddenTarget))
                << host << ": " << res.error().message();
        }
    }
    // Here the name itself is harmless and the zoned address comes from the resolver's answer, so
    // this covers the check made after the lookup.
    auto named = io.run(resolveTargets(Context(), &r, "zoned.test", true, fd));
    ASSERT_FALSE(named.ok());
    EXPECT_TRUE(named.error().is(errForbiddenTarget));
}

TEST(Safety, ResolveTargets) {
    IoThread io;
    TableResolver r;
    r.answers.emplace("public.test", AddressList{ip("192.0.2.1"), ip("2001:db8::1")});
    r.answers.emplace("mixed.test", AddressList{ip("192.0.2.1"), ip("10.0.0.1")});
    r.answers.emplace("private.test", AddressList{ip("10.0.0.1"), ip("127.0.0.1")});
    // The final dot keeps this name from matching the blocked "localhost", so it reaches the
    // resolver and is judged by 127.0.0.1.
    r.answers.emplace("localhost.", AddressList{ip("127.0.0.1")});
    r.answers.emplace("empty.test", AddressList{});
    auto resolve = [&](const std::string& host, bool allowPrivate = false) {
        return io.run(resolveTargets(Context(), &r, host, allowPrivate, {}));
    };
    // Surrounding spaces and brackets are removed before the literal is parsed.
    auto literal = resolve("  [2001:db8::1]  ");
    ASSERT_TRUE(literal.ok());
    EXPECT_EQ(*literal, AddressList{ip("2001:db8::1")});

    auto pub = resolve("public.test");
    ASSERT_TRUE(pub.ok());
    // The order of the resolver's answer must survive, so the lists are compared as they stand.
    EXPECT_EQ(*pub, (AddressList{ip("192.0.2.1"), ip("2001:db8::1")}));

    struct Refusal {
        std::string host;
        bool allowPrivate;
        std::string message;
    };
    // The lookup of public.test has already been counted, so the refusals below are checked
    // against this value and not against zero.
    const int before = r.lookups;
    // allowPrivate is on in every row, which shows that it lifts neither the blocked names nor the
    // metadata address. The mixed-case rows depend on the host being lowered first.
    for (const auto& c : std::vector<Refusal>{
             {"LOCALHOST", true, "forbidden target: metadata or localhost name"},
             {"Metadata", true, "forbidden target: metadata or localhost name"},
             {"metadata.google.internal", true, "forbidden target: metadata or localhost name"},
             {"metadata.goog", true, "forbidden target: metadata or localhost name"},
             {"169.254.169.254", true, "forbidden target: 169.254.169.254"},
         }) {
        auto res = resolve(c.host, c.allowPrivate);
        ASSERT_FALSE(res.ok()) << c.host;
        EXPECT_TRUE(res.error().is(errForbiddenTarget)) << c.host;
        EXPECT_EQ(res.error().message(), c.message);
    }
    EXPECT_EQ(r.lookups, before);  // refused by name or literal, never looked up

    // mixed.test has one allowed address out of two and private.test none, which leads to the two
    // different messages.
    for (const auto& c : std::vector<Refusal>{
             {"mixed.test", false,
              "forbidden target: mixed.test resolved to a mix of public and blocked addresses"},
             {"private.test", false,
              "forbidden target: private.test resolved only to blocked addresses"},
             {"localhost.", false,
              "forbidden target: localhost. resolved only to blocked addresses"},
         }) {
        auto res = resolve(c.host, c.allowPrivate);
        ASSERT_FALSE(res.ok()) << c.host;
        EXPECT_TRUE(res.error().is(errForbiddenTarget));
        EXPECT_EQ(res.error().message(), c.message);
    }
    // With allowPrivate on, the loopback and private answers refused above are accepted, so those
    // refusals came from the addresses and not from the names.
    EXPECT_TRUE(resolve("localhost.", true).ok());
    EXPECT_TRUE(resolve("private.test", true).ok());

    // The resolver reports success with no addresses, and lookupPlain has to turn that into a
    // not-found error.
    auto empty = resolve("empty.test");
    ASSERT_FALSE(empty.ok());
    EXPECT_TRUE(empty.error().is(errDNSNotFound));
    EXPECT_EQ(empty.error().message(), "lookup empty.test: no addresses");
    EXPECT_TRUE(isDNSError(resolve("nowhere.test").error()));
    // Nothing is left once the spaces and brackets are gone, so this stops at the empty-host check
    // before any name or address rule.
    EXPECT_EQ(resolve(" [[]] ").error().message(), "empty host");
}

TEST(Safety, SystemResolverAnswersLiteralsAndTimesOut) {
    IoThread io;
    // lookupPlain applies no safety rules, so the loopback address comes back here although
    // resolveTargets would refuse it by default.
    auto res = io.run(lookupPlain(Context(), nullptr, "127.0.0.1"));
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->front(), ip("127.0.0.1"));
    Context stopped;
    // Cancelled before the lookup begins. The result must still be one of the two name-resolution
    // kinds, so that callers testing isDNSError recognise it.
    stopped.cancel();
    auto cancelled = io.run(lookupPlain(stopped, nullptr, "example.invalid"));
    ASSERT_FALSE(cancelled.ok());
    EXPECT_TRUE(isDNSError(cancelled.error()));
}

TEST(Safety, FilterFamily) {
    // The last entry is IPv4 in mapped form: it must be kept along with the plain IPv4 address,
    // and still in its mapped spelling.
    const AddressList mixed = {ip("2001:db8::1"), ip("192.0.2.1"), ip("::ffff:192.0.2.2")};
    auto v4 = filterFamily("name.test", mixed, true, false);
    ASSERT_TRUE(v4.ok());
    EXPECT_EQ(*v4, (AddressList{ip("192.0.2.1"), ip("::ffff:192.0.2.2")}));
    struct Case {
        std::string host;
        AddressList ips;
        bool allow4, allow6;
        std::string message;
    };
    // The rows follow the order of the checks: both families off, which needs no addresses at all;
    // then a literal of the family that is off, once with brackets and spaces; then a name left
    // with no usable address. The texts are compared exactly because users see them.
    for (const auto& c : std::vector<Case>{
             {"192.0.2.1", {}, false, false, "IPv4 和 IPv6 都已关闭，无法开始探测"},
             {" [192.0.2.1] ", {ip("192.0.2.1")}, false, true, "目标是 IPv4 地址，但 IPv4 已关闭"},
             {"2001:db8::1", {ip("2001:db8::1")}, true, false, "目标是 IPv6 地址，但 IPv6 已关闭"},
             {"name.test", {ip("2001:db8::1")}, true, false, "解析到的地址都不在已打开的地址族里"},
         }) {
        auto r = filterFamily(c.host, c.ips, c.allow4, c.allow6);
        ASSERT_FALSE(r.ok()) << c.host;
        EXPECT_TRUE(r.error().is(errFamily));
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(Safety, PreferIP) {
    const IPAddress a = ip("192.0.2.1"), b = ip("192.0.2.2"), c = ip("192.0.2.3"),
                    d = ip("192.0.2.4"), e = ip("192.0.2.5");
    // The entries before c move to the end in their old order, so nothing is dropped or sorted.
    EXPECT_EQ(preferIP({a, b, c, d}, c), (AddressList{c, d, a, b}));
    // A preferred address that is not in the list is not added to it.
    EXPECT_EQ(preferIP({a, b}, e), (AddressList{a, b}));
    EXPECT_EQ(preferIP({a, b}, std::nullopt), (AddressList{a, b}));
    EXPECT_EQ(preferIP({a, b}, ip("::ffff:192.0.2.2")), (AddressList{b, a}));
}

}  // namespace
}  // namespace tw::server
