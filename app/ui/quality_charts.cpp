// The latency and rate charts with their legend and pinned read-out, painted by hand.
#include "app/ui/quality_charts.hpp"

#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/main/theme.hpp"

namespace tw::app {

namespace {

constexpr int chartHeight = 168;
constexpr int leftBand = 40;    // room for the value labels
constexpr int bottomBand = 26;  // room for the time labels
constexpr int topPad = 8;       // half a label above the highest grid line
constexpr int rightPad = 16;    // half a time label beside the last sample
constexpr int labelPixels = 10;
constexpr int labelGap = 4;  // between a value label and the plot
constexpr double touchRadius = 18;

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(float(alpha));
    return color;
}

// Secondary text a step smaller than the body text.
QFont smallFont(QFont font) {
    font.setPointSizeF(std::max(font.pointSizeF() * 0.9, 8.0));
    return font;
}

// Every how many steps a label is drawn so that neighbouring labels keep clear of each other;
// the steps themselves stay fixed.
int labelStride(double pixelsPerStep, double labelExtent) {
    if (pixelsPerStep <= 0) return 1;
    return std::max(1, int(std::ceil(labelExtent / pixelsPerStep)));
}

// One legend entry: a short coloured bar and its text.
class Swatch : public QWidget {
  public:
    Swatch(QColor color, const QString& text, QWidget* parent) : QWidget(parent), color_(color) {
        text_ = text;
        setFont(smallFont(font()));
        setAccessibleName(text);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        const QFontMetrics metrics(font());
        return {14 + 6 + metrics.horizontalAdvance(text_), metrics.height()};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color_);
        painter.drawRoundedRect(QRectF(0, height() / 2.0 - 1.5, 14, 3), 1.5, 1.5);
        painter.setPen(theme::secondaryText);
        painter.drawText(QRect(20, 0, width() - 20, height()), Qt::AlignVCenter | Qt::AlignLeft,
                         text_);
    }

  private:
    QColor color_;
    QString text_;
};

}  // namespace

// ---- ChartArea

ChartArea::ChartArea(ChartSeries series, QColor color, double minCeiling, QWidget* parent)
    : QWidget(parent), series_(series), color_(color), minCeiling_(minCeiling) {
    setFixedHeight(chartHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::StrongFocus);
    // The area lies inside its card's padding and paints the card's colour itself, so a new
    // sample repaints the chart alone and not the card, page and window beneath it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    scale_ = chartScale(samples_, spots_, minCeiling_);
}

QSize ChartArea::sizeHint() const {
    return {480, chartHeight};
}
QSize ChartArea::minimumSizeHint() const {
    return {leftBand + rightPad + 120, chartHeight};
}

bool ChartArea::setData(const std::vector<ChartSample>& samples, bool running,
                        std::optional<double> pinnedSeconds) {
    if (samples == samples_ && running == running_ && pinnedSeconds == pinnedSeconds_) {
        return false;
    }
    const bool samplesChanged = samples != samples_;
    samples_ = samples;
    running_ = running;
    pinnedSeconds_ = pinnedSeconds;
    if (samplesChanged) {
        spots_ = chartSpots(samples_, series_);
        scale_ = chartScale(samples_, spots_, minCeiling_);
    }
    invalidate();
    return true;
}

bool ChartArea::hasPoints() const {
    return std::any_of(spots_.begin(), spots_.end(), [](const ChartSpot& s) { return bool(s); });
}

QString ChartArea::emptyText() const {
    return running_ ? QStringLiteral("正在等待第一次完成的探测。未完成的不会画成 100%。")
                    : QStringLiteral("暂无已完成的探测");
}

QRectF ChartArea::plotRect() const {
    return QRectF(leftBand, topPad, std::max(1, width() - leftBand - rightPad),
                  chartHeight - topPad - bottomBand);
}

QPointF ChartArea::position(const ChartPoint& point) const {
    const QRectF plot = plotRect();
    const double x =
        plot.left() + (point.x - scale_.minX) / (scale_.maxX - scale_.minX) * plot.width();
    const double y = plot.bottom() - point.y / scale_.maxY * plot.height();
    return {x, y};
}

