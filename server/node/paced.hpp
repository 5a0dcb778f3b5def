// The node-wide probe budget: a fixed one-second window shared by every job, capping probes and
// probe bytes. Whichever job asks first after a window opens gets the next slot.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "core/result.hpp"
#include "server/common/asio.hpp"
#include "server/common/context.hpp"

namespace tw::server {

class paced {
  public:
    using Clock = Context::Clock;
    // What one grant left in its window; for measurements only.
    using GrantObserver = std::function<void(Clock::time_point window, int probes, int64_t bytes)>;

    paced(int maxProbe, int64_t maxBytes);

    // Waits until a probe of `packetSize` bytes may be sent; the context's error when it ends
    // first.
    awaitable<core::Status> wait(const Context& ctx, int packetSize);

    // One attempt without waiting: whether the probe may go now, and otherwise how long to
    // sleep before asking again.
    bool tryTake(int packetSize, Clock::duration& sleepFor);

    // Called under the pacer's lock after every grant.
    void observe(GrantObserver fn);

  private:
    std::mutex mu;  // guards probes, bytes, window and the observer
    int probes = 0;
    int64_t bytes = 0;
    Clock::time_point window;
    const int maxProbe;
    const int64_t maxBytes;
    GrantObserver observer;
};

}  // namespace tw::server
