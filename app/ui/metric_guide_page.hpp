// The metric guide: fixed prose on where the numbers of a run come from and how each metric is
// defined, one card per topic.
#pragma once

#include <QWidget>
#include <span>

namespace tw::app::ui {

class PageColumn;

struct GuideSection {
    const char* title;
    const char* body;  // paragraphs separated by blank lines
};

// The guide's ten topics, in reading order.
std::span<const GuideSection> guideSections();

class MetricGuidePage : public QWidget {
    Q_OBJECT

  public:
    explicit MetricGuidePage(QWidget* parent = nullptr);

  Q_SIGNALS:
    // The user asked to leave the page (back button, Esc or Alt+Left).
    void backRequested();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    PageColumn* column_;
};

}  // namespace tw::app::ui
