// The expandable help text and what it tells accessibility clients: a button when a click
// expands or collapses it, plain text otherwise.
#include "app/ui/expandable_hint.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QTextLayout>
#include <cmath>
#include <mutex>

#include "app/main/theme.hpp"
#include "app/ui/form_parts.hpp"

namespace tw::app::ui {

namespace {

// Paints a text that is cut to one line when it is too long for the widget, and opens or closes it
// on a click, a key or an accessible action. updateTappable works out from text, font and width
// whether there is anything to open, and runs again when one of them changes; toggle does nothing
// unless that flag is set. heightForWidth and paintEvent share lineAdvance, so the requested
// height matches the painted lines. HintAccessible keeps no state of its own and asks the widget
// on each query, so its role changes together with tappable_.
constexpr int sidePadding = 12;
constexpr int topPadding = 6;
constexpr double lineHeight = 1.3;

// Used while the text is collapsed, so it offers to expand; expandedHint is the counterpart for
// the open state.
QString collapseHint() {
    return QStringLiteral("点一下展开全文");
}
QString expandedHint() {
    return QStringLiteral("点一下收起");
}

class HintAccessible : public QAccessibleWidget {
  public:
    explicit HintAccessible(ExpandableHint* hint)
        : QAccessibleWidget(hint, QAccessible::StaticText) {}

    // The cast holds because the factory below creates this object just for ExpandableHint
    // widgets.
    ExpandableHint* hint() const { return static_cast<ExpandableHint*>(widget()); }

    QAccessible::Role role() const override {
        return hint()->tappable() ? QAccessible::Button : QAccessible::StaticText;
    }

    QString text(QAccessible::Text t) const override {
        switch (t) {
            case QAccessible::Name:
                return hint()->text();
            case QAccessible::Description:
                return hint()->actionHint();
            default:
                return QAccessibleWidget::text(t);
        }
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        // Outside the tappable case the expand states stay unset, in line with the plain text
        // role.
        if (hint()->tappable()) {
            s.expandable = true;
            s.expanded = hint()->expanded();
        }
        return s;
    }

    QStringList actionNames() const override {
        if (!hint()->tappable()) return {};
        return {pressAction()};
    }

    void doAction(const QString& name) override {
        if (name == pressAction() && hint()->tappable()) hint()->toggle();
    }
};

QAccessibleInterface* hintAccessibleFactory(const QString& className, QObject* object) {
    // Qt passes the class name with its namespaces, so renaming or moving the class requires
    // changing this string too. Returning null leaves other objects to Qt's remaining factories.
    if (className == QLatin1String("tw::app::ui::ExpandableHint") && object->isWidgetType()) {
        return new HintAccessible(static_cast<ExpandableHint*>(object));
    }
    return nullptr;
}

void installAccessibleFactory() {
    // The factory list is shared by the whole process while each hint's constructor calls this, so
    // the flag prevents repeated registration.
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(hintAccessibleFactory); });
}

}  // namespace

bool exceedsOneLine(const QFont& font, const QString& text, double maxWidth) {
    // The finite test rejects NaN and infinity, and the second test rejects zero and negative
    // widths.
    if (!std::isfinite(maxWidth) || !(maxWidth > 0)) return false;
    QTextLayout layout(text, font);
    QTextOption option(Qt::AlignLeft);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine first = layout.createLine();
    bool exceeded = false;
    if (first.isValid()) {
        first.setLineWidth(maxWidth);
        // One line is enough to decide: if it ends at character 20 of 50, something is left over.
        // An empty text gives 0 < 0, which is false.
        exceeded = first.textStart() + first.textLength() < text.size();
    }
    layout.endLayout();
    return exceeded;
}

ExpandableHint::ExpandableHint(const QString& text, QWidget* parent)
    : QWidget(parent), text_(text) {
    installAccessibleFactory();
    setTextSize(this, TextSize::Small);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, theme::scheme().onSurfaceVariant);
    setPalette(p);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // heightForWidth subtracts these same side paddings by hand, so the two have to change
    // together.
    setContentsMargins(sidePadding, topPadding, sidePadding, 0);
    setFocusPolicy(Qt::NoFocus);
}

void ExpandableHint::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    const bool wasExpanded = expanded_;
    // The collapse comes before updateTappable, which builds the accessible description from
    // expanded_, and before the signal, so that listeners see the final state.
    expanded_ = false;
    updateTappable();
    updateGeometry();
    update();
    if (wasExpanded) Q_EMIT expandedChanged(false);
}

