// Event loops that each run on a thread of their own. What is placed on one loop stays on its
// thread: a read and the write that follows it never pass between threads. On one context run
// by a pool, each completion wakes a second thread to wait for the next event while the first
// runs the handler: a futex call, an epoll_ctl and a context switch more for each event, about a
// sixth of a relayed event's processor time in the center's benchmark.
//
// New connections fill the first loops before they spread. Spread over every loop, a lightly
// loaded server woke a sleeping thread (on a sleeping processor) for nearly every event, which
// cost more than relaying the event: the center's benchmark, 1000 streams on 15 processors, took
// 45 to 50 us of processor time per relayed event over 15 loops and 28 to 32 us on one. A loop
// takes new connections until it holds `packLimit` of them or its thread has been busy for
// `busyShare` of the last moments; when every loop is full or busy, the one holding the fewest
// connections takes the next.
#pragma once

#include <time.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tw::server {

// An io_context whose queued work can be destroyed before the context itself. Work queued on two
// contexts can hold objects of the other (a job's timers on the main context, a stream's wait
// on a connection's loop), so at exit both queues must go while both contexts still exist.
class IoContext : public boost::asio::io_context {
  public:
    using boost::asio::io_context::io_context;
    // Destroys every handler still queued. Only once the context no longer runs.
    void dropQueued() { shutdown(); }
};

// A loop's context: run by its one thread alone, so what runs on it never runs in parallel,
// as if it were on a strand. It carries a mark (a service of its own) that tells it apart
// through any executor of it.
class LoopContext final : public IoContext {
  public:
    LoopContext();
    struct Mark;
};

class IoLoops {
  public:
    // A loop holding this many connections takes no more while another has room. A stream
    // relays a few events a second, so a full loop of streams stays a small share of its
    // processor; idle connections cost a loop nothing but memory.
    static constexpr size_t packLimit = 1024;
    // Nor does a loop whose thread was busy for this share of the last `shareWindow`: heavier
    // connections spread before they queue behind each other.
    static constexpr double busyShare = 0.5;
    static constexpr std::chrono::milliseconds shareWindow{100};

    // A connection's place on a loop, counted by the loop until the seat is given up.
    class Seat {
      public:
        Seat() = default;
        Seat(Seat&&) noexcept = default;
        Seat& operator=(Seat&& other) noexcept {
            release();
            context_ = other.context_;
            count_ = std::move(other.count_);
            return *this;
        }
        ~Seat() { release(); }
        // The loop; null for an empty seat.
        boost::asio::io_context* context() const { return context_; }

      private:
        friend class IoLoops;
        void release() {
            if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
            count_.reset();
        }
        boost::asio::io_context* context_ = nullptr;
        // Shared with the loop: a connection may be destroyed after the loops, at exit.
        std::shared_ptr<std::atomic<size_t>> count_;
    };

    IoLoops() = default;
    ~IoLoops() { stop(); }
    IoLoops(const IoLoops&) = delete;
    IoLoops& operator=(const IoLoops&) = delete;

    // A new loop; it starts with run(). Loops added after run() never start.
    boost::asio::io_context& add();
    // A loop for a new connection (see above); an empty seat when there is no loop. The
    // connection keeps the seat for as long as it lives.
    Seat place();
    // Connections seated on each loop right now, in the order the loops were added.
    std::vector<size_t> seated() const;
    // Whether `ex` runs what it is given on a loop's one thread. Such an executor serialises
    // its work without a strand, which would only add a lock and a queue to every step.
    static bool runsAlone(const boost::asio::any_io_executor& ex);
    size_t size() const { return loops_.size(); }

    // Starts a thread for each loop; a loop keeps running, with or without work, until stop().
    void run();
    // Stops every loop and waits for its thread. What is still queued on a loop is destroyed
    // with the loop.
    void stop();
    // Destroys what is still queued on every loop; after stop().
    void dropQueued();

  private:
    struct Loop {
        LoopContext context;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
            context.get_executor()};
        std::shared_ptr<std::atomic<size_t>> seats = std::make_shared<std::atomic<size_t>>(0);
        // The thread's processor clock, once it runs, and what the last look found; under
        // placeMu_.
        std::optional<clockid_t> clock;
        std::chrono::nanoseconds used{0};
        double share = 0;
    };
    // Updates every loop's busy share when the last look is a window old.
    void lookAtShares();

    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<std::thread> threads_;
    std::mutex placeMu_;
    std::chrono::steady_clock::time_point lookedAt_{};
};

}  // namespace tw::server
