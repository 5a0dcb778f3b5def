// Sample hand-over between a job's run task and its stream reader.
#include "server/node/sample_queue.hpp"

namespace tw::server {

awaitable<void> waitWake(const Context& ctx, const Context& wake) {
    // A fresh wake context rather than a child of ctx, so nothing stays subscribed to ctx after
    // the wait: long streams wait thousands of times on one request context.
    Context bounded = wake;
    if (auto d = ctx.deadline()) bounded = bounded.withDeadline(*d);
    const uint64_t id = ctx.onCancel([wake] { wake.cancel(); });
    co_await bounded.sleep(std::chrono::hours(24 * 365));
    ctx.unsubscribe(id);
}

void SampleQueue::wakeAll(std::vector<Context>& waiters) {
    for (const auto& w : waiters) w.cancel();
    waiters.clear();
}

awaitable<bool> SampleQueue::put(const Context& ctx, sampleMsg s) {
    while (true) {
        Context wake;
        {
            std::lock_guard lock(mu_);
            if (closed_) co_return false;
            if (items_.size() < room_) {
                items_.push_back(std::move(s));
                wakeAll(takeWaiters_);
                co_return true;
            }
            if (ctx.done()) co_return false;
            putWaiters_.push_back(wake);
        }
        co_await waitWake(ctx, wake);
        if (ctx.done()) co_return false;
    }
}

awaitable<SampleQueue::Took> SampleQueue::take(const Context& ctx, sampleMsg& out) {
    while (true) {
        Context wake;
        {
            std::lock_guard lock(mu_);
            if (ctx.done()) co_return Took::stopped;
            if (!items_.empty()) {
                out = std::move(items_.front());
                items_.pop_front();
                wakeAll(putWaiters_);
                co_return Took::sample;
            }
            if (closed_) co_return Took::closed;
            takeWaiters_.push_back(wake);
        }
        co_await waitWake(ctx, wake);
        if (ctx.done()) co_return Took::stopped;
    }
}

void SampleQueue::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    wakeAll(putWaiters_);
    wakeAll(takeWaiters_);
}

size_t SampleQueue::size() {
    std::lock_guard lock(mu_);
    return items_.size();
}

}  // namespace tw::server