void ExpandableHint::toggle() {
    if (!tappable_) return;
    expanded_ = !expanded_;
    setAccessibleDescription(actionHint());
    updateGeometry();
    update();
    QAccessible::State changed;
    // The event marks which state changed, not its new value; clients read the value from state().
    // It is therefore sent after expanded_ has flipped.
    changed.expanded = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
    Q_EMIT expandedChanged(expanded_);
}

QString ExpandableHint::actionHint() const {
    if (!tappable_) return {};
    return expanded_ ? expandedHint() : collapseHint();
}

int ExpandableHint::lineAdvance() const {
    const QFontMetrics fm(font());
    const QFontInfo info(font());
    // At 12 pixels the line takes ceil(12 * 1.3) = 16 pixels, unless the font's own height is
    // larger.
    return std::max(fm.height(), int(std::ceil(info.pixelSize() * lineHeight)));
}

int ExpandableHint::lineCount(int textWidth) const {
    if (textWidth <= 0 || text_.isEmpty()) return 1;
    QTextLayout layout(text_, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(textWidth);
        ++lines;
    }
    layout.endLayout();
    return std::max(lines, 1);
}

QSize ExpandableHint::sizeHint() const {
    const QFontMetrics fm(font());
    const int width = std::min(fm.horizontalAdvance(text_), 40 * fm.averageCharWidth());
    // The height is computed for the full width including padding, because heightForWidth takes
    // the padding off again. The extra pixel gives the text a little room before it counts as too
    // long.
    return {width + 2 * sidePadding + 1, heightForWidth(width + 2 * sidePadding + 1)};
}

QSize ExpandableHint::minimumSizeHint() const {
    const QFontMetrics fm(font());
    return {2 * sidePadding + 4 * fm.averageCharWidth(), topPadding + lineAdvance()};
}

int ExpandableHint::heightForWidth(int width) const {
    const int textWidth = width - 2 * sidePadding;
    // Computed for the width asked about and not read from tappable_, since a layout may ask about
    // widths the widget does not have yet. With a line advance of 16, three lines need 6 + 48 = 54
    // pixels open and 22 collapsed.
    const bool cut = exceedsOneLine(font(), text_, textWidth);
    const int lines = cut && !expanded_ ? 1 : lineCount(textWidth);
    return topPadding + lines * lineAdvance();
}

void ExpandableHint::updateTappable() {
    const bool now = exceedsOneLine(font(), text_, contentsRect().width());
    // Cursor, focus policy and geometry are touched just when the flag flips. expanded_ is left
    // alone, so a hint that was open is open again after becoming wide and then narrow.
    if (now != tappable_) {
        tappable_ = now;
        setCursor(now ? Qt::PointingHandCursor : Qt::ArrowCursor);
        setFocusPolicy(now ? Qt::StrongFocus : Qt::NoFocus);
        updateGeometry();
    }
    // Refreshed even if the flag stayed the same, because setText may have collapsed the hint just
    // before.
    setAccessibleDescription(actionHint());
}

void ExpandableHint::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    updateTappable();
}

void ExpandableHint::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        updateTappable();
        updateGeometry();
    }
}

void ExpandableHint::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const QRect area = contentsRect();
    const QFontMetrics fm(font());
    const int advance = lineAdvance();
    // Centre the glyphs of each line in its line box.
    const int inset = (advance - fm.height()) / 2;
    // A hint that is not tappable is drawn in full as well, which also covers a width of zero or
    // less.
    if (!tappable_ || expanded_) {
        QTextLayout layout(text_, font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        int y = area.top() + inset;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(std::max(area.width(), 1));
            // Line positions are relative to the layout's origin, and draw adds the area's
            // top-left corner, so area.top() is taken out here.
            line.setPosition(QPointF(0, y - area.top()));
            y += advance;
        }
        layout.endLayout();
        layout.draw(&painter, area.topLeft());
    } else {
        const QString cut = fm.elidedText(text_, Qt::ElideRight, area.width());
        painter.drawText(QRect(area.left(), area.top() + inset, area.width(), fm.height()),
                         Qt::AlignLeft | Qt::AlignVCenter, cut);
    }
    if (hasFocus()) {
        QStyleOptionFocusRect option;
        option.initFrom(this);
        // The frame runs halfway into the side padding, 6 pixels from the edge, and so stays clear
        // of the text.
        option.rect = rect().adjusted(sidePadding / 2, 2, -sidePadding / 2, 0);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
}

void ExpandableHint::mouseReleaseEvent(QMouseEvent* event) {
    // A press that is dragged off the widget before release does not toggle.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        toggle();
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void ExpandableHint::keyPressEvent(QKeyEvent* event) {
    // While there is nothing to expand, these keys go on to the base class like any others.
    if (tappable_ && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return ||
                      event->key() == Qt::Key_Enter)) {
        toggle();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace tw::app::ui
