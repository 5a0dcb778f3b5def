// Routing by method and path pattern: path values, HEAD on GET routes, the router's own 404
// and 405 answers, and percent-escapes in paths.
#include "server/control/router.hpp"

#include <gtest/gtest.h>

#include "server/control/recording_sink.hpp"
#include "tests/e2e/support/asio_peers.hpp"

namespace tw::server {
namespace {

using tw::testing::IoThread;

TEST(Router, MethodsPatternsAndItsOwnAnswers) {
    auto router = std::make_shared<Router>();
    // Builds handlers that answer with their own name and the captured values, such as "snapshot
    // id=ab12", so the body shows both which route ran and what it was given. The captured name
    // lives in the closure stored by the router, which outlasts each call.
    auto named = [](std::string name) {
        return [name](HttpRequest& req, HttpSink& sink, const PathValues& v) -> awaitable<void> {
            std::string text = name;
            for (const auto& [k, val] : v) text += " " + k + "=" + val;
            co_await sendPlain(req, sink, http::status::ok, text);
        };
    };
    router->handle(http::verb::get, "/v1/info", named("info"));
    router->handle(http::verb::post, "/v1/jobs", named("create"));
    router->handle(http::verb::get, "/v1/jobs/{id}", named("snapshot"));
    router->handle(http::verb::delete_, "/v1/jobs/{id}", named("remove"));
    router->handle(http::verb::get, "/v1/jobs/{id}/stream", named("stream"));
    const HttpHandler handler = routerHandler(router);

    struct Case {
        http::verb method;
        std::string target;
        int status;
        std::string body;
        std::string allow;
    };
    // The less obvious rows: "%2F" is decoded only after splitting and so reaches {id} as "a/b"; a
    // trailing slash adds an empty segment and gives 404; literal segments are case-sensitive;
    // "%zz" is refused with 400 before any route is tried. A 405 for a GET route lists HEAD as
    // well.
    const std::vector<Case> cases = {
        {http::verb::get, "/v1/info", 200, "info", ""},
        {http::verb::get, "/v1/info?x=1", 200, "info", ""},
        {http::verb::head, "/v1/info", 200, "info", ""},
        {http::verb::post, "/v1/jobs", 200, "create", ""},
        {http::verb::get, "/v1/jobs/ab12", 200, "snapshot id=ab12", ""},
        {http::verb::delete_, "/v1/jobs/ab12", 200, "remove id=ab12", ""},
        {http::verb::get, "/v1/jobs/ab12/stream", 200, "stream id=ab12", ""},
        {http::verb::get, "/v1/jobs/a%62c", 200, "snapshot id=abc", ""},
        {http::verb::get, "/v1/jobs/a%2Fb", 200, "snapshot id=a/b", ""},
        {http::verb::post, "/v1/info", 405, "Method Not Allowed\n", "GET, HEAD"},
        {http::verb::get, "/v1/jobs", 405, "Method Not Allowed\n", "POST"},
        {http::verb::put, "/v1/jobs/ab12", 405, "Method Not Allowed\n", "DELETE, GET, HEAD"},
        {http::verb::get, "/v1/jobs/", 404, "404 page not found\n", ""},
        {http::verb::get, "/v1/info/", 404, "404 page not found\n", ""},
        {http::verb::get, "/v1/jobs/ab12/stream/x", 404, "404 page not found\n", ""},
        {http::verb::get, "/", 404, "404 page not found\n", ""},
        {http::verb::get, "/V1/INFO", 404, "404 page not found\n", ""},
        {http::verb::get, "/v1/jobs/%zz", 400, "400 Bad Request\n", ""},
    };
    IoThread io;
    for (const auto& c : cases) {
        RecordingSink sink;
        HttpRequest req = makeRequest(c.method, c.target);
        io.run(completed(handler(req, sink)));
        // Stops the test here when nothing was sent, because the checks below dereference the
        // response.
        ASSERT_TRUE(sink.response) << c.target;
        EXPECT_EQ(sink.status(), c.status) << c.target;
        EXPECT_EQ(sink.body(), c.body) << c.target;
        // A missing header reads as empty text, so rows with an empty `allow` also check that no
        // Allow value was sent.
        EXPECT_EQ(std::string((*sink.response)[http::field::allow]), c.allow) << c.target;
        // In this table every status from 400 up comes from the router itself, through
        // sendPlain().
        if (c.status >= 400) {
            EXPECT_EQ((*sink.response)[http::field::content_type], "text/plain; charset=utf-8");
        }
    }
}

TEST(Router, JsonAnswersCarryTheApiContentType) {
    IoThread io;
    RecordingSink sink;
    HttpRequest req = makeRequest(http::verb::get, "/x");
    // Turned off on the request so that the last check shows the answer following it.
    req.keep_alive(false);
    // The coroutine uses the closure's reference captures after it suspends; the temporary closure
    // lives until the end of this full expression, which includes the run() call.
    io.run([&]() -> awaitable<int> {
        co_await sendError(req, sink, 429, "busy", "节点同时探测的任务已达上限");
        co_return 0;
    }());
    ASSERT_TRUE(sink.response);
    EXPECT_EQ(sink.status(), 429);
    EXPECT_EQ((*sink.response)[http::field::content_type], "application/json; charset=utf-8");
    EXPECT_EQ(sink.body(), "{\"error\":\"busy\",\"message\":\"节点同时探测的任务已达上限\"}\n");
    // Content-Length counts bytes, not characters; the Chinese characters in the message take
    // three bytes each in UTF-8.
    EXPECT_EQ((*sink.response)[http::field::content_length], std::to_string(sink.body().size()));
    EXPECT_FALSE(sink.response->keep_alive());
}

}  // namespace
}  // namespace tw::server
