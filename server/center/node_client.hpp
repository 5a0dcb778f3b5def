// The center's HTTP client toward its nodes: HTTP/1.1 over plain TCP or TLS (system trust
// store, SSL_CERT_FILE honoured), no redirects followed, interim answers skipped, no overall time
// limit, and a body that is read piece by piece so event streams can be relayed as they arrive.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "server/common/asio.hpp"
#include "server/common/context.hpp"
#include "server/httpprobe/http_url.hpp"

namespace tw::server {

struct NodeRequest {
    boost::beast::http::verb method = boost::beast::http::verb::get;
    HTTPURL url;                // scheme, host, port and path of the request
    std::string authorization;  // sent when not empty
    std::string contentType;    // sent when not empty
    std::string body;           // sent for methods other than GET, HEAD and DELETE
};

// A node's answer: the header at once, the body on demand. Dropping it closes the connection.
class NodeResponse {
  public:
    virtual ~NodeResponse() = default;

    unsigned status = 0;
    std::optional<std::string> contentType;

    // Reads up to `size` bytes of the body into `data`; 0 when the body has ended. Called from
    // the coroutine that sent the request, one read at a time.
    virtual awaitable<core::Result<size_t>> readSome(char* data, size_t size) = 0;
};

class NodeClient {
  public:
    NodeClient();
    NodeClient(const NodeClient&) = delete;
    NodeClient& operator=(const NodeClient&) = delete;

    // Connects, sends the request and reads the answer's header. When `ctx` ends (the client of
    // the center went away) the connection is closed, whatever stage the exchange is in.
    awaitable<core::Result<std::unique_ptr<NodeResponse>>> send(NodeRequest req,
                                                                const Context& ctx);

  private:
    boost::asio::ssl::context tls_;
};

}  // namespace tw::server
