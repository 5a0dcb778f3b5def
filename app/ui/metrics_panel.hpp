// What the user reads about a run: the twelve metric chips with their explanations, the lines
// that say which network address was used, and the summary card of a finished run; with the
// duration and clock formats they use.
//
// Use on a page:
//   metrics->setMetrics(view.summary, profileId, view.elapsed);
//   addresses->setLines(describeAddress(view));
//   if (view.report) summaryCard->setReport(*view.report);
#pragma once

#include <QDateTime>
#include <QFrame>
#include <QWidget>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/metrics/probe_summary.hpp"
#include "app/probe/probe_view.hpp"
#include "app/probe/resolved_address.hpp"

class QLabel;

namespace tw::app {

// One chip: label and value on the chip, the explanation behind it.
struct MetricLine {
    std::string label;
    std::string value;
    std::string explanation;

    bool operator==(const MetricLine&) const = default;
};

// The twelve chips of a run of profile `profileId`, in display order: sent, received, time-outs,
// the profile's rate, current latency, the five distribution figures, jitter and run time.
// Figures a profile does not measure read "不适用"; figures without data read "—".
std::vector<MetricLine> metricLines(std::chrono::milliseconds elapsed, std::string_view profileId,
                                    const ProbeSummary& summary);

// "—" when negative, "N 毫秒" below a second, "S.s 秒" below a minute, else "M 分 S 秒".
std::string formatDuration(std::chrono::microseconds duration);

// Local time as "YYYY-MM-DD HH:MM:SS" (24-hour clock); "—" for an invalid time.
std::string formatClock(const QDateTime& time);

// The address texts of a run; each is shown only when present.
struct AddressLines {
    std::optional<std::string> actualLine;    // "实际地址 …", the address in use
    std::optional<std::string> tryingLine;    // "正在尝试 …", before a first result
    std::optional<std::string> resolvedLine;  // "解析到 …", unless it only repeats the used one
    std::optional<std::string> fallbackLine;    // the latest fallback sentence
    std::optional<std::string> unreportedLine;  // a node that did not say which address it used
    bool fakeAddress = false;                   // the used address is a VPN's fake address

    bool operator==(const AddressLines&) const = default;
};

// Shown in the warning colour under the address lines when `fakeAddress` holds.
inline constexpr char fakeAddressWarning[] = "这是 VPN 的假地址，只有这个 VPN 开着时才能用";

// The address lines from a run's address facts. A resolved address is never presented as the
// address in use: only `usedAddress` makes an actual line.
AddressLines describeAddress(bool addressUnreported, std::string_view fallbackText,
                             const std::vector<ResolvedAddress>& resolved,
                             const std::optional<std::string>& usedAddress,
                             const std::optional<std::string>& usedFamily, bool usedIsFake,
                             const std::optional<std::string>& tryingAddress = std::nullopt,
                             const std::optional<std::string>& tryingFamily = std::nullopt);
// The same for a live view and for a finished run (which has no trying address).
AddressLines describeAddress(const ProbeView& view);
AddressLines describeAddress(const SessionReport& report);

// A wrapping row of metric chips, 8 pixels apart. Each chip reads "label value"; its explanation
// is the tooltip (on hover, on click and on keyboard focus) and the accessible description.
// Redrawing with unchanged figures does no work.
class MetricsPanel : public QWidget {
    Q_OBJECT

  public:
    explicit MetricsPanel(QWidget* parent = nullptr);

    void setMetrics(const ProbeSummary& summary, std::string_view profileId,
                    std::chrono::milliseconds elapsed);
    // `fresh`: a new run, so chips forget the widths of the last one.
    void setLines(const std::vector<MetricLine>& lines, bool fresh = false);

    // The chips in display order (for tests and accessibility checks).
    std::vector<QLabel*> chips() const { return chips_; }

  private:
    std::vector<QLabel*> chips_;
    std::vector<MetricLine> lines_;
};

// The address lines under the metrics, in this order: trying, actual, resolved (secondary text),
// unreported (warning colour), fallback, and the fake-address warning. Hidden when empty.
class AddressLinesView : public QWidget {
    Q_OBJECT

  public:
    explicit AddressLinesView(QWidget* parent = nullptr);

    void setLines(const AddressLines& lines);
    // The texts currently shown, top to bottom.
    std::vector<std::string> shownTexts() const;

  private:
    QLabel* trying_;
    QLabel* actual_;
    QLabel* resolved_;
    QLabel* unreported_;
    QLabel* fallback_;
    QLabel* fake_;
    AddressLines lines_;
};

// The card "本次结果" of a finished run: start, end, run time, target, profile and source; the
// address lines; the metric chips; the count line.
class SessionSummaryCard : public QFrame {
    Q_OBJECT

  public:
    explicit SessionSummaryCard(QWidget* parent = nullptr);

    // Shows `report`, with the metrics of the report's own profile.
    void setReport(const SessionReport& report);

    MetricsPanel* metrics() const { return metrics_; }
    AddressLinesView* addresses() const { return addresses_; }

  private:
    std::vector<QLabel*> facts_;  // 开始, 结束, 用时, 目标, 类型, 来源
    AddressLinesView* addresses_;
    MetricsPanel* metrics_;
    QLabel* counts_;
    std::optional<SessionReport> report_;
};

}  // namespace tw::app
