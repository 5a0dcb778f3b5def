// A wrapped line of text that changes many times a second (the live counts of a run): a new text
// repaints the line alone, and the page around it is laid out again only when its height changes.
// While the text is one plain line the line draws it itself.
#pragma once

#include <QFont>
#include <QLabel>
#include <QWidget>
#include <optional>

#include "app/ui/line_glyphs.hpp"

namespace tw::app::ui {

class LiveLine : public QWidget {
    Q_OBJECT

  public:
    // The line shows `label`, which it owns and places over its whole area.
    explicit LiveLine(QLabel* label, QWidget* parent = nullptr);

    QLabel* label() const { return label_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

  protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    // A label's new text asks its parent for a new layout. A label inside a box layout would
    // re-lay the whole page, on every sample; here the request stops at this widget, which
    // passes it on only when the text no longer fits the height it was given.
    QLabel* label_;
    // The height of one line of the label's text at the current font, once measured.
    int oneLineHeight_ = -1;
    QFont oneLineFont_;

    // The label's text drawn from kept glyphs while it is one plain line: the label's own
    // paint lays the text out for wrapping and shapes it again at every new text.
    LineGlyphs glyphs_;

    bool fitsOneLine();
    // Where the label's own paint would put its one line, when this line can draw it instead.
    std::optional<QPointF> oneLineOrigin();
};

}  // namespace tw::app::ui
