#include "server/common/io_loops.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace tw::server {

boost::asio::io_context& IoLoops::add() {
    return loops_.emplace_back(std::make_unique<Loop>())->context;
}

boost::asio::io_context* IoLoops::next() {
    if (loops_.empty()) return nullptr;
    return &loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->context;
}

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

void IoLoops::run() {
    for (auto& loop : loops_) threads_.emplace_back([&ctx = loop->context] { ctx.run(); });
}

void IoLoops::stop() {
    for (auto& loop : loops_) {
        loop->work.reset();
        loop->context.stop();
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
}

void IoLoops::dropQueued() {
    for (auto& loop : loops_) loop->context.dropQueued();
}

}  // namespace tw::server
