// The server's resolver against a DNS server of the test's own: lookups side by side while one
// name is never answered, answers and failures as the C library gives them, the hosts file,
// address literals and search domains.
#include "server/safety/system_resolver.hpp"

#include <gtest/gtest.h>
#include <netdb.h>

#include <future>

#include "tests/e2e/support/dns_peer.hpp"

namespace tw::server {
namespace {

using namespace std::chrono_literals;
using tw::testing::DnsPeer;
using tw::testing::IoThread;

IPAddress ip(const char* text) {
    return asio::ip::make_address(text);
}

AddressList sorted(AddressList l) {
    std::sort(l.begin(), l.end());
    return l;
}

// What the C library answers for a host, in its order, without duplicates.
core::Result<AddressList> systemAnswer(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
        return core::Error(gai_strerror(rc));
    }
    AddressList out;
    for (const addrinfo* p = res; p; p = p->ai_next) {
        asio::ip::tcp::endpoint ep;
        std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
        if (std::find(out.begin(), out.end(), ep.address()) == out.end()) {
            out.push_back(ep.address());
        }
    }
    ::freeaddrinfo(res);
    return out;
}

struct ResolverFixture {
    IoThread io;
    DnsPeer dns{io,
                {{"good.test", {ip("192.0.2.7"), ip("2001:db8::7")}},
                 {"v4only.test", {ip("192.0.2.8")}},
                 {"short.corp.test", {ip("192.0.2.9")}}},
                {"stall.test"}};
    std::shared_ptr<Resolver> resolver = resolverAsking(dns.server());

    core::Result<AddressList> lookup(const std::string& host, Context ctx = Context()) {
        return io.run(lookupPlain(ctx, resolver.get(), host));
    }
};

TEST(SystemResolver, AStalledNameHoldsUpNoOtherLookup) {
    ResolverFixture f;
    // A lookup whose server never answers, held until the test lets it go.
    Context held;
    auto stalled = std::async(
        std::launch::async, [&] { return f.io.run(f.resolver->LookupIPAddr(held, "stall.test")); });
    ASSERT_TRUE(f.dns.waitAsked("stall.test", 10s));

    // Meanwhile other names resolve, several at once.
    std::vector<std::future<core::Result<AddressList>>> others;
    for (int i = 0; i < 3; ++i) {
        others.push_back(std::async(std::launch::async, [&] { return f.lookup("good.test"); }));
    }
    others.push_back(std::async(std::launch::async, [&] { return f.lookup("v4only.test"); }));
    for (size_t i = 0; i < others.size(); ++i) {
        auto got = others[i].get();
        ASSERT_TRUE(got.ok()) << i << ": " << got.error().message();
        EXPECT_EQ(sorted(*got), i < 3 ? (AddressList{ip("192.0.2.7"), ip("2001:db8::7")})
                                      : (AddressList{ip("192.0.2.8")}));
    }

    held.cancel();
    auto gaveUp = stalled.get();
    ASSERT_FALSE(gaveUp.ok());
    EXPECT_TRUE(gaveUp.error().is(errDNS));
    EXPECT_EQ(gaveUp.error().message(), "lookup stall.test: context canceled");
    // A lookup that gave up closed its sockets: the server hears nothing more about it.
    const int askedBefore = f.dns.asked("stall.test");
    EXPECT_TRUE(f.lookup("good.test").ok());
    EXPECT_EQ(f.dns.asked("stall.test"), askedBefore);
}

TEST(SystemResolver, FailuresAsTheCallerTellsThemApart) {
    ResolverFixture f;
    auto missing = f.lookup("missing.test");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(errDNSNotFound));
    EXPECT_EQ(missing.error().message(), "lookup missing.test: no such host");

    auto late = f.lookup("stall.test", Context().withTimeout(200ms));
    ASSERT_FALSE(late.ok());
    EXPECT_TRUE(late.error().is(errDNS));
    EXPECT_EQ(late.error().message(), "lookup stall.test: context deadline exceeded");

    Context stopped;
    stopped.cancel();
    auto cancelled = f.lookup("good.test", stopped);
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error().message(), "lookup good.test: context canceled");
}

TEST(SystemResolver, HostsFileAndLiteralsAnswerAsTheCLibraryDoes) {
    ResolverFixture f;
    // Answered without asking any server, exactly as getaddrinfo answers them.
    for (const std::string host : {"localhost", "LOCALHOST", "127.0.0.1", "127.1", "0x7f.1", "::1",
                                   "::ffff:192.0.2.1", "fe80::1%lo"}) {
        auto want = systemAnswer(host);
        ASSERT_TRUE(want.ok()) << host;
        auto got = f.io.run(f.resolver->LookupIPAddr(Context(), host));
        ASSERT_TRUE(got.ok()) << host << ": " << got.error().message();
        EXPECT_EQ(*got, *want) << host;
    }
    EXPECT_EQ(f.dns.asked("localhost"), 0);
}

TEST(SystemResolver, SearchDomainsApply) {
    // LOCALDOMAIN stands in for the search line of resolv.conf, for this resolver as for the
    // C library's; it is read when a lookup starts.
    ResolverFixture f;
    ::setenv("LOCALDOMAIN", "corp.test", 1);
    auto got = f.lookup("short");
    ::unsetenv("LOCALDOMAIN");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, AddressList{ip("192.0.2.9")});
    EXPECT_EQ(f.dns.asked("short.corp.test"), 2);  // A and AAAA
}

}  // namespace
}  // namespace tw::server
