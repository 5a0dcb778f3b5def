// Waiting in the application's tests: a coroutine run to its end on a nested event loop with its
// exception kept (QCoro::waitFor never returns from a task that throws), and a condition awaited
// with a bound so a broken client fails the test instead of hanging it.
#pragma once

#include <qcoro/qcorotask.h>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace tw::app::testing {

// Spins the event loop until `condition` holds or `limit` passes; returns the condition.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

// What a finished task left: its value, or its exception.
template <class T>
struct Settled {
    std::optional<T> value;
    std::exception_ptr error;

    // The exception's message ("" without one); the type must match `E`, else "<other type>".
    template <class E>
    std::string messageOf() const {
        if (!error) return "";
        try {
            std::rethrow_exception(error);
        } catch (const E& e) {
            return e.what();
        } catch (...) {
            return "<other type>";
        }
    }
};

template <>
struct Settled<void> : Settled<bool> {};

template <class T>
QCoro::Task<void> captureInto(QCoro::Task<T> task, Settled<T>& out, bool& done) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
        } else {
            out.value = co_await task;
        }
    } catch (...) {
        out.error = std::current_exception();
    }
    done = true;
}

// Aborts the test program: a task that never ends would otherwise keep it waiting forever.
[[noreturn]] void taskDidNotEnd();

// Runs `task` to its end (at most `limit`).
template <class T>
Settled<T> settle(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    Settled<T> out;
    bool done = false;
    auto runner = captureInto(std::move(task), out, done);
    if (!waitUntil([&] { return done; }, limit)) taskDidNotEnd();
    return out;
}

}  // namespace tw::app::testing
