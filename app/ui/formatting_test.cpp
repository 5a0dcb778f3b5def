// Milliseconds, percentages and the count line, including ties that must round away from zero.
#include "app/ui/formatting.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tw::app {
namespace {

// Compares the exact text of the number formatters and the count line with expected strings,
// mostly through tables of value and text. The cases sit on the borders where the number of
// decimals changes, on binary ties, and on carries that add a digit. Missing, infinite and
// not-a-number inputs are covered too.
TEST(Formatting, Milliseconds) {
    const struct {
        std::optional<double> value;
        const char* text;
    } cases[] = {
        {std::nullopt, "—"},
        {0, "0.000 ms"},
        {0.2, "0.200 ms"},
        {0.4567, "0.457 ms"},
        {0.0625, "0.063 ms"},  // an exact tie rounds up, not to even
        {4.5, "4.50 ms"},
        {1.125, "1.13 ms"},
        {9.999, "10.00 ms"},  // the decimals follow the value, not the rounded text
        {45.26, "45.3 ms"},
        {99.96, "100.0 ms"},
        {100, "100 ms"},
        {100.5, "101 ms"},
        {450.2, "450 ms"},
        {12345.678, "12346 ms"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN ms"},
    };
    for (const auto& c : cases) {
        // A failure prints the input, with -1 standing for a missing value.
        EXPECT_EQ(formatMs(c.value), c.text) << (c.value ? *c.value : -1);
    }
}

// Exactly zero, negative zero included, has its own text without decimals, while 0.04 is rounded
// to 0.0%. 0.25 and 12.5 are exact ties and go up.
TEST(Formatting, Percent) {
    const struct {
        std::optional<double> value;
        const char* text;
    } cases[] = {
        {std::nullopt, "—"}, {0, "0%"},       {0.04, "0.0%"}, {0.25, "0.3%"},
        {2.5, "2.5%"},       {9.96, "10.0%"}, {12.5, "13%"},  {12.6, "13%"},
        {100, "100%"},       {33.333, "33%"}, {-0.0, "0%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatPct(c.value), c.text) << (c.value ? *c.value : -1);
    }
}

TEST(Formatting, FixedDecimalsCarriesAndKeepsSign) {
    EXPECT_EQ(fixedDecimals(0.5, 0), "1");
    EXPECT_EQ(fixedDecimals(2.5, 0), "3");
    EXPECT_EQ(fixedDecimals(9.96, 1), "10.0");
    EXPECT_EQ(fixedDecimals(999.95, 1), "1000.0");  // 999.950000000000045... in binary
    // Rounding works on the magnitude and the sign is put back after, so the tie moves away from
    // zero.
    EXPECT_EQ(fixedDecimals(-1.25, 1), "-1.3");
    // Doubles near 1e15 are 0.125 apart, so the half is held exactly and is a true tie.
    EXPECT_EQ(fixedDecimals(1e15 + 0.5, 0), "1000000000000001");
    EXPECT_EQ(fixedDecimals(std::numeric_limits<double>::infinity(), 1), "Infinity");
}

TEST(Formatting, SummaryLine) {
    ProbeSummary summary;
    EXPECT_EQ(summaryLine(summary), "还没有完成的探测");

    summary.completed = 10;
    summary.ok = 8;
    summary.timeout = 2;
    EXPECT_EQ(summaryLine(summary), "完成 10 · 成功 8 · 超时 2");

    // Every failure count, in their fixed order; zero successes still show.
    ProbeSummary all;
    // ok is left untouched to show that zero successes still print. The completed count equals the
    // sum of the eight others, 1 to 8, but summaryLine does not check that.
    all.completed = 36;
    all.timeout = 1;
    all.unknown = 2;
    all.refused = 3;
    all.dns = 4;
    all.protocol = 5;
    all.other = 6;
    all.reconnects = 7;
    all.consecutiveFailures = 8;
    EXPECT_EQ(summaryLine(all),
              "完成 36 · 成功 0 · 超时 1 · 无应答 2 · 拒绝 3 · 域名 4 · 协议 5 · 其他失败 6 · "
              "重连 7 · 连续失败 8");
}

}  // namespace
}  // namespace tw::app
