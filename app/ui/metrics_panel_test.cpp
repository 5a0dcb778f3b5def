// The metric chips per profile, durations and clock times, the address lines, and the panel and
// summary card widgets built from them.
#include "app/ui/metrics_panel.hpp"

#include "app/main/theme.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QTest>
#include <QToolTip>
#include <algorithm>

namespace tw::app {
namespace {

using namespace std::chrono_literals;

// The result refers into `lines`, so it is valid only while that vector lives and stays
// unmodified. A missing label records a failure and yields a static empty line, because an ASSERT
// macro cannot leave a function that returns a value.
const MetricLine& lineLabelled(const std::vector<MetricLine>& lines, std::string_view label) {
    for (const auto& line : lines) {
        if (line.label == label) return line;
    }
    static const MetricLine none;
    ADD_FAILURE() << "no line " << label;
    return none;
}

TEST(MetricLines, LabelsInOrderWithTheirFixedTexts) {
    ProbeSummary s;
    // Sent and completed differ so that the first chip can be seen to take `sent`, not
    // `completed`.
    s.sent = 12;
    s.completed = 10;
    s.ok = 9;
    s.timeout = 1;
    // The percentage is set by hand because metricLines formats the stored figure and does not
    // compute it. It agrees with the counts: 1 ÷ (1 + 9) = 10%.
    s.probeLossPct = 10;
    s.rttMs = 4.5;
    s.jitterMs = 0.25;
    // The latencies differ in magnitude to show three significant digits: 1 reads 1.00, 40 reads
    // 40.0 and 400 reads 400. Five distinct values also expose two distribution chips being
    // swapped.
    s.minRttMs = 1;
    s.meanRttMs = 2;
    s.medianRttMs = 3;
    s.p95RttMs = 40;
    s.maxRttMs = 400;
    s.hasDistribution = true;
    // From one minute up the duration is cut to whole seconds: 61500 ms is one minute and 61 % 60
    // = 1 second, with the half second dropped.
    const auto lines = metricLines(61500ms, "tw-udp", s);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"已发送", "12"},        {"已收到", "9"},         {"超时", "1"},
        {"探测无应答", "10%"},   {"当前延迟", "4.50 ms"}, {"最小延迟", "1.00 ms"},
        {"平均延迟", "2.00 ms"}, {"中位延迟", "3.00 ms"}, {"P95 延迟", "40.0 ms"},
        {"最大延迟", "400 ms"},  {"抖动", "0.250 ms"},    {"用时", "1 分 1 秒"},
    };
    // Asserted, since the loop reads `expected` at the same indexes.
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].label, expected[i].first);
        EXPECT_EQ(lines[i].value, expected[i].second) << lines[i].label;
    }
    EXPECT_EQ(lines[0].explanation, "只计已经计入正式结果的次数，不含还在途中的探测。");
    EXPECT_EQ(lines[1].explanation, "成功收到应答，或成功连通的次数。");
    EXPECT_EQ(lines[2].explanation,
              "已经写出回显帧、在超时前没有对上序号的次数。连接失败另计，不在这里。");
    EXPECT_EQ(lines[4].explanation, "最近一次成功的往返时间。没有成功时为 —。");
    EXPECT_EQ(lines[5].explanation, "只统计成功样本。没有成功时为 —。");
    EXPECT_EQ(lines[10].explanation,
              "RFC 3550：J = J + (|D| − J) / 16。D 是相邻两次成功往返时间之差。只有一次成功时 J "
              "为 0。");
    EXPECT_EQ(lines[11].explanation, "从这次探测开始到现在或到停止的墙钟时间，不是往返时间相加。");

    // Skipped selections change only the explanation of the first chip. They are not added to its
    // count, which stays 12.
    s.selectionSkipped = 3;
    EXPECT_EQ(metricLines(0ms, "tw-udp", s)[0].explanation,
              "正式结果 12 次。另有 3 次选址失败未计入。");
}

