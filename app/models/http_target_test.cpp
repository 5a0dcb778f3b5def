// Reading the HTTP target from what the user typed.
#include "app/models/http_target.hpp"

#include <gtest/gtest.h>

namespace tw::app {
namespace {

// Runs readHttpTarget over one table of texts that must give a target and one of texts that must
// give a message, then calls portOrUrlError directly for the choice between its two messages. The
// rows also check that only one side of the reading is filled and that parseHttpTarget agrees with
// it.
TEST(HttpTarget, ParsesAddressesAndBareHosts) {
    struct Case {
        const char* text;
        const char* url;
        const char* host;
        int port;
    };
    // Different spellings end in one form: scheme and host in lower case, no default port, "/" for
    // a missing path. The path keeps its case.
    const Case cases[] = {
        {"example.com", "http://example.com/", "example.com", 80},
        {"  example.com  ", "http://example.com/", "example.com", 80},
        {"example.com:8443/a?b=1", "http://example.com:8443/a?b=1", "example.com", 8443},
        {"example.com?x=1", "http://example.com/?x=1", "example.com", 80},
        {"https://example.com", "https://example.com/", "example.com", 443},
        {"HTTPS://Example.COM:443/Path", "https://example.com/Path", "example.com", 443},
        {"http://example.com:80/", "http://example.com/", "example.com", 80},
        {"https://example.com:8443/x#frag", "https://example.com:8443/x#frag", "example.com", 8443},
        {"2001:db8::1", "http://[2001:db8::1]/", "2001:db8::1", 80},
        {"[2001:db8::1]:8080/x", "http://[2001:db8::1]:8080/x", "2001:db8::1", 8080},
        {"https://[::1]:9443/", "https://[::1]:9443/", "::1", 9443},
        {"10.0.0.1:81", "http://10.0.0.1:81/", "10.0.0.1", 81},
        {"http://user:pw@example.com/", "http://example.com/", "example.com", 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto reading = readHttpTarget(c.text);
        // Ends the test before an absent target is dereferenced, and prints the message that was
        // read.
        ASSERT_FALSE(reading.error) << *reading.error;
        ASSERT_TRUE(reading.target);
        EXPECT_EQ(reading.target->url, c.url);
        EXPECT_EQ(reading.target->host, c.host);
        EXPECT_EQ(reading.target->port, c.port);
        EXPECT_EQ(parseHttpTarget(c.text), reading.target);
    }
}

TEST(HttpTarget, RefusesWithTheRightMessage) {
    const std::string badTarget = "HTTP 目标需要是主机名或 http/https 网址";
    const std::string badPort = "端口需要在 1 到 65535 之间";
    struct Case {
        const char* text;
        std::string message;
    };
    // Ports are tried below and above the range, and one of 20 digits, too large for 64 bits, must
    // still be named as a port error. A text without a host gets the target message.
    const Case cases[] = {
        {"", "请填写目标地址"},
        {" \t ", "请填写目标地址"},
        {"ftp://example.com", badTarget},
        {"http://", badTarget},
        {"/path", badTarget},
        {"?q=1", badTarget},
        {"example.com:70000", badPort},
        {"http://example.com:70000/x", badPort},
        {"example.com:0", badPort},
        {"https://example.com:0/", badPort},
        {"example.com:99999999999999999999", badPort},
        {"exa mple.com", badTarget},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto reading = readHttpTarget(c.text);
        EXPECT_FALSE(reading.target);
        ASSERT_TRUE(reading.error);
        EXPECT_EQ(*reading.error, c.message);
        EXPECT_FALSE(parseHttpTarget(c.text));
    }
}

TEST(HttpTarget, PortOrUrlErrorLooksAtTheFirstPortLikePart) {
    // 65536 is one above the highest port.
    EXPECT_EQ(portOrUrlError("host:65536"), "端口需要在 1 到 65535 之间");
    // 8080 is in range, so the general message is chosen.
    EXPECT_EQ(portOrUrlError("host:8080/x"), "HTTP 目标需要是主机名或 http/https 网址");
    EXPECT_EQ(portOrUrlError("host:12ab"), "HTTP 目标需要是主机名或 http/https 网址");
    // ":b" has no digits, so the search goes on to 70000.
    EXPECT_EQ(portOrUrlError("a:b:70000?x"), "端口需要在 1 到 65535 之间");
    EXPECT_EQ(portOrUrlError("no port"), "HTTP 目标需要是主机名或 http/https 网址");
}

}  // namespace
}  // namespace tw::app
