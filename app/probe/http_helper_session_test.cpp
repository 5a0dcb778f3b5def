// Local HTTP runs through the helper process: finding it, the pre-check, reply lines into
// outcomes, the real helper against caddy, helpers that misbehave, and no helper process left
// behind however the run ends.
#include "app/probe/http_helper_session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <fstream>

#include "app/probe/loop_engine.hpp"
#include "app/probe/probe_errors.hpp"
#include "app/probe/probe_loop.hpp"
#include "app/testing/local_peers.hpp"
#include "app/testing/loop_runs.hpp"

namespace tw::app {
namespace {

using namespace tw::app::testing;
using namespace std::chrono_literals;

// Sets TW_PROBE_HELPER for one test.
struct HelperEnv {
    // The lookup reads the variable when a run or check starts, so this object must be alive by
    // then.
    explicit HelperEnv(const std::string& path) { qputenv("TW_PROBE_HELPER", path.c_str()); }
    // Clears the variable and does not restore an earlier value, so two of these must not be
    // nested.
    ~HelperEnv() { qunsetenv("TW_PROBE_HELPER"); }
};

// With `executable` false the file exists but has mode 0644: the lookup finds it and the start
// fails. That is how the tests tell the two messages apart.
std::string writeScript(const std::string& dir, const std::string& name, const std::string& body,
                        bool executable = true) {
    const std::string path = dir + "/" + name;
    e2e::writeFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), executable ? 0755 : 0644);
    return path;
}

// A file that was never written reads as empty, so counting its lines gives zero.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(OutcomeFromHelper, ReplyLines) {
    struct Case {
        const char* line;
        const char* status;
        const char* kind;
        // None where the reply has no usable time: missing, a string, negative, or too large as
        // 1e300 is.
        std::optional<double> rttMs;
        const char* note;
        // Empty both for a reply without details and for one whose detail is a list, not an
        // object.
        core::Detail detail;
    } cases[] = {
        {R"({"status":"ok","kind":"query","rttMs":12,"note":"n","detail":{"statusCode":200,"x":null,"httpVersion":"2","ratio":1.5,"flag":true}})",
         "ok",
         "query",
         12.0,
         "n",
         {{"statusCode", "200"}, {"httpVersion", "2"}, {"ratio", "1.5"}, {"flag", "true"}}},
        {R"({"status":"ok","rttMs":3.25})", "ok", "query", 3.25, "", {}},
        {R"({"status":7,"kind":null,"rttMs":"12","note":5,"detail":[1]})",
         "error",
         "query",
         std::nullopt,
         "",
         {}},
        {R"({})", "error", "query", std::nullopt, "", {}},
        {R"({"status":"timeout","kind":"connect","rttMs":-1})",
         "timeout",
         "connect",
         std::nullopt,
         "",
         {}},
        {R"({"status":"ok","rttMs":1e300})", "ok", "query", std::nullopt, "", {}},
        {"not json", "error", "query", std::nullopt, "探测引擎返回的内容无效", {}},
        {"[1,2]", "error", "query", std::nullopt, "探测引擎返回的内容无效", {}},
        {"\"text\"", "error", "query", std::nullopt, "探测引擎返回的内容无效", {}},
        {R"({"status":"ok"} trailing)",
         "error",
         "query",
         std::nullopt,
         "探测引擎返回的内容无效",
         {}},
    };
    for (const auto& c : cases) {
        const core::Outcome o = outcomeFromHelper(c.line);
        EXPECT_EQ(o.Status, c.status) << c.line;
        EXPECT_EQ(o.Kind, c.kind) << c.line;
        EXPECT_EQ(o.HasRtt, c.rttMs.has_value()) << c.line;
        // A wrong HasRtt is already reported above; the value is compared only when both sides
        // have one.
        if (c.rttMs && o.HasRtt) {
            EXPECT_DOUBLE_EQ(o.rttMs(), *c.rttMs) << c.line;
        }
        EXPECT_EQ(o.Note, c.note) << c.line;
        // An outcome without details has a null pointer, compared here as an empty map.
        EXPECT_EQ(o.Detail ? *o.Detail : core::Detail{}, c.detail) << c.line;
        EXPECT_FALSE(o.Reconnect);
        EXPECT_EQ(o.SelectionSkipped, 0);
    }
}

