// The few-lines label: text that fits is shown whole, longer text ends its last line in an
// ellipsis, and the full text stays readable to tooltips and screen readers.
#include "app/ui/clamped_label.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFontMetrics>

namespace tw::app::ui {
namespace {

// Tests the cutting in two ways: directly through the static clamp with a fixed pixel size, and
// through a shown label that is resized and then read back. Expected widths and heights come from
// font metrics rather than fixed pixel counts.
TEST(ClampedLabel, CutsToItsLinesWithAnEllipsis) {
    QFont font;
    font.setPixelSize(12);
    const QFontMetrics fm(font);
    const QString address = QStringLiteral("https://node-with-a-rather-long-name.example:8443");
    const QString chinese = QStringLiteral("地址由中心代为连接，本机不保存。");
    const QString many = QString(address + QLatin1Char(' ')).repeated(6).trimmed();
    // The third width is half the text plus 20 pixels, so the text needs two lines and fits in
    // them without a cut, whatever font is in use.
    struct Case {
        QString text;
        int width;
        int lines;  // of the shown text
        bool cut;
    } cases[] = {
        {address, 2000, 1, false},
        {chinese, 2000, 1, false},
        {chinese, fm.horizontalAdvance(chinese) / 2 + 20, 2, false},
        {many, 200, 2, true},
        {chinese.repeated(4), 120, 2, true},
        {QString(), 100, 1, false},
    };
    for (const Case& c : cases) {
        const QString shown = ClampedLabel::clamp(c.text, font, c.width, 2);
        const QStringList lines = shown.split(QLatin1Char('\n'));
        EXPECT_EQ(lines.size(), c.lines) << shown.toStdString();
        for (const QString& line : lines) {
            // The limit covers the elided line too, so the ellipsis itself has to fit.
            EXPECT_LE(fm.horizontalAdvance(line), c.width) << line.toStdString();
        }
        EXPECT_EQ(shown.endsWith(QChar(0x2026)), c.cut) << shown.toStdString();
        // Blanks are dropped on both sides because clamp trims them where a line breaks; all other
        // characters must survive.
        if (!c.cut) {
            EXPECT_EQ(QString(shown).remove(QLatin1Char('\n')).remove(' '),
                      QString(c.text).remove(' '));
        }
    }
}

TEST(ClampedLabel, KeepsTheFullTextForReadersAndGrowsOnlyToItsLines) {
    ClampedLabel label(2);
    const QString text = QStringLiteral("https://node.example:8443/").repeated(8);
    label.setFullText(text);
    EXPECT_EQ(label.accessibleName(), text);
    EXPECT_EQ(label.toolTip(), text);
    const int line = label.fontMetrics().lineSpacing();
    EXPECT_EQ(label.heightForWidth(4000), line);
    EXPECT_EQ(label.heightForWidth(150), 2 * line);
    label.show();
    // The resize leads to the reflow, and the events are processed before the shown text is read.
    label.resize(150, label.heightForWidth(150));
    QCoreApplication::processEvents();
    // One break means two lines, the maximum given to the constructor.
    EXPECT_EQ(label.text().count(QLatin1Char('\n')), 1);
    EXPECT_TRUE(label.text().endsWith(QChar(0x2026)));
}

}  // namespace
}  // namespace tw::app::ui
