// The same relay as bench/minimal_relay.hpp, built the way the center is built: one Asio event
// loop on one thread, a coroutine for each stream, the node's bytes read asynchronously and
// written to the client at once (asynchronously only when the socket does not take them), and
// a read kept on the client's socket to notice it leaving. No HTTP, no authentication, no
// deadlines: beside the minimal relay it shows what the framework alone adds to each event and
// each stream, so that what the center adds beyond the framework can be told apart.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>
#include <thread>

#include "server/common/asio.hpp"

namespace tw::bench {

class AsioRelay {
  public:
    explicit AsioRelay(int nodePort)
        : node_(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(nodePort)),
          acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        port = acceptor_.local_endpoint().port();
        boost::asio::co_spawn(io_, acceptLoop(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~AsioRelay() {
        boost::asio::post(io_, [this] { acceptor_.close(); });
        io_.stop();
        thread_.join();
    }
    AsioRelay(const AsioRelay&) = delete;
    AsioRelay& operator=(const AsioRelay&) = delete;

    int port = 0;

  private:
    using tcp = boost::asio::ip::tcp;
    static constexpr size_t relayChunk = 32768;  // as the center's

    struct Pair {
        explicit Pair(tcp::socket c) : client(std::move(c)), node(client.get_executor()) {}
        tcp::socket client;
        tcp::socket node;
        char scratch[512];  // what the client sends once its request is in: nothing, or its end
    };

    boost::asio::awaitable<void> acceptLoop() {
        while (true) {
            auto [ec, s] = co_await acceptor_.async_accept(server::asTuple);
            if (ec) co_return;
            s.set_option(tcp::no_delay(true));
            boost::asio::co_spawn(io_, relay(std::make_shared<Pair>(std::move(s))),
                                  boost::asio::detached);
        }
    }

    // A client that leaves ends its stream: the node's side is closed, which ends the relay's
    // read; the relay's own close of the client ends this read in turn.
    static void watchClient(std::shared_ptr<Pair> p) {
        p->client.async_read_some(boost::asio::buffer(p->scratch),
                                  [p](boost::system::error_code ec, size_t) {
                                      if (!ec) return watchClient(p);
                                      boost::system::error_code ignored;
                                      p->node.close(ignored);
                                  });
    }

    boost::asio::awaitable<void> relay(std::shared_ptr<Pair> p) {
        using server::asTuple;
        std::string head;
        char in[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            auto [ec, n] = co_await p->client.async_read_some(boost::asio::buffer(in), asTuple);
            if (ec) co_return;
            head.append(in, n);
        }
        auto [cec] = co_await p->node.async_connect(node_, asTuple);
        if (cec) co_return;
        p->node.set_option(tcp::no_delay(true));
        auto [wec, wn] =
            co_await boost::asio::async_write(p->node, boost::asio::buffer(head), asTuple);
        if (wec) co_return;
        watchClient(p);
        const std::unique_ptr<char[]> buf(new char[relayChunk]);
        while (true) {
            auto [ec, n] = co_await p->node.async_read_some(
                boost::asio::buffer(buf.get(), relayChunk), asTuple);
            if (ec) break;
            boost::system::error_code sec;
            size_t sent = p->client.write_some(boost::asio::buffer(buf.get(), n), sec);
            if (sec == boost::asio::error::would_block) {
                sent = 0;
                sec = {};
            }
            if (sec) break;
            if (sent < n) {
                auto [aec, an] = co_await boost::asio::async_write(
                    p->client, boost::asio::buffer(buf.get() + sent, n - sent), asTuple);
                if (aec) break;
            }
        }
        boost::system::error_code ignored;
        p->client.close(ignored);
        p->node.close(ignored);
    }

    tcp::endpoint node_;
    boost::asio::io_context io_{1};
    tcp::acceptor acceptor_;
    std::thread thread_;
};

}  // namespace tw::bench
