/*
 * Keeps a set of event loops, hands them out in rotation and runs each on its own thread until
 * stop() halts and joins them; dropQueued() is for after that.
 */
#include "server/common/io_loops.hpp"

namespace tw::server {

boost::asio::io_context& IoLoops::add() {
    return loops_.emplace_back(std::make_unique<Loop>())->context;
}

boost::asio::io_context* IoLoops::next() {
    if (loops_.empty()) return nullptr;
    return &loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->context;
}

void IoLoops::run() {
    for (auto& loop : loops_) threads_.emplace_back([&ctx = loop->context] { ctx.run(); });
}

void IoLoops::stop() {
    for (auto& loop : loops_) {
        loop->work.reset();
        loop->context.stop();
    }
    for (auto& t : threads_) t.join();
    // Cleared so that a second stop(), such as the destructor's, finds no thread to join again.
    threads_.clear();
}

void IoLoops::dropQueued() {
    for (auto& loop : loops_) loop->context.dropQueued();
}

}  // namespace tw::server
