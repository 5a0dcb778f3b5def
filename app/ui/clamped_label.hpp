// A wrapped text that keeps to a fixed number of lines and ends the last one with an ellipsis
// when the text needs more; the full text stays available as tooltip and accessible name.
#pragma once

#include <QLabel>
#include <QString>

namespace tw::app::ui {

class ClampedLabel : public QLabel {
    Q_OBJECT

  public:
    explicit ClampedLabel(int maxLines, QWidget* parent = nullptr);

    void setFullText(const QString& text);
    QString fullText() const { return full_; }
    // The text cut to `maxLines` lines of `width` pixels in `font`, lines joined with "\n".
    static QString clamp(const QString& text, const QFont& font, int width, int maxLines);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void reflow();

    int maxLines_;
    QString full_;
};

}  // namespace tw::app::ui
