// The control listener in-process with short time limits: kept-alive and pipelined requests,
// bodies cut at the limit, 100-continue, header and idle time limits, a client leaving during
// a request, streamed bodies flushed per piece, HEAD, HTTP/1.0, mounts, TLS and shutdown.
#include "server/control/control_server.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "server/control/router.hpp"
#include "tests/e2e/support/asio_peers.hpp"
#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/process.hpp"

namespace tw::server {
namespace {

using namespace std::chrono_literals;
using e2e::HttpClient;
using tw::testing::IoThread;

// What the test handler saw, for assertions from the test thread.
struct Seen {
    // Guards `bodies` only: handlers append on the I/O side while the test thread reads. `release`
    // is atomic and the promise does its own locking.
    std::mutex mu;
    // Gets one entry per request that reaches the handler, added before any path is looked at, so
    // an empty vector proves that no handler ran.
    std::vector<std::string> bodies;
    // A promise takes one value only, so a test may let "/wait-for-leave" run to its end once per
    // `Seen`; a second `set_value` would throw.
    std::promise<void> contextEnded;
    // Stays true once set, so a "/stream" request made after that runs through without pausing.
    std::atomic<bool> release{false};
};

// Polls every 5 ms in a suspended sleep, which leaves the I/O thread free for other connections.
// Checking the context as well ends the wait when the client leaves or the server shuts down
// before `flag` is set.
awaitable<void> waitFor(const std::atomic<bool>& flag, const Context& ctx) {
    while (!flag && !ctx.done()) co_await ctx.sleep(5ms);
}

const std::vector<std::string>& bigPieces() {
    // Static, so the references handed to `write` stay valid while the coroutine is suspended, and
    // the test can build its expected text from the same strings. A different letter per piece
    // makes swapped or merged pieces visible.
    static const std::vector<std::string> pieces{std::string(1, 'a'), std::string(16, 'b'),
                                                 std::string(6 << 20, 'c'), std::string(255, 'd')};
    return pieces;
}

// Builds the one handler behind most tests; the path picks the behaviour and anything unknown is
// echoed. The coroutine reaches `seen` through the closure object, not through a copy in its
// frame, so the stored handler has to outlive each call it started.
HttpHandler testHandler(std::shared_ptr<Seen> seen) {
    return [seen](HttpRequest& req, HttpSink& sink) -> awaitable<void> {
        const std::string target(req.target());
        {
            // The inner block releases the lock before the first `co_await`. Held across a
            // suspension, it could block the test thread for as long as the handler sleeps.
            std::lock_guard lock(seen->mu);
            seen->bodies.push_back(req.body());
        }
        if (target == "/wait-for-leave") {
            // The hour is far beyond any test's patience, so in practice only the end of the
            // request's context gets past this line. The promise set next is therefore the proof
            // that the context ended.
            co_await sink.context().sleep(std::chrono::hours(1));
            seen->contextEnded.set_value();
            co_return;
        }
        if (target == "/stream") {
            http::response_header<> h;
            h.result(http::status::ok);
            h.set(http::field::content_type, "text/event-stream");
            co_await sink.startStream(std::move(h));
            co_await sink.write("one\n");
            // Holds the second piece back until the test has read the first. If the listener
            // gathered pieces instead of flushing them, the test would wait for "one" in vain.
            co_await waitFor(seen->release, sink.context());
            co_await sink.write("two\n");
            co_await sink.finish();
            co_return;
        }
        if (target == "/big-pieces") {
            // Pieces of several sizes, one far larger than a socket's buffer.
            http::response_header<> h;
            h.result(http::status::ok);
            co_await sink.startStream(std::move(h));
            // Each write is awaited before the next starts, which keeps the pieces in order and
            // gives one chunk per piece, as the test on large pieces expects.
            for (const auto& piece : bigPieces()) co_await sink.write(piece);
            co_await sink.finish();
            co_return;
        }
        if (target == "/silent") co_return;  // the listener answers an empty 200
        // Echoes method, target and the body size the handler was given: POST /b with "hello"
        // answers "POST /b 5". Tests read from that number whether a body was cut.
        co_await sendPlain(req, sink, http::status::ok,
                           std::string(req.method_string()) + " " + target + " " +
                               std::to_string(req.body().size()));
    };
}

// Runs a listener on its own I/O thread for one test. Member order matters: `io` and `seen` are
// built before `server`, which uses both, and are destroyed after it.
struct Server {
    IoThread io;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    ControlServer server;
    std::future<core::Status> served;
    int port = 0;

