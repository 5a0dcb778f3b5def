// A small blocking HTTP/1.1 client for tests and load generators: plain or TLS, whole answers
// or a streamed body read piece by piece, raw bytes for malformed or slow requests, and a time
// limit on every step. Header-only so that only programs that use TLS link it.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tw::e2e {

namespace http_client_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
}  // namespace http_client_detail

// Offers blocking HTTP calls over one TCP or TLS connection, built from asynchronous asio
// operations. withStream picks the open stream, and runOp starts an operation on it and runs the
// private io_context until it finishes or its time is up. Two paths share one buffer: request
// reads a whole answer, while openStream reads the head and leaves the body to readBody. Bytes
// received beyond what a parser used stay in that buffer for the next read. A timeout closes the
// socket, so the next request connects again.
struct HttpAnswer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    bool keepAlive = true;

    // An absent header and one with an empty value both give an empty string.
    std::string header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
};

class HttpClient {
  public:
    using ms = std::chrono::milliseconds;

    // TLS: the server's certificate is checked against caFile when one is given (with the host
    // name "localhost"), otherwise not checked.
    HttpClient(std::string host, int port, bool tls = false, std::string caFile = {})
        : host_(std::move(host)), port_(port), useTLS_(tls), caFile_(std::move(caFile)) {}

    // The host must be a numeric address, since make_address throws on a name. With TLS the limit
    // covers the TCP connect and the handshake separately, so 5000 ms can add up to 10000 ms.
    bool connect(ms limit = ms(5000)) {
        using namespace http_client_detail;
        close();
        // Bytes left from the previous connection would otherwise be parsed as the start of the
        // first answer on this one.
        buffer_.clear();
        asio::ip::tcp::endpoint ep(asio::ip::make_address(host_),
                                   static_cast<unsigned short>(port_));
        if (!useTLS_) {
            tcp_ = std::make_unique<beast::tcp_stream>(io_);
            return !runOp([&](auto h) { tcp_->async_connect(ep, h); }, limit);
        }
        // The verify settings go on the context before the stream is built, because an SSL object
        // copies them from its context when it is created.
        ssl_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        if (!caFile_.empty()) {
            ssl_->load_verify_file(caFile_);
            ssl_->set_verify_mode(asio::ssl::verify_peer);
            ssl_->set_verify_callback(asio::ssl::host_name_verification("localhost"));
        } else {
            ssl_->set_verify_mode(asio::ssl::verify_none);
        }
        tls_ = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(io_, *ssl_);
        // runOp returns an error code, so a true value here means the connect failed or timed out.
        if (runOp([&](auto h) { beast::get_lowest_layer(*tls_).async_connect(ep, h); }, limit)) {
            return false;
        }
        // The server name travels in the first handshake message, so it has to be set before
        // async_handshake starts.
        SSL_set_tlsext_host_name(tls_->native_handle(), "localhost");
        return !runOp([&](auto h) { tls_->async_handshake(asio::ssl::stream_base::client, h); },
                      limit);
    }

    bool connected() {
        auto* l = lowest();
        // This is the local state only: a close by the server goes unnoticed until a read or write
        // fails.
        return l && l->socket().is_open();
    }

    // One request and its whole answer on the open connection (connecting first if needed).
    std::optional<HttpAnswer> request(const std::string& method, const std::string& target,
                                      const std::string& body = {},
                                      const std::map<std::string, std::string>& headers = {},
                                      ms limit = ms(10000)) {
        // Connecting, writing and reading each get the full limit, so the whole call can take
        // several times as long.
        if (!connected() && !connect(limit)) return std::nullopt;
        if (!sendRaw(requestText(method, target, body, headers), limit)) return std::nullopt;
        return readAnswer(limit, method == "HEAD");
    }

    // Sends the request and reads only the answer's head; the body follows in readBody().
    std::optional<HttpAnswer> openStream(const std::string& target,
                                         const std::map<std::string, std::string>& headers = {},
                                         ms limit = ms(10000)) {
        using namespace http_client_detail;
        if (!connected() && !connect(limit)) return std::nullopt;
        if (!sendRaw(requestText("GET", target, {}, headers), limit)) return std::nullopt;
        // A parser handles a single message, so each stream gets a new one. Read the body to its
        // end before sending another request on this connection, or its remaining bytes would be
        // taken for the next answer's head.
        streamParser_ = std::make_unique<http::response_parser<http::buffer_body>>();
        // Lifts the parser's default size limit, which a long-running stream would otherwise
        // reach.
        streamParser_->body_limit(boost::none);
        if (withStream([&](auto& s) {
                return runOp(
                    [&](auto h) { http::async_read_header(s, buffer_, *streamParser_, h); }, limit);
            })) {
            return std::nullopt;
        }
        return headOf(streamParser_->get());
    }

