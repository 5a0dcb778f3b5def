// Bounded waiting on the event loop for the application's tests.
#include "app/testing/await.hpp"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

namespace tw::app::testing {

// Checks a condition every 2 ms on a nested event loop, so timers and sockets keep being served
// during the wait.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    if (condition()) return true;
    const QDeadlineTimer deadline(limit);
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition() || deadline.hasExpired()) loop.quit();
    });
    poll.start(2);
    loop.exec();
    // Asked once more because the loop ends the same way for success and for an expired deadline.
    return condition();
}

void taskDidNotEnd() {
    std::fputs("a coroutine under test did not end within its bound\n", stderr);
    std::abort();
}

}  // namespace tw::app::testing
