#include "server/common/io_loops.hpp"

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace tw::server {
namespace {

namespace asio = boost::asio;

// Only an executor of a loop (its own or a strand over it) may stand in for a strand; a context
// that a pool of threads may run must not.
TEST(IoLoops, RunsAloneOnlyOnALoop) {
    IoLoops loops;
    loops.add();
    asio::io_context* loop = loops.next();
    ASSERT_NE(loop, nullptr);
    asio::io_context pool;
    IoContext pooled(4);

    EXPECT_TRUE(IoLoops::runsAlone(asio::any_io_executor(loop->get_executor())));
    EXPECT_TRUE(IoLoops::runsAlone(asio::any_io_executor(asio::make_strand(*loop))));
    EXPECT_FALSE(IoLoops::runsAlone(asio::any_io_executor(pool.get_executor())));
    EXPECT_FALSE(IoLoops::runsAlone(asio::any_io_executor(pooled.get_executor())));
    EXPECT_FALSE(IoLoops::runsAlone(asio::any_io_executor()));
}

}  // namespace
}  // namespace tw::server