// One summary is run through every profile, so the differences between rows come from the profile
// id alone.
TEST(MetricLines, TimeoutAndRatePerProfile) {
    ProbeSummary s;
    s.completed = 10;
    s.ok = 7;
    // The echo rows use this count for both the time-out value and the denominator 3 + 7 = 10. The
    // other profiles must read "不适用" although the count is not zero.
    s.timeout = 3;
    s.unknown = 4;
    s.probeLossPct = 30;
    // Rounds up to 13%. The three percentages differ, so a rate chip that reads the wrong field is
    // noticed.
    s.failurePct = 12.5;
    s.unknownPct = 40;
    const struct {
        const char* profile;
        const char* timeoutValue;
        std::string timeoutExplanation;
        const char* rateLabel;
        const char* rateValue;
        std::string rateExplanation;
    } cases[] = {
        {"tw-tcp", "3", "已经写出回显帧、在超时前没有对上序号的次数。连接失败另计，不在这里。",
         "探测无应答", "30%", "超时 ÷（超时 + 成功）= 3 ÷ 10。连接失败不在分母里。"},
        {"tcp-connect", "不适用", "这种探测把连不上记为失败，不单独叫探测超时。", "失败率", "13%",
         "未成功的正式尝试 ÷ 已完成的正式尝试。这不是物理丢包。"},
        {"minecraft-java", "不适用", "这种探测把连不上记为失败，不单独叫探测超时。", "失败率",
         "13%", "未成功的正式尝试 ÷ 已完成的正式尝试。这不是物理丢包。"},
        {"http", "不适用",
         "HTTP 把连不上记为失败。已经收到的 4xx 和 5xx 是状态码，不是丢包，也不算进超时。",
         "失败率", "13%",
         "连不上或协议不对才算失败。收到 HTTP 响应就算成功，4xx 和 5xx "
         "只显示状态码，不叫丢包。曲线上的延迟是这一次的总时间。"},
        {"dns", "不适用", "没有协议应答时记为无应答 4 次，不能据此断定丢包。", "无应答（未知）",
         "40%", "无应答 ÷ 已完成。沉默不是丢包；明确的协议错误、拒绝和域名失败另看失败次数。"},
        {"minecraft-bedrock", "不适用", "没有协议应答时记为无应答 4 次，不能据此断定丢包。",
         "无应答（未知）", "40%",
         "无应答 ÷ 已完成。沉默不是丢包；明确的协议错误、拒绝和域名失败另看失败次数。"},
    };
    // The last two rows take the same branch: any id that is neither an echo, a connect nor the
    // http profile gets the unanswered rate, with the unknown count 4 in its time-out explanation.
    for (const auto& c : cases) {
        const auto lines = metricLines(0ms, c.profile, s);
        // Time-out and rate have fixed places, 2 and 3, whatever the profile; only the label of
        // the rate changes.
        EXPECT_EQ(lines[2], (MetricLine{"超时", c.timeoutValue, c.timeoutExplanation}))
            << c.profile;
        EXPECT_EQ(lines[3], (MetricLine{c.rateLabel, c.rateValue, c.rateExplanation})) << c.profile;
    }
}

TEST(MetricLines, NoPercentageFromAnEmptyDenominator) {
    // An echo run with only connection failures: no loss percentage exists yet.
    ProbeSummary s;
    s.sent = 2;
    s.completed = 2;
    // The attempts are neither successes nor time-outs, so timeout + ok = 0 and the explanation
    // with the division is not used, although two attempts were completed.
    s.other = 2;
    const auto lines = metricLines(0ms, "tw-tcp", s);
    EXPECT_EQ(lines[3], (MetricLine{"探测无应答", "—", "还没有完成的回显尝试，所以不显示 0%。"}));
    EXPECT_EQ(lines[4].value, "—");
    EXPECT_EQ(lines[10].value, "—");
}

TEST(MetricLines, NodeWithoutDistribution) {
    ProbeSummary s;
    s.completed = 5;
    s.ok = 5;
    s.rttMs = 12.34;
    // This flag together with at least one success selects the text for a node that gave no
    // distribution. The current latency does not depend on the flag.
    s.hasDistribution = false;
    auto lines = metricLines(0ms, "tw-udp", s);
    EXPECT_EQ(lines[4].value, "12.3 ms");
    for (const char* label : {"最小延迟", "平均延迟", "中位延迟", "P95 延迟", "最大延迟"}) {
        EXPECT_EQ(lineLabelled(lines, label),
                  (MetricLine{label, "节点未提供",
                              "这份结果来自没有上报延迟分布的节点。当前延迟仍然可用。"}));
    }
    // Without successes there is nothing the node withheld.
    s.ok = 0;
    // The last latency has to be cleared by hand as well, because its chip formats `rttMs` without
    // looking at `ok`.
    s.rttMs.reset();
    lines = metricLines(0ms, "tw-udp", s);
    // Index 4 is the current latency and 5 to 9 are the distribution figures, which now read as
    // missing data.
    for (std::size_t i = 4; i <= 9; ++i) EXPECT_EQ(lines[i].value, "—") << lines[i].label;
}

