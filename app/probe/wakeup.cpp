// Suspension with a deadline on the application's event loop.
#include "app/probe/wakeup.hpp"

#include <utility>

namespace tw::app {

Wakeup::Wakeup() {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, &context_, [this] { resume(); });
}

void Wakeup::poke() {
    if (!waiting_ || posted_) return;
    posted_ = true;
    QMetaObject::invokeMethod(
        &context_, [this] { resume(); }, Qt::QueuedConnection);
}

void Wakeup::suspend(std::coroutine_handle<> handle,
                     std::optional<SteadyClock::time_point> deadline) {
    waiting_ = handle;
    if (!deadline) return;
    // Rounded up, so the timer never fires before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
    timer_.start(std::max(left, std::chrono::milliseconds(0)));
}

void Wakeup::resume() {
    posted_ = false;
    timer_.stop();
    if (auto handle = std::exchange(waiting_, nullptr)) handle.resume();
}

}  // namespace tw::app
