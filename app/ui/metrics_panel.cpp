// The metric chips, address lines and summary card of a run, with their texts.
#include "app/ui/metrics_panel.hpp"

#include <QFocusEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOption>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/main/theme.hpp"
#include "app/models/address_family.hpp"
#include "app/ui/flow_layout.hpp"
#include "app/ui/formatting.hpp"
#include "app/ui/line_glyphs.hpp"
#include "app/ui/wrapped_label.hpp"

namespace tw::app {

namespace {

constexpr char notApplicable[] = "不适用";

bool isEchoProfile(std::string_view id) {
    return id == "tw-tcp" || id == "tw-udp";
}
bool isConnectProfile(std::string_view id) {
    return id == "tcp-connect" || id == "minecraft-java";
}

std::string count(std::int64_t value) {
    return std::to_string(value);
}

MetricLine timeoutLine(const ProbeSummary& s, std::string_view id) {
    if (isEchoProfile(id)) {
        return {"超时", count(s.timeout),
                "已经写出回显帧、在超时前没有对上序号的次数。连接失败另计，不在这里。"};
    }
    if (isConnectProfile(id)) {
        return {"超时", notApplicable, "这种探测把连不上记为失败，不单独叫探测超时。"};
    }
    if (id == "http") {
        return {"超时", notApplicable,
                "HTTP 把连不上记为失败。已经收到的 4xx 和 5xx 是状态码，不是丢包，也不算进超时。"};
    }
    return {"超时", notApplicable,
            "没有协议应答时记为无应答 " + count(s.unknown) + " 次，不能据此断定丢包。"};
}

MetricLine rateLine(const ProbeSummary& s, std::string_view id) {
    if (isEchoProfile(id)) {
        const std::int64_t n = s.timeout + s.ok;
        // Without a finished echo attempt there is no denominator, so no percentage either.
        std::string explanation = n != 0 ? "超时 ÷（超时 + 成功）= " + count(s.timeout) + " ÷ " +
                                               count(n) + "。连接失败不在分母里。"
                                         : "还没有完成的回显尝试，所以不显示 0%。";
        return {"探测无应答", formatPct(s.probeLossPct), std::move(explanation)};
    }
    if (isConnectProfile(id)) {
        return {"失败率", formatPct(s.failurePct),
                "未成功的正式尝试 ÷ 已完成的正式尝试。这不是物理丢包。"};
    }
    if (id == "http") {
        return {"失败率", formatPct(s.failurePct),
                "连不上或协议不对才算失败。收到 HTTP 响应就算成功，4xx 和 5xx "
                "只显示状态码，不叫丢包。曲线上的延迟是这一次的总时间。"};
    }
    return {"无应答（未知）", formatPct(s.unknownPct),
            "无应答 ÷ 已完成。沉默不是丢包；明确的协议错误、拒绝和域名失败另看失败次数。"};
}

MetricLine distributionLine(std::string label, std::optional<double> value, const ProbeSummary& s) {
    // A node may send no distribution at all; with successes on record, a "—" would claim there
    // were none, so the chip says the node did not provide it.
    if (s.hasDistribution || s.ok < 1) {
        return {std::move(label), formatMs(value), "只统计成功样本。没有成功时为 —。"};
    }
    return {std::move(label), "节点未提供",
            "这份结果来自没有上报延迟分布的节点。当前延迟仍然可用。"};
}

std::string pad2(int value) {
    return (value < 10 ? "0" : "") + std::to_string(value);
}

std::string withFamily(const std::string& address, const std::string& family) {
    return family.empty() ? address : address + "（" + family + "）";
}

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// A chip whose explanation is reachable without hovering: a click or keyboard focus shows it.
class MetricChip : public QLabel {
  public:
    explicit MetricChip(QWidget* parent) : QLabel(parent) {
        theme::setRole(this, theme::Role::Chip);
        setFocusPolicy(Qt::StrongFocus);
        setTextFormat(Qt::PlainText);
        setAlignment(Qt::AlignCenter);
        // Chips sit on a card and paint its colour around their rounded shape themselves, so a
        // new value repaints the chip alone and not the panel, card and page beneath it.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

    // A chip only grows while its metric stays the same: values changing width at every
    // sample would make the chips after it jump about. Its size is also held fixed, so a new
    // value of the same width does not ask the panel, card and page to lay themselves out
    // again (which a live run would otherwise pay at every sample). A new metric in this
    // place, a new run, or a new font or style starts again from the text's own size.
    void showValue(const QString& text, const std::string& label, bool fresh) {
        if (fresh || label != label_) release();
        label_ = label;
        setText(text);
        // The label's own size hint lays the text out several times over; the kept glyphs'
        // advances tell whether the chip must grow at all, and mostly it need not. When it
        // grows, its size comes from the exact hint.
        const int advance = advanceOf(text);
        if (advance > widestAdvance_) {
            widestAdvance_ = advance;
            fit();
        }
    }

  protected:
    void mousePressEvent(QMouseEvent* event) override {
        showExplanation();
        QLabel::mousePressEvent(event);
    }
    void focusInEvent(QFocusEvent* event) override {
        if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason) {
            showExplanation();
        }
        QLabel::focusInEvent(event);
    }
    void focusOutEvent(QFocusEvent* event) override {
        QToolTip::hideText();
        QLabel::focusOutEvent(event);
    }
    bool event(QEvent* event) override {
        const bool handled = QLabel::event(event);
        // The style sheet's polish takes the opaque flag away again (it cannot know that the
        // chip fills its corners itself); without it every new value repainted the page, card
        // and panel beneath the chip as well.
        if (event->type() == QEvent::Polish || event->type() == QEvent::StyleChange) {
            setAttribute(Qt::WA_OpaquePaintEvent);
        }
        // A new look draws the background again.
        if (event->type() == QEvent::Polish || event->type() == QEvent::StyleChange ||
            event->type() == QEvent::PaletteChange) {
            background_ = QPixmap();
        }
        return handled;
    }
    void changeEvent(QEvent* event) override {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
            release();
            widestAdvance_ = advanceOf(text());
            fit();
        }
    }
    void paintEvent(QPaintEvent*) override {
        // A label that takes focus keeps a text document and fills it again at every paint
        // after a new text, which asks for one more paint each time: at ten samples a second
        // the chips were drawn twice per sample. A chip's text is one plain line, drawn here
        // as the label would draw it without a document.
        QPainter painter(this);
        painter.drawPixmap(0, 0, background());
        // Centred on its one line from the kept glyphs: the style's text drawing lays the text
        // out for wrapping and alignment and shapes it again, most of a chip's paint.
        const QRect box = contentsRect();
        const QString shown = text();
        const qreal x = box.left() + (box.width() - glyphs_.width(shown, font())) / 2.0;
        const qreal y = glyphs_.baseline(shown, font(), box, true);
        painter.setPen(ui::labelTextColor(*this));
        glyphs_.draw(painter, QPointF(x, y), shown, font());
        if (!hasFocus()) return;
        // A ring inside the chip's own shape, so focus never changes its size.
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(theme::scheme().primary, 1.5));
        const QRectF ring = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
        painter.drawRoundedRect(ring, ring.height() / 2, ring.height() / 2);
    }

