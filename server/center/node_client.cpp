// One exchange with a node per connection. Every step of an exchange runs on one strand, so the
// close that a departing client triggers (from whichever thread cancels the context) never races
// with a read in progress.
#include "server/center/node_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "server/common/io_loops.hpp"
#include "server/safety/safety.hpp"

namespace tw::server {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;

constexpr auto connectTimeout = 30s;
constexpr auto handshakeTimeout = 10s;
// Interim answers (100 Continue, 103 Early Hints...) a node may send before its final one; a
// node that sends more is broken.
constexpr int maxInterimAnswers = 16;

// The executor an exchange's steps are serialised on.
using Strand = asio::any_io_executor;
using PlainStream = beast::tcp_stream;
using TLSStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
constexpr bool isTLS = std::is_same_v<Stream, TLSStream>;

std::string failure(std::string_view what, const boost::system::error_code& ec) {
    return std::string(what) + ": " + errorText(ec);
}

// All state of one exchange; touched only on `strand`.
template <class Stream>
struct Exchange {
    Strand strand;
    Context lookup;  // ends the name lookup when the exchange is aborted
    Stream stream;
    beast::flat_buffer buffer;
    // Made afresh for each answer header read: interim answers come before the final one.
    std::optional<http::response_parser<http::buffer_body>> parser;
    bool aborted = false;

    explicit Exchange(Strand s) requires(!isTLS<Stream>) : strand(s), stream(s) {}
    Exchange(Strand s, ssl::context& tls) requires(isTLS<Stream>) : strand(s), stream(s, tls) {}

    void abort() {
        aborted = true;
        lookup.cancel();
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream).socket().close(ignored);
    }
};

bool hasBody(http::verb method) {
    return method != http::verb::get && method != http::verb::head && method != http::verb::delete_;
}

// A header value must not carry control characters other than tab: a line break in a node
// token taken from the directory would otherwise split the request.
bool validHeaderValue(std::string_view v) {
    for (unsigned char c : v) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

// A caller that already runs serialised (a control connection does, on a strand or on a loop of
// its own) lends its executor to the exchange: each read of a relayed body then goes on in the
// caller's own steps instead of hopping to another strand and back, which cost more than the
// read itself. Any other caller gets a strand of its own.
Strand exchangeStrand(const asio::any_io_executor& caller) {
    if (caller.target<asio::strand<asio::io_context::executor_type>>() ||
        caller.target<asio::strand<asio::any_io_executor>>() || IoLoops::runsAlone(caller)) {
        return caller;
    }
    return asio::make_strand(caller);
}

template <class Stream>
awaitable<core::Status> openOn(std::shared_ptr<Exchange<Stream>> ex, NodeRequest req) {
    const std::string host = req.url.host();
    const std::string hostPort = req.url.hostPort();
    // The server's resolver, where lookups run side by side: a node whose name never resolves
    // must hold up no other node's requests. It gets the probes' lookup limit.
    const Context lookupCtx = ex->lookup.withTimeout(lookupTimeout);
    auto addrs = co_await systemResolver()->LookupIPAddr(lookupCtx, host);
    if (ex->aborted) co_return core::Error::of(errCanceled);
    if (!addrs) co_return core::Error("dial tcp " + hostPort + ": " + addrs.error().message());
    if (addrs->empty())
        co_return core::Error("dial tcp " + hostPort + ": lookup " + host + ": no such host");
    std::vector<asio::ip::tcp::endpoint> endpoints;
    for (const auto& a : *addrs) {
        endpoints.emplace_back(a, static_cast<unsigned short>(req.url.port()));
    }

    auto& tcp = beast::get_lowest_layer(ex->stream);
    tcp.expires_after(connectTimeout);
    auto [cec, ep] = co_await tcp.async_connect(endpoints, asTuple);
    if (ex->aborted) co_return core::Error::of(errCanceled);
    if (cec) co_return core::Error(failure("dial tcp " + hostPort, cec));
    tcp.socket().set_option(asio::ip::tcp::no_delay(true));

    if constexpr (isTLS<Stream>) {
        SSL* s = ex->stream.native_handle();
        boost::system::error_code ipEc;
        asio::ip::make_address(host, ipEc);
        if (ipEc) {
            SSL_set_tlsext_host_name(s, host.c_str());
            SSL_set1_host(s, host.c_str());
        } else {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str());
        }
        tcp.expires_after(handshakeTimeout);
        auto [hec] = co_await ex->stream.async_handshake(ssl::stream_base::client, asTuple);
        if (ex->aborted) co_return core::Error::of(errCanceled);
        if (hec) co_return core::Error(failure("tls handshake with " + hostPort, hec));
    }
    tcp.expires_never();

    http::request<http::string_body> out{req.method, req.url.target(), 11};
    out.set(http::field::host, hostPort);
    if (!req.authorization.empty()) out.set(http::field::authorization, req.authorization);
    if (!req.contentType.empty()) out.set(http::field::content_type, req.contentType);
    if (hasBody(req.method)) out.body() = std::move(req.body);
    out.prepare_payload();
    auto [wec, written] = co_await http::async_write(ex->stream, out, asTuple);
    if (ex->aborted) co_return core::Error::of(errCanceled);
    if (wec) co_return core::Error(failure("write request", wec));

    for (int interim = 0;; ++interim) {
        auto& parser = ex->parser.emplace();
        parser.body_limit(boost::none);
        // The answer to HEAD announces a body that never follows.
        parser.skip(req.method == http::verb::head);
        auto [rhec, read] =
            co_await http::async_read_header(ex->stream, ex->buffer, parser, asTuple);
        if (ex->aborted) co_return core::Error::of(errCanceled);
        if (rhec) co_return core::Error(failure("read response", rhec));
        // 1xx answers other than a protocol switch only say the final answer is on its way.
        const unsigned status = parser.get().result_int();
        if (status < 100 || status > 199 || status == 101) break;
        if (interim == maxInterimAnswers) {
            co_return core::Error("read response: too many interim answers");
        }
    }
    co_return core::Status{};
}