// The files are added one at a time, so each lookup shows which candidate takes over; the order of
// the steps is part of the test.
TEST(LocateProbeHelper, EnvironmentThenBesideTheApplication) {
    const std::string dir = e2e::makeTempDir();
    const std::string other = e2e::makeTempDir();
    EXPECT_FALSE(locateProbeHelperIn("", dir));
    const std::string helper = writeScript(dir, "tidewell-helper", "exit 0");
    EXPECT_EQ(locateProbeHelperIn("", dir), helper);
    // A variable naming nothing, or a directory, falls back to the names beside the application.
    EXPECT_EQ(locateProbeHelperIn(dir + "/missing", dir), helper);
    // `other` exists but is a directory, so it must be passed over just like the missing path.
    EXPECT_EQ(locateProbeHelperIn(other, dir), helper);
    const std::string reflector = writeScript(dir, "tidewell-reflector", "exit 0");
    // Both names now exist beside the application, and the result must change from the helper to
    // the reflector.
    EXPECT_EQ(locateProbeHelperIn("", dir), reflector);
    // A file named by the variable may have any name and beats both programs in the directory.
    const std::string chosen = writeScript(other, "anything", "exit 0");
    EXPECT_EQ(locateProbeHelperIn(chosen, dir), chosen);
    // The test program's own directory holds no helper.
    HelperEnv env(dir + "/missing");
    EXPECT_FALSE(locateProbeHelper());
}

TEST(LocalHttpBlockedReason, MissingUnstartableAndRunnable) {
    const std::string dir = e2e::makeTempDir();
    {
        // Each block ends its HelperEnv before the next one sets the variable again.
        HelperEnv env(dir + "/missing");
        EXPECT_EQ(QCoro::waitFor(localHttpBlockedReason()), std::string(helperMissingMessage));
    }
    {
        // The path names a real file, so the lookup succeeds and the answer must be the other
        // message, the one about a failed start.
        HelperEnv env(writeScript(dir, "not-executable", "exit 0", false));
        EXPECT_EQ(QCoro::waitFor(localHttpBlockedReason()), std::string(helperFailedMessage));
    }
    {
        HelperEnv env(e2e::binPath("tidewell-reflector"));
        EXPECT_EQ(QCoro::waitFor(localHttpBlockedReason()), std::nullopt);
    }
    // The runnable helper was really started by the check, so this shows that it was also killed
    // and collected.
    EXPECT_TRUE(helperChildren().empty());
}

// caddy on loopback: plain HTTP/1.1 on `plainPort`; HTTPS with HTTP/1.1, 2 and 3 on `tlsPort`
// under its own certificate authority, which the system does not trust.
struct CaddyPeer {
    std::string dir = e2e::makeTempDir();
    // Two separate draws may give the same number; the constructor draws the second again until
    // they differ.
    int plainPort = e2e::freePort();
    int tlsPort = e2e::freePort();
    std::unique_ptr<e2e::Process> process;
    CaddyPeer() {
        while (tlsPort == plainPort) tlsPort = e2e::freePort();
        // The common end of both site blocks with the closing brace, so each block below supplies
        // only its opening.
        const std::string site = "\n\trespond \"hello\" 200\n}\n";
        e2e::writeFile(dir + "/Caddyfile",
                       "{\n\tadmin off\n\tskip_install_trust\n\tauto_https disable_redirects\n"
                       "\tstorage file_system " +
                           dir + "/data\n\thttp_port " + std::to_string(plainPort) +
                           "\n\tservers :" + std::to_string(tlsPort) +
                           " {\n\t\tprotocols h1 h2 h3\n\t}\n}\n"
                           "http://localhost:" +
                           std::to_string(plainPort) + " {" + site + "https://localhost:" +
                           std::to_string(tlsPort) + " {\n\ttls internal" + site);
        e2e::ProcessOptions options;
        options.args = {"run", "--config", dir + "/Caddyfile", "--adapter", "caddyfile"};
        // Points caddy's data and configuration into the temporary directory, so the run neither
        // uses nor changes those of the user.
        options.env = {{"XDG_DATA_HOME", dir + "/xdg-data"},
                       {"XDG_CONFIG_HOME", dir + "/xdg-config"}};
        options.workDir = dir;
        process = std::make_unique<e2e::Process>("/usr/bin/caddy", std::move(options));
        // HTTPS cannot be served before the certificate exists, so the tests wait for this log
        // line. On a throw ~CaddyPeer() does not run, because construction never finished; the
        // unique_ptr member alone disposes of the process.
        if (!process->waitForStderr("certificate obtained successfully", 30s))
            throw std::runtime_error("caddy did not start: " + process->stderrText());
    }
    ~CaddyPeer() {
        // Signal 15 asks caddy to end in order, and the wait gives it up to five seconds before
        // the member is destroyed.
        process->signal(15);
        process->wait(5s);
    }
};

