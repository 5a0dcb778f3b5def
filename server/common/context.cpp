// Deadlines and stop signals for asynchronous work.
#include "server/common/context.hpp"

#include <condition_variable>
#include <map>
#include <thread>

namespace tw::server {

struct Context::State {
    std::shared_ptr<State> parent;
    std::atomic<bool> cancelled{false};
    std::mutex mu;
    std::map<uint64_t, std::function<void()>> callbacks;
    uint64_t nextId = 1;
    uint64_t parentSubscription = 0;
    // The thread running the callbacks fire() took, outside the lock; no thread otherwise.
    // unsubscribe waits for it, so that a callback never runs after its owner has let go of
    // what it points to.
    std::thread::id firingThread;
    std::condition_variable fired;

    bool isCancelled() const {
        for (const State* s = this; s; s = s->parent.get()) {
            if (s->cancelled.load(std::memory_order_acquire)) return true;
        }
        return false;
    }

    void fire() {
        std::map<uint64_t, std::function<void()>> fns;
        {
            std::lock_guard lock(mu);
            if (cancelled.exchange(true)) return;
            fns.swap(callbacks);
            firingThread = std::this_thread::get_id();
        }
        for (auto& [id, fn] : fns) fn();
        {
            std::lock_guard lock(mu);
            firingThread = std::thread::id();
        }
        fired.notify_all();
    }
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::withTimeout(Clock::duration d) const {
    return withDeadline(Clock::now() + d);
}

Context Context::withDeadline(Clock::time_point t) const {
    Context c = *this;
    if (!c.deadline_ || t < *c.deadline_) c.deadline_ = t;
    return c;
}

Context Context::withCancel() const {
    Context c = *this;
    c.state_ = std::make_shared<State>();
    c.state_->parent = state_;
    std::weak_ptr<State> weak = c.state_;
    c.state_->parentSubscription = onCancel([weak] {
        if (auto s = weak.lock()) s->fire();
    });
    return c;
}

void Context::cancel() const { state_->fire(); }

bool Context::cancelled() const { return state_->isCancelled(); }

ContextError Context::err() const {
    if (cancelled()) return ContextError::canceled;
    if (expired()) return ContextError::deadlineExceeded;
    return ContextError::none;
}

uint64_t Context::onCancel(std::function<void()> fn) const {
    // Subscribe on this state; cancellation of a parent reaches it through the parent's own
    // subscription made by withCancel.
    State& s = *state_;
    {
        std::lock_guard lock(s.mu);
        if (!s.isCancelled()) {
            const uint64_t id = s.nextId++;
            s.callbacks.emplace(id, std::move(fn));
            return id;
        }
    }
    fn();
    return 0;
}

void Context::unsubscribe(uint64_t id) const {
    if (id == 0) return;
    State& s = *state_;
    std::unique_lock lock(s.mu);
    if (s.callbacks.erase(id) > 0) return;
    // Already taken by a cancel that may be running it on another thread right now: wait for the
    // end of that cancel. From inside a callback, on the cancelling thread, there is nothing to
    // wait for (and waiting would never end).
    if (s.firingThread != std::thread::id() && s.firingThread != std::this_thread::get_id())
        s.fired.wait(lock, [&s] { return s.firingThread == std::thread::id(); });
}

namespace {

// The timer behind one wait for a context's end. Cancellation may come from any thread, and with
// a context run by several threads, before the wait has even started: the flag and the timer are
// therefore only touched under the lock, so an early cancel is seen instead of lost.
class EndWait : public std::enable_shared_from_this<EndWait> {
  public:
    explicit EndWait(const asio::any_io_executor& ex) : timer_(ex) {}

    void fire() {
        std::lock_guard lock(mu_);
        fired_ = true;
        timer_.cancel();
    }

    // Not a coroutine: the caller awaits the operation itself. Ends with the deadline or the
    // first cancel, whichever comes first.
    auto wait(Context::Clock::time_point until) {
        return asio::async_initiate<decltype(asTuple), void(boost::system::error_code)>(
            [this, until](auto handler) {
                // The completion may run on another thread, and end the wait with this object,
                // before the lock is let go: held here until after the unlock.
                const auto keep = shared_from_this();
                std::lock_guard lock(mu_);
                if (fired_) {
                    auto ex = asio::get_associated_executor(handler, timer_.get_executor());
                    asio::post(ex, [handler = std::move(handler)]() mutable {
                        std::move(handler)(boost::system::error_code{});
                    });
                    return;
                }
                timer_.expires_at(until);
                timer_.async_wait(std::move(handler));
            },
            asTuple);
    }

  private:
    std::mutex mu_;
    bool fired_ = false;  // guarded by mu_
    asio::steady_timer timer_;
};

}  // namespace

awaitable<void> Context::waitEnd(std::optional<Clock::time_point> until) const {
    auto ex = co_await asio::this_coro::executor;
    auto end = std::make_shared<EndWait>(ex);
    const uint64_t id = onCancel([end] { end->fire(); });
    auto wait = end->wait(until ? *until : Clock::time_point::max());
    co_await std::move(wait);
    unsubscribe(id);
}

awaitable<bool> Context::run(awaitable<void> op) const {
    if (done()) co_return false;
    auto result = co_await (std::move(op) || waitEnd(deadline_));
    co_return result.index() == 0;
}

awaitable<bool> Context::sleep(Clock::duration d) const {
    const auto until = Clock::now() + d;
    if (done()) co_return false;
    co_await waitEnd(deadline_ && *deadline_ < until ? deadline_ : std::optional(until));
    co_return !done();
}

core::Error contextError(const Context& ctx) {
    return ctx.err() == ContextError::canceled ? core::Error::of(errCanceled)
                                               : core::Error::of(errDeadline);
}

const char* contextErrorText(ContextError e) {
    switch (e) {
        case ContextError::deadlineExceeded: return "context deadline exceeded";
        case ContextError::canceled: return "context canceled";
        default: return "";
    }
}

}  // namespace tw::server
