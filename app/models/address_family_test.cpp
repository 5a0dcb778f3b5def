// The IPv4/IPv6 switches applied to targets and addresses.
#include "app/models/address_family.hpp"

#include <gtest/gtest.h>

namespace tw::app {
namespace {

// Checks the address functions against tables of texts and expected results, and the filter
// against one mixed list. The messages are repeated here word for word, so changing their wording
// in the code fails the refusal cases until both agree. A failing table row is named by its text.
const std::string bothOff = "IPv4 和 IPv6 都已关闭，无法开始探测。请在设置里至少打开一个。";
const std::string v4Off = "目标是 IPv4 地址，但设置里的 IPv4 已关闭。";
const std::string v6Off = "目标是 IPv6 地址，但设置里的 IPv6 已关闭。";

TEST(AddressFamily, FamilyRefusal) {
    struct Case {
        const char* host;
        bool v4, v6;
        // Absent when the target is not refused.
        std::optional<std::string> message;
    };
    // An IPv4 literal depends on its own switch alone. Names pass while one family is left, and
    // with both off even an empty host is refused.
    const Case cases[] = {
        {"10.0.0.1", false, true, v4Off},
        {"10.0.0.1", true, false, std::nullopt},
        {"[::1]", true, false, v6Off},
        {"::1", true, false, v6Off},
        {"http://[2001:db8::1]:8080/x", true, false, v6Off},
        {"https://10.0.0.1/", false, true, v4Off},
        {"10.0.0.1/path", false, true, v4Off},
        {"10.0.0.1:80", false, true, std::nullopt},  // a port makes it no address literal
        {"example.com", true, false, std::nullopt},
        {"example.com", false, true, std::nullopt},
        {"example.com", false, false, bothOff},
        {"", false, false, bothOff},
        {"10.0.0.1", true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(familyRefusal(c.host, c.v4, c.v6), c.message);
    }
}

TEST(AddressFamily, ProbeHost) {
    EXPECT_EQ(probeHost("  "), "");
    // Blanks are trimmed first; the URL parser then puts the host in lower case and separates the
    // port.
    EXPECT_EQ(probeHost(" https://Example.com:8443/x "), "example.com");
    EXPECT_EQ(probeHost("http://[::1]:80/"), "::1");
    // A blank inside the host makes the URL invalid, which gives "".
    EXPECT_EQ(probeHost("http://exa mple.com/"), "");
    // Without a scheme only the brackets and the path go, and the port stays attached.
    EXPECT_EQ(probeHost("[2001:db8::1]:80/x"), "2001:db8::1:80");
    EXPECT_EQ(probeHost("10.0.0.1:80/x"), "10.0.0.1:80");
    EXPECT_EQ(probeHost("host/a/b"), "host");
}

TEST(AddressFamily, FamilyOfAddress) {
    struct Case {
        const char* text;
        const char* family;
    };
    const Case cases[] = {
        {"10.0.0.1", "IPv4"},
        {"255.255.255.255", "IPv4"},
        {"0.0.0.0", "IPv4"},
        {"::1", "IPv6"},
        {"2001:db8::1", "IPv6"},
        {"::ffff:10.0.0.1", "IPv6"},
        {"256.0.0.1", ""},
        {"10.0.0", ""},
        {"10.0.0.1.2", ""},
        {"010.0.0.1", ""},
        {"127.1", ""},
        {"example.com", ""},
        {"[::1]", ""},
        {" 10.0.0.1", ""},
        {"", ""},
        {"2001:db8::1::2", ""},
        {"10.0.0.1:80", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(familyOfAddress(c.text), c.family) << c.text;
}

TEST(AddressFamily, FilterKeepsOrderOfAllowedFamilies) {
    // The families alternate, so grouping them would break the expected order when both are
    // allowed.
    const std::vector<QHostAddress> all{QHostAddress("2001:db8::1"), QHostAddress("10.0.0.1"),
                                        QHostAddress("::1"), QHostAddress("10.0.0.2")};
    EXPECT_EQ(filterAddresses(all, true, true), all);
    EXPECT_EQ(filterAddresses(all, true, false),
              (std::vector<QHostAddress>{QHostAddress("10.0.0.1"), QHostAddress("10.0.0.2")}));
    EXPECT_EQ(filterAddresses(all, false, true),
              (std::vector<QHostAddress>{QHostAddress("2001:db8::1"), QHostAddress("::1")}));
    EXPECT_TRUE(filterAddresses(all, false, false).empty());
}

}  // namespace
}  // namespace tw::app