  private:
    std::string label_;
    int widestAdvance_ = -1;
    // The card's colour in the corners and the chip's own rounded background, as the style
    // draws them for this size and state (an opaque widget is given no styled background, it
    // draws it itself). The style's rounded fill cost a quarter of a chip's paint, at every
    // new value; the chip's size stays put during a run, so it is drawn once.
    QPixmap background_;
    QStyle::State backgroundState_;

    const QPixmap& background() {
        QStyleOption option;
        option.initFrom(this);
        const qreal ratio = devicePixelRatioF();
        const QSize pixels = (QSizeF(size()) * ratio).toSize();
        if (background_.isNull() || background_.size() != pixels ||
            background_.devicePixelRatio() != ratio || backgroundState_ != option.state) {
            background_ = QPixmap(pixels);
            background_.setDevicePixelRatio(ratio);
            background_.fill(theme::cardFill);
            QPainter painter(&background_);
            style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
            drawFrame(&painter);
            backgroundState_ = option.state;
        }
        return background_;
    }

    // A chip shows few distinct characters (digits, units, its label), each one looked up once
    // per font.
    ui::LineGlyphs glyphs_;

    int advanceOf(const QString& text) { return int(std::ceil(glyphs_.width(text, font()))); }

    void release() {
        widestAdvance_ = -1;
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    }
    void fit() {
        const QSize hint = sizeHint();
        const QSize size(std::max(hint.width(), minimumWidth()), hint.height());
        if (minimumSize() != size || maximumSize() != size) setFixedSize(size);
    }

