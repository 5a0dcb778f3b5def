// Small in-process peers for prober tests: a UDP responder and a TCP server whose behaviour is a
// function, run on an io_context thread next to the code under test.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "server/common/asio.hpp"

namespace tw::testing {

namespace asio = boost::asio;
using server::asTuple;
using server::awaitable;

// An io_context on its own thread, stopped and joined on destruction.
class IoThread {
  public:
    // The work guard keeps run() from returning while there is nothing to do; without it the
    // thread could end before the first coroutine is spawned. thread_ is declared last so that ctx
    // and the guard exist when it starts.
    IoThread() : guard_(asio::make_work_guard(ctx)), thread_([this] { ctx.run(); }) {}
    // Dropping the guard alone would let run() wait for pending receives, so stop() ends it at
    // once. The join comes before the members are destroyed. Peers must be gone by then, as their
    // destructors post to this context.
    ~IoThread() {
        guard_.reset();
        ctx.stop();
        thread_.join();
    }
    // Runs the coroutine on the context and waits for its result.
    template <class T>
    T run(awaitable<T> op) {
        // The handler may refer to this local promise because get() blocks until it has been set.
        // Calling run() from the context's own thread would wait for itself forever.
        std::promise<T> p;
        auto f = p.get_future();
        asio::co_spawn(strand, std::move(op), [&p](std::exception_ptr e, T v) {
            if (e)
                p.set_exception(e);
            else
                p.set_value(std::move(v));
        });
        // Rethrows here, in the caller's thread, what the coroutine threw.
        return f.get();
    }

    asio::io_context ctx;
    // Shared by run() and the peers, so their handlers never overlap.
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(ctx);

  private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// Answers each datagram with whatever `reply` returns (nothing: stay silent).
class UdpPeer {
  public:
    using Reply = std::function<std::vector<std::vector<uint8_t>>(const std::vector<uint8_t>&)>;
    UdpPeer(IoThread& io, Reply reply, const std::string& host = "127.0.0.1",
            unsigned short port = 0)
        : sock_(std::make_shared<asio::ip::udp::socket>(io.strand)) {
        // Bound before the constructor returns: port() is valid at once, and datagrams sent before
        // serve() starts wait in the socket. serve() is static and gets shared pointers, so it may
        // outlive this object.
        sock_->open(asio::ip::make_address(host).is_v4() ? asio::ip::udp::v4()
                                                         : asio::ip::udp::v6());
        sock_->bind({asio::ip::make_address(host), port});
        asio::co_spawn(io.strand, serve(sock_, std::move(reply), received_), asio::detached);
    }
    ~UdpPeer() {
        // A socket must not be used from two threads at once, so the close is posted to its
        // strand. The pending receive then fails and serve() returns.
        asio::post(sock_->get_executor(), [s = sock_] {
            boost::system::error_code ignored;
            s->close(ignored);
        });
    }
    unsigned short port() const { return sock_->local_endpoint().port(); }
    int received() const { return received_->load(); }

  private:
    static awaitable<void> serve(std::shared_ptr<asio::ip::udp::socket> s, Reply reply,
                                 std::shared_ptr<std::atomic<int>> count) {
        // Larger than the biggest UDP payload, so no datagram is cut short.
        std::vector<uint8_t> buf(65536);
        while (s->is_open()) {
            asio::ip::udp::endpoint from;
            auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, asTuple);
            if (ec) co_return;
            // Counted before the reply is sent, so a client that has its answer finds itself in
            // received().
            ++*count;
            for (const auto& r : reply(std::vector<uint8_t>(buf.begin(), buf.begin() + n))) {
                // The result is dropped, so a failed send does not end the service.
                co_await s->async_send_to(asio::buffer(r), from, asTuple);
            }
        }
    }
    std::shared_ptr<asio::ip::udp::socket> sock_;
    std::shared_ptr<std::atomic<int>> received_ = std::make_shared<std::atomic<int>>(0);
};

// Accepts connections and runs `handle` for each one.
class TcpPeer {
  public:
    using Handler = std::function<awaitable<void>(asio::ip::tcp::socket)>;
    TcpPeer(IoThread& io, Handler handle, const std::string& host = "127.0.0.1",
            unsigned short port = 0)
        : acc_(std::make_shared<asio::ip::tcp::acceptor>(io.strand)) {
        const asio::ip::tcp::endpoint ep(asio::ip::make_address(host), port);
        acc_->open(ep.protocol());
        acc_->set_option(asio::socket_base::reuse_address(true));
        acc_->bind(ep);
        // Clients can connect as soon as the constructor returns, even before serve() first
        // accepts.
        acc_->listen();
        asio::co_spawn(io.strand, serve(acc_, std::move(handle), accepted_), asio::detached);
    }
    ~TcpPeer() {
        // Closing the acceptor ends only the accepting; connections already handed to a handler
        // keep their own sockets.
        asio::post(acc_->get_executor(), [a = acc_] {
            boost::system::error_code ignored;
            a->close(ignored);
        });
    }
    unsigned short port() const { return acc_->local_endpoint().port(); }
    int accepted() const { return accepted_->load(); }

  private:
    static awaitable<void> serve(std::shared_ptr<asio::ip::tcp::acceptor> a, Handler handle,
                                 std::shared_ptr<std::atomic<int>> count) {
        while (a->is_open()) {
            auto [ec, s] = co_await a->async_accept(asTuple);
            if (ec) co_return;
            ++*count;
            // Spawned and not awaited, so a slow connection does not hold up the next accept.
            asio::co_spawn(a->get_executor(), handle(std::move(s)), asio::detached);
        }
    }
    std::shared_ptr<asio::ip::tcp::acceptor> acc_;
    std::shared_ptr<std::atomic<int>> accepted_ = std::make_shared<std::atomic<int>>(0);
};

// Reads exactly n bytes; empty on error.
inline awaitable<std::vector<uint8_t>> readExactly(asio::ip::tcp::socket& s, std::size_t n) {
    // A read may bring fewer bytes than asked: for n = 4 it may take 3 and then 1. A peer that
    // closes early counts as an error, and the bytes already read are discarded.
    std::vector<uint8_t> out(n);
    std::size_t got = 0;
    while (got < n) {
        auto [ec, k] = co_await s.async_read_some(asio::buffer(out.data() + got, n - got), asTuple);
        if (ec) co_return std::vector<uint8_t>{};
        got += k;
    }
    co_return out;
}

// Stops silently on an error. Both arguments are references and must live until the coroutine has
// finished.
inline awaitable<void> writeAll(asio::ip::tcp::socket& s, const std::vector<uint8_t>& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        auto [ec, k] = co_await s.async_write_some(
            asio::buffer(data.data() + off, data.size() - off), asTuple);
        if (ec) co_return;
        off += k;
    }
}

}  // namespace tw::testing
