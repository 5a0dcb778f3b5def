// The help text under a form field: shown in full when it fits on one line, otherwise cut to one
// line with an ellipsis and expanded or collapsed by a click (or Space/Enter when focused).
#pragma once

#include <QFont>
#include <QString>
#include <QWidget>

namespace tw::app::ui {

class ExpandableHint : public QWidget {
    Q_OBJECT

  public:
    explicit ExpandableHint(const QString& text = {}, QWidget* parent = nullptr);

    QString text() const { return text_; }
    // A different text starts collapsed again.
    void setText(const QString& text);

    bool expanded() const { return expanded_; }
    // The text does not fit on one line at the current width, so a click toggles it.
    bool tappable() const { return tappable_; }
    void toggle();

    // What an accessibility client is told a click will do ("" when the hint is plain text).
    QString actionHint() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

  Q_SIGNALS:
    void expandedChanged(bool expanded);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void updateTappable();
    int lineAdvance() const;
    int lineCount(int textWidth) const;

    QString text_;
    bool expanded_ = false;
    bool tappable_ = false;
};

// Whether `text` set in `font` needs more than one line at `maxWidth` logical pixels. A width
// that is not a finite number above 0 (no width limit yet) never counts as exceeded.
bool exceedsOneLine(const QFont& font, const QString& text, double maxWidth);

}  // namespace tw::app::ui
