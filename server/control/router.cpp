// Method and path-pattern routing, and the answers handlers write.
#include "server/control/router.hpp"

#include <algorithm>
#include <set>

#include "core/hex.hpp"
#include "server/metrics/metrics.hpp"

namespace tw::server {

namespace {

// Passes everything through and notes the status the handler answered with. Pieces of a body
// are handed straight to the inner sink's operation, without a coroutine of their own: a relayed
// stream writes one for each event.
class StatusSink final : public HttpSink {
  public:
    // The inner sink is held by reference, so it must outlive this wrapper; serve() keeps the
    // wrapper in its own coroutine frame for that span.
    explicit StatusSink(HttpSink& inner) : inner_(inner) {}
    awaitable<core::Status> send(HttpResponse res) override {
        // The status is read before the response is moved into the inner sink.
        status = res.result_int();
        co_return co_await inner_.send(std::move(res));
    }
    awaitable<core::Status> startStream(http::response_header<> header) override {
        status = header.result_int();
        co_return co_await inner_.startStream(std::move(header));
    }
    awaitable<core::Status> write(std::string_view data) override { return inner_.write(data); }
    awaitable<core::Status> finish() override { return inner_.finish(); }
    void abort() override { inner_.abort(); }
    bool canFlush() const override { return inner_.canFlush(); }
    const Context& context() const override { return inner_.context(); }
    std::string remote() const override { return inner_.remote(); }

    // Stays 0 until a response or a stream is begun; countRequest() reports that as "none".
    unsigned status = 0;

