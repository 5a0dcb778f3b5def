// The update steps' HTTP GET against caddy and a scripted server on loopback: streaming into a
// file with progress, redirects, error statuses, time limits, cut-off bodies and cancellation.
#include "app/update/http_get.hpp"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QBuffer>
#include <QTest>
#include <QTimer>

#include "app/testing/update_test_peers.hpp"

namespace tw::app {
namespace {

using testpeers::CaddyFiles;
using testpeers::ScriptedHttp;
using namespace std::chrono_literals;

// Turns the asynchronous httpGet into a blocking call and checks its results for good, redirected,
// refused, stalled, cut-off and cancelled requests. get spins the event loop until the coroutine
// ends, so the scripted servers, which live in the same thread, can answer meanwhile. Ordinary
// responses come from one caddy instance shared by the suite. Tests that need exact bytes or a
// misbehaving peer start a ScriptedHttp of their own and count the requests that reached it.
HttpGetResponse get(HttpGetRequest request) {
    return QCoro::waitFor(httpGet(std::move(request)));
}

HttpGetRequest requestFor(const std::string& url) {
    HttpGetRequest r;
    r.url = QUrl(QString::fromStdString(url));
    // Generous: these limits only stop a broken test, the tests below set their own.
    r.limits = {10s, 10s, 10s};
    return r;
}

class HttpGetWithCaddy : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { caddy_ = new CaddyFiles; }
    static void TearDownTestSuite() {
        delete caddy_;
        caddy_ = nullptr;
    }
    // Shared by the tests of this suite to avoid one server start per test. Files put by one test
    // stay visible to the next, so each uses its own paths.
    static CaddyFiles* caddy_;
};
CaddyFiles* HttpGetWithCaddy::caddy_ = nullptr;

TEST_F(HttpGetWithCaddy, StreamsABodyIntoTheSinkWithProgress) {
    QByteArray content;
    // The letters depend on the position, so a lost or misplaced chunk would usually change the
    // comparison below.
    for (int i = 0; i < 300000; ++i) content += char('a' + i % 26);
    caddy_->put("/files/package.tar.gz", content);

    QBuffer sink;
    sink.open(QIODevice::WriteOnly);
    std::vector<std::pair<qint64, qint64>> steps;
    HttpGetRequest r = requestFor(caddy_->url("/files/package.tar.gz"));
    r.sink = &sink;
    // The callback can write to a local vector because get returns only after the request has
    // ended.
    r.progress = [&](qint64 received, qint64 total) { steps.emplace_back(received, total); };
    const HttpGetResponse response = get(std::move(r));

    ASSERT_TRUE(response.ok());
    EXPECT_TRUE(response.body.isEmpty());
    EXPECT_EQ(sink.data(), content);
    // One step comes from the headers, with 0 bytes received, and at least one more from the
    // arriving body.
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps.front(), std::make_pair(qint64(0), qint64(content.size())));
    EXPECT_EQ(steps.back(), std::make_pair(qint64(content.size()), qint64(content.size())));
    for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_GE(steps[i].first, steps[i - 1].first);
}

TEST_F(HttpGetWithCaddy, FollowsRedirectsAndKeepsErrorBodiesOutOfTheSink) {
    caddy_->put("/files/target.json", "{\"ok\":true}");
    const HttpGetResponse moved = get(requestFor(caddy_->url("/hop/files/target.json")));
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(moved.body, "{\"ok\":true}");
    // finalUrl is the address that answered in the end, not the /hop address that was asked for.
    EXPECT_EQ(moved.finalUrl.path(), "/files/target.json");

    QBuffer sink;
    sink.open(QIODevice::WriteOnly);
    HttpGetRequest r = requestFor(caddy_->url("/r403zero/x"));
    r.sink = &sink;
    const HttpGetResponse refused = get(std::move(r));
    // An HTTP error is still a whole response: complete says that it arrived, ok() that its status
    // was 2xx.
    EXPECT_TRUE(refused.complete);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.header("X-RateLimit-Remaining"), "0");
    EXPECT_EQ(refused.body, "forbidden");
    // The sink takes 2xx bodies only, so an error page cannot end up in a downloaded file.
    EXPECT_TRUE(sink.data().isEmpty());

    const HttpGetResponse missing = get(requestFor(caddy_->url("/files/none.json")));
    EXPECT_TRUE(missing.complete);
    EXPECT_EQ(missing.status, 404);
}

