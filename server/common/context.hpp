// The context of an operation: an optional deadline and a stop signal that a job, a request or
// the process can raise. Asynchronous steps race their work against it; blocking workers poll it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/result.hpp"
#include "server/common/asio.hpp"

namespace tw::server {

enum class ContextError { none, deadlineExceeded, canceled };

class Context {
public:
    using Clock = std::chrono::steady_clock;

    // A context without deadline that ends only when cancel() is called on it or a parent.
    Context();

    // Same stop signal, deadline at most now + d.
    Context withTimeout(Clock::duration d) const;
    Context withDeadline(Clock::time_point t) const;
    // A child with its own stop signal that also ends when this one is cancelled.
    Context withCancel() const;

    // Ends this context and every context derived from it. Safe from any thread.
    void cancel() const;

    std::optional<Clock::time_point> deadline() const { return deadline_; }
    bool cancelled() const;
    bool expired() const { return deadline_ && Clock::now() >= *deadline_; }
    bool done() const { return cancelled() || expired(); }
    // Why the context ended, or none. Cancellation wins over the deadline.
    ContextError err() const;

    // Runs `op` until it completes or the context ends; an unfinished op is cancelled.
    template <class T>
    awaitable<std::optional<T>> run(awaitable<T> op) const;
    awaitable<bool> run(awaitable<void> op) const;

    // Waits for d or the end of the context; false when the context ended first.
    awaitable<bool> sleep(Clock::duration d) const;

    // Calls fn (from the cancelling thread) when the context is cancelled; returns an id for
    // unsubscribe. Called at once when already cancelled.
    uint64_t onCancel(std::function<void()> fn) const;
    // Once this returns, fn is not running and never will: a cancel running it on another thread
    // is waited for.
    void unsubscribe(uint64_t id) const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::optional<Clock::time_point> deadline_;

    // Waits until the deadline or cancellation; used as the losing side of a race.
    awaitable<void> waitEnd(std::optional<Clock::time_point> until) const;
};

// Text of a context error the way probe errors name it.
const char* contextErrorText(ContextError e);

// A context's end as an error value, recognised by identity.
inline constexpr core::ErrorKind errCanceled{"context canceled"};
inline constexpr core::ErrorKind errDeadline{"context deadline exceeded"};
core::Error contextError(const Context& ctx);

// Socket failures that callers tell apart.
inline constexpr core::ErrorKind errRefused{"connection refused"};
inline constexpr core::ErrorKind errNetTimeout{"i/o timeout"};

template <class T>
awaitable<std::optional<T>> Context::run(awaitable<T> op) const {
    if (done()) co_return std::nullopt;
    auto result = co_await (std::move(op) || waitEnd(deadline_));
    if (result.index() == 0) co_return std::move(std::get<0>(result));
    co_return std::nullopt;
}

}  // namespace tw::server