    explicit Server(ControlOptions opt = {},
                    std::optional<std::pair<std::string, std::string>> tls = {})
        : server(io.ctx, testHandler(seen), opt) {
        // Port 0 lets the system pick a free port, read back on the next line, so tests don't
        // collide. EXPECT is used because gtest's ASSERT macros return from the function and can't
        // be used in a constructor.
        EXPECT_TRUE(server.listen("127.0.0.1:0").ok());
        port = server.localEndpoint().port();
        // Shared with the completion handler below, since serving ends long after this constructor
        // has returned and its locals are gone.
        auto p = std::make_shared<std::promise<core::Status>>();
        served = p->get_future();
        // The coroutine doesn't start until it is spawned. `serveTLS` takes its paths by value, so
        // its frame holds copies and the `tls` parameter may go away first.
        auto serving = tls ? server.serveTLS(tls->first, tls->second) : server.serve();
        // Spawned on the listener's own strand, where `serve` and `serveTLS` have to run. The
        // final status reaches the test thread through `served`.
        asio::co_spawn(server.executor(), std::move(serving),
                       [p](std::exception_ptr, core::Status st) { p->set_value(std::move(st)); });
    }
    ~Server() {
        // Shutdown is skipped when serving has already ended, or when the test took the status
        // with `get()`, which leaves the future invalid. Otherwise the listener is stopped here,
        // while `server` and `io` still exist.
        if (served.valid() && served.wait_for(0s) != std::future_status::ready) {
            // The closure is a temporary that lives until the end of this statement, and the
            // coroutine uses its captured `this`. That holds only because `run` waits for the
            // coroutine to finish.
            io.run([this]() -> awaitable<int> {
                co_await server.Shutdown(1s);
                co_return 0;
            }());
        }
    }
    HttpClient client() { return HttpClient("127.0.0.1", port); }
};

TEST(ControlServer, KeepAlivePipeliningAndDefaultAnswer) {
    Server s;
    auto c = s.client();
    auto a = c.request("GET", "/a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "GET /a 0");
    auto b = c.request("POST", "/b", "hello");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->body, "POST /b 5");
    auto silent = c.request("GET", "/silent");
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->status, 200);
    // An explicit zero length tells the client where the answer ends; without it, a kept-alive
    // client couldn't know that the connection is ready for the next request.
    EXPECT_EQ(silent->header("content-length"), "0");

    // Two requests in one write come back in order on the same connection.
    ASSERT_TRUE(c.sendRaw(HttpClient::requestText("GET", "/p1", "", {}) +
                          HttpClient::requestText("GET", "/p2", "", {})));
    std::string raw;
    // The two answers may arrive in one read or in several, so reads are joined until the second
    // answer shows up, with a bound on the number of tries.
    for (int i = 0; i < 50 && raw.find("GET /p2 0") == std::string::npos; ++i) {
        auto more = c.readRaw(2s);
        if (!more) break;
        raw += *more;
    }
    EXPECT_LT(raw.find("GET /p1 0"), raw.find("GET /p2 0"));
    // One connection after five requests shows that the client was never made to reconnect.
    EXPECT_EQ(s.server.connections(), 1u);

    // HEAD: the length of the body that GET would send, and no body.
    auto head = c.request("HEAD", "/h");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("content-length"), "9");  // "HEAD /h 0"
    EXPECT_TRUE(head->body.empty());
    // Had the listener sent a body for HEAD, those bytes would be taken for the start of this
    // answer, so a clean reply here proves that the stream is still in step.
    auto after = c.request("GET", "/after-head");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "GET /after-head 0");
}

