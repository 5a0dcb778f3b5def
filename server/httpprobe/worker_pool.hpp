// A small pool of threads for blocking library calls (libcurl, the QUIC client), awaited from
// coroutines so that no I/O thread ever blocks.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <type_traits>
#include <utility>

#include "server/common/asio.hpp"

namespace tw::server {

class WorkerPool {
  public:
    explicit WorkerPool(std::size_t threads) : pool_(threads) {}
    ~WorkerPool() { pool_.join(); }

    // The pool shared by all HTTP probes: four threads, one per job a node runs at once.
    static WorkerPool& shared();

    // Runs fn on a pool thread and resumes the caller on its own executor with the result. The
    // caller cannot abandon fn half-way: fn must watch for cancellation itself.
    template <class F>
    awaitable<std::invoke_result_t<F>> run(F fn) {
        using R = std::invoke_result_t<F>;
        return asio::async_initiate<decltype(use_awaitable), void(R)>(
            [this](auto handler, F f) {
                auto work = asio::make_work_guard(asio::get_associated_executor(handler));
                asio::post(pool_, [handler = std::move(handler), f = std::move(f),
                                   work = std::move(work)]() mutable {
                    R result = f();
                    auto ex = work.get_executor();
                    asio::post(
                        ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                            std::move(handler)(std::move(result));
                        });
                });
            },
            use_awaitable, std::move(fn));
    }

  private:
    asio::thread_pool pool_;
};

}  // namespace tw::server