    void showExplanation() {
        if (!toolTip().isEmpty()) {
            QToolTip::showText(mapToGlobal(QPoint(0, height() + 2)), toolTip(), this);
        }
    }
};

QLabel* lineLabel(QWidget* parent, std::optional<theme::Role> role = std::nullopt) {
    auto* label = new ui::SelectableLabel(parent);
    if (role) theme::setRole(label, *role);
    label->hide();
    return label;
}

// Shows `text` when present; the accessible name follows the visible text.
void showLine(QLabel* label, const std::optional<std::string>& text) {
    const QString shown = text ? qs(*text) : QString();
    if (label->text() != shown) {
        label->setText(shown);
        label->setAccessibleName(shown);
    }
    label->setVisible(text.has_value());
}

}  // namespace

std::vector<MetricLine> metricLines(std::chrono::milliseconds elapsed, std::string_view profileId,
                                    const ProbeSummary& s) {
    std::vector<MetricLine> lines;
    lines.reserve(12);
    lines.push_back({"已发送", count(s.sent),
                     s.selectionSkipped < 1
                         ? "只计已经计入正式结果的次数，不含还在途中的探测。"
                         : "正式结果 " + count(s.sent) + " 次。另有 " + count(s.selectionSkipped) +
                               " 次选址失败未计入。"});
    lines.push_back({"已收到", count(s.ok), "成功收到应答，或成功连通的次数。"});
    lines.push_back(timeoutLine(s, profileId));
    lines.push_back(rateLine(s, profileId));
    lines.push_back({"当前延迟", formatMs(s.rttMs), "最近一次成功的往返时间。没有成功时为 —。"});
    lines.push_back(distributionLine("最小延迟", s.minRttMs, s));
    lines.push_back(distributionLine("平均延迟", s.meanRttMs, s));
    lines.push_back(distributionLine("中位延迟", s.medianRttMs, s));
    lines.push_back(distributionLine("P95 延迟", s.p95RttMs, s));
    lines.push_back(distributionLine("最大延迟", s.maxRttMs, s));
    lines.push_back({"抖动", formatMs(s.jitterMs),
                     "RFC 3550：J = J + (|D| − J) / 16。D 是相邻两次成功往返时间之差。"
                     "只有一次成功时 J 为 0。"});
    lines.push_back({"用时", formatDuration(elapsed),
                     "从这次探测开始到现在或到停止的墙钟时间，不是往返时间相加。"});
    return lines;
}

std::string formatDuration(std::chrono::microseconds duration) {
    const std::int64_t micros = duration.count();
    const std::int64_t ms = micros / 1000;
    if (ms < 0) return missingValue;
    if (ms < 1000) return std::to_string(ms) + " 毫秒";
    const double seconds = double(ms) / 1000;
    if (seconds < 60) return fixedDecimals(seconds, 1) + " 秒";
    return std::to_string(micros / 60'000'000) + " 分 " + std::to_string((ms / 1000) % 60) + " 秒";
}

