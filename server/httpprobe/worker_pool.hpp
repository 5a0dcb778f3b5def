// A small pool of threads for blocking library calls (libcurl, the QUIC client), awaited from
// coroutines so that no I/O thread ever blocks.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <mutex>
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
                started();
                asio::post(pool_, [this, handler = std::move(handler), f = std::move(f),
                                   work = std::move(work)]() mutable {
                    {
                        // Everything that refers to the caller's context goes before the job
                        // counts as done: waitIdle lets the caller destroy that context.
                        auto job = std::move(f);
                        auto guard = std::move(work);
                        auto resume = std::move(handler);
                        R result = job();
                        asio::post(guard.get_executor(),
                                   [resume = std::move(resume),
                                    result = std::move(result)]() mutable {
                                       std::move(resume)(std::move(result));
                                   });
                    }
                    finished();
                });
            },
            use_awaitable, std::move(fn));
    }

    // Blocks until no job is running. A caller that stops its context with jobs in flight calls
    // this before destroying the context: each job still holds and posts to it. Jobs must have
    // been told to stop, or this waits for them to end by themselves.
    void waitIdle() {
        std::unique_lock lock(mu_);
        idle_.wait(lock, [this] { return running_ == 0; });
    }

  private:
    void started() {
        std::lock_guard lock(mu_);
        ++running_;
    }
    void finished() {
        std::lock_guard lock(mu_);
        if (--running_ == 0) idle_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable idle_;
    std::size_t running_ = 0;  // guarded by mu_
    asio::thread_pool pool_;
};

}  // namespace tw::server
