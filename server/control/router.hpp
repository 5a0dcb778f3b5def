// Routing of control requests by method and path pattern ("/v1/jobs/{id}"), with the router's
// own plain answers for unknown paths (404) and known paths asked with another method (405),
// and the JSON and plain answers every handler writes.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/common/json.hpp"
#include "server/control/http_sink.hpp"

namespace tw::server {

// Values of the pattern's "{name}" segments, percent-decoded.
using PathValues = std::map<std::string, std::string, std::less<>>;
using RouteHandler =
    std::function<awaitable<void>(HttpRequest& req, HttpSink& sink, const PathValues& values)>;

class Router {
  public:
    // A pattern is "/"-separated; a segment "{name}" matches any one non-empty segment. GET
    // routes answer HEAD too.
    void handle(http::verb method, std::string_view pattern, RouteHandler handler);

    // Answers the request and counts it by route pattern, method and status.
    awaitable<void> serve(HttpRequest& req, HttpSink& sink) const;

  private:
    awaitable<void> dispatch(HttpRequest& req, HttpSink& sink, std::string_view& route) const;

    struct Route {
        http::verb method;
        std::string pattern;
        std::vector<std::string> segments;
        RouteHandler handler;
    };
    std::vector<Route> routes_;
};

// The router as a handler; it is shared by every request.
HttpHandler routerHandler(std::shared_ptr<const Router> router);

// Path segments of a request target (query cut off), percent-decoded; nothing when an escape
// is malformed or the path does not start with "/".
std::optional<std::vector<std::string>> pathSegments(std::string_view target);

// JSON with the API's content type, keep-alive as the request asks.
awaitable<core::Status> sendJson(HttpRequest& req, HttpSink& sink, http::status status,
                                 std::string body);
awaitable<core::Status> sendJson(HttpRequest& req, HttpSink& sink, http::status status,
                                 const json::Map& body);
awaitable<core::Status> sendJson(HttpRequest& req, HttpSink& sink, http::status status,
                                 const json::Record& body);
// {"error": code, "message": message}
awaitable<core::Status> sendError(HttpRequest& req, HttpSink& sink, int status,
                                  std::string_view code, std::string_view message);
// A plain text answer, as the router gives for paths and methods it does not serve.
awaitable<core::Status> sendPlain(HttpRequest& req, HttpSink& sink, http::status status,
                                  std::string body, std::string_view allow = {});

}  // namespace tw::server