std::string formatClock(const QDateTime& time) {
    if (!time.isValid()) return missingValue;
    const QDateTime local = time.toLocalTime();
    const QDate d = local.date();
    const QTime t = local.time();
    return std::to_string(d.year()) + "-" + pad2(d.month()) + "-" + pad2(d.day()) + " " +
           pad2(t.hour()) + ":" + pad2(t.minute()) + ":" + pad2(t.second());
}

AddressLines describeAddress(bool addressUnreported, std::string_view fallbackText,
                             const std::vector<ResolvedAddress>& resolved,
                             const std::optional<std::string>& usedAddress,
                             const std::optional<std::string>& usedFamily, bool usedIsFake,
                             const std::optional<std::string>& tryingAddress,
                             const std::optional<std::string>& tryingFamily) {
    AddressLines lines;
    const bool used = usedAddress && !usedAddress->empty();
    if (used) {
        const std::string family =
            usedFamily && !usedFamily->empty() ? *usedFamily : familyOfAddress(*usedAddress);
        lines.actualLine = "实际地址 " + withFamily(*usedAddress, family);
    }
    if (!used && tryingAddress && !tryingAddress->empty()) {
        lines.tryingLine = "正在尝试 " + withFamily(*tryingAddress, tryingFamily.value_or("")) +
                           "，还没有正式结果";
    }
    // One resolved address that is the used one would only repeat the actual line.
    const bool onlyTheUsedOne =
        resolved.size() == 1 && used && resolved.front().address == *usedAddress;
    if (!resolved.empty() && !onlyTheUsedOne) {
        std::string text = "解析到 ";
        for (std::size_t i = 0; i < resolved.size(); ++i) {
            if (i > 0) text += "、";
            text += withFamily(resolved[i].address, resolved[i].family);
        }
        lines.resolvedLine = std::move(text);
    }
    if (!fallbackText.empty()) lines.fallbackLine = std::string(fallbackText);
    if (addressUnreported && !used) lines.unreportedLine = "节点没有报告实际使用的地址";
    lines.fakeAddress = usedIsFake && used;
    return lines;
}

AddressLines describeAddress(const ProbeView& v) {
    return describeAddress(v.addressUnreported, v.fallbackText, v.resolved, v.usedAddress,
                           v.usedFamily, v.usedIsFake, v.tryingAddress, v.tryingFamily);
}

AddressLines describeAddress(const SessionReport& r) {
    return describeAddress(r.addressUnreported, r.fallbackText, r.resolved, r.usedAddress,
                           r.usedFamily, r.usedIsFake);
}

// ---- MetricsPanel

MetricsPanel::MetricsPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("metrics-panel"));
    new FlowLayout(this, 8);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void MetricsPanel::setMetrics(const ProbeSummary& summary, std::string_view profileId,
                              std::chrono::milliseconds elapsed) {
    setLines(metricLines(elapsed, profileId, summary), summary.sent == 0);
}

void MetricsPanel::setLines(const std::vector<MetricLine>& lines, bool fresh) {
    if (lines == lines_) return;
    while (chips_.size() < lines.size()) {
        auto* chip = new MetricChip(this);
        layout()->addWidget(chip);
        chips_.push_back(chip);
    }
    for (std::size_t i = 0; i < chips_.size(); ++i) {
        QLabel* chip = chips_[i];
        if (i >= lines.size()) {
            chip->hide();
            continue;
        }
        const MetricLine& line = lines[i];
        if (i < lines_.size() && lines_[i] == line && chip->isVisibleTo(this)) continue;
        const QString text = qs(line.label + " " + line.value);
        // Screen readers take a label's text as its name; setting the name as well cost an
        // accessibility update per chip per sample.
        static_cast<MetricChip*>(chip)->showValue(text, line.label, fresh);
        // The explanation stays while the metric does; setting it again costs a tooltip and an
        // accessibility update at every sample.
        if (const QString explanation = qs(line.explanation); chip->toolTip() != explanation) {
            chip->setToolTip(explanation);
            chip->setAccessibleDescription(explanation);
        }
        if (chip->isHidden()) chip->show();
    }
    lines_ = lines;
}

