// The answering side of one HTTP exchange on the control listener, whatever the transport
// (plain TCP or TLS). Handlers of the node API and of the center write through it, either one
// whole response or a streamed body flushed piece by piece (server-sent events, relayed streams).
#pragma once

#include <boost/beast/http.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "server/common/asio.hpp"
#include "server/common/context.hpp"

namespace tw::server {

namespace beast = boost::beast;
namespace http = beast::http;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

class HttpSink {
  public:
    virtual ~HttpSink() = default;

    // Sends one complete response.
    virtual awaitable<core::Status> send(HttpResponse res) = 0;

    // Starts a streamed response: the status line and headers go out at once; the body follows
    // in write() calls and ends with finish().
    virtual awaitable<core::Status> startStream(http::response_header<> header) = 0;
    // Writes one piece of a streamed body and flushes it to the client.
    virtual awaitable<core::Status> write(std::string_view data) = 0;
    // Ends a streamed body.
    virtual awaitable<core::Status> finish() = 0;
    // Cuts a streamed body off when what feeds it failed: the connection goes without the
    // body's end, so the client sees a broken answer and not a complete one.
    virtual void abort() = 0;

    // Whether write() reaches the client piece by piece; a sink that can only buffer a whole
    // body says no.
    virtual bool canFlush() const { return true; }

    // Ends when the client goes away or the server shuts down.
    virtual const Context& context() const = 0;
    // The client's address, "host:port".
    virtual std::string remote() const = 0;
};

// Serves one request. The request body has already been read (bounded by the listener).
using HttpHandler = std::function<awaitable<void>(HttpRequest& req, HttpSink& sink)>;

}  // namespace tw::server
