// Points, scales, labels and the pinned moment of the quality charts.
#include "app/ui/chart_data.hpp"

#include <algorithm>
#include <cmath>

#include "app/ui/formatting.hpp"

namespace tw::app {

std::optional<double> seriesValue(const ChartSample& sample, ChartSeries series) {
    const std::optional<double>& value =
        series == ChartSeries::Latency ? sample.latencyMs : sample.ratePct;
    // A value that is not finite cannot be placed on an axis; it breaks the line like a failure.
    if (value && !std::isfinite(*value)) return std::nullopt;
    return value;
}

std::vector<ChartSpot> chartSpots(std::span<const ChartSample> samples, ChartSeries series) {
    std::vector<ChartSpot> spots;
    spots.reserve(samples.size());
    for (const ChartSample& sample : samples) {
        if (const auto value = seriesValue(sample, series)) {
            spots.push_back(ChartPoint{sample.seconds, *value});
        } else if (!spots.empty() && spots.back()) {
            spots.push_back(std::nullopt);
        }
    }
    if (!spots.empty() && !spots.back()) spots.pop_back();
    return spots;
}

double chartYStep(double maxY) {
    if (maxY <= 1) return 0.25;
    if (maxY <= 5) return 1;
    if (maxY <= 20) return 5;
    if (maxY <= 50) return 10;
    if (maxY <= 120) return 20;
    if (maxY <= 300) return 50;
    if (!std::isfinite(maxY)) return maxY;
    // Latencies of whole seconds: a fixed step of 100 would crowd a chart with dozens of grid
    // lines, so the steps keep growing in the same 1-2-5 rhythm, never below 100.
    const double wanted = maxY / 6;
    const double magnitude = std::pow(10, std::floor(std::log10(wanted)));
    for (const double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * magnitude >= wanted) return std::max(100.0, m * magnitude);
    }
    return std::max(100.0, 10 * magnitude);
}

double chartXStep(double span) {
    if (span <= 15) return 5;
    if (span <= 40) return 10;
    return 15;
}

ChartScale chartScale(std::span<const ChartSample> samples, std::span<const ChartSpot> spots,
                      double minCeiling) {
    ChartScale scale;
    if (!samples.empty()) {
        scale.minX = samples.front().seconds;
        scale.maxX = samples.back().seconds;
    }
    if (scale.maxX - scale.minX < 1) scale.maxX = scale.minX + 1;
    double top = minCeiling;
    for (const ChartSpot& spot : spots) {
        if (spot) top = std::max(top, spot->y);
    }
    scale.maxY = 1.2 * top;
    scale.yStep = chartYStep(scale.maxY);
    scale.xStep = chartXStep(scale.maxX - scale.minX);
    return scale;
}

std::string formatTick(double value, double maxY) {
    if (maxY >= 5) return fixedDecimals(value, 0);
    return fixedDecimals(value, value >= 1 ? 1 : 2);
}

std::string formatSecondsTick(double seconds) {
    return fixedDecimals(seconds, 0) + "s";
}

std::optional<ChartSelection> nextChartSelection(const std::optional<ChartSelection>& current,
                                                 std::span<const double> times, int generation,
                                                 std::optional<double> tappedSec) {
    if (times.empty()) return std::nullopt;
    if (tappedSec) {
        std::size_t nearest = 0;
        for (std::size_t i = 1; i < times.size(); ++i) {
            // Strictly nearer only, so a tap exactly half way keeps the earlier time.
            if (std::fabs(times[i] - *tappedSec) < std::fabs(times[nearest] - *tappedSec)) {
                nearest = i;
            }
        }
        return ChartSelection{times[nearest], generation};
    }
    if (!current || current->generation != generation) return std::nullopt;
    // Once the moment has scrolled out of the window it is gone; it never moves to another one.
    if (current->seconds + chartTimeTolerance < times.front()) return std::nullopt;
    const bool present = std::any_of(times.begin(), times.end(), [&](double t) {
        return std::fabs(t - current->seconds) <= chartTimeTolerance;
    });
    return present ? current : std::nullopt;
}

std::optional<ChartSample> pinnedSample(const std::optional<ChartSelection>& selection,
                                        std::span<const ChartSample> samples, int generation) {
    if (!selection || selection->generation != generation) return std::nullopt;
    for (const ChartSample& sample : samples) {
        if (std::fabs(sample.seconds - selection->seconds) <= chartTimeTolerance) return sample;
    }
    return std::nullopt;
}

std::string pinnedReadout(const ChartSample& sample, std::string_view rateLabel) {
    std::string text = "已选 " + fixedDecimals(sample.seconds, 1) + " 秒 · ";
    text += sample.latencyMs ? "延迟 " + formatMs(sample.latencyMs) : "这一刻没有延迟";
    text += " · ";
    text += std::string(rateLabel) + " " + (sample.ratePct ? formatPct(sample.ratePct) : "—");
    return text;
}

}  // namespace tw::app