// ---- AddressLinesView

AddressLinesView::AddressLinesView(QWidget* parent)
    : QWidget(parent),
      trying_(lineLabel(this)),
      actual_(lineLabel(this)),
      resolved_(lineLabel(this, theme::Role::SecondaryText)),
      unreported_(lineLabel(this, theme::Role::WarningText)),
      fallback_(lineLabel(this)),
      fake_(lineLabel(this, theme::Role::WarningText)) {
    setObjectName(QStringLiteral("address-lines"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    for (QLabel* label : {trying_, actual_, resolved_, unreported_, fallback_, fake_}) {
        layout->addWidget(label);
    }
    setVisible(false);
}

void AddressLinesView::setLines(const AddressLines& lines) {
    lines_ = lines;
    showLine(trying_, lines.tryingLine);
    showLine(actual_, lines.actualLine);
    showLine(resolved_, lines.resolvedLine);
    showLine(unreported_, lines.unreportedLine);
    showLine(fallback_, lines.fallbackLine);
    showLine(fake_,
             lines.fakeAddress ? std::optional<std::string>(fakeAddressWarning) : std::nullopt);
    setVisible(!shownTexts().empty());
}

std::vector<std::string> AddressLinesView::shownTexts() const {
    std::vector<std::string> texts;
    for (const QLabel* label : {trying_, actual_, resolved_, unreported_, fallback_, fake_}) {
        if (label->isVisibleTo(this)) texts.push_back(label->text().toStdString());
    }
    return texts;
}

// ---- SessionSummaryCard

SessionSummaryCard::SessionSummaryCard(QWidget* parent)
    : QFrame(parent),
      addresses_(new AddressLinesView(this)),
      metrics_(new MetricsPanel(this)),
      counts_(new QLabel(this)) {
    setObjectName(QStringLiteral("session-summary"));
    // Distinct from the live panel's names, so a page can find either one.
    addresses_->setObjectName(QStringLiteral("session-summary-addresses"));
    metrics_->setObjectName(QStringLiteral("session-summary-metrics"));
    theme::setRole(this, theme::Role::Card);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 16);
    layout->setSpacing(6);

    auto* title = new QLabel(QStringLiteral("本次结果"), this);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    title->setAccessibleName(title->text());
    layout->addWidget(title);
    setAccessibleName(title->text());

    for (int i = 0; i < 6; ++i) {
        QLabel* fact = lineLabel(this);
        fact->show();
        facts_.push_back(fact);
        layout->addWidget(fact);
    }
    layout->addWidget(addresses_);
    layout->addSpacing(4);
    layout->addWidget(metrics_);
    layout->addSpacing(2);
    counts_->setTextFormat(Qt::PlainText);
    counts_->setWordWrap(true);
    theme::setRole(counts_, theme::Role::SecondaryText);
    layout->addWidget(counts_);
}

void SessionSummaryCard::setReport(const SessionReport& report) {
    if (report_ == report) return;
    report_ = report;
    const std::string facts[] = {
        "开始 " + formatClock(report.startedAt),
        "结束 " + formatClock(report.endedAt),
        "用时 " + formatDuration(report.elapsed),
        "目标 " + report.targetLabel,
        "类型 " + report.profileLabel,
        "来源 " + report.sourceLabel,
    };
    for (std::size_t i = 0; i < facts_.size(); ++i) showLine(facts_[i], facts[i]);
    addresses_->setLines(describeAddress(report));
    metrics_->setMetrics(report.summary, report.runProfileId, report.elapsed);
    const QString counts = qs(summaryLine(report.summary));
    counts_->setText(counts);
    counts_->setAccessibleName(counts);
}

}  // namespace tw::app
