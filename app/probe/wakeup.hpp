// The one suspension point of the probe engine: a coroutine waits until something pokes it or
// its deadline passes. Resumption always comes from the event loop, never from inside the code
// that pokes, so a socket or a process is never closed from within its own signal.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <coroutine>
#include <optional>

namespace tw::app {

using SteadyClock = std::chrono::steady_clock;

class Wakeup {
  public:
    Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    struct Awaiter {
        Wakeup& wakeup;
        std::optional<SteadyClock::time_point> deadline;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { wakeup.suspend(handle, deadline); }
        void await_resume() const noexcept {}
    };

    // Suspends until poke() or the deadline. Waits may end early, so callers re-check their
    // condition in a loop.
    Awaiter until(SteadyClock::time_point deadline) { return {*this, deadline}; }
    // Suspends until poke().
    Awaiter untilPoked() { return {*this, std::nullopt}; }

    // Resumes the waiting coroutine, if any, from the event loop.
    void poke();

  private:
    void suspend(std::coroutine_handle<> handle, std::optional<SteadyClock::time_point> deadline);
    void resume();

    // Receives the queued resumptions; a Wakeup that goes away drops them with it.
    QObject context_;
    QTimer timer_;
    std::coroutine_handle<> waiting_;
    bool posted_ = false;
};

}  // namespace tw::app