// Checks both sides of the 65536-byte default limit. A body of 65537 bytes reaches the handler
// whole, yet already counts as too long and closes the connection; 70000 bytes are seen as 65537.
TEST(ControlServer, BodiesCutAtTheLimit) {
    Server s;
    struct Case {
        size_t size;
        bool expectContinue;
        // The size the handler reports, at most the limit plus one.
        size_t seen;
        bool keepAlive;
    };
    for (const auto& c : std::vector<Case>{{65536, false, 65536, true},
                                           {65537, false, 65537, false},
                                           {70000, false, 65537, false},
                                           {70000, true, 65537, false},
                                           {1 << 20, false, 65537, false}}) {
        auto client = s.client();
        ASSERT_TRUE(client.connect());
        const std::string body(c.size, 'x');
        std::string head =
            "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.size) + "\r\n";
        if (c.expectContinue) {
            ASSERT_TRUE(client.sendRaw(head + "Expect: 100-continue\r\n\r\n"));
            // The body hasn't been sent yet, so the interim answer must be all there is to read. A
            // final answer at this point would mean that the listener didn't wait for the body.
            auto interim = client.readRaw(5s);
            ASSERT_TRUE(interim);
            EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
        } else {
            ASSERT_TRUE(client.sendRaw(head + "\r\n"));
        }
        client.sendRaw(body, 5s);  // may fail once the server stops reading
        std::string answer;
        // Stops once the echoed size appears. The header precedes the body, so the Connection
        // field is already in `answer` when it is checked below.
        for (int i = 0; i < 20 && answer.find(" " + std::to_string(c.seen)) == std::string::npos;
             ++i) {
            auto more = client.readRaw(5s);
            if (!more) break;
            answer += *more;
        }
        EXPECT_NE(answer.find("POST /big " + std::to_string(c.seen)), std::string::npos)
            << c.size << ": " << answer.substr(0, 200);
        EXPECT_EQ(answer.find("Connection: close") != std::string::npos, !c.keepAlive) << c.size;
        if (!c.keepAlive) {
            // The announced close must really happen, since the unread rest of the body would
            // otherwise be parsed as a new request.
            EXPECT_TRUE(client.closedByPeer(5s)) << c.size;
        }
    }
}