    // The next piece of a streamed body; empty when the body ended; nothing on timeout/error.
    std::optional<std::string> readBody(ms limit = ms(10000)) {
        using namespace http_client_detail;
        char chunk[8192];
        // A read may end after framing alone (a chunk header): go on until bytes or the end.
        while (streamParser_ && !streamParser_->is_done()) {
            // The parser moves data and lowers size as it fills the chunk, so both are set again
            // before each read.
            streamParser_->get().body().data = chunk;
            streamParser_->get().body().size = sizeof chunk;
            auto ec = withStream([&](auto& s) {
                return runOp([&](auto h) { http::async_read_some(s, buffer_, *streamParser_, h); },
                             limit);
            });
            // need_buffer only says that the chunk is full; the bytes in it are valid and the next
            // call goes on from there.
            if (ec == http::error::need_buffer) ec = {};
            if (ec) return std::nullopt;
            // size now holds the unused space: 8000 left of 8192 means 192 bytes arrived.
            const size_t got = sizeof chunk - streamParser_->get().body().size;
            if (got > 0) return std::string(chunk, got);
        }
        // Also the result when no stream is open, because the loop is then never entered.
        return std::string();
    }

    // Reads a streamed body until `text` appears in what was read, or the limit passes.
    std::string readUntil(const std::string& text, ms limit = ms(10000)) {
        std::string all;
        const auto until = std::chrono::steady_clock::now() + limit;
        // Searching everything read so far finds a text split across two pieces. The result may
        // run past the text, or lack it when the stream ended or time ran out, so callers check it
        // themselves.
        while (all.find(text) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<ms>(until - std::chrono::steady_clock::now());
            if (left <= ms(0)) break;
            auto piece = readBody(left);
            if (!piece || piece->empty()) break;
            all += *piece;
        }
        return all;
    }

    bool sendRaw(const std::string& bytes, ms limit = ms(10000)) {
        using namespace http_client_detail;
        return !withStream([&](auto& s) {
            // The asio buffer only points into bytes. That works because runOp does not return
            // before the handler has run.
            return runOp([&](auto h) { asio::async_write(s, asio::buffer(bytes), h); }, limit);
        });
    }

    // Whatever the server sends next (raw, including what is buffered), or nothing.
    std::optional<std::string> readRaw(ms limit = ms(10000)) {
        using namespace http_client_detail;
        // Earlier parsing may have read ahead, so buffered bytes go out first, without touching
        // the socket, to keep the stream's order.
        if (buffer_.size() > 0) {
            std::string out = beast::buffers_to_string(buffer_.data());
            buffer_.consume(buffer_.size());
            return out;
        }
        char chunk[8192];
        size_t got = 0;
        auto ec = withStream([&](auto& s) {
            return runOp(
                [&](auto h) {
                    // The handler from runOp drops the byte count, so this wrapper saves it first
                    // and then passes the completion on.
                    s.async_read_some(asio::buffer(chunk), [&got, h](auto e, size_t n) mutable {
                        got = n;
                        h(e, n);
                    });
                },
                limit);
        });
        if (ec) return std::nullopt;
        return std::string(chunk, got);
    }

    // True when the server closes the connection within the limit (whatever it sends first).
    bool closedByPeer(ms limit = ms(10000)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        // Bytes that already arrived say nothing about a close, so they are thrown away, as is
        // everything read below.
        buffer_.clear();
        while (std::chrono::steady_clock::now() < until) {
            using namespace http_client_detail;
            char chunk[4096];
            auto ec = withStream([&](auto& s) {
                return runOp(
                    [&](auto h) { s.async_read_some(asio::buffer(chunk), h); },
                    std::chrono::duration_cast<ms>(until - std::chrono::steady_clock::now()));
            });
            // Only a timeout means the server kept the connection open. End of stream, a reset and
            // a missing connection all count as closed. After a timeout runOp has closed the
            // socket on this side, so the connection cannot be used further.
            if (ec == asio::error::timed_out) return false;
            if (ec) return true;
        }
        // Reached when the server was still sending data as the time ran out.
        return false;
    }

