// Tests of helper-mode request decoding, reply encoding and the line loop.
#include "server/helper/helper.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "server/httpprobe/http_test_peers.hpp"

namespace tw::server {
namespace {

// Splits on line feeds. Because getline drops the feed and accepts a last line without one, the
// result does not show whether the final reply ended in a line feed.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Key matching ignores case at both levels, while values keep theirs: "post" arrives in the probe
// input unchanged. The unknown key "extra" is accepted, nested content and all.
TEST(HelperRequest, DecodesKeysWithoutRegardToCase) {
    auto req = decodeHelperRequest(
        R"({"PROFILE":"http","Target":"example.com","port":8080,"timeoutms":2500,)"
        R"("allowipv6":false,"Insecure":true,"extra":{"x":[1]},)"
        R"("HTTP":{"Version":"2","resolve":"10.0.0.1","METHOD":"post","body":"b","referer":"r",)"
        R"("useragent":"ua","cookies":"c=1","maxredirects":0}})");
    // Has to be an ASSERT, since the next lines dereference req, which holds no request after a
    // failed decode.
    ASSERT_TRUE(req.ok()) << req.error().message();
    const HTTPInput in = req->ctxInput();
    EXPECT_EQ(req->Profile, "http");
    EXPECT_EQ(in.Target, "example.com");
    EXPECT_EQ(in.Port, 8080);
    // 2500 ms is far below the cap in ctxInput, so it passes through std::min unchanged.
    EXPECT_EQ(in.Timeout, std::chrono::milliseconds(2500));
    EXPECT_TRUE(in.Allow4);
    EXPECT_FALSE(in.Allow6);
    EXPECT_TRUE(in.Insecure);
    EXPECT_EQ(in.Version, "2");
    EXPECT_EQ(in.Resolve, "10.0.0.1");
    EXPECT_EQ(in.Method, "post");
    EXPECT_EQ(in.Body, "b");
    EXPECT_EQ(in.Referer, "r");
    EXPECT_EQ(in.UserAgent, "ua");
    EXPECT_EQ(in.Cookies, "c=1");
    EXPECT_EQ(in.MaxRedirects, 0);
    // MaxSet tells an explicit 0 from a missing key; the number alone could not.
    EXPECT_TRUE(in.MaxSet);
    EXPECT_FALSE(in.CheckSafety);
    EXPECT_TRUE(in.AllowPrivate);
    EXPECT_FALSE(in.Resolver);
    EXPECT_TRUE(in.Roots.empty());
    EXPECT_FALSE(in.Preferred);
}

// All of these decode to the same probe input as an empty object. A timeout of 0 or -5 fails the
// "TimeoutMs > 0" test in ctxInput, so the input keeps its own zero.
TEST(HelperRequest, DefaultsForMissingAndNullKeys) {
    for (const char* line :
         {"{}", "null", R"({"allowIPv4":null,"allowIPv6":null,"http":null})",
          R"({"http":{"maxRedirects":null},"timeoutMs":0})", R"({"timeoutMs":-5})"}) {
        auto req = decodeHelperRequest(line);
        ASSERT_TRUE(req.ok()) << line;
        const HTTPInput in = req->ctxInput();
        EXPECT_TRUE(in.Allow4) << line;
        EXPECT_TRUE(in.Allow6) << line;
        EXPECT_EQ(in.Timeout.count(), 0) << line;  // the probe then uses 1.5 s
        EXPECT_FALSE(in.MaxSet) << line;
        EXPECT_EQ(in.Port, 0) << line;
        EXPECT_EQ(in.Target, "") << line;
    }
}

// The first seven are valid JSON with one value of the wrong type, the next two have something
// after the object, then come a top-level array, a top-level string and an object cut short.
TEST(HelperRequest, UnreadableLines) {
    for (const char* line : {
             R"({"port":"8080"})",
             R"({"port":80.5})",
             R"({"target":["a"]})",
             R"({"allowIPv4":"yes"})",
             R"({"http":[]})",
             R"({"http":{"maxRedirects":"3"}})",
             R"({"http":{"method":1}})",
             R"({"target":"a"} {"target":"b"})",
             R"({"target":"a"} x)",
             R"([{"target":"a"}])",
             R"("http")",
             "{",
         }) {
        EXPECT_FALSE(decodeHelperRequest(line).ok()) << line;
    }
}

TEST(HelperReply, FieldOrderEscapingAndOmissions) {
    core::Outcome o;
    o.Status = "ok";
    o.Kind = "query";
    o.HasRtt = true;
    o.Rtt = std::chrono::nanoseconds(12345678);
    o.Note = "HTTP 200";
    o.Detail = std::make_shared<core::Detail>(core::Detail{
        {"totalMs", "12.346"}, {"finalUrl", "http://a/?x=<y>&z"}, {"address", "127.0.0.1"}});
    EXPECT_EQ(json::write(wireOutcome(o)),
              "{\"status\":\"ok\",\"kind\":\"query\",\"rttMs\":12.345678,\"note\":\"HTTP 200\","
              "\"detail\":{\"address\":\"127.0.0.1\",\"finalUrl\":\"http://a/"
              "?x=\\u003cy\\u003e\\u0026z\","
              "\"totalMs\":\"12.346\"}}\n");

    // An empty detail table is left out just like a missing one, as are the unset time and note.
    core::Outcome bare;
    bare.Status = "error";
    bare.Kind = "query";
    bare.Detail = std::make_shared<core::Detail>();
    EXPECT_EQ(json::write(wireOutcome(bare)), "{\"status\":\"error\",\"kind\":\"query\"}\n");
}

// Seven input lines give five replies, as the two blank ones get none. "null" reads as an empty
// request and fails only for its missing target; "HTTP" fails because profile values, unlike keys,
// are matched with their case.
TEST(HelperLoop, RepliesInOrderSkippingBlankLines) {
    std::istringstream in(
        "  \t \n"
        "{\"profile\":\"dns\",\"target\":\"example.com\"}\r\n"
        "\n"
        "not json\n"
        "null\n"
        "{\"target\":\"http://127.0.0.1:1/\",\"port\":\"1\"}\n"
        "{\"profile\":\"HTTP\"}");  // last line without a line feed
    std::ostringstream out;
    // Bad requests are answered, not fatal: the loop still reports success once the input ends.
    ASSERT_TRUE(runHelper(in, out).ok());
    EXPECT_EQ(lines(out.str()),
              (std::vector<std::string>{
                  R"({"status":"error","kind":"query","note":"本机引擎目前只负责 HTTP 探测"})",
                  R"({"status":"error","kind":"query","note":"请求无法解析"})",
                  R"({"status":"error","kind":"query","note":"请填写目标地址"})",
                  R"({"status":"error","kind":"query","note":"请求无法解析"})",
                  R"({"status":"error","kind":"query","note":"本机引擎目前只负责 HTTP 探测"})",
              }));
}

// Also fixes which complaint comes first: "tcp-connect" has no target, yet the reply is about the
// profile. 4294967296 is 2^32, which would turn into an allowed 0 if cut to 32 bits, and port
// 99999999999 is clamped to 2147483647, so it is out of range rather than unreadable.
TEST(HelperLoop, BadInputGetsItsExactReply) {
    const std::string unreadable = "请求无法解析";
    const std::string tooLong = "HTTP 选项超过长度限制";
    const std::string long4097(4097, 'a');
    // Targets that are never contacted: every one of these fails before any network activity.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"profile":"dns","target":"127.0.0.1"})", "本机引擎目前只负责 HTTP 探测"},
        {R"({"Profile":"tcp-connect"})", "本机引擎目前只负责 HTTP 探测"},
        {R"({"target":"127.0.0.1",)", unreadable},
        {R"({"target":1})", unreadable},
        {R"({"allowIPv6":"false"})", unreadable},
        {R"({"insecure":1})", unreadable},
        {R"({"timeoutMs":"5"})", unreadable},
        {R"({"timeoutMs":1e3})", unreadable},
        {R"({"http":"2"})", unreadable},
        {R"({"http":{"maxRedirects":2.5}})", unreadable},
        {R"({"http":{"version":2}})", unreadable},
        {R"({"target":"a"}{"target":"b"})", unreadable},
        {R"({"target":"127.0.0.1:1","http":{"version":"h3"}})", "HTTP 版本需要是自动、1.1、2 或 3"},
        {R"({"target":"127.0.0.1:1","http":{"method":"DELETE"}})", "HTTP 方法只支持 GET 和 POST"},
        {R"({"target":"127.0.0.1:1","http":{"cookies":")" + long4097 + "\"}}", tooLong},
        {R"({"target":"127.0.0.1:1","http":{"referer":")" + long4097 + "\"}}", tooLong},
        {R"({"target":"127.0.0.1:1","http":{"userAgent":")" + long4097 + "\"}}", tooLong},
        {R"({"target":"127.0.0.1:1","http":{"method":"post","body":")" + std::string(65537, 'b') +
             "\"}}",
         tooLong},
        {R"({"target":"127.0.0.1:1","http":{"maxRedirects":21}})", "跳转次数需要在 0 到 20 之间"},
        {R"({"target":"127.0.0.1:1","http":{"maxRedirects":4294967296}})",
         "跳转次数需要在 0 到 20 之间"},
        {R"({"target":"127.0.0.1","port":99999999999})", "端口需要在 1 到 65535 之间"},
        {R"({"target":"127.0.0.1","port":-1})", "端口需要在 1 到 65535 之间"},
        {R"({"target":"ftp://127.0.0.1/"})", "HTTP 目标需要是主机名或 http/https 网址"},
        {R"({"target":"http://127.0.0.1:1/","http":{"version":"2"}})",
         "强制 HTTP/2 需要 HTTPS，不会降级"},
    };
    // One run serves all cases, so a failing request must not disturb those after it. None of the
    // requests contains a line feed, so each stays one line.
    std::string input;
    for (const auto& c : cases) input += c.first + "\n";
    std::istringstream in(input);
    std::ostringstream out;
    ASSERT_TRUE(runHelper(in, out).ok());
    const auto replies = lines(out.str());
    // Stops here on a mismatch, because the loop below uses the reply index to read cases.
    ASSERT_EQ(replies.size(), std::size(cases));
    for (size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i],
                  R"({"status":"error","kind":"query","note":")" + cases[i].second + "\"}")
            << cases[i].first.substr(0, 80);
    }
}