// The rows sit on both sides of each unit change. Milliseconds are truncated, so 999999 µs stays
// at 999, while seconds are rounded to one decimal. The unit is chosen before that rounding: 59960
// ms is 59.96 s, below 60, and so reads 60.0 seconds and not one minute. There is no hour unit, so
// an hour is 60 minutes.
TEST(MetricsFormats, Duration) {
    const struct {
        std::chrono::microseconds duration;
        const char* text;
    } cases[] = {
        {-1ms, "—"},
        {0ms, "0 毫秒"},
        {999999us, "999 毫秒"},
        {1000ms, "1.0 秒"},
        {1050ms, "1.1 秒"},
        {59960ms, "60.0 秒"},
        {60000ms, "1 分 0 秒"},
        {61500ms, "1 分 1 秒"},
        {125000ms, "2 分 5 秒"},
        {3600000ms, "60 分 0 秒"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatDuration(c.duration), c.text);
}

TEST(MetricsFormats, Clock) {
    // Single-digit fields check the zero padding, and the next date checks that two-digit fields
    // get none.
    EXPECT_EQ(formatClock(QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9))), "2024-03-05 07:08:09");
    EXPECT_EQ(formatClock(QDateTime(QDate(2024, 12, 31), QTime(23, 59, 0))), "2024-12-31 23:59:00");
    // The same moment given in UTC shows as the local time.
    const QDateTime local(QDate(2025, 6, 1), QTime(12, 0, 0));
    // Both the conversion to UTC and the way back use the machine's own zone, so the expected text
    // does not depend on where the test runs.
    EXPECT_EQ(formatClock(local.toUTC()), "2025-06-01 12:00:00");
    EXPECT_EQ(formatClock(QDateTime()), "—");
}

