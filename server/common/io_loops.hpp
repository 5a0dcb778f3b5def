// Event loops that each run on a thread of their own. What is placed on one loop stays on its
// thread: a read and the write that follows it never pass between threads. On one context run
// by a pool, each completion wakes a second thread to wait for the next event while the first
// runs the handler: a futex call, an epoll_ctl and a context switch more for each event, about a
// sixth of a relayed event's processor time in the center's benchmark.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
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
    IoLoops() = default;
    ~IoLoops() { stop(); }
    IoLoops(const IoLoops&) = delete;
    IoLoops& operator=(const IoLoops&) = delete;

    // A new loop; it starts with run(). Loops added after run() never start.
    boost::asio::io_context& add();
    // The next loop in turn, for spreading connections over them; null when there is none.
    boost::asio::io_context* next();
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
    };
    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<std::thread> threads_;
    std::atomic<size_t> turn_{0};
};

}  // namespace tw::server
