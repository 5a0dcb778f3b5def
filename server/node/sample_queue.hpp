// The bounded hand-over of samples from a job's run task to its stream reader. Closing it is the
// job's end-of-stream signal; samples already queued are still taken before the end is seen.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "server/common/asio.hpp"
#include "server/common/context.hpp"
#include "server/node/records.hpp"

namespace tw::server {

class SampleQueue {
  public:
    explicit SampleQueue(size_t room) : room_(room) {}

    // Queues the sample, waiting while the queue is full. False when the queue was closed or
    // ctx ended first: the sample is then dropped.
    awaitable<bool> put(const Context& ctx, sampleMsg s);

    enum class Took { sample, closed, stopped };
    // The oldest sample; closed once the queue is closed and empty; stopped when ctx ends first.
    awaitable<Took> take(const Context& ctx, sampleMsg& out);

    // Ends the queue: waiting writers give up, readers drain what is left and then see closed.
    void close();

    size_t size();

  private:
    // Wakes every waiter in the list (each is a context cancelled to wake it).
    static void wakeAll(std::vector<Context>& waiters);

    std::mutex mu_;
    std::deque<sampleMsg> items_;
    const size_t room_;
    bool closed_ = false;
    std::vector<Context> putWaiters_;
    std::vector<Context> takeWaiters_;
};

// Waits until `wake` is cancelled or ctx ends. Both may happen from any thread.
awaitable<void> waitWake(const Context& ctx, const Context& wake);

}  // namespace tw::server