// Each row compares the whole AddressLines. Fields that a row leaves out are empty or false, so it
// also checks that no other line appears.
TEST(DescribeAddress, Cases) {
    const std::vector<ResolvedAddress> one = {{"192.0.2.10", "IPv4"}};
    const std::vector<ResolvedAddress> two = {{"192.0.2.10", "IPv4"}, {"2001:db8::1", "IPv6"}};
    // An empty used address counts as none, which is why the trying line still appears for "".
    // Without a used address the fake flag is dropped, and with one the unreported line is dropped
    // even when the node's flag is set.
    const struct {
        const char* name;
        AddressLines lines;
        AddressLines expected;
    } cases[] = {
        {"one resolved address that is the used one",
         describeAddress(false, "", one, "192.0.2.10", "IPv4", false),
         {.actualLine = "实际地址 192.0.2.10（IPv4）"}},
        {"two resolved addresses are both listed",
         describeAddress(false, "", two, "192.0.2.10", "IPv4", false),
         {.actualLine = "实际地址 192.0.2.10（IPv4）",
          .resolvedLine = "解析到 192.0.2.10（IPv4）、2001:db8::1（IPv6）"}},
        {"a resolved address is never the used one",
         describeAddress(false, "", one, std::nullopt, std::nullopt, false),
         {.resolvedLine = "解析到 192.0.2.10（IPv4）"}},
        {"family from the address text",
         describeAddress(false, "", {}, "2001:db8::1", std::nullopt, false),
         {.actualLine = "实际地址 2001:db8::1（IPv6）"}},
        {"a host name has no family",
         describeAddress(false, "", {}, "reflector.example.net", "", false),
         {.actualLine = "实际地址 reflector.example.net"}},
        {"resolved entry without a family",
         describeAddress(false, "", {{"192.0.2.1", ""}, {"192.0.2.2", "IPv4"}}, std::nullopt,
                         std::nullopt, false),
         {.resolvedLine = "解析到 192.0.2.1、192.0.2.2（IPv4）"}},
        {"trying before a first result",
         describeAddress(false, "", {}, std::nullopt, std::nullopt, false, "192.0.2.7", "IPv4"),
         {.tryingLine = "正在尝试 192.0.2.7（IPv4），还没有正式结果"}},
        {"trying without a family",
         describeAddress(false, "", {}, "", std::nullopt, false, "192.0.2.7", std::nullopt),
         {.tryingLine = "正在尝试 192.0.2.7，还没有正式结果"}},
        {"no trying line once an address is used",
         describeAddress(false, "", {}, "192.0.2.7", "IPv4", false, "192.0.2.8", "IPv4"),
         {.actualLine = "实际地址 192.0.2.7（IPv4）"}},
        {"unreported, fallback and fake",
         describeAddress(true, "IPv6 不通，改用 IPv4", {}, std::nullopt, std::nullopt, true),
         {.fallbackLine = "IPv6 不通，改用 IPv4", .unreportedLine = "节点没有报告实际使用的地址"}},
        {"a used fake address",
         describeAddress(true, "", {}, "198.18.0.5", "IPv4", true),
         {.actualLine = "实际地址 198.18.0.5（IPv4）", .fakeAddress = true}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.lines, c.expected) << c.name;
}

TEST(DescribeAddress, FromViewAndReport) {
    ProbeView view;
    view.tryingAddress = "192.0.2.7";
    view.tryingFamily = "IPv4";
    // The only resolved address equals the one being tried, yet it is still listed: the line is
    // left out only when it repeats a used address.
    view.resolved = {{"192.0.2.7", "IPv4"}};
    EXPECT_EQ(describeAddress(view).tryingLine, "正在尝试 192.0.2.7（IPv4），还没有正式结果");
    EXPECT_EQ(describeAddress(view).resolvedLine, "解析到 192.0.2.7（IPv4）");

    SessionReport report;
    // No family is set on the report, so the "IPv4" expected below is derived from the address
    // text.
    report.usedAddress = "192.0.2.7";
    report.resolved = view.resolved;
    EXPECT_EQ(describeAddress(report), (AddressLines{.actualLine = "实际地址 192.0.2.7（IPv4）"}));
}

// Spare chips are hidden and kept when a panel has fewer lines, so hidden ones are skipped.
// isVisibleTo looks only at the chain up to the panel and therefore works for a panel that was
// never shown.
std::vector<std::string> chipTexts(const MetricsPanel& panel) {
    std::vector<std::string> texts;
    for (QLabel* chip : panel.chips()) {
        if (chip->isVisibleTo(&panel)) texts.push_back(chip->text().toStdString());
    }
    return texts;
}

TEST(MetricsPanelWidget, ChipsShowLabelValueAndExplanation) {
    MetricsPanel panel;
    // No failure percentage is set, so the rate chip reads "—" even with three completed attempts;
    // the panel does not work it out from the counts.
    ProbeSummary s;
    s.sent = 3;
    s.completed = 3;
    s.ok = 3;
    s.rttMs = 0.5;
    panel.setMetrics(s, "tcp-connect", 2500ms);
    const auto texts = chipTexts(panel);
    ASSERT_EQ(texts.size(), 12u);
    EXPECT_EQ(texts[0], "已发送 3");
    EXPECT_EQ(texts[2], "超时 不适用");
    EXPECT_EQ(texts[3], "失败率 —");
    EXPECT_EQ(texts[4], "当前延迟 0.500 ms");
    EXPECT_EQ(texts[11], "用时 2.5 秒");
    for (QLabel* chip : panel.chips()) {
        // Screen readers read what the eye sees, with the explanation as the description.
        QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(chip);
        // Asserted because the interface is dereferenced right after.
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->text(QAccessible::Name), chip->text());
        EXPECT_FALSE(chip->toolTip().isEmpty());
        EXPECT_EQ(reader->text(QAccessible::Description), chip->toolTip());
    }

    // Under the application's style sheet, whose polish clears the flag, a chip still paints
    // its whole area, so a new value repaints the chip alone and not the page beneath it.
    panel.setStyleSheet(theme::styleSheet());
    for (QLabel* chip : panel.chips()) {
        // Polishing is otherwise put off until the widget is shown, and this panel never is. The
        // call delivers the polish event in which the chip sets its flag again.
        chip->ensurePolished();
        EXPECT_TRUE(chip->testAttribute(Qt::WA_OpaquePaintEvent));
    }
    EXPECT_EQ(panel.chips()[2]->toolTip(), "这种探测把连不上记为失败，不单独叫探测超时。");
    // A chip draws its background and line itself, exactly as a plain label of its look would.
    for (QLabel* chip : panel.chips()) {
        // As a child of the panel the label gets the same style sheet. It lives on the stack and
        // is destroyed at the end of each round, before the panel, so it is not deleted twice.
        QLabel plain(chip->text(), &panel);
        theme::setRole(&plain, theme::Role::Chip);
        plain.setAlignment(Qt::AlignCenter);
        plain.setFont(chip->font());
        plain.ensurePolished();
        // The size must match the chip's, or centring would place the text on other pixels and the
        // images could not be equal.
        plain.resize(chip->size());
        const auto inside = [&](QLabel& label) {
            QImage image(label.size(), QImage::Format_ARGB32_Premultiplied);
            label.render(&image);
            // Only the contents rectangle is compared, since the chip also fills its corners with
            // the card's colour, which a plain label does not.
            return image.copy(chip->contentsRect());
        };
        EXPECT_EQ(inside(*chip), inside(plain)) << chip->text().toStdString();
    }

    // A later sample updates the figures in place.
    s.sent = 4;
    panel.setMetrics(s, "tcp-connect", 3000ms);
    EXPECT_EQ(chipTexts(panel)[0], "已发送 4");
    EXPECT_EQ(chipTexts(panel)[11], "用时 3.0 秒");
    // Still twelve: the second call reused the chips and created none.
    EXPECT_EQ(panel.chips().size(), 12u);
}

