#include "server/common/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tw::server {
namespace {

using namespace std::chrono_literals;

// A cancel on one thread runs a callback whose owner unsubscribes on another thread and then
// frees what the callback uses: unsubscribe has to wait for the callback to finish.
TEST(Context, UnsubscribeWaitsForACallbackRunningOnAnotherThread) {
    Context ctx;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    const uint64_t id = ctx.onCancel([&] {
        started = true;
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    std::thread canceller([&] { ctx.cancel(); });
    while (!started) std::this_thread::yield();
    ctx.unsubscribe(id);
    EXPECT_TRUE(finished);
    canceller.join();
}

TEST(Context, CallbacksRunOnceAndNotAfterUnsubscribe) {
    Context parent;
    Context child = parent.withCancel();
    int kept = 0, dropped = 0;
    child.onCancel([&] { ++kept; });
    const uint64_t gone = child.onCancel([&] { ++dropped; });
    child.unsubscribe(gone);
    // A callback may let go of its own subscription (or another's) without waiting for itself.
    uint64_t self = 0;
    self = child.onCancel([&] { child.unsubscribe(self); });
    parent.cancel();
    child.cancel();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);
    EXPECT_TRUE(child.cancelled());
    int late = 0;
    EXPECT_EQ(child.onCancel([&] { ++late; }), 0u);
    EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace tw::server
