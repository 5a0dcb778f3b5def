// A wrapped line of text that changes many times a second, laid out again only when its height
// changes.
#include "app/ui/live_line.hpp"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>

#include "app/main/theme.hpp"

namespace tw::app::ui {

LiveLine::LiveLine(QLabel* label, QWidget* parent) : QWidget(parent), label_(label) {
    label_->setParent(this);
    QSizePolicy policy = label_->sizePolicy();
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setFocusProxy(label_);
    // The line lies on a card and paints the card's colour beneath its text itself: a new text
    // then repaints the line alone, not the card, page and window under it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    label_->installEventFilter(this);
}

QSize LiveLine::sizeHint() const {
    return label_->sizeHint();
}

QSize LiveLine::minimumSizeHint() const {
    return label_->minimumSizeHint();
}

int LiveLine::heightForWidth(int width) const {
    return label_->heightForWidth(width);
}

bool LiveLine::fitsOneLine() {
    const QString text = label_->text();
    if (text.contains(QLatin1Char('\n'))) return false;
    // A pixel or two of slack for the wrapped layout's own rounding.
    const int room = label_->contentsRect().width() - 2 * label_->margin() - 2;
    return glyphs_.width(text, label_->font()) <= room;
}

std::optional<QPointF> LiveLine::oneLineOrigin() {
    const QLabel& l = *label_;
    const Qt::Alignment align = l.alignment();
    // A label indents its text when asked to, or by default inside a frame.
    const bool indented = l.indent() > 0 || (l.indent() < 0 && l.frameWidth() > 0);
    if (l.textFormat() != Qt::PlainText || indented || l.layoutDirection() != Qt::LeftToRight ||
        (align & Qt::AlignHorizontal_Mask) != Qt::AlignLeft ||
        !(align & (Qt::AlignTop | Qt::AlignVCenter)) ||
        // A selectable label paints through a text document of its own.
        (l.textInteractionFlags() &
         (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::TextEditable)) ||
        !LineGlyphs::simple(l.text()) || !fitsOneLine()) {
        return std::nullopt;
    }
    const QRect box = l.contentsRect().adjusted(l.margin(), l.margin(), -l.margin(), -l.margin());
    return QPointF(box.left(),
                   glyphs_.baseline(l.text(), l.font(), box, bool(align & Qt::AlignVCenter)));
}

bool LiveLine::eventFilter(QObject* watched, QEvent* event) {
    if (watched != label_ || event->type() != QEvent::Paint || label_->text().isEmpty()) {
        return false;
    }
    const auto origin = oneLineOrigin();
    if (!origin) return false;
    QPainter painter(label_);
    painter.setPen(labelTextColor(*label_));
    glyphs_.draw(painter, *origin, label_->text(), label_->font());
    return true;
}

bool LiveLine::event(QEvent* event) {
    if (event->type() == QEvent::LayoutRequest) {
        // Most new texts still fit on the one line the line already has: a plain measure of
        // the text says so without the wrapped layout, which cost more than drawing it.
        const bool oneLine = fitsOneLine();
        if (oneLine && oneLineHeight_ == height() && oneLineFont_ == label_->font()) return true;
        const int needed = heightForWidth(width());
        if (oneLine) {
            oneLineHeight_ = needed;
            oneLineFont_ = label_->font();
        }
        if (needed != height()) updateGeometry();
        return true;
    }
    return QWidget::event(event);
}

void LiveLine::paintEvent(QPaintEvent* event) {
    QPainter(this).fillRect(event->rect(), theme::cardFill);
}

void LiveLine::resizeEvent(QResizeEvent*) {
    label_->setGeometry(rect());
}

}  // namespace tw::app::ui
