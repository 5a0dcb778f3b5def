// The switch, the switch row and the segmented choice.
#include "app/ui/toggle_controls.hpp"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyleOptionFocusRect>
#include <QVBoxLayout>

#include "app/main/theme.hpp"
#include "app/ui/form_parts.hpp"

namespace tw::app::ui {

namespace {

// The switch is painted by hand, the row wraps one with its texts, and the segmented choice is
// made of checkable push buttons in an exclusive group. Reports to the outside hang on the clicked
// signals, which setChecked() does not emit; that is what keeps setOn() and select() silent. The
// switch reads the colour scheme at each paint, while the segments get a style sheet built once in
// their constructor.
QColor faded(QColor color, double alpha) {
    color.setAlphaF(float(alpha));
    return color;
}

// QColor::name() leaves out the alpha by default, so the translucent colours need this form in the
// style sheet.
QString rgba(const QColor& c) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(c.alphaF());
}

// Rule order matters: checked follows hover with equal weight, so a selected segment keeps its
// fill under the mouse. The middle and last segments drop their left border, so neighbours share a
// single line.
QString segmentStyle() {
    const ColorScheme& s = theme::scheme();
    return QStringLiteral(R"(
QPushButton {
    background: transparent; color: %1; border: 1px solid %2; border-radius: 0px;
    padding: 6px 18px; min-height: 22px;
}
QPushButton:hover { background: %5; }
QPushButton:checked { background: %3; color: %4; }
QPushButton:disabled { color: %6; border-color: %7; }
QPushButton:checked:disabled { background: %7; }
QPushButton[segment="first"] { border-top-left-radius: 18px; border-bottom-left-radius: 18px; }
QPushButton[segment="last"] {
    border-top-right-radius: 18px; border-bottom-right-radius: 18px; border-left: none;
}
QPushButton[segment="middle"] { border-left: none; }
)")
        .arg(theme::primaryText.name(), s.outline.name(), s.secondaryContainer.name(),
             s.onSecondaryContainer.name(), rgba(faded(s.primary, 0.08)),
             rgba(faded(theme::primaryText, 0.38)), rgba(faded(theme::primaryText, 0.12)));
}

}  // namespace

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// paintEvent() draws with the same 52 by 32, so the two must change together.
QSize ToggleSwitch::sizeHint() const {
    return {52, 32};
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    const ColorScheme& s = theme::scheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Shrinking by 2 on each side gives a 48 by 28 track with radius 14 and leaves a margin for
    // the focus ring. The translation centres it if the widget is given another size.
    const QRectF track = QRectF(0, 0, 52, 32)
                             .adjusted(2, 2, -2, -2)
                             .translated((width() - 52) / 2.0, (height() - 32) / 2.0);
    const bool on = isChecked();
    const double alpha = isEnabled() ? 1.0 : 0.38;
    const double radius = track.height() / 2;

    if (on) {
        p.setPen(Qt::NoPen);
        p.setBrush(faded(s.primary, isEnabled() ? 1.0 : 0.12));
    } else {
        p.setPen(QPen(faded(s.outline, alpha), 2));
        p.setBrush(faded(s.surfaceVariant, alpha));
    }
    // The outline is 2 wide and centred on the path, so the off track is inset by 1 to keep its
    // outer edge where the filled one has it.
    p.drawRoundedRect(on ? track : track.adjusted(1, 1, -1, -1), radius, radius);

    // The thumb grows when on, as the material switch does.
    const double thumb = on ? track.height() - 8 : track.height() - 14;
    // With a track from 2 to 50, the thumb is 20 wide around x = 36 when on, and 14 wide around x
    // = 16 when off.
    const double cx = on ? track.right() - track.height() / 2 : track.left() + track.height() / 2;
    const QRectF knob(cx - thumb / 2, track.center().y() - thumb / 2, thumb, thumb);
    p.setPen(Qt::NoPen);
    p.setBrush(on ? s.onPrimary : faded(s.outline, alpha));
    p.drawEllipse(knob);

    if (hasFocus()) {
        p.setPen(QPen(s.primary, 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(track.adjusted(-1.5, -1.5, 1.5, 1.5), radius + 1.5, radius + 1.5);
    }
}

SwitchRow::SwitchRow(const QString& title, const QString& subtitle, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(16);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title_ = new QLabel(title);
    title_->setTextFormat(Qt::PlainText);
    setTextSize(title_, TextSize::Body);
    subtitle_ = secondaryLabel(subtitle, TextSize::Small);
    texts->addWidget(title_);
    texts->addWidget(subtitle_);
    row->addLayout(texts, 1);
    switch_ = new ToggleSwitch;
    switch_->setAccessibleName(title);
    switch_->setAccessibleDescription(subtitle);
    title_->setBuddy(switch_);
    row->addWidget(switch_, 0, Qt::AlignVCenter);
    // clicked rather than toggled, since toggled would also fire for setOn().
    connect(switch_, &QAbstractButton::clicked, this, &SwitchRow::flipped);
    setCursor(Qt::PointingHandCursor);
}

bool SwitchRow::isOn() const {
    return switch_->isChecked();
}

void SwitchRow::setOn(bool on) {
    switch_->setChecked(on);
}

// A click on the switch itself is consumed there and does not arrive here, so it cannot toggle
// twice. A release after dragging off the row changes nothing.
void SwitchRow::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && isEnabled() && rect().contains(event->pos())) {
        // click() acts like the user's own press: it flips the switch and emits clicked, which
        // becomes flipped.
        switch_->click();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

SegmentedChoice::SegmentedChoice(const QString& name,
                                 const std::vector<std::pair<QString, QString>>& segments,
                                 QWidget* parent)
    : QWidget(parent), group_(new QButtonGroup(this)) {
    setObjectName(name);
    setStyleSheet(segmentStyle());
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    group_->setExclusive(true);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& [label, value] = segments[i];
        auto* button = new QPushButton(label);
        button->setObjectName(name + QLatin1Char('-') + value);
        button->setCheckable(true);
        button->setAutoDefault(false);
        button->setAccessibleName(label);
        // The style sheet selects on this property, and a later change would not restyle the
        // button by itself, so it is set before the button joins the styled parent. Three segments
        // get first, middle and last.
        button->setProperty("segment", i == 0                     ? "first"
                                       : i + 1 == segments.size() ? "last"
                                                                  : "middle");
        // The id is the button's index in buttons_, which the click handler relies on for its
        // lookup.
        group_->addButton(button, int(i));
        row->addWidget(button);
        buttons_.emplace_back(button, value);
    }
    row->addStretch(1);
    // The group also signals a click on the segment already selected, hence the comparison.
    // current_ is updated before the signal goes out, so a receiver that calls value() gets the
    // new choice.
    connect(group_, &QButtonGroup::idClicked, this, [this](int id) {
        const QString chosenValue = buttons_[std::size_t(id)].second;
        if (chosenValue == current_) return;
        current_ = chosenValue;
        Q_EMIT chosen(chosenValue);
    });
}

QString SegmentedChoice::value() const {
    return current_;
}

// The value should belong to a segment: the exclusive group does not let its checked button be
// unchecked, so an unknown value would leave the old segment lit while value() returns the new
// one.
void SegmentedChoice::select(const QString& value) {
    current_ = value;
    for (const auto& [button, v] : buttons_) button->setChecked(v == value);
}

// Gives null when no segment has the value.
QPushButton* SegmentedChoice::segment(const QString& value) const {
    for (const auto& [button, v] : buttons_) {
        if (v == value) return button;
    }
    return nullptr;
}

}  // namespace tw::app::ui
