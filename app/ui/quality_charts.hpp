// The two live charts under a run's result: round-trip time of successful probes and the run's
// rate metric, with a moment the user can pin by clicking (or with the arrow keys) that is marked
// on both charts and read out above them. Drawn with QPainter.
//
// Use on a page: charts->setView(view) after every change of the view; nothing is redrawn when
// the samples, rate label, running flag and run number are unchanged.
#pragma once

#include <QHash>
#include <QPixmap>
#include <QStaticText>
#include <QString>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "app/probe/probe_view.hpp"
#include "app/ui/chart_data.hpp"

class QLabel;

namespace tw::app {

// The drawing surface of one chart: grid, labels, the series with its gaps and filled area,
// the pin marker; clicks and arrow keys pick a point.
class ChartArea : public QWidget {
    Q_OBJECT

  public:
    ChartArea(ChartSeries series, QColor color, double minCeiling, QWidget* parent = nullptr);

    // Returns whether anything changed (and so was scheduled for repainting).
    bool setData(const std::vector<ChartSample>& samples, bool running,
                 std::optional<double> pinnedSeconds);

    bool hasPoints() const;
    // The centred text shown instead of a chart before the first point.
    QString emptyText() const;
    const std::vector<ChartSpot>& spots() const { return spots_; }
    const ChartScale& scale() const { return scale_; }
    // Where a point lies in this widget's coordinates.
    QPointF position(const ChartPoint& point) const;
    // The point a click at `pos` picks: the nearest along the x axis within 18 pixels, the
    // earlier one on a tie; none when no point is that close.
    std::optional<ChartPoint> pointNear(QPointF pos) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  Q_SIGNALS:
    void pinRequested(double seconds);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    QRectF plotRect() const;
    // Marks the cached picture stale and schedules a repaint.
    void invalidate();
    void paintPicture(QPainter& painter);
    void paintChart(QPainter& painter);
    enum class TickAxis { Value, Seconds };
    // The label of a tick at `value` on `axis`, laid out once in `font` and drawn from that
    // layout afterwards.
    const QStaticText& tickLabel(TickAxis axis, double value, const QFont& font);

    ChartSeries series_;
    QColor color_;
    double minCeiling_;
    std::vector<ChartSample> samples_;
    std::vector<ChartSpot> spots_;
    ChartScale scale_;
    bool running_ = false;
    std::optional<double> pinnedSeconds_;
    bool pressed_ = false;
    bool keyboardFocus_ = false;
    // The picture as last drawn, for repaints that bring nothing new.
    QPixmap cache_;
    bool cacheDirty_ = true;  // the data or look changed since the last paint
    bool cacheStale_ = true;  // the last picture went straight to the screen, not into cache_
    // Tick labels repeat from one sample to the next, and laying each one out again at every
    // paint was a good part of a chart's time during a run.
    // Kept by what decides their text (axis, value, and for values the axis's top), so a paint
    // neither formats nor hashes their texts.
    struct TickKey {
        TickAxis axis;
        double value;
        double top;
        bool operator==(const TickKey&) const = default;
        friend size_t qHash(const TickKey& k, size_t seed = 0) {
            return qHashMulti(seed, int(k.axis), k.value, k.top);
        }
    };
    QHash<TickKey, QStaticText> tickLabels_;
    qreal labelHeight_ = -1;  // of the label font, once measured
};

// One chart in its card: the heading "title（unit）" above a 168-pixel chart area. The area
// takes clicks and, when focused, Left/Right/Home/End to move the pin along its own points.
class ChartCard : public QWidget {
    Q_OBJECT

  public:
    ChartCard(ChartSeries series, QColor color, double minCeiling, QWidget* parent = nullptr);

    void setTitle(const QString& title, const QString& unit);
    // Returns whether anything visible changed (and so was scheduled for repainting).
    bool setData(const std::vector<ChartSample>& samples, bool running,
                 std::optional<double> pinnedSeconds);

    ChartArea* area() const { return area_; }
    QLabel* heading() const { return heading_; }

  Q_SIGNALS:
    // The user picked the point at `seconds`.
    void pinRequested(double seconds);

  private:
    QLabel* heading_;
    ChartArea* area_;
};

class QualityCharts : public QWidget {
    Q_OBJECT

  public:
    explicit QualityCharts(QWidget* parent = nullptr);

    // New input. Keeps the pin while its moment is still among the samples of the same run.
    void setData(std::vector<ChartSample> samples, std::string rateLabel, bool running,
                 int generation);
    void setView(const ProbeView& view);

    // Pins the sample nearest to `seconds`, as a click does.
    void pinAt(double seconds);

    std::optional<ChartSelection> selection() const { return selection_; }
    // The line above the charts ("chart-pin"): the pinned read-out or the hint.
    QString readoutText() const;

    ChartCard* latencyCard() const { return latency_; }
    ChartCard* rateCard() const { return rate_; }

  Q_SIGNALS:
    void selectionChanged();

  private:
    void refresh();

    std::vector<ChartSample> samples_;
    std::string rateLabel_;
    bool running_ = false;
    int generation_ = 0;
    bool hasData_ = false;
    std::optional<ChartSelection> selection_;

    QLabel* readout_;
    ChartCard* latency_;
    ChartCard* rate_;
};

}  // namespace tw::app