// The port is part of the URL here, so the separate port argument is 0.
ProbeRequest httpRequest(const std::string& url, const std::string& version) {
    auto r = requestFor("http", url, 0, 5000, 50);
    r.version = version;
    return r;
}

// What the helper answers when it is fed the request line by hand.
core::Outcome helperAnswerByHand(const ProbeRequest& request) {
    // Uses the same httpRequestJson() text as a request in helper mode, but without the session,
    // so the result shows what the helper itself says.
    e2e::Process p(e2e::binPath("tidewell-reflector"),
                   e2e::ProcessOptions{.args = {"-mode", "helper"},
                                       .stdinText = dumpJson(httpRequestJson(request)) + "\n"});
    p.wait(30s);
    std::string out = p.stdoutText();
    // Only the first line is the reply; without a line end, find() gives npos and the whole output
    // is taken.
    return outcomeFromHelper(out.substr(0, out.find('\n')));
}

TEST(HttpProbe, ThroughTheRealHelperAgainstCaddy) {
    CaddyPeer caddy;
    HelperEnv env(e2e::binPath("tidewell-reflector"));
    for (const char* version : {"auto", "1.1"}) {
        std::vector<std::size_t> helpersDuringRun;
        ProbeLoop loop(nullptr, nullptr);
        std::vector<ProbeSample> samples;
        // waitCaught() hands back the exception that ended the run, and nothing when the run ended
        // by its stop condition.
        auto error = waitCaught(loop.run(
            [&] { return samples.size() >= 2; },
            [&](const ProbeSample& s) {
                samples.push_back(s);
                // Counted inside the callback, while the run is still going; after it the count
                // could only show that the helper is gone.
                helpersDuringRun.push_back(helperChildren().size());
            },
            httpRequest("http://localhost:" + std::to_string(caddy.plainPort) + "/", version)));
        ASSERT_FALSE(error);
        ASSERT_EQ(samples.size(), 2u);
        for (const auto& s : samples) {
            EXPECT_EQ(s.status, "ok") << s.note;
            EXPECT_TRUE(s.rttMs);
            EXPECT_EQ(detailOf(s, "statusCode"), "200");
            // Holds for "auto" as well: on the plain port caddy speaks only HTTP/1.1.
            EXPECT_EQ(detailOf(s, "httpVersion"), "1.1");
            EXPECT_FALSE(detailOf(s, "totalMs").empty());
        }
        EXPECT_EQ(samples[1].summary.failurePct, 0.0);
        // One helper for the whole run, gone with it.
        EXPECT_EQ(helpersDuringRun, (std::vector<std::size_t>{1, 1}));
        EXPECT_TRUE(helperChildren().empty());
    }
    // Over TLS each version reaches caddy; its certificate authority is not one the system
    // trusts, and the helper's verdict arrives unchanged.
    for (const char* version : {"1.1", "2", "3"}) {
        const auto request =
            httpRequest("https://localhost:" + std::to_string(caddy.tlsPort) + "/", version);
        // The expected verdict comes from the helper and not from fixed text, so the test does not
        // depend on how it words a certificate failure.
        const core::Outcome expected = helperAnswerByHand(request);
        auto run = runEngine(request, 1);
        ASSERT_EQ(run.samples.size(), 1u) << version;
        EXPECT_EQ(run.last().status, expected.Status) << version;
        EXPECT_EQ(run.last().note, expected.Note) << version;
        // Without this and the next check, two equal but wrong answers, such as two successes or
        // two empty notes, would pass.
        EXPECT_NE(run.last().status, "ok") << version;
        EXPECT_FALSE(run.last().note.empty()) << version;
    }
    EXPECT_TRUE(helperChildren().empty());
}

TEST(HttpProbe, HelperUnavailableEndsTheRun) {
    const std::string dir = e2e::makeTempDir();
    // One row for each way to have no helper: no file at all, and a file that does not start.
    struct Case {
        std::string helper;
        std::string_view message;
    } cases[] = {{dir + "/missing", helperMissingMessage},
                 {writeScript(dir, "plain-file", "exit 0", false), helperFailedMessage}};
    for (const auto& c : cases) {
        HelperEnv env(c.helper);
        std::vector<ProbeSample> samples;
        ProbeLoop loop(nullptr, nullptr);
        // The stop condition is never true, so only the exception can end this run.
        auto error = waitCaught(loop.run([] { return false; },
                                         [&](const ProbeSample& s) { samples.push_back(s); },
                                         httpRequest("http://127.0.0.1:9/", "auto")));
        ASSERT_TRUE(error);
        try {
            // Rethrown because an exception_ptr cannot be inspected directly; both the type and
            // the message matter, and another type fails the test.
            std::rethrow_exception(error);
        } catch (const LocalHttpHelperException& e) {
            EXPECT_EQ(e.message(), c.message);
        } catch (...) {
            ADD_FAILURE() << "another exception";
        }
        // The failure must not show up as a sample as well.
        EXPECT_TRUE(samples.empty());
    }
}

