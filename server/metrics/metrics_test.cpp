// The registry's text: HELP and TYPE before the samples, label escapes, sorting, values, the
// refusals of misdeclared metrics, exact counts under many threads, and the page's answers.
#include "server/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "server/control/recording_sink.hpp"
#include "server/metrics/metrics_http.hpp"
#include "tests/e2e/support/asio_peers.hpp"

namespace tw::server::metrics {
namespace {

using tw::testing::IoThread;

// Checks the registry's text, its refusals and its counts on a fresh Registry per test or case, so
// no figures leak between them; only the process figures come from the shared registry(). The page
// is tested by calling its handler directly with a made request and a sink that records the
// response, while an IoThread runs the coroutine to its end.
TEST(Metrics, RendersFamiliesSortedWithEscapes) {
    Registry r;
    r.counter("tw_b_total", "Second \\ family\nwith a break.", {{"reason", "a\"b\\c\nd"}}).inc(3);
    r.counter("tw_b_total", "Second \\ family\nwith a break.", {{"reason", "plain"}});
    r.gauge("tw_a_open", "Open things.").set(-2);
    r.gaugeFn("tw_c_seconds", "Read at scrape.", [] { return 1.5; });
    EXPECT_EQ(r.render(),
              "# HELP tw_a_open Open things.\n"
              "# TYPE tw_a_open gauge\n"
              "tw_a_open -2\n"
              "# HELP tw_b_total Second \\\\ family\\nwith a break.\n"
              "# TYPE tw_b_total counter\n"
              "tw_b_total{reason=\"a\\\"b\\\\c\\nd\"} 3\n"
              "tw_b_total{reason=\"plain\"} 0\n"
              "# HELP tw_c_seconds Read at scrape.\n"
              "# TYPE tw_c_seconds gauge\n"
              "tw_c_seconds 1.5\n");
}

// Compares addresses, not values: callers may keep the reference, so a second declaration must
// lead to the same object.
TEST(Metrics, SameNameAndLabelsGiveTheSameCounter) {
    Registry r;
    Counter& a = r.counter("tw_x_total", "X.", {{"k", "1"}});
    Counter& b = r.counter("tw_x_total", "X.", {{"k", "1"}});
    Counter& c = r.counter("tw_x_total", "X.", {{"k", "2"}});
    EXPECT_EQ(&a, &b);
    EXPECT_NE(&a, &c);
}

TEST(Metrics, RefusesMisdeclaredMetrics) {
    struct Case {
        const char* what;
        std::function<void(Registry&)> declare;
    };
    const std::vector<Case> cases = {
        {"name starting with a digit", [](Registry& r) { r.counter("1x_total", "h"); }},
        {"name with a dash", [](Registry& r) { r.counter("tw-x_total", "h"); }},
        {"counter without _total", [](Registry& r) { r.counter("tw_x", "h"); }},
        {"gauge with _total", [](Registry& r) { r.gauge("tw_x_total", "h"); }},
        {"bad label name",
         [](Registry& r) {
             // The metric name and suffix are right here, so only the dash in the label name can
             // cause the throw.
             r.counter("tw_y_total", "h", {{"a-b", "v"}});
         }},
        {"reserved label name",
         [](Registry& r) {
             // These characters are all allowed; the two leading underscores alone are refused.
             r.counter("tw_y_total", "h", {{"__x", "v"}});
         }},
        {"type changed",
         [](Registry& r) {
             // The first declaration succeeds and the second throws. Both count as gauges in
             // sample, so this reaches the check inside gaugeFn.
             r.gauge("tw_open", "h"), r.gaugeFn("tw_open", "h", [] { return 0.0; });
         }},
        {"help changed",
         [](Registry& r) { r.counter("tw_z_total", "h"), r.counter("tw_z_total", "other"); }},
    };
    for (const auto& c : cases) {
        // A new registry for each case, so a throw cannot come from something an earlier case
        // declared.
        Registry r;
        EXPECT_THROW(c.declare(r), std::logic_error) << c.what;
    }
}

TEST(Metrics, ValuesAndListenAddresses) {
    EXPECT_EQ(formatValue(0), "0");
    EXPECT_EQ(formatValue(12673024), "12673024");
    // Seventeen digits leave seven decimals here. The nearest double is about 1e-8 away, so they
    // read .0100000 and %g drops the trailing zeros.
    EXPECT_EQ(formatValue(1797385630.01), "1797385630.01");
    EXPECT_EQ(formatValue(0.25), "0.25");
    EXPECT_EQ(formatValue(-1.0 / 0.0), "-Inf");
    EXPECT_EQ(formatValue(1.0 / 0.0), "+Inf");
    // The NaN test comes first in formatValue, so the sign a platform gives this NaN does not
    // show.
    EXPECT_EQ(formatValue(0.0 / 0.0), "NaN");

    const std::vector<std::pair<std::string, std::string>> addresses = {
        {"9464", "127.0.0.1:9464"},           {":9464", "127.0.0.1:9464"},
        {"0.0.0.0:9464", "0.0.0.0:9464"},     {"[::1]:9464", "[::1]:9464"},
        {"localhost:9464", "localhost:9464"},
    };
    for (const auto& [given, used] : addresses) EXPECT_EQ(listenAddress(given), used) << given;
}

TEST(Metrics, CountsExactlyAcrossThreads) {
    Registry r;
    // Each thread adds 10000 to "odd" and 10000 to "even", so four threads bring each label to
    // 40000.
    constexpr int threads = 4, each = 20000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&r] {
            for (int i = 0; i < each; ++i) {
                // Looks the counter up on each turn instead of keeping the reference, so the
                // threads also race to create it and to find it.
                r.counter("tw_hits_total", "Hits.", {{"k", i % 2 ? "odd" : "even"}}).inc();
            }
        });
    }
    // The counters use relaxed atomics; joining first is what makes the totals below complete.
    for (auto& t : pool) t.join();
    EXPECT_EQ(r.counter("tw_hits_total", "Hits.", {{"k", "odd"}}).value(), threads * each / 2);
    EXPECT_EQ(r.counter("tw_hits_total", "Hits.", {{"k", "even"}}).value(), threads * each / 2);
}

