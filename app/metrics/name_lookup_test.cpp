// Name resolution of local runs and the fake-address test.
#include "app/metrics/name_lookup.hpp"

#include <gtest/gtest.h>

namespace tw::app {
namespace {

using namespace std::chrono_literals;

TEST(NameLookup, AddressLiteralsNeedNoResolver) {
    auto v4 = QCoro::waitFor(lookupAll("  10.0.0.1 \t"));
    ASSERT_TRUE(v4);
    EXPECT_EQ(*v4, std::vector<QHostAddress>{QHostAddress("10.0.0.1")});
    auto v6 = QCoro::waitFor(lookupAll("2001:db8::1"));
    ASSERT_TRUE(v6);
    EXPECT_EQ(*v6, std::vector<QHostAddress>{QHostAddress("2001:db8::1")});
}

TEST(NameLookup, ResolvesLocalhost) {
    auto local = QCoro::waitFor(lookupAll("localhost", 10s));
    ASSERT_TRUE(local) << local.error().message();
    EXPECT_FALSE(local->empty());
    for (const auto& address : *local)
        EXPECT_TRUE(address.isLoopback()) << address.toString().toStdString();
}

TEST(NameLookup, UnknownNamesFail) {
    // The reserved .invalid domain never resolves; a slow resolver runs into the limit instead.
    auto missing = QCoro::waitFor(lookupAll("no-such-host.invalid", 5s));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(errHostLookup));
}

TEST(NameLookup, DuplicatesGoFirstOccurrenceKept) {
    const QHostAddress a("10.0.0.1"), b("2001:db8::1");
    EXPECT_EQ(withoutDuplicates({a, a, b, a}), (std::vector<QHostAddress>{a, b}));
    EXPECT_EQ(withoutDuplicates({b, a}), (std::vector<QHostAddress>{b, a}));
    // An IPv4 address and its IPv4-mapped IPv6 form differ in family: both stay.
    EXPECT_EQ(withoutDuplicates({a, QHostAddress("::ffff:10.0.0.1")}).size(), 2u);
}

TEST(NameLookup, ClashFakeRange) {
    struct Case {
        const char* address;
        bool fake;
    };
    const Case cases[] = {
        {"198.18.0.1", true},         {"198.19.255.255", true},  {"198.18.0.0", true},
        {"198.20.0.1", false},        {"198.17.255.255", false}, {"10.0.0.1", false},
        {"::ffff:198.18.0.1", false}, {"2001:db8::1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isClashFakeIp(QHostAddress(c.address)), c.fake) << c.address;
}

}  // namespace
}  // namespace tw::app