TEST(ControlServer, HeaderAndIdleTimeLimits) {
    ControlOptions opt;
    // The two limits are set far apart so that the 400 ms pause further down falls between them:
    // too long for a header, but fine for an idle connection.
    opt.headerTimeout = 300ms;
    opt.idleTimeout = 2s;
    Server s(opt);

    // Nothing sent at all, and a header that trickles in: both cut at the header limit.
    auto quiet = s.client();
    ASSERT_TRUE(quiet.connect());
    auto slow = s.client();
    ASSERT_TRUE(slow.connect());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(slow.sendRaw("GET /slow HTTP/1.1\r\n"));
    std::this_thread::sleep_for(100ms);
    // Another header line at about 100 ms still leaves the header unfinished, as the blank line
    // never comes, so the connection must be cut although the client keeps sending.
    ASSERT_TRUE(slow.sendRaw("X-One: 1\r\n"));
    EXPECT_TRUE(slow.closedByPeer(5s));
    EXPECT_TRUE(quiet.closedByPeer(5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

    // A kept-alive connection may idle longer than the header limit, then it is closed too.
    auto idle = s.client();
    ASSERT_TRUE(idle.request("GET", "/x"));
    // Taken before the second request, which starts a new idle window. With requests at about 0
    // and 400 ms, the close is due near 2.4 s, so the 2 s lower bound holds with room to spare.
    const auto idleStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(400ms);
    auto again = idle.request("GET", "/y");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "GET /y 0");
    EXPECT_TRUE(idle.closedByPeer(5s));
    EXPECT_GE(std::chrono::steady_clock::now() - idleStart, 2s);
    // Every connection closed here is gone from the server's count as well.
    for (int i = 0; i < 500 && s.server.connections() > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(s.server.connections(), 0u);
}

TEST(ControlServer, ClientLeavingEndsTheRequestContext) {
    Server s;
    auto ended = s.seen->contextEnded.get_future();
    {
        // The client lives only in this block; its destruction is what closes the connection and
        // plays the part of the client leaving.
        auto c = s.client();
        ASSERT_TRUE(c.connect());
        ASSERT_TRUE(c.sendRaw(HttpClient::requestText("GET", "/wait-for-leave", "", {})));
        // Wait until the handler runs, then leave.
        for (int i = 0; i < 500; ++i) {
            std::lock_guard lock(s.seen->mu);
            if (!s.seen->bodies.empty()) break;
            std::this_thread::sleep_for(5ms);
        }
    }
    // Five seconds against the handler's one-hour sleep: the future can be ready in time only if
    // the disconnect ended the context during the request.
    EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
}

TEST(ControlServer, StreamedPiecesArriveOneByOne) {
    Server s;
    auto c = s.client();
    auto head = c.openStream("/stream");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("transfer-encoding"), "chunked");
    EXPECT_EQ(head->header("content-type"), "text/event-stream");
    // The first piece arrives while the handler is still holding the second back.
    EXPECT_EQ(c.readUntil("one\n", 5s), "one\n");
    s.seen->release = true;
    EXPECT_EQ(c.readUntil("two\n", 5s), "two\n");
    // Only the closing zero-size chunk is left, so the body read here is empty. It has to be
    // consumed before the connection can carry the next request.
    auto end = c.readBody(5s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->empty());
    // The connection carries on after the stream.
    auto next = c.request("GET", "/next");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "GET /next 0");

    // HTTP/1.0 gets the body without chunks, ended by closing.
    auto old = s.client();
    ASSERT_TRUE(old.connect());
    ASSERT_TRUE(old.sendRaw("GET /stream HTTP/1.0\r\n\r\n"));
    std::string raw;
    while (raw.find("two\n") == std::string::npos) {
        auto more = old.readRaw(5s);
        if (!more) break;
        raw += *more;
    }
    // `rfind` with position 0 looks at the start only, so this is a "begins with" test; the same
    // form is used in the tests below.
    EXPECT_EQ(raw.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << raw;
    EXPECT_EQ(raw.find("chunked"), std::string::npos);
    // The text follows the blank line directly and without a break between the pieces, so no chunk
    // sizes were mixed into the body.
    EXPECT_NE(raw.find("\r\n\r\none\ntwo\n"), std::string::npos) << raw;
    EXPECT_TRUE(old.closedByPeer(5s));
}

TEST(ControlServer, StreamedPiecesLargerThanTheSocketTakesArriveWhole) {
    Server s;
    auto c = s.client();
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.sendRaw("GET /big-pieces HTTP/1.1\r\nHost: t\r\n\r\n"));
    // Not read for a moment: the large piece fills the socket and the rest of it waits.
    std::this_thread::sleep_for(300ms);
    std::string raw;
    // This is the end of the last piece followed by the zero-size chunk. The pieces consist of
    // letters only, so the sequence can't occur earlier.
    while (!raw.ends_with("\r\n0\r\n\r\n")) {
        auto more = c.readRaw(5s);
        if (!more) break;
        raw += *more;
    }
    const size_t bodyAt = raw.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos);
    EXPECT_NE(raw.substr(0, bodyAt).find("Transfer-Encoding: chunked"), std::string::npos);
    std::string expected;
    for (const auto& piece : bigPieces()) {
        char size[32];
        // Chunk sizes are hexadecimal: the pieces of 1, 16, 6291456 and 255 bytes are announced as
        // 1, 10, 600000 and ff.
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        expected += size + piece + "\r\n";
    }
    expected += "0\r\n\r\n";
    const std::string body = raw.substr(bodyAt + 4);
    EXPECT_EQ(body.size(), expected.size());
    // Compared as a bool because EXPECT_EQ would print both strings of some six megabytes on a
    // mismatch; the size check before it gives a readable first hint.
    EXPECT_TRUE(body == expected) << "the chunked body differs from the pieces written";
}

TEST(ControlServer, MalformedRequestsAreRefused) {
    Server s;
    auto c = s.client();
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.sendRaw("GARBAGE\r\n\r\n"));
    auto answer = c.readRaw(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
    EXPECT_TRUE(c.closedByPeer(5s));
}