  private:
    HttpSink& inner_;
};

// Labels are the route's pattern, never the path asked: ids and names stay out.
void countRequest(std::string_view route, http::verb method, unsigned status) {
    metrics::registry()
        .counter("tidewell_control_requests_total",
                 "Control requests answered, by route pattern, method and status.",
                 {{"route", std::string(route)},
                  {"method", std::string(http::to_string(method))},
                  {"status", status ? std::to_string(status) : std::string("none")}})
        .inc();
}

// The pattern must start with "/", as its first character is skipped unread. "/v1/jobs/{id}" gives
// "v1", "jobs", "{id}"; a trailing slash adds an empty last segment, so "/v1/" and "/v1" are
// different routes.
std::vector<std::string> splitPattern(std::string_view pattern) {
    std::vector<std::string> out;
    size_t start = 1;  // after the leading "/"
    while (true) {
        const size_t slash = pattern.find('/', start);
        // For the last segment slash is npos, and substr cuts the oversized count at the end of
        // the text.
        out.emplace_back(pattern.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// The size test leaves "{}" a literal segment, since it has no name to store a value under.
bool isWildcard(const std::string& seg) {
    return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

// With null values this only tests. A mismatch found late leaves earlier values already stored, so
// dispatch() tests first and collects in a second call.
bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& path,
             PathValues* values) {
    if (pattern.size() != path.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (isWildcard(pattern[i])) {
            if (path[i].empty()) return false;
            // Drops the braces: "{id}" has 4 characters, and 2 of them from index 1 give "id".
            if (values) (*values)[pattern[i].substr(1, pattern[i].size() - 2)] = path[i];
        } else if (pattern[i] != path[i]) {
            return false;
        }
    }
    return true;
}

bool answers(http::verb route, http::verb asked) {
    return route == asked || (route == http::verb::get && asked == http::verb::head);
}

}  // namespace

// Splitting looks at the raw text and decoding happens within a segment, so an escaped slash never
// separates: "/jobs/a%2Fb" gives "jobs" and "a/b". The path "/" gives one empty segment.
std::optional<std::vector<std::string>> pathSegments(std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::vector<std::string> out;
    std::string seg;
    // Runs one step past the last character so that the end of the path closes the final segment
    // as a slash would.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            out.push_back(std::move(seg));
            // A moved-from string has no specified content, so it is emptied before the next
            // segment.
            seg.clear();
            continue;
        }
        if (path[i] == '%') {
            // Both digits must lie inside the path: in "/%4" the escape starts at 1 and 1 + 2
            // reaches the size 3, so it is refused.
            if (i + 2 >= path.size()) return std::nullopt;
            const int hi = core::hexDigitValue(path[i + 1]);
            const int lo = core::hexDigitValue(path[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // For "%41" this is 4 * 16 + 1 = 65, the letter "A".
            seg += static_cast<char>(hi * 16 + lo);
            i += 2;
            continue;
        }
        seg += path[i];
    }
    return out;
}

// Routes are tried in the order they are added. Add them all before serving starts: requests read
// the list without a lock and keep references into it while a handler runs.
void Router::handle(http::verb method, std::string_view pattern, RouteHandler handler) {
    routes_.push_back(
        Route{method, std::string(pattern), splitPattern(pattern), std::move(handler)});
}

// Counting follows the handler's completion, so a streamed answer is counted once it has ended.
// The label stays "unmatched" when no pattern fits the path or the path cannot be parsed.
awaitable<void> Router::serve(HttpRequest& req, HttpSink& plainSink) const {
    StatusSink sink(plainSink);
    std::string_view route = "unmatched";
    co_await dispatch(req, sink, route);
    countRequest(route, req.method(), sink.status);
}

awaitable<void> Router::dispatch(HttpRequest& req, HttpSink& sink, std::string_view& route) const {
    const auto path = pathSegments(req.target());
    if (!path) {
        co_await sendPlain(req, sink, http::status::bad_request, "400 Bad Request\n");
        co_return;
    }
    std::set<std::string> allowed;
    for (const auto& r : routes_) {
        if (!matches(r.segments, *path, nullptr)) continue;
        // Set before the method is compared, so a 405 is counted under a real pattern too.
        route = r.pattern;
        if (answers(r.method, req.method())) {
            PathValues values;
            matches(r.segments, *path, &values);
            // The values live in this coroutine's frame, which waits here until the handler is
            // done with them.
            co_return co_await r.handler(req, sink, values);
        }
        // The set removes duplicates and sorts: GET and DELETE routes on one path give "DELETE,
        // GET, HEAD".
        allowed.insert(std::string(http::to_string(r.method)));
        if (r.method == http::verb::get) allowed.insert("HEAD");
    }
    // Each route whose path fits but whose method does not adds a name, so an empty set means that
    // no path fitted.
    if (allowed.empty()) {
        co_await sendPlain(req, sink, http::status::not_found, "404 page not found\n");
        co_return;
    }
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    co_await sendPlain(req, sink, http::status::method_not_allowed, "Method Not Allowed\n", allow);
}

namespace {
// Taking the pointer by value puts a share of the router in the coroutine frame, so it lives until
// the request is answered even if the handler object is destroyed meanwhile.
awaitable<void> serveShared(std::shared_ptr<const Router> router, HttpRequest& req,
                            HttpSink& sink) {
    co_await router->serve(req, sink);
}
}  // namespace

HttpHandler routerHandler(std::shared_ptr<const Router> router) {
    return [router = std::move(router)](HttpRequest& req, HttpSink& sink) {
        return serveShared(router, req, sink);
    };
}

awaitable<core::Status> sendJson(HttpRequest& req, HttpSink& sink, http::status status,
                                 std::string body) {
    HttpResponse res{status, req.version()};
    res.set(http::field::content_type, json::contentType);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    // Derives the length header from the body, so it must come after the body is set.
    res.prepare_payload();
    co_return co_await sink.send(std::move(res));
}

awaitable<core::Status> sendJson(HttpRequest& req, HttpSink& sink, http::status status,
                                 const json::Map& body) {
    co_return co_await sendJson(req, sink, status, json::write(body));
}

awaitable<core::Status> sendJson(HttpRequest& req, HttpSink& sink, http::status status,
                                 const json::Record& body) {
    co_return co_await sendJson(req, sink, status, json::write(body));
}

awaitable<core::Status> sendError(HttpRequest& req, HttpSink& sink, int status,
                                  std::string_view code, std::string_view message) {
    json::Record body;
    body["error"] = code;
    body["message"] = message;
    co_return co_await sendJson(req, sink, static_cast<http::status>(status), json::write(body));
}

// The allow text is only viewed, so the caller must keep it alive until this has been awaited;
// when it is empty, no Allow header is sent.
awaitable<core::Status> sendPlain(HttpRequest& req, HttpSink& sink, http::status status,
                                  std::string body, std::string_view allow) {
    HttpResponse res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    // Tells browsers to keep to the declared type and not guess one from the content.
    res.set("X-Content-Type-Options", "nosniff");
    if (!allow.empty()) res.set(http::field::allow, allow);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    co_return co_await sink.send(std::move(res));
}

}  // namespace tw::server
