// Glyphs kept per character draw the same pixels as the full text layout.
#include "app/ui/line_glyphs.hpp"

#include "app/main/theme.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <QImage>
#include <QPainter>

namespace tw::app::ui {
namespace {

// Paints each text twice on a white image, once with QPainter::drawText and once through
// LineGlyphs::draw, and compares the two images pixel for pixel. The first test takes texts that
// pass simple(), across fonts, sizes and device pixel ratios; the second takes texts that fail it,
// which draw() hands back to drawText. Both paints of a pair share one origin and pen, so a
// difference comes from the glyphs or their places.
QImage drawn(qreal ratio, const std::function<void(QPainter&)>& paint) {
    // At ratio 2 this is 840 by 80 device pixels; the ratio is set before the painter opens, so
    // callers still draw in 420 by 40 logical units.
    QImage image(QSize(420, 40) * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(QColor(0x20, 0x30, 0x40));
    paint(painter);
    return image;
}

TEST(LineGlyphs, DrawTheSamePixelsAsTheTextLayout) {
    const QString texts[] = {
        QStringLiteral("已发送 1234"),
        QStringLiteral("当前延迟 0.031 ms"),
        QStringLiteral("完成 598 · 成功 597 · 超时 1"),
        QStringLiteral("探测无应答 12.5%"),
        QStringLiteral("用时 1 分 1 秒"),
        QStringLiteral("P95 延迟 —"),
        QStringLiteral("AVATAR Ty 0.0"),    // kerned pairs
        QStringLiteral("office fifty"),     // pairs a font may join into one glyph
        QStringLiteral("0.0 Ty 延迟 0.0"),  // digits shaped among letters, then ideographs
        QStringLiteral("12 ms · 0.0"),
    };
    // The application's fonts, and the system's own with ideographs from a fallback font.
    QFont themed;
    themed.setFamilies(theme::fontFamilies());
    for (QFont font : {themed, QFontDatabase::systemFont(QFontDatabase::GeneralFont)}) {
        for (const qreal ratio : {1.0, 2.0}) {
            for (const int pixels : {12, 14, 20}) {
                font.setPixelSize(pixels);
                // Kept across the texts of one font, size and ratio, so later texts draw from
                // glyphs that earlier ones left behind. Digits after ideographs must still not
                // pick up the Latin ones, which is why the glyph key holds the script too.
                LineGlyphs glyphs;
                for (const QString& text : texts) {
                    SCOPED_TRACE(text.toStdString() + " in " + font.family().toStdString() +
                                 " at " + std::to_string(pixels) + " px, ratio " +
                                 std::to_string(ratio));
                    // A text failing here would go through drawText on both sides and match
                    // without testing the kept glyphs.
                    ASSERT_TRUE(LineGlyphs::simple(text));
                    // The x of 3.5 falls between device pixels at ratio 1 and on pixel 7 at ratio
                    // 2, so both placements are compared.
                    const QPointF origin(3.5, 28);
                    const QImage expected = drawn(ratio, [&](QPainter& p) {
                        p.setFont(font);
                        p.drawText(origin, text);
                    });
                    const QImage actual =
                        drawn(ratio, [&](QPainter& p) { glyphs.draw(p, origin, text, font); });
                    EXPECT_EQ(actual, expected);
                    // The kept width is a sum of single advances and kerning shifts, so rounding
                    // may part it slightly from the whole-text measure.
                    EXPECT_NEAR(glyphs.width(text, font),
                                QFontMetricsF(font).horizontalAdvance(text), 0.01);
                }
            }
        }
    }
}

TEST(LineGlyphs, TextsThatNeedTheFullLayoutAreDrawnThroughIt) {
    const QString texts[] = {
        QStringLiteral("مرحبا 12"),       // joins and runs right to left
        QStringLiteral("e\u0301"),        // a combining accent
        QStringLiteral("a\nb"),           // a line break
        QStringLiteral("\U0001F600 ok"),  // beyond the basic plane
    };
    const QFont font = QApplication::font();
    LineGlyphs glyphs;
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_FALSE(LineGlyphs::simple(text));
        const QPointF origin(4, 28);
        const QImage expected = drawn(1, [&](QPainter& p) {
            p.setFont(font);
            p.drawText(origin, text);
        });
        EXPECT_EQ(drawn(1, [&](QPainter& p) { glyphs.draw(p, origin, text, font); }), expected);
        // Exact here, since width() returns this same measure when prepare() refuses the text.
        EXPECT_DOUBLE_EQ(glyphs.width(text, font), QFontMetricsF(font).horizontalAdvance(text));
    }
}

}  // namespace
}  // namespace tw::app::ui
