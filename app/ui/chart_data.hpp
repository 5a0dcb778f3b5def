// The arithmetic behind the quality charts, free of drawing: points with gaps, axis ranges and
// label steps, tick texts, the pinned moment and its read-out line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/probe/probe_view.hpp"

namespace tw::app {

// The moment a user pinned, tied to the run it belongs to.
struct ChartSelection {
    double seconds = 0;
    int generation = 0;

    bool operator==(const ChartSelection&) const = default;
};

// Two sample times closer than this are the same moment.
inline constexpr double chartTimeTolerance = 0.0001;

// Which value of a sample a chart draws.
enum class ChartSeries { Latency, Rate };
std::optional<double> seriesValue(const ChartSample& sample, ChartSeries series);

struct ChartPoint {
    double x = 0;  // seconds
    double y = 0;

    bool operator==(const ChartPoint&) const = default;
};
// A point, or none for a gap marker that breaks the line.
using ChartSpot = std::optional<ChartPoint>;

// The points of `series` in sample order. A sample without a value becomes one gap marker
// between points (never a point at zero); leading and trailing gaps are dropped.
std::vector<ChartSpot> chartSpots(std::span<const ChartSample> samples, ChartSeries series);

// The axes of one chart.
struct ChartScale {
    double minX = 0;  // first sample time
    double maxX = 1;  // last sample time, at least minX + 1
    double maxY = 0;  // 1.2 × the larger of the ceiling and the largest value
    double yStep = 1;
    double xStep = 5;

    bool operator==(const ChartScale&) const = default;
};
// The x range covers all samples, not only those with a value.
ChartScale chartScale(std::span<const ChartSample> samples, std::span<const ChartSpot> spots,
                      double minCeiling);

// The step of the horizontal grid lines and the left labels for a y range of 0 to `maxY`:
// 0.25, 1, 5, 10, 20 or 50 up to 300; larger ranges continue in 1-2-5 steps of at least 100 so
// that a chart never has more than six grid lines above zero.
double chartYStep(double maxY);
// The step of the bottom labels for an x span in seconds: 5, 10 or 15.
double chartXStep(double span);
// A left label: whole numbers when `maxY` is at least 5, else one decimal from 1 on and two below.
std::string formatTick(double value, double maxY);
// A bottom label: whole seconds and "s".
std::string formatSecondsTick(double seconds);

// The selection after a tap at `tappedSec` (the nearest of `times`, the earlier one on a tie), or
// after new samples arrived (`current` kept only while its moment is still among `times` of the
// same run). None when nothing is pinned.
std::optional<ChartSelection> nextChartSelection(const std::optional<ChartSelection>& current,
                                                 std::span<const double> times, int generation,
                                                 std::optional<double> tappedSec = std::nullopt);

// The first sample of `samples` at the selected moment, when the selection belongs to
// `generation`.
std::optional<ChartSample> pinnedSample(const std::optional<ChartSelection>& selection,
                                        std::span<const ChartSample> samples, int generation);

// "已选 12.3 秒 · 延迟 4.50 ms · 探测无应答 2.5%", with texts for missing values.
std::string pinnedReadout(const ChartSample& sample, std::string_view rateLabel);

// The read-out line while nothing is pinned.
inline constexpr char chartPinHint[] =
    "点曲线上的一点可以钉住该时刻，松手后仍会保留。再点另一点会更换。";

}  // namespace tw::app