TEST(HttpProbe, RequestLineAndReply) {
    const std::string dir = e2e::makeTempDir();
    // The script appends each request to a file, then prints a line of spaces before its answer.
    // The session has to skip that line, or the first probe would take it for a broken reply.
    HelperEnv env(writeScript(
        dir, "recorder",
        "while IFS= read -r line; do printf '%s\\n' \"$line\" >> " + dir +
            "/requests; echo '   '; echo '{\"status\":\"ok\",\"kind\":\"query\",\"rttMs\":12,"
            "\"note\":\"fine\",\"detail\":{\"statusCode\":200,\"x\":null}}'; done"));
    // The fields below get values that are easy to recognise, so one left out or put under the
    // wrong key shows in the comparison.
    auto request = httpRequest("https://example.test/path", "2");
    request.port = 8443;
    request.timeout = std::chrono::milliseconds(2500);
    request.allowIPv6 = false;
    request.resolve = "127.0.0.1";
    request.method = "POST";
    request.body = "a=1";
    request.referer = "https://r.test/";
    request.userAgent = "ua";
    request.cookies = "k=v";
    // Zero is a real setting and must reach the helper; it must not be dropped as if it were
    // unset.
    request.maxRedirects = 0;
    auto run = runEngine(request, 2);
    ASSERT_FALSE(run.error) << run.errorText();
    ASSERT_EQ(run.samples.size(), 2u);
    EXPECT_EQ(run.last().status, "ok");
    EXPECT_EQ(run.last().rttMs, 12.0);
    EXPECT_EQ(run.last().note, "fine");
    // The null entry "x" must be gone, not present as the text "null".
    EXPECT_EQ(run.last().detail, (core::Detail{{"statusCode", "200"}}));
    const std::string lines = readAll(dir + "/requests");
    const std::string first = lines.substr(0, lines.find('\n'));
    // Compared as text, so the order of the keys and the absence of spaces count too.
    EXPECT_EQ(first,
              R"({"profile":"http","target":"https://example.test/path","port":8443,)"
              R"("timeoutMs":2500,"allowIPv4":true,"allowIPv6":false,"http":{"version":"2",)"
              R"("resolve":"127.0.0.1","method":"POST","body":"a=1","referer":"https://r.test/",)"
              R"("userAgent":"ua","cookies":"k=v","maxRedirects":0}})");
    // Two probes give two line ends, so each request is a single line even with all its fields
    // filled.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
    EXPECT_TRUE(helperChildren().empty());
}

TEST(HttpProbe, HelpersThatMisbehave) {
    const std::string dir = e2e::makeTempDir();
    struct Case {
        const char* name;
        // Each script first adds a line to a file of its own, so the number of lines there is the
        // number of processes started.
        std::string script;
        const char* note;
        int starts;  // helper processes started for two probes
    } cases[] = {
        {"nonsense", "echo start >> " + dir + "/nonsense; while read l; do echo 'not json'; done",
         "探测引擎返回的内容无效", 1},
        {"a JSON list", "echo start >> " + dir + "/list; while read l; do echo '[1]'; done",
         "探测引擎返回的内容无效", 1},
        {"silent", "echo start >> " + dir + "/silent; cat > /dev/null", "探测引擎没有返回结果", 1},
        {"dies after reading", "echo start >> " + dir + "/dies; read l; exit 3",
         "探测引擎没有返回结果", 2},
        // Requests may be written after the helper is gone: that must not take us with it.
        {"exits at once", "echo start >> " + dir + "/exits; exit 0", "探测引擎没有返回结果", 2},
    };
    // Same order as the rows above, and each name must match the file its script writes; a new row
    // needs an entry here and a higher loop bound.
    const char* files[] = {"nonsense", "list", "silent", "dies", "exits"};
    for (int i = 0; i < 5; ++i) {
        const auto& c = cases[i];
        HelperEnv env(writeScript(dir, std::string("helper-") + files[i], c.script));
        // The silent helper never exits, so only the reply limit ends its probes; 300 ms keeps the
        // two waits short.
        auto run = runEngine(httpRequest("http://127.0.0.1:9/", "auto"), 2,
                             {.setup = [](LoopEngine& e) { e.helperReplyLimit = 300ms; }});
        // Bad replies become error samples and the run goes on; only a helper that cannot be used
        // at the start ends it with an exception.
        ASSERT_FALSE(run.error) << c.name << ": " << run.errorText();
        ASSERT_EQ(run.samples.size(), 2u) << c.name;
        for (const auto& s : run.samples) {
            EXPECT_EQ(s.status, "error") << c.name;
            EXPECT_EQ(s.note, c.note) << c.name;
        }
        const std::string starts = readAll(dir + "/" + files[i]);
        // A helper that stays alive serves both probes even when its answers are useless. One that
        // exits is replaced for the second probe, which gives two starts.
        EXPECT_EQ(std::count(starts.begin(), starts.end(), '\n'), c.starts) << c.name;
        EXPECT_TRUE(helperChildren().empty()) << c.name;
    }
}