std::optional<ChartPoint> ChartArea::pointNear(QPointF pos) const {
    std::optional<ChartPoint> nearest;
    double best = touchRadius;
    for (const ChartSpot& spot : spots_) {
        if (!spot) continue;
        const double distance = std::fabs(position(*spot).x() - pos.x());
        // Strictly nearer only, so the earlier of two equally near points wins.
        if (nearest ? distance < best : distance <= touchRadius) {
            nearest = spot;
            best = distance;
        }
    }
    return nearest;
}

void ChartArea::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton;
    keyboardFocus_ = false;
    QWidget::mousePressEvent(event);
}

void ChartArea::mouseReleaseEvent(QMouseEvent* event) {
    // A pin is set when the tap ends, so a press that slides off the chart does nothing.
    const bool tap = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->pos());
    pressed_ = false;
    if (tap) {
        if (const auto point = pointNear(event->position())) Q_EMIT pinRequested(point->x);
    }
    QWidget::mouseReleaseEvent(event);
}

void ChartArea::keyPressEvent(QKeyEvent* event) {
    std::vector<double> xs;
    for (const ChartSpot& spot : spots_) {
        if (spot) xs.push_back(spot->x);
    }
    const int key = event->key();
    if (xs.empty() || (key != Qt::Key_Left && key != Qt::Key_Right && key != Qt::Key_Home &&
                       key != Qt::Key_End)) {
        QWidget::keyPressEvent(event);
        return;
    }
    std::optional<double> target;
    if (key == Qt::Key_Home) {
        target = xs.front();
    } else if (key == Qt::Key_End) {
        target = xs.back();
    } else if (!pinnedSeconds_) {
        // Nothing pinned yet: the arrows start from the end they point away from.
        target = key == Qt::Key_Right ? xs.front() : xs.back();
    } else if (key == Qt::Key_Right) {
        const auto it = std::find_if(xs.begin(), xs.end(), [&](double x) {
            return x > *pinnedSeconds_ + chartTimeTolerance;
        });
        if (it != xs.end()) target = *it;
    } else {
        const auto it = std::find_if(xs.rbegin(), xs.rend(), [&](double x) {
            return x < *pinnedSeconds_ - chartTimeTolerance;
        });
        if (it != xs.rend()) target = *it;
    }
    keyboardFocus_ = true;
    if (target) Q_EMIT pinRequested(*target);
    invalidate();
    event->accept();
}

void ChartArea::focusInEvent(QFocusEvent* event) {
    const Qt::FocusReason reason = event->reason();
    keyboardFocus_ = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
                     reason == Qt::ShortcutFocusReason;
    invalidate();
    QWidget::focusInEvent(event);
}

void ChartArea::focusOutEvent(QFocusEvent* event) {
    keyboardFocus_ = false;
    invalidate();
    QWidget::focusOutEvent(event);
}

void ChartArea::invalidate() {
    cacheDirty_ = true;
    update();
}

void ChartArea::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange) {
        tickLabels_.clear();
        labelHeight_ = -1;
        invalidate();
    }
    QWidget::changeEvent(event);
}

void ChartArea::paintEvent(QPaintEvent* event) {
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    QPainter painter(this);
    if (cacheDirty_ && event->rect().contains(rect())) {
        // A new picture (a live run's every sample) goes straight to the screen: drawing it
        // into the kept one first and copying that over cost a third more per chart. The kept
        // picture is made again by the first paint that comes with nothing new.
        painter.fillRect(rect(), theme::cardFill);
        painter.setRenderHint(QPainter::Antialiasing);
        paintPicture(painter);
        cacheDirty_ = false;
        cacheStale_ = true;
        return;
    }
    // Repaints with nothing new (scrolling, the page repainting as a whole) copy the kept picture.
    if (cacheDirty_ || cacheStale_ || cache_.size() != pixels ||
        cache_.devicePixelRatio() != ratio) {
        // The same picture is drawn over again while the size holds: a new one each time cost a
        // fresh half megabyte from the system, page by page.
        if (cache_.size() != pixels) cache_ = QPixmap(pixels);
        cache_.setDevicePixelRatio(ratio);
        cache_.fill(theme::cardFill);
        QPainter picture(&cache_);
        picture.setRenderHint(QPainter::Antialiasing);
        paintPicture(picture);
        cacheDirty_ = false;
        cacheStale_ = false;
    }
    painter.drawPixmap(0, 0, cache_);
}