// Every framing a front proxy could read differently from this listener is refused with 400 and
// the connection closed, so nothing after it runs as a request of its own.
TEST(ControlServer, AmbiguousBodyFramingIsRefused) {
    Server s;
    // The handler echoes the path, so this word would turn up in the output if the request were
    // ever run.
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    const struct {
        const char* what;
        std::string head;
    } refused[] = {
        {"gzip", "Transfer-Encoding: gzip\r\n"},
        {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n"},
        {"xchunked", "Transfer-Encoding: xchunked\r\n"},
        {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n"},
        {"two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"},
        {"empty coding", "Transfer-Encoding: \r\n"},
        {"coding before a length", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n"},
        {"length before a coding", "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n"},
        {"chunked with a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"},
        {"two different lengths", "Content-Length: 5\r\nContent-Length: 6\r\n"},
    };
    for (const auto& c : refused) {
        auto client = s.client();
        ASSERT_TRUE(client.connect());
        // The text "0\r\n\r\n" is an empty chunked body and also exactly five bytes long. Whether
        // a reader goes by the chunks or by a length of 5, the body ends at the same place and the
        // second request comes next.
        ASSERT_TRUE(client.sendRaw("POST /first HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" +
                                   "0\r\n\r\n" + smuggled));
        std::string raw;
        // Reads on until the peer closes, rather than stopping at the 400, so that any answer to a
        // later request would be caught as well.
        for (int i = 0; i < 20; ++i) {
            auto more = client.readRaw(5s);
            if (!more) break;
            raw += *more;
        }
        EXPECT_EQ(raw.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << c.what << ": " << raw;
        EXPECT_EQ(raw.find("smuggled"), std::string::npos) << c.what << ": " << raw;
        EXPECT_EQ(raw.find("/first"), std::string::npos) << c.what << ": " << raw;
    }
    // HTTP/1.0 knows no codings: a request that names one has no framing to trust.
    {
        auto client = s.client();
        ASSERT_TRUE(client.connect());
        ASSERT_TRUE(
            client.sendRaw("POST /old HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "3\r\nabc\r\n0\r\n\r\n"));
        auto raw = client.readRaw(5s);
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << *raw;
        EXPECT_TRUE(client.closedByPeer(5s));
    }

    // What stays allowed: one chunked coding in any letter case, and a repeated equal length.
    const struct {
        const char* what;
        std::string request;
    } accepted[] = {
        {"chunked",
         "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
        {"Chunked",
         "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
        {"equal lengths",
         "POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
         "Content-Length: 3\r\n\r\nabc"},
    };
    // Each request carries "abc" in its own framing, so all of them must lead to the same echo
    // with size 3.
    for (const auto& c : accepted) {
        auto client = s.client();
        ASSERT_TRUE(client.connect());
        ASSERT_TRUE(client.sendRaw(c.request));
        std::string raw;
        for (int i = 0; i < 20 && raw.find("POST /c 3") == std::string::npos; ++i) {
            auto more = client.readRaw(5s);
            if (!more) break;
            raw += *more;
        }
        EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.what << ": " << raw;
        EXPECT_NE(raw.find("POST /c 3"), std::string::npos) << c.what << ": " << raw;
    }
}

// Each case completes its header and then stalls in the body: 3 of 10 bytes, a chunk without the
// closing zero chunk, or nothing at all after Expect. The header limit is met, so the body limit
// has to end them.
TEST(ControlServer, ABodyThatStopsIsCutAfterTheBodyWindow) {
    ControlOptions opt;
    opt.headerTimeout = 300ms;
    opt.bodyTimeout = 300ms;
    Server s(opt);
    struct Case {
        const char* what;
        std::string sent;
    };
    for (const auto& c : std::vector<Case>{
             {"length", "POST /half HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
             {"chunks",
              "POST /half HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
              "3\r\nabc\r\n"},
             {"after 100-continue",
              "POST /half HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n"
              "Expect: 100-continue\r\n\r\n"},
         }) {
        auto client = s.client();
        ASSERT_TRUE(client.connect());
        ASSERT_TRUE(client.sendRaw(c.sent));
        EXPECT_TRUE(client.closedByPeer(10s)) << c.what;
    }
    // Declared after `s`, so the lock is released before the server is shut down. No entry means
    // that the handler is called only once a body is complete.
    std::lock_guard lock(s.seen->mu);
    EXPECT_TRUE(s.seen->bodies.empty());
}

// Connections that hold a slot without finishing a request make room for new ones, oldest first,
// so the listener keeps answering however many of them arrive.
TEST(ControlServer, StalledConnectionsMakeRoomOldestFirst) {
    ControlOptions opt;
    // With both limits at a minute, a connection closed within this test was cut to make room and
    // not by a timer.
    opt.headerTimeout = 60s;
    opt.bodyTimeout = 60s;
    opt.maxWaiting = 8;
    Server s(opt);
    // Keeps all 24 clients open and in order of arrival, so that `front()` is the oldest
    // connection and `back()` the newest.
    std::vector<std::unique_ptr<HttpClient>> stalled;
    for (int i = 0; i < 24; ++i) {
        auto c = std::make_unique<HttpClient>("127.0.0.1", s.port);
        ASSERT_TRUE(c->connect());
        ASSERT_TRUE(
            c->sendRaw("POST /stalled HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
        stalled.push_back(std::move(c));
    }
    auto info = s.client();
    auto answer = info.request("GET", "/info");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "GET /info 0");
    // The oldest were cut to make room; the newest stalled one still waits for its body.
    EXPECT_TRUE(stalled.front()->closedByPeer(10s));
    EXPECT_FALSE(stalled.back()->closedByPeer(300ms));
    for (int i = 0; i < 500 && s.server.connections() > 9; ++i) std::this_thread::sleep_for(10ms);
    // Nine leaves space for the eight waiting connections and one more. The loop above gives the
    // cut ones time to drop out of the count.
    EXPECT_LE(s.server.connections(), 9u);
}

// Waiting connections get every file but a reserve for answers and outgoing sockets: half the
// files on a small limit, 4096 on a large one, within the floor and the memory ceiling.
TEST(ControlServer, WaitingConnectionsLeaveFilesForAnswers) {
    const struct {
        size_t files, waiting;
    } cases[] = {{20, 16},       {256, 128},     {1024, 512},     {8192, 4096},
                 {20000, 15904}, {20480, 16384}, {1048576, 16384}};
    // With 20 files half would be 10, so the floor of 16 applies; 1024 leaves 512. From 8192 on
    // the reserve stays at 4096, so 20000 gives 15904, and 1048576 is held at 16384.
    for (const auto& c : cases) EXPECT_EQ(maxWaitingFor(c.files), c.waiting) << c.files;
}

TEST(ControlServer, MountedPrefixes) {
    IoThread io;
    ControlServer server(io.ctx, [](HttpRequest& req, HttpSink& sink) -> awaitable<void> {
        co_await sendPlain(req, sink, http::status::ok, "main");
    });
    // Mounted before `listen` and `serve`, as `mount` has to be called before serving begins.
    server.mount("/v1/center/", [](HttpRequest& req, HttpSink& sink) -> awaitable<void> {
        co_await sendPlain(req, sink, http::status::ok, "center");
    });
    ASSERT_TRUE(server.listen("127.0.0.1:0").ok());
    asio::co_spawn(server.executor(), server.serve(), asio::detached);
    HttpClient c("127.0.0.1", server.localEndpoint().port());
    EXPECT_EQ(c.request("GET", "/v1/center/catalog")->body, "center");
    // Without the trailing slash the path doesn't begin with the mounted prefix, so it goes to the
    // main handler.
    EXPECT_EQ(c.request("GET", "/v1/center")->body, "main");
    EXPECT_EQ(c.request("GET", "/v1/info")->body, "main");
    // The listener was spawned detached and without the `Server` helper, so the test has to stop
    // it itself before `server` and `io` are destroyed.
    io.run([&]() -> awaitable<int> {
        co_await server.Shutdown(1s);
        co_return 0;
    }());
}

TEST(ControlServer, ShutdownClosesIdleWaitsForBusyThenEndsTheRest) {
    Server s;
    auto idle = s.client();
    ASSERT_TRUE(idle.request("GET", "/x"));
    auto busy = s.client();
    ASSERT_TRUE(busy.connect());
    ASSERT_TRUE(busy.sendRaw(HttpClient::requestText("GET", "/wait-for-leave", "", {})));
    for (int i = 0; i < 500 && s.server.connections() < 2; ++i) std::this_thread::sleep_for(5ms);
    for (int i = 0; i < 500; ++i) {
        std::lock_guard lock(s.seen->mu);
        // Two entries mean that "/x" has been handled and "/wait-for-leave" has begun. Shutting
        // down earlier could find the second connection not yet busy.
        if (s.seen->bodies.size() >= 2) break;
        std::this_thread::sleep_for(5ms);
    }
    auto ended = s.seen->contextEnded.get_future();
    const auto start = std::chrono::steady_clock::now();
    s.io.run([&]() -> awaitable<int> {
        co_await s.server.Shutdown(500ms);
        co_return 0;
    }());
    // The busy request held the shutdown up to the deadline, then its context ended.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(idle.closedByPeer(2s));
    EXPECT_TRUE(busy.closedByPeer(2s));
    ASSERT_EQ(s.served.wait_for(5s), std::future_status::ready);
    // Taking the status leaves `served` invalid, which keeps the destructor of `Server` from
    // shutting down a second time.
    auto st = s.served.get();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(errServerClosed));
    // Nothing is accepted any more.
    auto late = s.client();
    EXPECT_FALSE(late.request("GET", "/late", "", {}, 1s));
}

// A self-signed certificate for "localhost" made by the openssl command.
std::pair<std::string, std::string> makeCertificate(const std::string& dir) {
    const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    // The command's output is discarded, so a missing or failing openssl shows up only as a
    // nonzero status here.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return {cert, key};
}

TEST(ControlServer, TLS) {
    const std::string dir = e2e::makeTempDir();
    auto files = makeCertificate(dir);
    Server s({}, files);
    // The certificate is self-signed, so the client is given the certificate file itself.
    HttpClient c("127.0.0.1", s.port, true, files.first);
    auto a = c.request("POST", "/secure", "abc");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "POST /secure 3");
    auto head = c.openStream("/stream");
    ASSERT_TRUE(head);
    EXPECT_EQ(c.readUntil("one\n", 5s), "one\n");
    s.seen->release = true;
    EXPECT_EQ(c.readUntil("two\n", 5s), "two\n");

    // A plain-text client gets nowhere and is cut at the header limit at the latest.
    auto plain = s.client();
    // Seven seconds outlast the default header limit of five, so the listener's cut comes before
    // the client's own time limit.
    EXPECT_FALSE(plain.request("GET", "/x", "", {}, 7s));
}

TEST(ControlServer, UnreadableCertificateEndsServing) {
    const std::string dir = e2e::makeTempDir();
    auto files = makeCertificate(dir);
    struct Case {
        std::string cert, key, prefix;
    };
    e2e::writeFile(dir + "/garbage.pem", "not a certificate\n");
    for (const auto& c : std::vector<Case>{
             {dir + "/missing.pem", files.second, "open " + dir + "/missing.pem: "},
             {files.first, dir + "/missing.pem", "open " + dir + "/missing.pem: "},
             {dir + "/garbage.pem", files.second, "tls: load certificate "},
             {files.first, dir + "/garbage.pem", "tls: load private key "},
         }) {
        // Listening still succeeds with bad files, as they are loaded only by `serveTLS`; serving
        // then ends by itself, without a shutdown.
        Server s({}, std::pair{c.cert, c.key});
        ASSERT_EQ(s.served.wait_for(5s), std::future_status::ready);
        auto st = s.served.get();
        ASSERT_FALSE(st.ok());
        // Only the beginning is compared, because the rest of the message comes from the system or
        // the TLS library and may differ between machines.
        EXPECT_EQ(st.error().message().rfind(c.prefix, 0), 0u) << st.error().message();
    }
}

}  // namespace
}  // namespace tw::server