TEST(HttpProbe, NoHelperOutlivesItsRun) {
    const std::string dir = e2e::makeTempDir();
    // Answers every request and would wait for the next one forever, so it goes away only if the
    // run ends it.
    HelperEnv env(writeScript(
        dir, "answering",
        "while read l; do echo '{\"status\":\"ok\",\"kind\":\"query\",\"rttMs\":1}'; done"));
    const auto request = httpRequest("http://127.0.0.1:9/", "auto");

    // Stopped by the controller's way: the flag, then close().
    {
        bool stop = false;
        std::vector<std::size_t> during;
        ProbeLoop loop(nullptr, nullptr);
        auto error = waitCaught(loop.run([&] { return stop; },
                                         [&](const ProbeSample&) {
                                             during.push_back(helperChildren().size());
                                             if (during.size() == 2) {
                                                 // The flag comes first, so the stop condition
                                                 // already holds when close() takes effect. This
                                                 // happens inside the callback of the second sample,
                                                 // with the helper still running.
                                                 stop = true;
                                                 loop.close();
                                             }
                                         },
                                         request));
        EXPECT_FALSE(error);
        EXPECT_EQ(during, (std::vector<std::size_t>{1, 1}));
        EXPECT_TRUE(helperChildren().empty());
    }
    // Left by an exception.
    {
        ProbeLoop loop(nullptr, nullptr);
        auto error = waitCaught(loop.run(
            [] { return false; },
            [](const ProbeSample&) { throw std::runtime_error("screen went away"); }, request));
        ASSERT_TRUE(error);
        EXPECT_TRUE(helperChildren().empty());
    }
    // The loop destroyed while its run waits between probes.
    {
        auto loop = std::make_unique<ProbeLoop>(nullptr, nullptr);
        int samples = 0;
        auto slow = request;
        // Long enough that the run is surely waiting for its second probe when the loop is
        // destroyed.
        slow.interval = 10s;
        auto error = waitCaught(loop->run([] { return false; },
                                          [&](const ProbeSample&) {
                                              ++samples;
                                              // Puts the destruction off until the event loop runs
                                              // again, so the loop is not deleted from inside its
                                              // own callback.
                                              QTimer::singleShot(0, [&] {
                                                  // The helper stays alive between probes, so there is
                                                  // a process for the destructor to end.
                                                  EXPECT_EQ(helperChildren().size(), 1u);
                                                  loop.reset();
                                                  EXPECT_TRUE(helperChildren().empty());
                                              });
                                          },
                                          slow));
        // Losing the loop counts as a normal end: no exception, and no second sample.
        EXPECT_FALSE(error);
        EXPECT_EQ(samples, 1);
        EXPECT_TRUE(helperChildren().empty());
    }
    // The session alone, destroyed while its helper runs.
    {
        auto session = std::make_unique<HttpHelperSession>(2s);
        auto outcome = QCoro::waitFor(session->probe(httpRequestJson(request)));
        EXPECT_EQ(outcome.Status, "ok");
        // The helper keeps running after its reply, since later probes of the session would use it
        // again.
        ASSERT_TRUE(session->processId());
        EXPECT_EQ(helperChildren().size(), 1u);
        // close() is not called here; the destructor alone has to kill and collect the helper.
        session.reset();
        EXPECT_TRUE(helperChildren().empty());
    }
}

}  // namespace
}  // namespace tw::app