TEST(MetricsPanelWidget, ExplanationOnClickAndKeyboardFocus) {
    MetricsPanel panel;
    // An empty run has no success and no time-out, so the rate chip carries the explanation for a
    // missing denominator that is expected below.
    panel.setMetrics(ProbeSummary::empty(), "tw-udp", 0ms);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    QLabel* rate = panel.chips()[3];
    // A click gives focus with the mouse reason, which the chip's focus handler ignores, so this
    // tooltip comes from the press handler.
    QTest::mouseClick(rate, Qt::LeftButton);
    EXPECT_EQ(QToolTip::text(), "还没有完成的回显尝试，所以不显示 0%。");
    QToolTip::hideText();

    // Tabbing onto a chip shows its explanation too.
    EXPECT_EQ(rate->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
    // Focus events go only to the active window; without this, setFocus might not reach the chip's
    // handler.
    panel.activateWindow();
    // The reason matters: the chip explains itself only on Tab and Backtab focus.
    panel.chips()[0]->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(QToolTip::text(), "只计已经计入正式结果的次数，不含还在途中的探测。");
    QToolTip::hideText();
}

TEST(MetricsPanelWidget, ChipsWrapWithinTheWidth) {
    MetricsPanel panel;
    panel.setMetrics(ProbeSummary::empty(), "tw-udp", 0ms);
    // Taken as the height of a single row, the unit for the row distances below.
    const int oneRow = panel.layout()->sizeHint().height();
    // Narrow: the chips wrap onto several rows, 8 pixels apart, and none leaves the panel.
    panel.resize(260, panel.layout()->heightForWidth(260));
    // The panel is never shown, so no event triggers the layout; it has to be run by hand before
    // geometries are read.
    panel.layout()->activate();
    // A loose bound, because the gaps count as well: three rows would already measure 3 × oneRow +
    // 16. The row count at the end is the strict check.
    EXPECT_GT(panel.height(), 3 * oneRow);
    int rows = 0;
    // -1 means no row has been seen yet, so the first chip counts as a row but is not measured
    // against a previous one.
    int lastY = -1;
    for (QLabel* chip : panel.chips()) {
        // QRect::right() is x + width - 1, so the last pixel inside a width of 260 is 259.
        EXPECT_LE(chip->geometry().right(), 259) << chip->text().toStdString();
        // Chips come in display order, so a changed y marks a new row. This needs all chips of a
        // row to share the same top.
        if (chip->y() != lastY) {
            if (lastY >= 0) {
                EXPECT_EQ(chip->y() - lastY, oneRow + 8);
            }
            ++rows;
            lastY = chip->y();
        }
    }
    EXPECT_GT(rows, 3);
}

TEST(AddressLinesWidget, OrderAndVisibility) {
    AddressLinesView view;
    // isHidden is used instead of isVisible because the view has no shown window; it tells whether
    // the view itself was hidden.
    EXPECT_TRUE(view.isHidden());
    // Designated initialisers must follow the declaration order of the struct, which is not the
    // display order expected below.
    view.setLines({.actualLine = "实际地址 192.0.2.7（IPv4）",
                   .tryingLine = "正在尝试 192.0.2.8，还没有正式结果",
                   .resolvedLine = "解析到 192.0.2.7（IPv4）、192.0.2.8（IPv4）",
                   .fallbackLine = "改用 IPv4",
                   .unreportedLine = "节点没有报告实际使用的地址",
                   .fakeAddress = true});
    EXPECT_FALSE(view.isHidden());
    EXPECT_EQ(view.shownTexts(),
              (std::vector<std::string>{
                  "正在尝试 192.0.2.8，还没有正式结果", "实际地址 192.0.2.7（IPv4）",
                  "解析到 192.0.2.7（IPv4）、192.0.2.8（IPv4）", "节点没有报告实际使用的地址",
                  "改用 IPv4", "这是 VPN 的假地址，只有这个 VPN 开着时才能用"}));
    // The lines set before must disappear, not keep their old text on screen.
    view.setLines({.actualLine = "实际地址 192.0.2.7（IPv4）"});
    EXPECT_EQ(view.shownTexts(), (std::vector<std::string>{"实际地址 192.0.2.7（IPv4）"}));
    view.setLines({});
    EXPECT_TRUE(view.isHidden());
}

TEST(SessionSummaryCardWidget, ShowsTheFinishedRun) {
    SessionReport report;
    report.startedAt = QDateTime(QDate(2025, 1, 2), QTime(3, 4, 5));
    report.endedAt = QDateTime(QDate(2025, 1, 2), QTime(3, 6, 10));
    // Run time is a figure of its own and the card does not subtract the clock times. Here they
    // agree: 03:04:05 to 03:06:10 is 125 seconds.
    report.elapsed = 125000ms;
    report.targetLabel = "127.0.0.1:19091";
    report.profileLabel = "合作反射 UDP";
    report.sourceLabel = "本机";
    // The id, not the label, selects the chip texts. With "dns" the time-out chip reads "不适用"
    // although two time-outs are recorded, while the count line still reports them.
    report.runProfileId = "dns";
    report.summary.completed = 10;
    report.summary.ok = 8;
    report.summary.timeout = 2;
    report.usedAddress = "198.18.0.9";
    report.usedIsFake = true;

    SessionSummaryCard card;
    card.setReport(report);
    // heightForWidth is not positive when the layout has no height that depends on the width; 600
    // then stands in.
    card.resize(560, card.heightForWidth(560) > 0 ? card.heightForWidth(560) : 600);
    card.show();
    // Lets the pending show and layout events run, so that the label positions read below are
    // final.
    QApplication::processEvents();
    // The lines outside the chips, top to bottom.
    std::vector<std::pair<int, std::string>> placed;
    // findChildren follows the object tree, not the screen: the card creates its address lines
    // before its title. The labels are therefore sorted by their vertical position.
    for (QLabel* label : card.findChildren<QLabel*>()) {
        if (label->isVisibleTo(&card) &&
            !label->parentWidget()->inherits("tw::app::MetricsPanel")) {
            // The address labels sit in a nested widget, so their own y is relative to that.
            // Mapping to the card puts all labels on one scale.
            placed.emplace_back(label->mapTo(&card, QPoint(0, 0)).y(), label->text().toStdString());
        }
    }
    std::sort(placed.begin(), placed.end());
    std::vector<std::string> texts;
    for (const auto& [y, text] : placed) texts.push_back(text);
    EXPECT_EQ(
        texts,
        (std::vector<std::string>{
            "本次结果", "开始 2025-01-02 03:04:05", "结束 2025-01-02 03:06:10", "用时 2 分 5 秒",
            "目标 127.0.0.1:19091", "类型 合作反射 UDP", "来源 本机", "实际地址 198.18.0.9（IPv4）",
            "这是 VPN 的假地址，只有这个 VPN 开着时才能用", "完成 10 · 成功 8 · 超时 2"}));
    // The chips use the report's own profile and run time.
    EXPECT_EQ(chipTexts(*card.metrics())[2], "超时 不适用");
    EXPECT_EQ(chipTexts(*card.metrics())[11], "用时 2 分 5 秒");
    EXPECT_EQ(card.accessibleName(), "本次结果");
}

}  // namespace
}  // namespace tw::app
