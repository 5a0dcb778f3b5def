// The node-wide pacer: probe and byte caps per window, the cost of tiny packets, waiting for the
// next window and giving up when the context ends.
#include "server/node/paced.hpp"

#include <gtest/gtest.h>

#include "tests/e2e/support/asio_peers.hpp"

namespace tw::server {
namespace {

using namespace std::chrono_literals;
using tw::testing::IoThread;

TEST(Paced, CapsPerWindow) {
    struct Case {
        std::string name;
        int maxProbe;
        int64_t maxBytes;
        std::vector<int> sizes;  // asked in order within one window
        std::vector<bool> granted;
    };
    // In the byte cap row, 400 + 400 leaves 200 of 1000. The third 400 would reach 1200 and is
    // refused without being charged, so the final 200 lands exactly on the cap. The last row shows
    // the same for 101 bytes against 100: the refusal leaves the whole budget to the next probe.
    const std::vector<Case> cases = {
        {"probe cap", 3, 1 << 20, {10, 10, 10, 10}, {true, true, true, false}},
        {"byte cap, exact fit allowed", 10, 1000, {400, 400, 400, 200}, {true, true, false, true}},
        {"tiny and negative sizes cost one byte", 10, 2, {0, -7, 1}, {true, true, false}},
        {"one oversized probe never fits", 10, 100, {101, 100}, {false, true}},
    };
    for (const auto& c : cases) {
        // A new pacer for each row, so that no counts carry over from the row before.
        paced p(c.maxProbe, c.maxBytes);
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            paced::Clock::duration sleepFor{};
            const bool got = p.tryTake(c.sizes[i], sleepFor);
            EXPECT_EQ(got, c.granted[i]) << c.name << " #" << i;
            if (!got) {
                // The lower bound is the pacer's minimum sleep, the upper one a window that has
                // only just opened.
                EXPECT_GE(sleepFor, 10ms) << c.name;
                EXPECT_LE(sleepFor, 1s) << c.name;
            }
        }
    }
}

TEST(Paced, WaitMovesToTheNextWindowAndNeverOverfills) {
    IoThread io;
    paced p(5, 1 << 20);
    // Keyed by window start. The observer reports a running count, so each grant overwrites the
    // one before and the last value left is that window's total.
    std::map<paced::Clock::time_point, int> perWindow;
    p.observe([&](paced::Clock::time_point w, int probes, int64_t) { perWindow[w] = probes; });
    // With a cap of 5, twelve requests need at least three windows, for instance 5 + 5 + 2. A slow
    // run may spread them over more, which is why the final check is a lower bound.
    const int asked = 12;
    const int granted = io.run([&]() -> awaitable<int> {
        const Context ctx = Context().withTimeout(10s);
        int n = 0;
        for (int i = 0; i < asked; ++i) n += (co_await p.wait(ctx, 64)).ok() ? 1 : 0;
        co_return n;
    }());
    EXPECT_EQ(granted, asked);
    int total = 0;
    for (const auto& [w, n] : perWindow) {
        EXPECT_LE(n, 5);
        total += n;
    }
    EXPECT_EQ(total, asked);
    EXPECT_GE(perWindow.size(), 3u);
}

TEST(Paced, WaitEndsWithTheContext) {
    IoThread io;
    paced p(1, 1 << 20);
    paced::Clock::duration ignored{};
    // Uses up the only slot, so the wait below has to sleep instead of returning at once.
    ASSERT_TRUE(p.tryTake(1, ignored));
    Context stopped;
    // io.run blocks its caller, so the wait runs on another thread while this one cancels. The
    // cancel may land before the first context check or during the sleep; both paths return the
    // context's error.
    auto pending = std::async(std::launch::async, [&] { return io.run(p.wait(stopped, 1)); });
    stopped.cancel();
    auto st = pending.get();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(errCanceled));
}

}  // namespace
}  // namespace tw::server
