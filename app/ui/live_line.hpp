// A wrapped line of text that changes many times a second (the live counts of a run): a new text
// repaints the line alone, and the page around it is laid out again only when its height changes.
#pragma once

#include <QFont>
#include <QLabel>
#include <QWidget>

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

    bool fitsOneLine() const;
};

}  // namespace tw::app::ui