// A double ends near 1.8e308, so each of the first three lines holds a number it cannot represent.
// The third has one under the unknown key as well. The last line shows that the loop goes on.
TEST(HelperLoop, NumbersBeyondTheDoubleRangeAreUnreadableLines) {
    std::istringstream in(
        "{\"target\":\"127.0.0.1:1\",\"timeoutMs\":1e999}\n"
        "{\"port\":-1e400}\n"
        "{\"http\":{\"maxRedirects\":1e309},\"extra\":[2e400]}\n"
        "{\"profile\":\"dns\"}\n");
    std::ostringstream out;
    ASSERT_TRUE(runHelper(in, out).ok());
    const std::string unreadable = R"({"status":"error","kind":"query","note":"请求无法解析"})";
    EXPECT_EQ(lines(out.str()),
              (std::vector<std::string>{
                  unreadable,
                  unreadable,
                  unreadable,
                  R"({"status":"error","kind":"query","note":"本机引擎目前只负责 HTTP 探测"})",
              }));
}

TEST(HelperLoop, LineLimit) {
    // A request padded with white space right up to the limit is still read.
    std::string fits = "{\"profile\":\"dns\"}";
    // The object takes 17 characters, so 1048559 spaces bring the line to exactly 1048576. The
    // line feed is not counted.
    fits += std::string(helperMaxLine - fits.size(), ' ');
    std::istringstream ok(fits + "\n");
    std::ostringstream out;
    ASSERT_TRUE(runHelper(ok, out).ok());
    EXPECT_EQ(lines(out.str()).size(), 1u);

    std::istringstream tooLong("{\"profile\":\"dns\"}\n" + fits + " \n{\"profile\":\"dns\"}\n");
    std::ostringstream out2;
    const core::Status st = runHelper(tooLong, out2);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(lines(out2.str()).size(), 1u);  // the reply before the long line, nothing after
}

