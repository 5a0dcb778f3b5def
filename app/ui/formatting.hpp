// Number formats shared by every screen: milliseconds, percentages and the one-line count
// summary of a run. Missing values print as "—", never as a zero.
#pragma once

#include <optional>
#include <string>

#include "app/metrics/probe_summary.hpp"

namespace tw::app {

// The placeholder for a value that does not exist (yet).
inline constexpr char missingValue[] = "—";

// `value` rounded half away from zero to `decimals` places (0 to 20), in plain decimal notation;
// "NaN", "Infinity" and "-Infinity" for values that are not finite.
std::string fixedDecimals(double value, int decimals);

// "—" for none; otherwise 3 decimals below 1, 2 below 10, 1 below 100, none from 100 on, and
// " ms". Examples: 0.457 ms, 4.50 ms, 45.3 ms, 450 ms.
std::string formatMs(std::optional<double> value);

// "—" for none, "0%" for exactly 0, one decimal below 10, none from 10 on. Examples: 2.5%, 13%.
std::string formatPct(std::optional<double> value);

// "还没有完成的探测" before the first completed probe; otherwise the completed and successful
// counts and every failure count above zero, joined with " · ".
std::string summaryLine(const ProbeSummary& summary);

}  // namespace tw::app
