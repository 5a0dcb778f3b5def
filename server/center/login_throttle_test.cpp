// The login throttle on a clock the test moves: bursts, the pace after them, accounts and
// addresses counted apart, and tables that stay bounded under a flood of new names.
#include "server/center/login_throttle.hpp"

#include <gtest/gtest.h>

namespace tw::server {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

TEST(LoginThrottle, ABurstThenOneFailurePerInterval) {
    LoginThrottle t({.account = {3, 30s}, .address = {100, 1s}, .maxTracked = 100});
    const auto t0 = Clock::now();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(t.wait("alice", "192.0.2.1:5000", t0), 0s) << i;
        t.failed("alice", "192.0.2.1:5000", t0);
    }
    // The account is slowed down from any address; another account is not.
    EXPECT_EQ(t.wait("alice", "192.0.2.1:5001", t0), 30s);
    EXPECT_EQ(t.wait("alice", "198.51.100.7:80", t0), 30s);
    EXPECT_EQ(t.wait("bob", "192.0.2.1:5000", t0), 0s);
    EXPECT_EQ(t.wait("alice", "192.0.2.1:5000", t0 + 20s), 10s);
    EXPECT_EQ(t.wait("alice", "192.0.2.1:5000", t0 + 30s), 0s);
    t.failed("alice", "192.0.2.1:5000", t0 + 30s);
    EXPECT_EQ(t.wait("alice", "192.0.2.1:5000", t0 + 30s), 30s);
    // A clock set back gives nothing back.
    EXPECT_EQ(t.wait("alice", "192.0.2.1:5000", t0 - 1h), 30s);
}

TEST(LoginThrottle, AnAddressGuessingManyAccountsIsSlowedDown) {
    LoginThrottle t({.account = {100, 1s}, .address = {5, 10s}, .maxTracked = 100});
    const auto t0 = Clock::now();
    for (int i = 0; i < 5; ++i) t.failed("user" + std::to_string(i), "[2001:db8::1]:443", t0);
    EXPECT_EQ(t.wait("someone-else", "[2001:db8::1]:1", t0), 10s);
    // The same /64 counts as the same address; another network does not.
    EXPECT_EQ(t.wait("someone-else", "[2001:db8::ffff:1]:1", t0), 10s);
    EXPECT_EQ(t.wait("someone-else", "[2001:db8:0:1::1]:1", t0), 0s);
    EXPECT_EQ(t.wait("someone-else", "192.0.2.1:1", t0), 0s);
}

TEST(LoginThrottle, AddressKeys) {
    const struct {
        std::string remote, key;
    } cases[] = {
        {"192.0.2.1:5000", "192.0.2.1"},
        {"[::ffff:192.0.2.1]:5000", "192.0.2.1"},
        {"[2001:db8:1:2:3:4:5:6]:1", "2001:db8:1:2::/64"},
        {"not an address", "not an address"},
    };
    for (const auto& c : cases) EXPECT_EQ(LoginThrottle::addressKey(c.remote), c.key) << c.remote;
}

TEST(LoginThrottle, TablesStayBoundedAndKeepTheBusiestGuesser) {
    LoginThrottle t({.account = {3, 30s}, .address = {3, 30s}, .maxTracked = 50});
    const auto t0 = Clock::now();
    for (int i = 0; i < 3; ++i) t.failed("target", "192.0.2.1:1", t0 + std::chrono::seconds(i));
    // A flood of new names from new addresses, while the guesser keeps failing now and then.
    for (int i = 0; i < 5000; ++i) {
        const auto now = t0 + 3s + std::chrono::milliseconds(i);
        t.failed("flood" + std::to_string(i),
                 "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":1", now);
        if (i % 40 == 0) t.failed("target", "192.0.2.1:1", now);
        EXPECT_LE(t.tracked(), 100u);
    }
    EXPECT_GT(t.wait("target", "203.0.113.9:1", t0 + 8s), 0s);
    // Entries that earned their whole burst back are dropped.
    t.prune(t0 + 1h);
    EXPECT_EQ(t.tracked(), 0u);
}

}  // namespace
}  // namespace tw::server
