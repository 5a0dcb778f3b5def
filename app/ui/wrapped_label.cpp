// Wrapped plain text whose height for a width is remembered, and the same text made selectable
// for copying.
#include "app/ui/wrapped_label.hpp"

#include <QEvent>

namespace tw::app::ui {

// heightForWidth() answers from four remembered widths and measures only on a miss. A changed text
// is noticed by comparison at the next query, while event() empties the memory when the look
// changes.
WrappedLabel::WrappedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
}

SelectableLabel::SelectableLabel(QWidget* parent) : WrappedLabel(parent) {
    setTextInteractionFlags(Qt::TextSelectableByMouse);
}

int WrappedLabel::heightForWidth(int width) const {
    if (fitText_ != text()) {
        fitText_ = text();
        fits_.fill({});
    }
    for (const Fit& fit : fits_) {
        if (fit.width == width) return fit.height;
    }
    const int height = QLabel::heightForWidth(width);
    // A fifth width overwrites the oldest entry.
    fits_[nextFit_] = {width, height};
    nextFit_ = (nextFit_ + 1) % fits_.size();
    return height;
}

bool WrappedLabel::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::FontChange:
        case QEvent::StyleChange:
        case QEvent::ContentsRectChange:
        case QEvent::LayoutDirectionChange:
        case QEvent::Polish:
            // Emptied before the base class handles the event, so a measurement made during that
            // handling is fresh.
            fits_.fill({});
            break;
        default:
            break;
    }
    return QLabel::event(event);
}

}  // namespace tw::app::ui