TEST(HttpGet, RedirectRules) {
    struct Case {
        const char* from;
        const char* location;
        const char* expected;  // nullptr: not followed
    };
    // A relative location is resolved against the folder of the current address: "z" seen from
    // /x/y gives /x/z, while "/z" gives /z. Going up from HTTP to HTTPS is followed, going down is
    // not.
    const Case cases[] = {
        {"http://a.test/x/y", "/z", "http://a.test/z"},
        {"http://a.test/x/y", "z", "http://a.test/x/z"},
        {"https://a.test/x", "https://b.test/asset?sig=1", "https://b.test/asset?sig=1"},
        {"http://a.test/x", "https://b.test/", "https://b.test/"},
        {"https://a.test/x", "http://b.test/", nullptr},
        {"https://a.test/x", "ftp://b.test/", nullptr},
        {"https://a.test/x", "file:///etc/passwd", nullptr},
        {"https://a.test/x", "", nullptr},
    };
    for (const Case& c : cases) {
        const auto next = followableRedirect(QUrl(QString::fromLatin1(c.from)), c.location);
        if (c.expected) {
            ASSERT_TRUE(next) << c.from << " -> " << c.location;
            EXPECT_EQ(next->toString().toStdString(), c.expected);
        } else {
            EXPECT_FALSE(next) << c.from << " -> " << c.location;
        }
    }
}

TEST(HttpGet, EndlessRedirectsStopAfterFive) {
    ScriptedHttp server([](const QByteArray&, QTcpSocket* socket) {
        socket->write("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n");
    });
    EXPECT_FALSE(get(requestFor(server.url("/start"))).complete);
    // The first request plus five followed redirects make six. The sixth answer finds the counter
    // at 5, which is the default maxRedirects, and fails.
    EXPECT_EQ(server.requests, 6);
}

TEST(HttpGet, LimitsAndCutOffBodiesFailTheRequest) {
    struct Case {
        const char* name;
        QByteArray reply;  // written once the request is in; the connection then stays open
        bool close;
        HttpGetLimits limits;
        bool sink;
    };
    // Each time-limit row shortens just the limit it is about to 200 ms. The cut-off rows keep 10
    // s throughout, so there it is the closed connection that ends the request. A body of 4 bytes
    // out of 100 announced is a failure in both the stalled and the closed case.
    const Case cases[] = {
        {"response never starts", "", false, {10s, 200ms, 0ms}, false},
        {"body stalls",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf",
         false,
         {10s, 10s, 200ms},
         true},
        {"body cut off",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf",
         true,
         {10s, 10s, 10s},
         true},
        {"chunked body cut off",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nhalf\r\n",
         true,
         {10s, 10s, 10s},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttp server([&](const QByteArray&, QTcpSocket* socket) {
            socket->write(c.reply);
            // disconnectFromHost sends what is still buffered before it closes, so the client does
            // get the partial body.
            if (c.close) socket->disconnectFromHost();
        });
        QBuffer sink;
        sink.open(QIODevice::WriteOnly);
        HttpGetRequest r = requestFor(server.url("/package.zip"));
        r.limits = c.limits;
        if (c.sink) r.sink = &sink;
        EXPECT_FALSE(get(std::move(r)).complete);
        // A failed request is not repeated.
        EXPECT_EQ(server.requests, 1);
    }
}

TEST(HttpGet, MemoryBodiesAreBounded) {
    ScriptedHttp server([](const QByteArray&, QTcpSocket* socket) {
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\n" + QByteArray(64, 'x'));
    });
    HttpGetRequest r = requestFor(server.url("/big"));
    // The bound is inclusive: 64 bytes fail against 63 and pass against 64. get takes its request
    // by value, so r can be used again.
    r.maxMemoryBody = 63;
    EXPECT_FALSE(get(r).complete);
    r.maxMemoryBody = 64;
    EXPECT_TRUE(get(r).ok());
}

TEST(HttpGet, CancellationAbortsAHangingRequestAndPreventsNewOnes) {
    auto token = std::make_shared<CancelToken>();
    ScriptedHttp server([&](const QByteArray&, QTcpSocket*) {
        // The request is in and will never be answered; leaving ends it.
        QTimer::singleShot(0, token.get(), [&] { token->cancel(); });
    });
    HttpGetRequest r = requestFor(server.url("/slow"));
    r.cancel = token;
    EXPECT_FALSE(get(r).complete);
    EXPECT_EQ(server.requests, 1);

    // The token stays cancelled, so httpGet returns before it opens a connection and the server
    // still counts one request.
    EXPECT_FALSE(get(r).complete);
    EXPECT_EQ(server.requests, 1);
}

TEST(HttpGet, TokenTiedToAnObjectCancelsWhenItGoes) {
    auto owner = std::make_unique<QObject>();
    const auto token = CancelToken::tiedTo(owner.get());
    EXPECT_FALSE(token->isCancelled());
    owner.reset();
    // The cancellation is posted to the event loop, so it takes effect only when events are
    // processed, which qWaitFor does.
    EXPECT_TRUE(QTest::qWaitFor([&] { return token->isCancelled(); }, 5000));
}

}  // namespace
}  // namespace tw::app