    // Can be called repeatedly and before any connect: lowest() is then null, and socket errors
    // are ignored. The socket is closed directly, without a TLS shutdown exchange.
    void close() {
        streamParser_.reset();
        if (auto* l = lowest()) {
            boost::system::error_code ignored;
            l->socket().shutdown(http_client_detail::asio::ip::tcp::socket::shutdown_both, ignored);
            l->socket().close(ignored);
        }
        tls_.reset();
        tcp_.reset();
    }

    ~HttpClient() { close(); }

    static std::string requestText(const std::string& method, const std::string& target,
                                   const std::string& body,
                                   const std::map<std::string, std::string>& headers) {
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
        for (const auto& [k, v] : headers) text += k + ": " + v + "\r\n";
        // A POST states its length even when empty, as "Content-Length: 0", so the server knows
        // that no body follows. A GET without a body ends right after its headers.
        if (!body.empty() || method == "POST") {
            text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        }
        return text + "\r\n" + body;
    }

  private:
    // The TCP layer under whichever stream exists, or null before the first connect and after
    // close().
    http_client_detail::beast::tcp_stream* lowest() {
        if (tls_) return &http_client_detail::beast::get_lowest_layer(*tls_);
        return tcp_.get();
    }

    // The two streams have different types, so fn must be a generic callable that compiles for
    // both.
    template <class Fn>
    boost::system::error_code withStream(Fn fn) {
        if (tls_) return fn(*tls_);
        if (tcp_) return fn(*tcp_);
        return http_client_detail::asio::error::not_connected;
    }

    // Starts an operation and runs the context until it completes or the limit passes.
    template <class Init>
    boost::system::error_code runOp(Init init, ms limit) {
        using namespace http_client_detail;
        boost::system::error_code result = asio::error::timed_out;
        bool done = false;
        // The handler writes to this call's locals by reference, so runOp must not return while
        // the operation is pending.
        init([&result, &done](boost::system::error_code ec, auto&&...) {
            result = ec;
            done = true;
        });
        // A context that ran out of work stays stopped, and without a restart run_for would return
        // at once.
        io_.restart();
        io_.run_for(limit);
        if (!done) {
            // Abandon the operation and the connection with it.
            boost::system::error_code ignored;
            // Closing the socket cancels the pending operation. The second run then delivers its
            // handler while result, done and the caller's buffers still exist.
            if (auto* l = lowest()) l->socket().close(ignored);
            io_.restart();
            io_.run();
            return asio::error::timed_out;
        }
        return result;
    }

    template <class Message>
    static HttpAnswer headOf(const Message& m) {
        HttpAnswer a;
        a.status = static_cast<int>(m.result_int());
        a.keepAlive = m.keep_alive();
        for (const auto& f : m) {
            std::string name(f.name_string());
            // tolower is undefined for negative values, which a plain char can hold, hence the
            // cast through unsigned char.
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // A repeated field keeps its last value: two Set-Cookie lines leave only the second.
            a.headers[name] = std::string(f.value());
        }
        return a;
    }

    std::optional<HttpAnswer> readAnswer(ms limit, bool head) {
        using namespace http_client_detail;
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        // An answer to HEAD may announce a Content-Length but carries no body, and without skip
        // the parser would wait for one.
        parser.skip(head);
        auto ec = withStream([&](auto& s) {
            return runOp([&](auto h) { http::async_read(s, buffer_, parser, h); }, limit);
        });
        if (ec) return std::nullopt;
        HttpAnswer a = headOf(parser.get());
        a.body = parser.get().body();
        return a;
    }

    std::string host_;
    int port_;
    bool useTLS_;
    std::string caFile_;
    // Declared before the streams so that it is destroyed after them, as they refer to it.
    http_client_detail::asio::io_context io_;
    std::unique_ptr<http_client_detail::beast::tcp_stream> tcp_;
    std::unique_ptr<http_client_detail::asio::ssl::context> ssl_;
    std::unique_ptr<http_client_detail::beast::ssl_stream<http_client_detail::beast::tcp_stream>>
        tls_;
    http_client_detail::beast::flat_buffer buffer_;
    std::unique_ptr<
        http_client_detail::http::response_parser<http_client_detail::http::buffer_body>>
        streamParser_;
};

}  // namespace tw::e2e