TEST(Metrics, ThePageAnswersOnlyGetAndHeadOfItsPath) {
    Registry r;
    r.counter("tw_seen_total", "Seen.").inc(7);
    // The handler refers to r, which is declared first and so outlives it.
    const HttpHandler h = handler(r);
    struct Case {
        http::verb method;
        std::string target;
        int status;
        // Empty means no Allow header is expected, since a missing field reads as an empty string.
        std::string allow;
    };
    const std::vector<Case> cases = {
        {http::verb::get, "/metrics", 200, ""},
        {http::verb::get, "/metrics?name[]=x", 200, ""},
        {http::verb::head, "/metrics", 200, ""},
        {http::verb::post, "/metrics", 405, "GET, HEAD"},
        {http::verb::delete_, "/metrics", 405, "GET, HEAD"},
        {http::verb::get, "/", 404, ""},
        {http::verb::get, "/metrics/", 404, ""},
        {http::verb::get, "/v1/info", 404, ""},
    };
    IoThread io;
    for (const auto& c : cases) {
        RecordingSink sink;
        HttpRequest req = makeRequest(c.method, c.target);
        io.run(completed(h(req, sink)));
        // Stops the test here when nothing was sent, because the checks below dereference the
        // response.
        ASSERT_TRUE(sink.response) << c.target;
        EXPECT_EQ(sink.status(), c.status) << c.target;
        EXPECT_EQ(std::string((*sink.response)[http::field::allow]), c.allow) << c.target;
        if (c.status == 200) {
            EXPECT_EQ((*sink.response)[http::field::content_type], contentType);
            // The leading line break ties the match to the start of a sample line, away from the
            // HELP and TYPE lines that also carry the name.
            EXPECT_NE(sink.body().find("\ntw_seen_total 7\n"), std::string::npos) << sink.body();
        }
    }
}

TEST(Metrics, ProcessFiguresArePlausible) {
    // Rendered once, so both figures come from the same text.
    const std::string text = registry().render();
    const auto valueOf = [&](const std::string& name) {
        const size_t at = text.find("\n" + name + " ");
        EXPECT_NE(at, std::string::npos) << name;
        // The 2 skips the line break before the name and the space after it. A missing name has
        // already failed the check above, and 0.0 lets the test go on.
        return at == std::string::npos ? 0.0 : std::stod(text.substr(at + name.size() + 2));
    };
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double start = valueOf("process_start_time_seconds");
    // The kernel gives the boot time in whole seconds, so the computed start may be slightly off;
    // one second of slack allows for that.
    EXPECT_LE(start, now + 1);
    EXPECT_GT(start, now - 24 * 3600);  // a test run is younger than a day
    // More than 1 MiB, which also rules out the 0 that residentBytes returns when it cannot read
    // its file.
    EXPECT_GT(valueOf("process_resident_memory_bytes"), 1 << 20);
}

}  // namespace
}  // namespace tw::server::metrics