// Where a body is read from. Past the header a plain exchange reads its socket directly: the
// stream's deadline is off by then, and its wrapper around each read (a shared state, pending
// flags, a timer check) cost more than the read of an event.
template <class Stream>
auto& bodySource(Exchange<Stream>& ex) {
    if constexpr (isTLS<Stream>) {
        return ex.stream;
    } else {
        return ex.stream.socket();
    }
}

// Every relayed event passes through here, so the parsing is done by hand instead of with
// http::async_read_some: that one returns after each step of the parser (a chunk's size line,
// then its data, each time posted through the event loop when nothing had to be read), and
// parsing eagerly would make it wait for more input even when it has data to hand back.
// Here whatever is buffered is parsed in one go, the data is handed back as soon as there is
// some, and the socket is read only when the parser needs more.
template <class Stream>
awaitable<core::Result<size_t>> readSomeOn(std::shared_ptr<Exchange<Stream>> ex, char* data,
                                           size_t size) {
    auto& p = *ex->parser;
    auto& buffer = ex->buffer;
    p.eager(true);
    while (!p.is_done()) {
        auto& body = p.get().body();
        body.data = data;
        body.size = size;
        body.more = true;
        boost::system::error_code ec = http::error::need_more;
        if (buffer.size() > 0) {
            buffer.consume(p.put(buffer.data(), ec));
            if (ec == http::error::need_buffer) ec = {};  // `data` is full
            const size_t got = size - body.size;
            if (got > 0 && (!ec || ec == http::error::need_more)) co_return got;
            if (ec && ec != http::error::need_more) {
                co_return core::Error(failure("read body", ec));
            }
            if (!ec) continue;
        }
        const size_t room = beast::read_size(buffer, 65536);
        if (room == 0) co_return core::Error(failure("read body", http::error::buffer_overflow));
        auto [rec, n] = co_await bodySource(*ex).async_read_some(buffer.prepare(room), asTuple);
        if (ex->aborted) co_return core::Error::of(errCanceled);
        buffer.commit(n);
        if (rec == asio::error::eof) {
            // The answer ends with the connection: fine where that is how its length is given.
            if (!p.got_some()) co_return core::Error(failure("read body", http::error::end_of_stream));
            p.put_eof(rec);
        }
        if (rec) co_return core::Error(failure("read body", rec));
    }
    co_return size_t{0};
}

