// The shared request step on its own: path resolution, statuses read rather than thrown,
// redirects never followed, and every failure sorted into its kind.
#include "app/protocol/http_call.hpp"

#include <gtest/gtest.h>

#include <QTest>
#include <QTimer>

#include "app/testing/await.hpp"
#include "app/testing/scripted_peer.hpp"
#include "app/testing/server_peers.hpp"

namespace tw::app {
namespace {

using namespace std::chrono_literals;
using testing::PeerRequest;
using testing::ScriptedPeer;
using testing::settle;

// Each case joins a base and a path and compares the result as text, so a slip in any part of the
// URL shows up.
TEST(HttpCall, ResolvesAnAbsolutePathAgainstTheBase) {
    struct Case {
        const char* base;
        const char* path;
        const char* url;
    };
    // Only the scheme, host and port of the base survive; its path, query and fragment are
    // dropped. A missing leading slash is supplied, and dot segments are folded, so
    // "/a/../v1/./jobs" becomes "/v1/jobs". A doubled leading slash is reduced to one; otherwise
    // "//other:2/v1/jobs" would name another host.
    const Case cases[] = {
        {"http://h:1", "/v1/jobs", "http://h:1/v1/jobs"},
        {"http://h:1/base/deeper", "/v1/jobs", "http://h:1/v1/jobs"},
        {"https://h/base?q=1#f", "/v1/info", "https://h/v1/info"},
        {"http://h:1", "v1/jobs", "http://h:1/v1/jobs"},
        {"http://h:1", "//other:2/v1/jobs", "http://h:1/other:2/v1/jobs"},
        {"http://h:1", "/a/../v1/./jobs", "http://h:1/v1/jobs"},
        {"http://[::1]:8443", "/v1/jobs/a%2Fb", "http://[::1]:8443/v1/jobs/a%2Fb"},
        {"http://h:1", "", "http://h:1/"},
    };
    for (const auto& c : cases) {
        // The fully encoded form keeps escapes visible: a resolver that turned "a%2Fb" into "a/b"
        // would fail here.
        EXPECT_EQ(resolvePath(QUrl(c.base), c.path).toString(QUrl::FullyEncoded).toStdString(),
                  c.url)
            << c.base << " + " << c.path;
    }
}

// One call through a fresh client; its status and body, or its failure.
struct Outcome {
    // Stays 0 when opening fails, but keeps the received status when only reading the body fails.
    int status = 0;
    QByteArray body;
    std::optional<HttpFailure> failure;
};

// Both parameters are taken by value because a coroutine holds its own copies in its frame, while
// references could dangle once it suspends. The client is declared outside the try block, so it
// outlives the call opened on it.
QCoro::Task<Outcome> exchange(HttpRequest request, std::function<void(HttpCall&)> during = {}) {
    HttpClient client;
    Outcome out;
    try {
        auto call = co_await client.open(request);
        out.status = call->status();
        // The hook runs after the head has arrived and before the body is read, which lets a case
        // disturb the read that follows.
        if (during) during(*call);
        out.body = co_await call->readAll();
    } catch (const HttpCallError& e) {
        out.failure = e.kind();
    }
    co_return out;
}

// Runs one exchange to its end from plain test code. The same limit goes to both the start and the
// completion of the call.
Outcome call(const std::string& url, std::chrono::milliseconds within = 5s,
             std::function<void(HttpCall&)> during = {}, std::string token = "") {
    HttpRequest request;
    request.url = QUrl(QString::fromStdString(url));
    request.token = std::move(token);
    request.startWithin = within;
    request.completeWithin = within;
    return *settle(exchange(std::move(request), std::move(during))).value;
}

TEST(HttpCall, StatusesAreReadNotThrown) {
    // Every answer below names this second server in its Location header. It exists only so that
    // its connections can be counted.
    ScriptedPeer elsewhere(
        [](const PeerRequest&, QTcpSocket& s) { testing::writeAnswer(s, 200, "{}"); });
    for (int status : {200, 201, 204, 301, 302, 303, 307, 308, 400, 401, 403, 404, 409, 418, 429,
                       500, 501, 503, 599}) {
        // A 204 answer has no body in HTTP, so its expected body is empty; a 404 is expected to
        // deliver {"s":404}.
        const QByteArray body = status == 204 ? "" : "{\"s\":" + QByteArray::number(status) + "}";
        ScriptedPeer peer([&](const PeerRequest&, QTcpSocket& s) {
            testing::writeAnswer(
                s, status, body, "application/json",
                "Location: " + QByteArray::fromStdString(elsewhere.url()) + "/\r\n");
        });
        const Outcome out = call(peer.url());
        // The streamed part is evaluated only when the expectation fails, which is exactly when
        // the failure holds a value to dereference.
        EXPECT_FALSE(out.failure) << status << " " << static_cast<int>(*out.failure);
        EXPECT_EQ(out.status, status);
        EXPECT_EQ(out.body, body) << status;
    }
    // Five of the statuses are redirects (301, 302, 303, 307 and 308), and none of them may cause
    // a second request.
    EXPECT_EQ(elsewhere.connections(), 0);
}

TEST(HttpCall, FailuresSortedByKind) {
    testing::CertificateSet certs;
    // Stop here if making the certificates failed, since the TLS peer below depends on their
    // files.
    ASSERT_EQ(certs.error, "");
    testing::NodePeer tls({.tls = &certs.files});
    testing::NodePeer plain;
    const auto silent = [](const PeerRequest&, QTcpSocket&) {};
    // The head promises 100 bytes, but 4 follow and the connection stays open. Opening therefore
    // succeeds, and it is the body read that runs out of time.
    const auto stalls = [](const PeerRequest&, QTcpSocket& s) {
        s.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
    };
    // The same bytes as the stalling peer, but the connection closes after them. This difference
    // alone turns a timeout into a protocol failure.
    const auto cutShort = [](const PeerRequest&, QTcpSocket& s) {
        s.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
        s.disconnectFromHost();
    };
    const auto garbage = [](const PeerRequest&, QTcpSocket& s) {
        s.write("SSH-2.0-not-http\r\n\r\n");
        s.disconnectFromHost();
    };
    // The silent peer serves two cases, the missing answer and the refused token. Only the first
    // may reach it, hence the single request expected at the end.
    ScriptedPeer silentPeer(silent), stallingPeer(stalls), cutPeer(cutShort), garbagePeer(garbage);
    struct Case {
        const char* what;
        std::string url;
        HttpFailure kind;
        std::function<void(HttpCall&)> during = {};
        std::string token = "";
    };
    // The cancelling case uses the stalling peer, so its body read can't finish first. Its zero
    // timer fires from the event loop, once the coroutine is waiting in readAll; the captured call
    // is still alive then because the coroutine frame owns it.
    const Case cases[] = {
        {"nothing listening", "http://127.0.0.1:" + std::to_string(e2e::freePort()),
         HttpFailure::socket},
        {"untrusted certificate", tls.url(), HttpFailure::tls},
        {"TLS to a plain HTTP server", "https://127.0.0.1:" + std::to_string(plain.port()),
         HttpFailure::tls},
        {"no answer", silentPeer.url(), HttpFailure::timeout},
        {"answer stalls after its head", stallingPeer.url(), HttpFailure::timeout},
        {"answer cut short", cutPeer.url(), HttpFailure::protocol},
        {"not HTTP", garbagePeer.url(), HttpFailure::protocol},
        {"cancelled", stallingPeer.url(), HttpFailure::cancelled,
         [](HttpCall& c) { QTimer::singleShot(0, [&c] { c.cancel(); }); }},
        {"line break in the token", silentPeer.url(), HttpFailure::protocol, {}, "a\r\nb"},
    };
    for (const auto& c : cases) {
        // A short limit keeps the timeout cases quick. The cancellation has to land within it, or
        // that case would report a timeout instead.
        const Outcome out = call(c.url, 500ms, c.during, c.token);
        // An assertion rather than an expectation, because the next line dereferences the failure.
        ASSERT_TRUE(out.failure) << c.what;
        EXPECT_EQ(*out.failure, c.kind) << c.what;
    }
    // The refused token never left this process.
    EXPECT_EQ(silentPeer.requests().size(), 1u);
}

TEST(HttpCall, ClosingTheClientEndsItsCalls) {
    // No Content-Length is sent and the connection stays open, so after "first" the reader waits
    // with no end of the body in sight.
    ScriptedPeer peer([](const PeerRequest&, QTcpSocket& s) {
        s.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\nfirst");
    });
    auto client = std::make_unique<HttpClient>();
    HttpRequest request;
    request.url = QUrl(QString::fromStdString(peer.url()));
    std::vector<QByteArray> chunks;
    std::optional<HttpFailure> failure;
    // The lambda is kept in a variable because its coroutine reaches the captures through the
    // lambda object, which must live until the task ends.
    auto reader = [&]() -> QCoro::Task<void> {
        try {
            auto call = co_await client->open(request);
            while (true) {
                QByteArray chunk = co_await call->nextChunk();
                // An empty chunk marks the end of the body. If closing the client looked like such
                // an end, no failure would be recorded and the last expectation would fail.
                if (chunk.isEmpty()) break;
                chunks.push_back(chunk);
            }
        } catch (const HttpCallError& e) {
            failure = e.kind();
        }
    };
    auto task = reader();
    // Waiting for the first chunk makes sure the client is closed in the middle of a body, not
    // while the call is still being opened.
    ASSERT_TRUE(testing::waitUntil([&] { return !chunks.empty(); }));
    client->close();
    settle(std::move(task));
    EXPECT_EQ(chunks, std::vector<QByteArray>{"first"});
    EXPECT_EQ(failure, HttpFailure::cancelled);
}

TEST(HttpCall, AnAnswerFasterThanItIsReadWaitsInTheConnection) {
    // Sixteen megabytes sent at once while the reader is busy elsewhere: the reply holds a
    // bounded part of them, and every byte still arrives.
    const QByteArray body(16 << 20, 'x');
    ScriptedPeer peer(
        [&](const PeerRequest&, QTcpSocket& s) { testing::writeAnswer(s, 200, body); });
    HttpClient client;
    HttpRequest request;
    request.url = QUrl(QString::fromStdString(peer.url()));
    // Leaves room for the deliberate pause and the large body.
    request.completeWithin = 60s;
    qint64 first = 0;
    qint64 total = 0;
    auto reader = [&]() -> QCoro::Task<void> {
        auto call = co_await client.open(request);
        // qWait keeps the event loop running, so data can go on arriving while nothing reads it. A
        // plain sleep would halt the receiving side too and prove nothing about buffering.
        QTest::qWait(500);
        QByteArray chunk = co_await call->nextChunk();
        first = chunk.size();
        total = first;
        while (true) {
            chunk = co_await call->nextChunk();
            if (chunk.isEmpty()) break;
            total += chunk.size();
        }
    };
    settle(reader());
    EXPECT_GT(first, 0);
    // After half a second of unread arrival, the first chunk may hold at most 1,048,576 of the
    // 16,777,216 bytes.
    EXPECT_LE(first, 1 << 20);
    EXPECT_EQ(total, body.size());
}

}  // namespace
}  // namespace tw::app
