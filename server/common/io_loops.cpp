/*
 * Runs event loops on one thread each and seats new work on them. run() starts a thread for each
 * loop added so far and keeps its CPU clock; place() turns those clocks into a share of CPU time
 * per loop and picks a loop by share and seat count. placeMu_ covers the choice, the shares and
 * the clocks.
 */
#include "server/common/io_loops.hpp"

#include <pthread.h>

#include <algorithm>

namespace tw::server {

// Does no work of its own: its presence in an execution context is what runsAlone() tests, and
// has_service looks for it without creating it.
struct LoopContext::Mark : boost::asio::execution_context::service {
    using key_type = Mark;
    static inline boost::asio::execution_context::id id;
    explicit Mark(boost::asio::execution_context& owner) : service(owner) {}
    void shutdown() override {}
};

LoopContext::LoopContext() : IoContext(1) {
    boost::asio::make_service<Mark>(*this);
}

bool IoLoops::runsAlone(const boost::asio::any_io_executor& ex) {
    return ex && boost::asio::has_service<LoopContext::Mark>(ex.context());
}

boost::asio::io_context& IoLoops::add() {
    return loops_.emplace_back(std::make_unique<Loop>())->context;
}

void IoLoops::lookAtShares() {
    const auto now = std::chrono::steady_clock::now();
    const auto wall = now - lookedAt_;
    if (wall < shareWindow) return;
    const bool first = lookedAt_ == std::chrono::steady_clock::time_point{};
    lookedAt_ = now;
    for (auto& loop : loops_) {
        timespec ts{};
        if (!loop->clock || clock_gettime(*loop->clock, &ts) != 0) continue;
        const std::chrono::nanoseconds used =
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
        // CPU time over wall time since the last look: 0.5 s used in 2 s gives 0.25. The first
        // look has no earlier reading, so it gives 0.
        loop->share = first ? 0.0
                            : std::chrono::duration<double>(used - loop->used).count() /
                                  std::chrono::duration<double>(wall).count();
        loop->used = used;
    }
}

IoLoops::Seat IoLoops::place() {
    Seat seat;
    if (loops_.empty()) return seat;
    std::lock_guard lock(placeMu_);
    lookAtShares();
    Loop* chosen = nullptr;
    for (auto& loop : loops_) {
        // Earlier loops fill before later ones get a seat. When each loop is at packLimit or too
        // busy, the one with the fewest seats is taken whatever its share, the earlier on a tie.
        if (loop->seats->load(std::memory_order_relaxed) < packLimit && loop->share < busyShare) {
            chosen = loop.get();
            break;
        }
    }
    if (!chosen) {
        chosen = std::min_element(loops_.begin(), loops_.end(), [](const auto& a, const auto& b) {
                     return a->seats->load(std::memory_order_relaxed) <
                            b->seats->load(std::memory_order_relaxed);
                 })->get();
    }
    chosen->seats->fetch_add(1, std::memory_order_relaxed);
    seat.context_ = &chosen->context;
    seat.count_ = chosen->seats;
    return seat;
}

std::vector<size_t> IoLoops::seated() const {
    std::vector<size_t> counts;
    for (const auto& loop : loops_) counts.push_back(loop->seats->load(std::memory_order_relaxed));
    return counts;
}

void IoLoops::run() {
    std::lock_guard lock(placeMu_);
    for (auto& loop : loops_) {
        threads_.emplace_back([&ctx = loop->context] { ctx.run(); });
        clockid_t clock;
        if (pthread_getcpuclockid(threads_.back().native_handle(), &clock) == 0) {
            loop->clock = clock;
        }
    }
}

void IoLoops::stop() {
    for (auto& loop : loops_) {
        // Each loop is told to stop before the first join, so they wind down side by side;
        // handlers still queued are not run.
        loop->work.reset();
        loop->context.stop();
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard lock(placeMu_);
    for (auto& loop : loops_) loop->clock.reset();
}

void IoLoops::dropQueued() {
    for (auto& loop : loops_) loop->context.dropQueued();
}

}  // namespace tw::server
