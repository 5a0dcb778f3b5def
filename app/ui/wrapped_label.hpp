// Wrapped plain text whose height for a width is remembered, and the same text made selectable
// for copying.
#pragma once

#include <QLabel>
#include <QString>
#include <array>

namespace tw::app::ui {

class WrappedLabel : public QLabel {
    Q_OBJECT

  public:
    explicit WrappedLabel(QWidget* parent = nullptr);

    int heightForWidth(int width) const override;

  protected:
    bool event(QEvent* event) override;

  private:
    struct Fit {
        int width = -1;
        int height = 0;
    };
    // Box layouts ask every wrapped label for its height at each pass, and a label answers by
    // laying out its text again (a selectable one its whole text document, which also repaints
    // it). A live run re-lays the page at every sample, so the answers are kept until the text
    // or its look changes.
    mutable QString fitText_;
    mutable std::array<Fit, 4> fits_{};
    mutable std::size_t nextFit_ = 0;
};

// A wrapped text the user can select with the mouse and copy.
class SelectableLabel : public WrappedLabel {
    Q_OBJECT

  public:
    explicit SelectableLabel(QWidget* parent = nullptr);
};

}  // namespace tw::app::ui