const QStaticText& ChartArea::tickLabel(TickAxis axis, double value, const QFont& font) {
    // A value label's text also depends on the axis's top.
    const TickKey key{axis, value, axis == TickAxis::Value ? scale_.maxY : 0};
    if (auto it = tickLabels_.constFind(key); it != tickLabels_.cend()) return *it;
    // A long run walks through many time labels; the ones on screen are soon laid out again.
    if (tickLabels_.size() >= 64) tickLabels_.clear();
    QStaticText label(
        qs(axis == TickAxis::Seconds ? formatSecondsTick(value) : formatTick(value, scale_.maxY)));
    label.setTextFormat(Qt::PlainText);
    label.prepare(QTransform(), font);
    return *tickLabels_.insert(key, label);
}

void ChartArea::paintPicture(QPainter& painter) {
    if (hasFocus() && keyboardFocus_) {
        painter.setPen(QPen(theme::scheme().primary, 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
    }
    if (!hasPoints()) {
        painter.setPen(theme::secondaryText);
        painter.drawText(rect().adjusted(12, 0, -12, 0), Qt::AlignCenter | Qt::TextWordWrap,
                         emptyText());
        return;
    }
    paintChart(painter);
}

void ChartArea::paintChart(QPainter& painter) {
    const QRectF plot = plotRect();
    const ChartScale& s = scale_;
    // A whole-pixel clip: a fractional one sends every antialiased fill through a path clip.
    const QRect clip = plot.adjusted(-3, -3, 3, 3).toAlignedRect();

    // The runs of points between gaps.
    std::vector<std::vector<QPointF>> runs(1);
    for (const ChartSpot& spot : spots_) {
        if (spot) {
            runs.back().push_back(position(*spot));
        } else if (!runs.back().empty()) {
            runs.emplace_back();
        }
    }
    QPainterPath areas;
    QPainterPath lone;
    std::vector<QLineF> segments;
    segments.reserve(spots_.size());
    for (const auto& run : runs) {
        if (run.size() == 1) {
            // A lone success between failures has no segment; it still shows where it was.
            lone.addEllipse(run.front(), 2.5, 2.5);
            continue;
        }
        if (run.empty()) continue;
        QPolygonF area(run.begin(), run.end());
        area << QPointF(run.back().x(), plot.bottom()) << QPointF(run.front().x(), plot.bottom());
        areas.addPolygon(area);
        areas.closeSubpath();
        for (std::size_t i = 1; i < run.size(); ++i) {
            // A level stretch (a rate that stays at 0 %) is drawn as one segment: each piece
            // costs the rasteriser a start of its own, for the same line.
            const bool level = run[i - 1].y() == run[i].y();
            if (level && i > 1 && segments.back().y1() == segments.back().y2() &&
                segments.back().p2() == run[i - 1]) {
                segments.back().setP2(run[i]);
            } else {
                segments.emplace_back(run[i - 1], run[i]);
            }
        }
    }

    // The area under the line is 10 % of the series colour over the card, painted as that blend
    // below the grid: an opaque fill and separate segments rasterise in about half the time of a
    // translucent fill over the grid and a joined polyline, and look the same. The fill needs no
    // antialiasing (its only slanted edge lies under the line), and square caps let the raster
    // engine draw the wide antialiased segments directly instead of stroking each one as a path:
    // together about a sixth of the time per chart, which a live run pays at every sample.
    const QColor card = theme::cardFill;
    const QColor areaColor = QColor::fromRgbF(0.9f * card.redF() + 0.1f * color_.redF(),
                                              0.9f * card.greenF() + 0.1f * color_.greenF(),
                                              0.9f * card.blueF() + 0.1f * color_.blueF());
    painter.setClipRect(clip);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.fillPath(areas, areaColor);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipping(false);

    QFont labelFont = font();
    labelFont.setPixelSize(labelPixels);
    painter.setFont(labelFont);
    if (labelHeight_ < 0) labelHeight_ = QFontMetricsF(labelFont).height();

    // Grid and value labels. Lines sit on half pixels so that a 1-pixel line stays sharp.
    const auto crisp = [](double v) { return std::floor(v) + 0.5; };
    // A 1-pixel line along a pixel row or column covers whole pixels: filled as the pixels it
    // covers, it looks the same as the antialiased stroke and costs a fraction of it.
    const auto gridLine = [&painter](QPointF from, QPointF to) {
        const QRectF covered = QRectF(from, to).normalized().adjusted(-0.5, -0.5, 0.5, 0.5);
        painter.fillRect(covered.toAlignedRect(), theme::cardBorder);
    };
    const int ySteps = std::min(1000, int(std::floor(s.maxY / s.yStep + 1e-9)));
    const double yStepPixels = s.yStep / s.maxY * plot.height();
    const int yStride = labelStride(yStepPixels, labelHeight_ + 2);
    for (int k = 0; k <= ySteps; ++k) {
        const double value = k * s.yStep;
        const double y = crisp(position({s.minX, value}).y());
        if (k > 0) gridLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        if (k % yStride != 0) continue;
        painter.setPen(theme::secondaryText);
        const QStaticText& label = tickLabel(TickAxis::Value, value, labelFont);
        // Right-aligned against the plot, centred on its grid line.
        const QSizeF size = label.size();
        painter.drawStaticText(QPointF(leftBand - labelGap - size.width(), y - size.height() / 2),
                               label);
    }
    // Left and bottom borders only.
    const double left = crisp(plot.left());
    const double bottom = crisp(plot.bottom());
    gridLine(QPointF(left, plot.top()), QPointF(left, bottom));
    gridLine(QPointF(left, bottom), QPointF(plot.right(), bottom));

    // Time labels at fixed steps from zero, as many as fit without touching.
    const double xStepPixels = s.xStep / (s.maxX - s.minX) * plot.width();
    // The widest time label is the last one's, taken at the next whole second: the exact end
    // changes at every sample and would lay out a new label each time.
    const double widest = tickLabel(TickAxis::Seconds, std::ceil(s.maxX), labelFont).size().width();
    const int xStride = labelStride(xStepPixels, widest + 8);
    double step = s.xStep * xStride;
    // The first seconds of a run may hold no multiple of the step; whole seconds label them.
    if (std::ceil(s.minX / step - 1e-9) * step > s.maxX + 1e-9) {
        step = labelStride(plot.width() / (s.maxX - s.minX), widest + 8);
    }
    painter.setPen(theme::secondaryText);
    for (double t = std::ceil(s.minX / step - 1e-9) * step; t <= s.maxX + 1e-9; t += step) {
        const QStaticText& label = tickLabel(TickAxis::Seconds, t, labelFont);
        const double labelWidth = label.size().width();
        const double w = labelWidth + labelGap;
        const double x = position({t, 0}).x();
        QRectF box(x - w / 2, plot.bottom() + 4, w, labelHeight_);
        // Keep the last label inside the widget instead of cutting it off.
        if (box.right() > width()) box.moveRight(width());
        painter.drawStaticText(QPointF(box.center().x() - labelWidth / 2, box.top()), label);
    }

    // The series.
    painter.setClipRect(clip);
    painter.setPen(QPen(color_, 2, Qt::SolidLine, Qt::SquareCap));
    painter.drawLines(segments.data(), int(segments.size()));
    painter.fillPath(lone, color_);
    painter.setClipping(false);

    // The pinned moment: a vertical line and a dot on the points at that time.
    if (pinnedSeconds_) {
        const double x = position({*pinnedSeconds_, 0}).x();
        painter.setPen(QPen(withAlpha(color_, 0.85), 1.5));
        painter.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
        painter.setPen(QPen(theme::cardFill, 1.5));
        painter.setBrush(color_);
        for (const ChartSpot& spot : spots_) {
            if (spot && std::fabs(spot->x - *pinnedSeconds_) <= chartTimeTolerance) {
                painter.drawEllipse(position(*spot), 4, 4);
            }
        }
    }
}

// ---- ChartCard

ChartCard::ChartCard(ChartSeries series, QColor color, double minCeiling, QWidget* parent)
    : QWidget(parent),
      heading_(new QLabel(this)),
      area_(new ChartArea(series, color, minCeiling, this)) {
    auto* frame = new QFrame(this);
    theme::setRole(frame, theme::Role::Card);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(frame);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(12, 10, 12, 6);
    layout->setSpacing(4);
    heading_->setTextFormat(Qt::PlainText);
    QFont bold = heading_->font();
    bold.setBold(true);
    heading_->setFont(bold);
    layout->addWidget(heading_);
    layout->addWidget(area_);
    connect(area_, &ChartArea::pinRequested, this, &ChartCard::pinRequested);
}

void ChartCard::setTitle(const QString& title, const QString& unit) {
    const QString text = title + QStringLiteral("（") + unit + QStringLiteral("）");
    if (heading_->text() == text) return;
    heading_->setText(text);
    heading_->setAccessibleName(text);
    area_->setAccessibleName(text);
}

bool ChartCard::setData(const std::vector<ChartSample>& samples, bool running,
                        std::optional<double> pinnedSeconds) {
    return area_->setData(samples, running, pinnedSeconds);
}

// ---- QualityCharts

QualityCharts::QualityCharts(QWidget* parent)
    : QWidget(parent),
      readout_(new QLabel(this)),
      latency_(new ChartCard(ChartSeries::Latency, theme::latency, 1, this)),
      rate_(new ChartCard(ChartSeries::Rate, theme::warning, 10, this)) {
    setObjectName(QStringLiteral("quality-charts"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    auto* legend = new QHBoxLayout;
    legend->setSpacing(16);
    legend->addWidget(new Swatch(theme::latency, QStringLiteral("往返时间"), this));
    legend->addWidget(new Swatch(theme::warning, QStringLiteral("比率"), this));
    legend->addStretch();
    layout->addLayout(legend);

    readout_->setObjectName(QStringLiteral("chart-pin"));
    readout_->setTextFormat(Qt::PlainText);
    readout_->setWordWrap(true);
    theme::setRole(readout_, theme::Role::SecondaryText);
    layout->addWidget(readout_);

    latency_->setObjectName(QStringLiteral("latency-chart"));
    rate_->setObjectName(QStringLiteral("rate-chart"));
    latency_->setTitle(QStringLiteral("延迟"), QStringLiteral("ms"));
    layout->addWidget(latency_);
    layout->addWidget(rate_);

    const auto pin = [this](double seconds) { pinAt(seconds); };
    connect(latency_, &ChartCard::pinRequested, this, pin);
    connect(rate_, &ChartCard::pinRequested, this, pin);
    refresh();
}

void QualityCharts::setView(const ProbeView& view) {
    setData(view.samples, view.rateLabel, view.running, view.generation);
}

void QualityCharts::setData(std::vector<ChartSample> samples, std::string rateLabel, bool running,
                            int generation) {
    if (hasData_ && samples == samples_ && rateLabel == rateLabel_ && running == running_ &&
        generation == generation_) {
        return;
    }
    hasData_ = true;
    samples_ = std::move(samples);
    rateLabel_ = std::move(rateLabel);
    running_ = running;
    generation_ = generation;
    const auto before = selection_;
    std::vector<double> times;
    times.reserve(samples_.size());
    for (const ChartSample& sample : samples_) times.push_back(sample.seconds);
    selection_ = nextChartSelection(selection_, times, generation_);
    refresh();
    if (selection_ != before) Q_EMIT selectionChanged();
}

void QualityCharts::pinAt(double seconds) {
    std::vector<double> times;
    times.reserve(samples_.size());
    for (const ChartSample& sample : samples_) times.push_back(sample.seconds);
    const auto next = nextChartSelection(selection_, times, generation_, seconds);
    if (next == selection_) return;
    selection_ = next;
    refresh();
    Q_EMIT selectionChanged();
}

QString QualityCharts::readoutText() const {
    return readout_->text();
}

void QualityCharts::refresh() {
    const auto pinned = pinnedSample(selection_, samples_, generation_);
    const QString readout = pinned ? qs(pinnedReadout(*pinned, rateLabel_)) : qs(chartPinHint);
    if (readout_->text() != readout) {
        readout_->setText(readout);
        readout_->setAccessibleName(readout);
    }
    rate_->setTitle(qs(rateLabel_), QStringLiteral("%"));
    const std::optional<double> pinnedSeconds =
        pinned ? std::optional<double>(pinned->seconds) : std::nullopt;
    for (ChartCard* card : {latency_, rate_}) {
        card->setData(samples_, running_, pinnedSeconds);
        // A screen reader hears what the eye sees there: the pinned moment, or why it is empty.
        ChartArea* area = card->area();
        const QString description = area->hasPoints() ? readout : area->emptyText();
        if (area->accessibleDescription() != description) {
            area->setAccessibleDescription(description);
        }
    }
}

}  // namespace tw::app
