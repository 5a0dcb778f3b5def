// Cutting a wrapped text to a few lines with an ellipsis.
#include "app/ui/clamped_label.hpp"

#include <QEvent>
#include <QFontMetrics>
#include <QTextLayout>
#include <algorithm>
#include <vector>

namespace tw::app::ui {

namespace {

// Wraps the full text at the label's inner width and hands QLabel a shortened copy with explicit
// line breaks, which is why QLabel's own wrapping is off. wrapLines keeps, besides what a line
// shows, the text from that line onwards, so that clamp can fill the last permitted line and elide
// it. reflow uses clamp for display and heightForWidth uses it for measuring, so both arrive at
// the same lines. full_ is the source for both, and a change of text, size or font runs reflow
// again.
struct WrappedLine {
    QString text;  // what the line shows
    QString rest;  // the text from the line's start to the end, breaks turned into blanks
};

// The lines that `text` wraps into at `width`.
std::vector<WrappedLine> wrapLines(const QString& text, const QFont& font, int width) {
    std::vector<WrappedLine> lines;
    const QStringList paragraphs = text.split(QLatin1Char('\n'));
    for (qsizetype p = 0; p < paragraphs.size(); ++p) {
        const QString& paragraph = paragraphs[p];
        // Later paragraphs are joined with blanks so that an elided last line stays one line: for
        // "a\nb\nc" the rest of the first line is "a b c".
        const QString after = paragraphs.mid(p + 1).join(QLatin1Char(' '));
        auto restFrom = [&](qsizetype start) {
            return p + 1 < paragraphs.size() ? paragraph.mid(start) + QLatin1Char(' ') + after
                                             : paragraph.mid(start);
        };
        QTextLayout layout(paragraph, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        bool any = false;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // Setting the width decides how many characters the line takes, so its start and
            // length are read after this.
            line.setLineWidth(width);
            lines.push_back(
                {paragraph.mid(line.textStart(), line.textLength()), restFrom(line.textStart())});
            any = true;
        }
        layout.endLayout();
        // A paragraph without a laid-out line still takes up one empty line.
        if (!any) lines.push_back({QString(), restFrom(0)});
    }
    return lines;
}

}  // namespace

ClampedLabel::ClampedLabel(int maxLines, QWidget* parent)
    : QLabel(parent), maxLines_(std::max(1, maxLines)) {
    // Plain text keeps markup characters in the content from being interpreted.
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QString ClampedLabel::clamp(const QString& text, const QFont& font, int width, int maxLines) {
    // Without a usable width there is nothing to wrap against, so the text comes back uncut.
    if (width <= 0) return text;
    const std::vector<WrappedLine> lines = wrapLines(text, font, width);
    QStringList shown;
    for (const WrappedLine& line : lines) {
        // With maxLines 2 and three wrapped lines, the second takes the rest; with exactly two,
        // both are shown as they are.
        if (int(shown.size()) == maxLines - 1 && lines.size() > size_t(maxLines)) {
            // The last line takes the rest of the text and ends in an ellipsis where it runs out.
            shown << QFontMetrics(font).elidedText(line.rest, Qt::ElideRight, width);
            break;
        }
        QString t = line.text;
        // Blanks where a line was broken take no room on screen.
        while (t.endsWith(QLatin1Char(' '))) t.chop(1);
        shown << t;
    }
    return shown.join(QLatin1Char('\n'));
}

void ClampedLabel::setFullText(const QString& text) {
    if (text == full_) return;
    full_ = text;
    setToolTip(text);
    setAccessibleName(text);
    reflow();
    // The new text may need another height or width, so the parent layout has to ask again.
    updateGeometry();
}

int ClampedLabel::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    const int inner = width - m.left() - m.right();
    // The breaks in the clamped text plus one give the line count, so an empty text still takes
    // one line.
    const int lines = int(clamp(full_, font(), inner, maxLines_).count(QLatin1Char('\n'))) + 1;
    return lines * fontMetrics().lineSpacing() + m.top() + m.bottom();
}

QSize ClampedLabel::sizeHint() const {
    const QMargins m = contentsMargins();
    const int width = fontMetrics().horizontalAdvance(full_) + 1 + m.left() + m.right();
    // The preferred width stops at 40 average characters; longer text grows in height up to the
    // line limit.
    const int bounded = std::min(width, 40 * fontMetrics().averageCharWidth());
    return {bounded, heightForWidth(bounded)};
}

QSize ClampedLabel::minimumSizeHint() const {
    const QMargins m = contentsMargins();
    return {std::min(fontMetrics().horizontalAdvance(full_), 6 * fontMetrics().averageCharWidth()) +
                m.left() + m.right(),
            fontMetrics().lineSpacing() + m.top() + m.bottom()};
}

void ClampedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    reflow();
}

void ClampedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        reflow();
        updateGeometry();
    }
}

void ClampedLabel::reflow() {
    const QString shown = clamp(full_, font(), contentsRect().width(), maxLines_);
    // Setting an unchanged text would trigger a needless layout round on each resize.
    if (shown != text()) QLabel::setText(shown);
}

}  // namespace tw::app::ui