// Uses a real server on loopback, a target that is accepted because ctxInput turns CheckSafety off
// and AllowPrivate on.
TEST(HelperLoop, ProbesPlainTargetsWithoutSafetyRules) {
    // Only "/start" redirects; other paths answer 200, so a followed redirect ends after one hop.
    testpeers::PlainServer server([](const testpeers::PlainServer::Request& r) {
        if (r.target == "/start")
            return testpeers::PlainServer::Reply{301, {{"Location", "/end"}}, ""};
        return testpeers::PlainServer::Reply{200, {}, "ok"};
    });
    const std::string port = std::to_string(server.port);
    std::istringstream in("{\"target\":\"127.0.0.1/end\",\"port\":" + port + "}\n" +
                          "{\"target\":\"http://127.0.0.1:" + port +
                          "/start\",\"http\":{\"maxRedirects\":0}}\n" +
                          "{\"target\":\"http://127.0.0.1:" + port + "/start\",\"http\":{}}\n" +
                          "{\"target\":\"127.0.0.1:" + port + "\",\"allowIPv4\":false}\n");
    std::ostringstream out;
    ASSERT_TRUE(runHelper(in, out).ok());
    const auto replies = lines(out.str());
    ASSERT_EQ(replies.size(), 4u);
    // Dereferences the parse result unchecked, so it is meant only for replies that are valid
    // JSON.
    auto parse = [](const std::string& l) { return *json::readExactly(l); };
    const json::Value first = parse(replies[0]);
    EXPECT_EQ(first["status"], "ok");
    EXPECT_EQ(first["note"], "HTTP 200");
    EXPECT_TRUE(first["rttMs"].is_number_float());
    // The target had neither scheme nor port: http was assumed and the separate port field was
    // merged into the URL.
    EXPECT_EQ(first["detail"]["finalUrl"], "http://127.0.0.1:" + port + "/end");
    EXPECT_EQ(first["detail"]["address"], "127.0.0.1");
    // An explicit limit of 0 turns the first redirect into an error, while the empty options of
    // the next request let it be followed.
    EXPECT_EQ(parse(replies[1])["note"], "超过了最多 0 次跳转");
    EXPECT_EQ(parse(replies[2])["note"], "HTTP 200");
    EXPECT_EQ(parse(replies[3])["note"], "目标是 IPv4 地址，但 IPv4 已关闭");
    // The address family is refused before anything is measured, so there is no time to report.
    EXPECT_FALSE(parse(replies[3]).contains("rttMs"));
}

}  // namespace
}  // namespace tw::server
