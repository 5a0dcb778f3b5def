#include "server/common/heap_keeper.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "server/common/process_memory.hpp"

namespace tw::server {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
constexpr bool sanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool sanitized = false;
#endif

// What a burst of requests leaves on a loop: blocks that were used and freed, each below a small
// one that stays. The heap cannot give them back from its top; the keeper must. Memory the
// program still uses is left as it is.
TEST(HeapKeeper, GivesBackWhatABurstLeftFreeAndLeavesASteadyHeapAlone) {
    if (sanitized) GTEST_SKIP() << "the sanitizer's allocator is not glibc's heap";
    HeapKeeper keeper;
    EXPECT_FALSE(keeper.check());  // the first look only sets the baseline
    EXPECT_FALSE(keeper.check());

    constexpr size_t blocks = 6000;
    constexpr size_t blockSize = 8 * 1024;
    // Memory in use, however much, is no reason to walk the heap.
    std::vector<std::unique_ptr<char[]>> held;
    for (size_t i = 0; i < blocks; ++i) {
        held.emplace_back(new char[blockSize]);
        std::memset(held.back().get(), 1, blockSize);
    }
    EXPECT_FALSE(keeper.check());

    std::vector<std::unique_ptr<char[]>> kept;
    std::thread burst([&] {
        std::vector<std::unique_ptr<char[]>> used;
        for (size_t i = 0; i < blocks; ++i) {
            used.emplace_back(new char[blockSize]);
            std::memset(used.back().get(), 1, blockSize);
            kept.emplace_back(new char[64]);
        }
    });
    burst.join();
    const size_t before = residentBytes();
    ASSERT_GT(before, 0u);

    EXPECT_TRUE(keeper.check());
    const size_t after = residentBytes();
    // Most of the 47 MiB freed leaves; the kept blocks pin a page at most each.
    EXPECT_LT(after + blocks * blockSize / 2, before) << before << " " << after;
    EXPECT_FALSE(keeper.check());  // nothing grew since
}

}  // namespace
}  // namespace tw::server
