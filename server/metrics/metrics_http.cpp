// The metrics page over the control listener's HTTP machinery.
#include "server/metrics/metrics_http.hpp"

#include "server/control/router.hpp"

namespace tw::server::metrics {

namespace {

// Answers one request for the metrics page from the registry's current state. The path is checked
// before the method, so a POST elsewhere gets 404, not 405. The query is cut off first and does
// not affect the output.
awaitable<void> serve(const Registry& registry, HttpRequest& req, HttpSink& sink) {
    std::string_view path = req.target();
    if (const size_t q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    if (path != "/metrics") {
        co_await sendPlain(req, sink, http::status::not_found, "404 page not found\n");
        co_return;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
        co_await sendPlain(req, sink, http::status::method_not_allowed, "Method Not Allowed\n",
                           "GET, HEAD");
        co_return;
    }
    HttpResponse res{http::status::ok, req.version()};
    res.set(http::field::content_type, contentType);
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    res.body() = registry.render();
    // Derives the length header from the body, so it must come after the body is set.
    res.prepare_payload();
    co_await sink.send(std::move(res));
}

}  // namespace

HttpHandler handler(const Registry& registry) {
    // The coroutine keeps references to the request and the sink, so both must live until it
    // completes.
    return [&registry](HttpRequest& req, HttpSink& sink) { return serve(registry, req, sink); };
}

}  // namespace tw::server::metrics
