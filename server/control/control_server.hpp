// The control listener: HTTP/1.1 over plain TCP or TLS, one coroutine per connection, bounded
// header and body reads, kept-alive idle connections, request bodies cut at the body limit,
// streamed answers flushed piece by piece, and a graceful shutdown with a deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "server/common/asio.hpp"
#include "server/common/context.hpp"
#include "server/common/io_loops.hpp"
#include "server/common/json.hpp"
#include "server/control/http_sink.hpp"

namespace tw::server {

// How many connections may wait for a request under an open-file limit: every file but a reserve
// for answers and outgoing sockets (half the limit, at most 4096), from 16 to 16384.
size_t maxWaitingFor(size_t fileLimit);

// What serving returns after Shutdown: not a failure.
inline constexpr core::ErrorKind errServerClosed{"http: Server closed"};

struct ControlOptions {
    // From the start of a request (or of the connection) until its header is complete.
    std::chrono::nanoseconds headerTimeout = std::chrono::seconds(5);
    // From the end of a request's header until its body is complete.
    std::chrono::nanoseconds bodyTimeout = std::chrono::seconds(5);
    // How long a kept-alive connection may wait for its next request.
    std::chrono::nanoseconds idleTimeout = std::chrono::seconds(120);
    // How long one write of an answer may wait for the client to take it. A client that stops
    // reading a stream would otherwise hold the stream, its job and its connection for good;
    // past this the connection is dropped.
    std::chrono::nanoseconds writeTimeout = std::chrono::seconds(15);
    // Connections that are not being answered (handshaking, idle, or still sending their
    // request) beyond this make room for a new one, oldest first, so that slow or stalled
    // clients never take every file the process may open. 0: maxWaitingFor(the open-file
    // limit).
    size_t maxWaiting = 0;
    // Loops the connections are spread over, each connection kept on one; null: the server's
    // own context.
    IoLoops* connectionLoops = nullptr;
    // Request bodies beyond this are cut: the handler sees one byte more than the limit, so a
    // lenient reader can tell, and the connection closes after the answer.
    size_t bodyLimit = json::bodyLimit;
    // Largest request header.
    size_t headerLimit = 1 << 20;
};

// "host:port" split the usual way: "[v6]:port", a host without colons, or ":port".
core::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr);

class ControlServer {
  public:
    ControlServer(asio::io_context& io, HttpHandler handler, ControlOptions options = {});
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Sends every path beginning with `prefix` to `handler` instead of the main handler
    // (longest prefix first). Call before serving.
    void mount(std::string prefix, HttpHandler handler);

    // Opens the listening socket on "host:port"; the error text is the system's.
    core::Status listen(const std::string& addr);
    // The listener's actual address.
    asio::ip::tcp::endpoint localEndpoint() const;

    // The strand the listener lives on: serve() and serveTLS() run on it.
    asio::any_io_executor executor() const;

    // Serves plain HTTP until Shutdown (errServerClosed) or an accept failure.
    awaitable<core::Status> serve();
    // Loads the PEM certificate chain and key, then serves HTTPS the same way. Unreadable files
    // end serving with their error.
    awaitable<core::Status> serveTLS(std::string certFile, std::string keyFile);

    // Stops accepting, closes idle connections and waits for the busy ones to finish their
    // request, up to `deadline`; then ends what is left.
    awaitable<void> Shutdown(std::chrono::nanoseconds deadline);

    // Open connections right now.
    size_t connections() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace tw::server
