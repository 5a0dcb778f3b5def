// The profile table and the field defaults that follow a profile switch.
#include "app/models/probe_profile.hpp"

#include <gtest/gtest.h>

namespace tw::app {
namespace {

// Pins the profile table entry by entry and checks the lookups and field defaults that go with it.
// The first case compares ids, labels, ports and captions in order against its own copy; the later
// ones cover descriptions, the fallback for unknown ids, the port hint and what a field holds
// after a switch. Expected texts are spelled out rather than read from the table, so an edit to a
// profile needs a matching edit here.
TEST(ProbeProfile, TableHoldsTheNineProfilesInSelectorOrder) {
    struct Row {
        const char* id;
        const char* label;
        int port;
        const char* rate;
    };
    const Row rows[] = {
        {"tw-tcp", "合作反射 TCP", 19090, "探测无应答"},
        {"tw-udp", "合作反射 UDP", 19091, "探测无应答"},
        {"tcp-connect", "普通 TCP 连通", 80, "失败率"},
        {"udp-generic", "普通 UDP", 9, "无应答（未知）"},
        {"dns", "DNS", 53, "无应答（未知）"},
        {"minecraft-java", "Minecraft Java", 25565, "失败率"},
        {"minecraft-bedrock", "Minecraft 基岩版", 19132, "无应答（未知）"},
        {"custom-udp", "自定义 UDP", 19132, "无应答（未知）"},
        {"http", "HTTP", 443, "失败率"},
    };
    const auto table = probeProfiles();
    // A fatal check, since the loop below indexes rows by the table's positions and would read
    // past their end if the table were longer.
    ASSERT_EQ(table.size(), std::size(rows));
    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(rows[i].id);
        EXPECT_EQ(table[i].id, rows[i].id);
        EXPECT_EQ(table[i].label, rows[i].label);
        EXPECT_EQ(table[i].defaultPort, rows[i].port);
        EXPECT_EQ(table[i].rateLabel, rows[i].rate);
        // Comparing addresses shows that byId returns the table's own entry rather than a copy,
        // and that no earlier entry has the same id.
        EXPECT_EQ(&ProbeProfile::byId(rows[i].id), &table[i]);
    }
}

TEST(ProbeProfile, DescriptionsAreTheShownTexts) {
    EXPECT_EQ(ProbeProfile::byId("tw-tcp").description,
              "和 Tidewell 反射器保持一条 TCP 长连接，按回显计算往返时间。超时只表示探测没有应答，"
              "不是物理丢包。");
    EXPECT_EQ(ProbeProfile::byId("custom-udp").description,
              "发送你填写的十六进制载荷。可以要求响应以前若干字节开头。");
    EXPECT_EQ(ProbeProfile::byId("http").description,
              "按 HTTP 请求测量。目标填完整网址；只填主机名或 IP 时按 http，端口 80。默认优先 "
              "HTTP/2，服务器不支持时降到 HTTP/1.1。强制的版本不支持就失败，不会偷偷降级。4xx 和 "
              "5xx 会显示状态码，不算丢包。");
    // The descriptions not spelled out above only have to be non-empty.
    for (const auto& p : probeProfiles()) EXPECT_FALSE(p.description.empty()) << p.id;
}

TEST(ProbeProfile, UnknownIdsFallBackToEchoTcp) {
    // Matching is exact: a change of case or a trailing blank already makes an id unknown.
    for (const char* id : {"TW-TCP", "", "nope", "http "}) {
        EXPECT_EQ(ProbeProfile::byId(id).id, "tw-tcp") << id;
    }
    EXPECT_EQ(rateLabelFor("dns"), "无应答（未知）");
    EXPECT_EQ(rateLabelFor("bogus"), "探测无应答");
}

TEST(ProbeProfile, PortHintNamesLabelAndDefault) {
    EXPECT_EQ(portHint(ProbeProfile::byId("tw-tcp")), "合作反射 TCP 默认 19090");
    EXPECT_EQ(portHint(ProbeProfile::byId("http")), "HTTP 默认 443");
}

TEST(ProbeProfile, PortAfterProfileChangeKeepsTypedValues) {
    struct Case {
        const char* current;
        int newDefault;
        int oldDefault;
        const char* expected;
    };
    const Case cases[] = {
        {"8080", 53, 19090, "8080"},   // typed by the user
        {"19090", 53, 19090, "53"},    // untouched default
        {"", 53, 19090, "53"},         // empty field
        {"   ", 53, 19090, "53"},      // blank field
        {" 19090 ", 80, 19090, "80"},  // default with blanks around
        {"abc", 80, 19090, "abc"},     // not a number: the user's own text
        {"1000", 5000, 1000, "5000"},  // the time-out field follows the same rule
        {"2500", 5000, 1000, "2500"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(portAfterProfileChange(c.current, c.newDefault, c.oldDefault), c.expected)
            << '"' << c.current << '"';
    }
}

TEST(ProbeProfile, TimeoutDefault) {
    EXPECT_EQ(timeoutDefaultFor("http"), 5000);
    EXPECT_EQ(timeoutDefaultFor("dns"), 1000);
    // Upper case does not match "http", so it gets the general default.
    EXPECT_EQ(timeoutDefaultFor("HTTP"), 1000);
}

}  // namespace
}  // namespace tw::app
