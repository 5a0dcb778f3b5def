// A sink for handler tests: keeps the answer, the streamed pieces and whether the body ended,
// and lets the test end the request's context as a client leaving would.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/control/http_sink.hpp"

namespace tw::server {

class RecordingSink : public HttpSink {
  public:
    std::optional<HttpResponse> response;
    std::optional<http::response_header<>> streamHeader;
    std::vector<std::string> pieces;
    bool finished = false;
    bool aborted = false;
    bool flushable = true;
    // Called after every piece written; a test can leave (cancel ctx) from here.
    std::function<void(const std::string&)> onPiece;
    Context ctx;

    awaitable<core::Status> send(HttpResponse res) override {
        response = std::move(res);
        co_return core::Status{};
    }
    awaitable<core::Status> startStream(http::response_header<> header) override {
        streamHeader = std::move(header);
        co_return core::Status{};
    }
    awaitable<core::Status> write(std::string_view data) override {
        pieces.emplace_back(data);
        if (onPiece) onPiece(pieces.back());
        co_return core::Status{};
    }
    awaitable<core::Status> finish() override {
        finished = true;
        co_return core::Status{};
    }
    void abort() override { aborted = true; }
    bool canFlush() const override { return flushable; }
    const Context& context() const override { return ctx; }
    std::string remote() const override { return "127.0.0.1:40000"; }

    int status() const {
        if (response) return response->result_int();
        if (streamHeader) return streamHeader->result_int();
        return 0;
    }
    std::string body() const { return response ? response->body() : std::string(); }
};

// A handler's coroutine in a form test threads can wait for.
inline awaitable<int> completed(awaitable<void> op) {
    co_await std::move(op);
    co_return 0;
}

// A request as a client would send it.
inline HttpRequest makeRequest(http::verb method, std::string target, std::string body = {},
                               std::string authorization = {}) {
    HttpRequest req{method, target, 11};
    if (!authorization.empty()) req.set(http::field::authorization, authorization);
    req.body() = std::move(body);
    req.prepare_payload();
    return req;
}

}  // namespace tw::server
