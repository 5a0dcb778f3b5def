#include "server/common/io_loops.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <thread>
#include <vector>

namespace tw::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Only an executor of a loop (its own or a strand over it) may stand in for a strand; a context
// that a pool of threads may run must not.
TEST(IoLoops, RunsAloneOnlyOnALoop) {
    IoLoops loops;
    loops.add();
    IoLoops::Seat seat = loops.place();
    ASSERT_NE(seat.context(), nullptr);
    asio::io_context pool;
    IoContext pooled(4);

    EXPECT_TRUE(IoLoops::runsAlone(asio::any_io_executor(seat.context()->get_executor())));
    EXPECT_TRUE(IoLoops::runsAlone(asio::any_io_executor(asio::make_strand(*seat.context()))));
    EXPECT_FALSE(IoLoops::runsAlone(asio::any_io_executor(pool.get_executor())));
    EXPECT_FALSE(IoLoops::runsAlone(asio::any_io_executor(pooled.get_executor())));
    EXPECT_FALSE(IoLoops::runsAlone(asio::any_io_executor()));
    EXPECT_EQ(IoLoops().place().context(), nullptr);
}

// Connections fill the first loop, then the next; a seat given up is taken again first; with
// every loop full, the one holding the fewest takes the next.
TEST(IoLoops, SeatsFillTheFirstLoopsBeforeSpreading) {
    IoLoops loops;
    asio::io_context* first = &loops.add();
    asio::io_context* second = &loops.add();
    std::vector<IoLoops::Seat> seats;
    for (size_t i = 0; i < IoLoops::packLimit; ++i) {
        seats.push_back(loops.place());
        ASSERT_EQ(seats.back().context(), first) << i;
    }
    seats.push_back(loops.place());
    EXPECT_EQ(seats.back().context(), second);
    EXPECT_EQ(loops.seated(), (std::vector<size_t>{IoLoops::packLimit, 1}));

    seats.erase(seats.begin());  // a connection on the first loop ends
    EXPECT_EQ(loops.seated(), (std::vector<size_t>{IoLoops::packLimit - 1, 1}));
    seats.push_back(loops.place());
    EXPECT_EQ(seats.back().context(), first);

    for (size_t i = 1; i < IoLoops::packLimit; ++i) seats.push_back(loops.place());
    EXPECT_EQ(loops.seated(), (std::vector<size_t>{IoLoops::packLimit, IoLoops::packLimit}));
    seats.erase(seats.begin());
    seats.push_back(loops.place());
    EXPECT_EQ(seats.back().context(), first);
    seats.push_back(loops.place());  // both full again: the tie goes to the first
    EXPECT_EQ(seats.back().context(), first);
    seats.push_back(loops.place());
    EXPECT_EQ(seats.back().context(), second);

    // Seats moved around count once.
    IoLoops::Seat moved = std::move(seats.back());
    seats.pop_back();
    IoLoops::Seat other;
    other = std::move(moved);
    EXPECT_EQ(loops.seated(),
              (std::vector<size_t>{IoLoops::packLimit + 1, IoLoops::packLimit + 1}));
    seats.clear();
    EXPECT_EQ(loops.seated(), (std::vector<size_t>{0, 1}));
}

std::chrono::nanoseconds threadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A loop whose thread is busy takes no new connection while another loop is free.
TEST(IoLoops, ABusyLoopTakesNoNewConnections) {
    IoLoops loops;
    asio::io_context* first = &loops.add();
    asio::io_context* second = &loops.add();
    loops.run();
    IoLoops::Seat start = loops.place();  // the first look at the loops' threads
    ASSERT_EQ(start.context(), first);

    std::atomic<bool> done{false};
    std::atomic<double> share{0};
    const auto wallStart = std::chrono::steady_clock::now();
    asio::post(*first, [&] {
        const auto cpuStart = threadCpu();
        while (threadCpu() - cpuStart < 3 * IoLoops::shareWindow) {
        }
        using Seconds = std::chrono::duration<double>;
        share =
            Seconds(threadCpu() - cpuStart) / Seconds(std::chrono::steady_clock::now() - wallStart);
        done = true;
    });
    while (!done) std::this_thread::sleep_for(1ms);
    IoLoops::Seat seat = loops.place();
    if (share < 0.8) {
        GTEST_SKIP() << "the loop's thread got only " << share << " of a processor";
    }
    EXPECT_EQ(seat.context(), second);
    loops.stop();
}

}  // namespace
}  // namespace tw::server