// Closes the exchange when the context ends or the answer is dropped.
template <class Stream>
class Response : public NodeResponse {
  public:
    // `lent`: the exchange runs on the executor of the coroutine that reads the body.
    Response(std::shared_ptr<Exchange<Stream>> ex, Context ctx, bool lent)
        : ex_(std::move(ex)), ctx_(std::move(ctx)), lent_(lent) {
        subscription_ =
            ctx_.onCancel([ex = ex_] { asio::post(ex->strand, [ex] { ex->abort(); }); });
    }
    ~Response() override {
        ctx_.unsubscribe(subscription_);
        asio::post(ex_->strand, [ex = ex_] { ex->abort(); });
    }

    // The body is read by the coroutine that sent the request. On an executor lent by it, the
    // read runs in that coroutine's own steps, with no coroutine of its own in between: a
    // relayed stream reads once for each event.
    awaitable<core::Result<size_t>> readSome(char* data, size_t size) override {
        if (lent_) return readSomeOn(ex_, data, size);
        return asio::co_spawn(ex_->strand, readSomeOn(ex_, data, size), use_awaitable);
    }

    awaitable<core::Status> open(NodeRequest req) {
        auto st = co_await asio::co_spawn(ex_->strand, openOn(ex_, std::move(req)), use_awaitable);
        if (st) {
            const auto& h = ex_->parser->get();
            status = h.result_int();
            if (auto it = h.find(http::field::content_type); it != h.end()) {
                contentType = std::string(it->value());
            }
        }
        co_return st;
    }

  private:
    std::shared_ptr<Exchange<Stream>> ex_;
    Context ctx_;
    const bool lent_;
    uint64_t subscription_ = 0;
};

}  // namespace

NodeClient::NodeClient() : tls_(ssl::context::tls_client) {
    // The system's trust store; OpenSSL takes SSL_CERT_FILE and SSL_CERT_DIR into account here.
    boost::system::error_code ignored;
    tls_.set_default_verify_paths(ignored);
    tls_.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(tls_.native_handle(), alpn, sizeof alpn);
}

awaitable<core::Result<std::unique_ptr<NodeResponse>>> NodeClient::send(NodeRequest req,
                                                                        const Context& ctx) {
    const std::string scheme = req.url.scheme();
    if (scheme != "http" && scheme != "https") {
        co_return core::Error("unsupported protocol scheme \"" + scheme + "\"");
    }
    if (!validHeaderValue(req.authorization)) {
        co_return core::Error("invalid header field value for \"Authorization\"");
    }
    if (!validHeaderValue(req.contentType)) {
        co_return core::Error("invalid header field value for \"Content-Type\"");
    }
    if (ctx.done()) co_return contextError(ctx);
    const asio::any_io_executor caller = co_await asio::this_coro::executor;
    Strand strand = exchangeStrand(caller);
    const bool lent = strand == caller;
    if (scheme == "https") {
        auto r = std::make_unique<Response<TLSStream>>(
            std::make_shared<Exchange<TLSStream>>(strand, tls_), ctx, lent);
        if (auto st = co_await r->open(std::move(req)); !st) co_return st.error();
        co_return std::unique_ptr<NodeResponse>(std::move(r));
    }
    auto r = std::make_unique<Response<PlainStream>>(
        std::make_shared<Exchange<PlainStream>>(strand), ctx, lent);
    if (auto st = co_await r->open(std::move(req)); !st) co_return st.error();
    co_return std::unique_ptr<NodeResponse>(std::move(r));
}

}  // namespace tw::server
