// Chart points with gaps, axis scales and labels, the pinned moment and its read-out.
#include "app/ui/chart_data.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tw::app {
namespace {

// Exercises the chart helpers on small hand-built sample lists, without a widget. chartSpots turns
// samples into points and gaps, chartScale derives axis ranges and steps from samples and spots
// together, and the tick formatters turn axis values into labels. The remaining tests follow a
// pinned moment: nextChartSelection sets, keeps or drops it, pinnedSample looks up the sample it
// stands for, and pinnedReadout puts that sample into words. A selection pairs a time with a run
// number, and both have to agree with the current samples for the pin to hold.
ChartSample latencyAt(double seconds, std::optional<double> ms) {
    return {seconds, ms, 0};
}

TEST(ChartSpots, GapsBreakTheLineAndNeverDrawZero) {
    const std::vector<ChartSample> samples = {
        latencyAt(0, std::nullopt),  // leading failures draw nothing
        latencyAt(0.5, std::nullopt),
        latencyAt(1, 10),
        latencyAt(2, std::nullopt),  // one gap for two failures in a row
        latencyAt(2.5, std::nullopt),
        latencyAt(3, 12),
        latencyAt(4, 11),
        latencyAt(5, std::nullopt),  // a trailing gap is dropped
    };
    // Eight samples shrink to four spots: the leading and trailing failures vanish and the two in
    // the middle merge into one nullopt.
    EXPECT_EQ(chartSpots(samples, ChartSeries::Latency),
              (std::vector<ChartSpot>{ChartPoint{1, 10}, std::nullopt, ChartPoint{3, 12},
                                      ChartPoint{4, 11}}));
    // The rate series reads its own value.
    EXPECT_EQ(chartSpots(samples, ChartSeries::Rate).size(), samples.size());
    // With nothing but failures the result is empty, not a lone gap.
    EXPECT_TRUE(
        chartSpots(std::vector<ChartSample>{latencyAt(1, std::nullopt)}, ChartSeries::Latency)
            .empty());
    // A value that is not finite cannot sit on an axis and breaks the line like a failure.
    const std::vector<ChartSample> odd = {
        latencyAt(1, 1), latencyAt(2, std::numeric_limits<double>::infinity()), latencyAt(3, 2)};
    EXPECT_EQ(chartSpots(odd, ChartSeries::Latency),
              (std::vector<ChartSpot>{ChartPoint{1, 1}, std::nullopt, ChartPoint{3, 2}}));
}

// The scale needs both inputs: spots have lost the failed samples at the ends, which still count
// for the x range.
ChartScale scaleOf(const std::vector<ChartSample>& samples, ChartSeries series, double ceiling) {
    const auto spots = chartSpots(samples, series);
    return chartScale(samples, spots, ceiling);
}

TEST(ChartScale, RangesAndSteps) {
    // One sample: an x range of one second from its time.
    auto s = scaleOf({latencyAt(7.25, 0.3)}, ChartSeries::Latency, 1);
    // A single time would give a span of zero, so the range is widened to one second: 7.25 to
    // 8.25.
    EXPECT_DOUBLE_EQ(s.minX, 7.25);
    EXPECT_DOUBLE_EQ(s.maxX, 8.25);
    // Latencies below 0.5 ms: maxY 1.2, labels every 1.
    EXPECT_DOUBLE_EQ(s.maxY, 1.2);
    // The ceiling argument is the least top value considered: 0.3 is below 1, so maxY is 1 * 1.2
    // and not 0.3 * 1.2.
    EXPECT_DOUBLE_EQ(s.yStep, 1);
    EXPECT_EQ(formatTick(0, s.maxY), "0.00");
    // The axis top is 1.2 in both calls, yet 0 gets two decimals and 1 gets one, so the value
    // matters as well as maxY.
    EXPECT_EQ(formatTick(1, s.maxY), "1.0");

    // The x range covers failed samples too.
    s = scaleOf({latencyAt(2, std::nullopt), latencyAt(3, 200), latencyAt(30, std::nullopt)},
                ChartSeries::Latency, 1);
    EXPECT_DOUBLE_EQ(s.minX, 2);
    EXPECT_DOUBLE_EQ(s.maxX, 30);
    // The span of 28 s falls between 15 and 40, which gives a step of 10; the top is 200 * 1.2 =
    // 240.
    EXPECT_DOUBLE_EQ(s.xStep, 10);
    EXPECT_DOUBLE_EQ(s.maxY, 240);
    EXPECT_DOUBLE_EQ(s.yStep, 50);
    EXPECT_EQ(formatTick(150, s.maxY), "150");

    // A rate that reached 100 %, and one that stayed at 0 %.
    s = scaleOf({{0, std::nullopt, 0}, {1, std::nullopt, 100}}, ChartSeries::Rate, 10);
    EXPECT_DOUBLE_EQ(s.maxY, 120);
    EXPECT_DOUBLE_EQ(s.yStep, 20);
    s = scaleOf({{0, std::nullopt, 0}, {1, std::nullopt, 0}}, ChartSeries::Rate, 10);
    // A flat zero series falls back to the ceiling: 10 * 1.2 = 12, which keeps the axis from
    // collapsing.
    EXPECT_DOUBLE_EQ(s.maxY, 12);
    EXPECT_DOUBLE_EQ(s.yStep, 5);
    // No points at all still gives a usable scale.
    s = scaleOf({}, ChartSeries::Rate, 10);
    // Just the width is checked here, so the start of an empty axis is left open.
    EXPECT_DOUBLE_EQ(s.maxX - s.minX, 1);
    EXPECT_DOUBLE_EQ(s.maxY, 12);
}

TEST(ChartScale, StepTables) {
    // The pairs sit on both sides of the step changes. An upper limit belongs to the smaller step:
    // 120 still uses 20, while 121 uses 50.
    const std::pair<double, double> ySteps[] = {
        {0.5, 0.25}, {1, 0.25},  {1.2, 1},    {5, 1},      {6, 5},       {20, 5},
        {24, 10},    {50, 10},   {60, 20},    {120, 20},   {121, 50},    {300, 50},
        {360, 100},  {600, 100}, {1200, 200}, {2400, 500}, {6000, 1000}, {18000, 5000},
    };
    for (const auto& [maxY, step] : ySteps) {
        EXPECT_DOUBLE_EQ(chartYStep(maxY), step) << maxY;
        // Six grid lines is the limit, reached for instance at 120 / 20 and 1200 / 200; the small
        // margin absorbs floating-point rounding.
        EXPECT_LE(maxY / step, 6.0 + 1e-9) << "grid lines above zero for " << maxY;
    }
    const std::pair<double, double> xSteps[] = {{1, 5},   {15, 5},  {15.5, 10},
                                                {40, 10}, {41, 15}, {179, 15}};
    for (const auto& [span, step] : xSteps) EXPECT_DOUBLE_EQ(chartXStep(span), step) << span;

    EXPECT_EQ(formatTick(2, 4.8), "2.0");
    EXPECT_EQ(formatTick(0.25, 0.6), "0.25");
    EXPECT_EQ(formatTick(20, 24), "20");
    EXPECT_EQ(formatSecondsTick(45), "45s");
    EXPECT_EQ(formatSecondsTick(0), "0s");
}

TEST(NextChartSelection, TapPinsTheNearestTime) {
    const std::vector<double> times = {1, 2, 3.5};
    // Taps outside the samples go to the nearest end (0 to 1, 99 to 3.5). An exact middle goes to
    // the earlier time: 1.5 picks 1, and 2.75, halfway between 2 and 3.5, picks 2.
    const struct {
        double tapped;
        double pinned;
    } cases[] = {{0, 1}, {1.4, 1}, {1.6, 2}, {1.5, 1}, {2.75, 2}, {3.0, 3.5}, {99, 3.5}};
    for (const auto& c : cases) {
        EXPECT_EQ(nextChartSelection(std::nullopt, times, 4, c.tapped),
                  (ChartSelection{c.pinned, 4}))
            << c.tapped;
    }
    // A tap replaces an existing pin, also one of an older run.
    EXPECT_EQ(nextChartSelection(ChartSelection{1, 3}, times, 4, 3.4), (ChartSelection{3.5, 4}));
    EXPECT_EQ(nextChartSelection(std::nullopt, {}, 4, 1.0), std::nullopt);
}

TEST(NextChartSelection, NewSamplesKeepOrDropThePin) {
    const ChartSelection pinned{2.0, 1};
    const struct {
        const char* name;
        std::optional<ChartSelection> current;
        std::vector<double> times;
        int generation;
        std::optional<ChartSelection> expected;
    } cases[] = {
        {"still in the window", pinned, {1, 2, 3}, 1, pinned},
        {"within the tolerance", pinned, {1, 2.00005, 3}, 1, pinned},
        {"first in the window", pinned, {2, 3, 4}, 1, pinned},
        {"scrolled out", pinned, {3, 4, 5}, 1, std::nullopt},
        {"a new run with the same time", pinned, {1, 2, 3}, 2, std::nullopt},
        {"no samples", pinned, {}, 1, std::nullopt},
        {"its sample is gone but later ones remain", pinned, {1, 2.5, 3}, 1, std::nullopt},
        {"nothing pinned", std::nullopt, {1, 2, 3}, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        // Without a tapped time the call can keep or drop a pin but not create one. In the
        // tolerance case the sample time is 2.00005, and the expected result is still the original
        // pin at 2.0.
        EXPECT_EQ(nextChartSelection(c.current, c.times, c.generation), c.expected) << c.name;
    }
}

TEST(PinnedReadout, Texts) {
    EXPECT_EQ(pinnedReadout({12.34, 4.5, 2.5}, "探测无应答"),
              "已选 12.3 秒 · 延迟 4.50 ms · 探测无应答 2.5%");
    EXPECT_EQ(pinnedReadout({3, std::nullopt, 0}, "失败率"),
              "已选 3.0 秒 · 这一刻没有延迟 · 失败率 0%");
    // An unknown rate reads as a dash, unlike a known rate of zero above. Times get one decimal,
    // so 0.05 shows as 0.1.
    EXPECT_EQ(pinnedReadout({0.05, 120, std::nullopt}, "无应答（未知）"),
              "已选 0.1 秒 · 延迟 120 ms · 无应答（未知） —");
}

TEST(PinnedSample, OnlyOfTheSameRun) {
    const std::vector<ChartSample> samples = {{1, 5, 0}, {2, 6, 0}};
    // The lookup allows a tiny time difference, so 2.00001 finds the sample at 2.
    EXPECT_EQ(pinnedSample(ChartSelection{2.00001, 3}, samples, 3), samples[1]);
    EXPECT_EQ(pinnedSample(ChartSelection{2, 2}, samples, 3), std::nullopt);
    // Unlike a tap, a lookup does not snap to the nearest sample: 1.5 lies between two and finds
    // none.
    EXPECT_EQ(pinnedSample(ChartSelection{1.5, 3}, samples, 3), std::nullopt);
    EXPECT_EQ(pinnedSample(std::nullopt, samples, 3), std::nullopt);
}

}  // namespace
}  // namespace tw::app
