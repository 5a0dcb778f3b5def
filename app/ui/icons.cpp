// Vector icons painted on a 24-unit grid and scaled to whatever size and pixel ratio is asked.
#include "app/ui/icons.hpp"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>

namespace tw::app::ui {

namespace {

// Glyphs are stroked or filled in coordinates of a 24 by 24 square, and an icon engine maps that
// square onto the requested rectangle. Painting and pixmap requests both end in the engine's
// paint, which picks the colour, sets up the transform and then calls the drawing routine. That
// routine takes its colour from the painter's current pen, so the pen must be set before the call.
// It leaves pen and brush changed, and the engine's save and restore undo this for the caller.
void drawGlyph(QPainter& p, Glyph glyph) {
    QPen pen = p.pen();
    pen.setWidthF(2.0);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Taken before any case switches to Qt::NoPen, because filled dots still need the colour once
    // the pen that carried it is gone.
    const QColor color = pen.color();
    switch (glyph) {
        case Glyph::Handset:
            p.drawRoundedRect(QRectF(6.5, 2.5, 11, 19), 2.5, 2.5);
            p.drawLine(QPointF(10.5, 18), QPointF(13.5, 18));
            break;
        case Glyph::Server:
            p.drawRoundedRect(QRectF(3.5, 3.5, 17, 7), 1.5, 1.5);
            p.drawRoundedRect(QRectF(3.5, 13.5, 17, 7), 1.5, 1.5);
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawEllipse(QPointF(7.5, 7), 1.2, 1.2);
            p.drawEllipse(QPointF(7.5, 17), 1.2, 1.2);
            break;
        case Glyph::History: {
            // An arc almost all the way round, its arrow head at the open end, and clock hands.
            QPainterPath arc;
            arc.arcMoveTo(QRectF(3.5, 3.5, 17, 17), 160);
            // Qt measures angles counterclockwise, so the negative sweep runs clockwise from 160
            // to -140 degrees, leaving a 60-degree gap on the left.
            arc.arcTo(QRectF(3.5, 3.5, 17, 17), 160, -300);
            p.drawPath(arc);
            const QPointF tip = arc.pointAtPercent(0);
            p.drawLine(tip, tip + QPointF(-2.6, -2.2));
            p.drawLine(tip, tip + QPointF(2.8, -1.2));
            p.drawLine(QPointF(12, 8), QPointF(12, 12.5));
            p.drawLine(QPointF(12, 12.5), QPointF(15, 14.5));
            break;
        }
        case Glyph::Close:
            p.drawLine(QPointF(6.5, 6.5), QPointF(17.5, 17.5));
            p.drawLine(QPointF(17.5, 6.5), QPointF(6.5, 17.5));
            break;
        case Glyph::More:
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            for (double y : {5.5, 12.0, 18.5}) p.drawEllipse(QPointF(12, y), 2, 2);
            break;
        case Glyph::Back:
            p.drawLine(QPointF(19, 12), QPointF(5.5, 12));
            p.drawLine(QPointF(11.5, 6), QPointF(5.5, 12));
            p.drawLine(QPointF(5.5, 12), QPointF(11.5, 18));
            break;
    }
}

class GlyphEngine : public QIconEngine {
  public:
    GlyphEngine(Glyph glyph, QColor color) : glyph_(glyph), color_(color) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        QColor color = color_;
        // Replaces the colour's own alpha rather than multiplying it.
        if (mode == QIcon::Disabled) color.setAlphaF(0.38f);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const double side = std::min(rect.width(), rect.height());
        // Centres the square in the rectangle: 32 by 24 gives side 24 and a shift of 4 in x.
        // Translating before scaling keeps that shift in the rectangle's units.
        painter->translate(rect.x() + (rect.width() - side) / 2.0,
                           rect.y() + (rect.height() - side) / 2.0);
        // Pen widths scale too, so the 2-unit stroke becomes 4 units wide at side 48.
        painter->scale(side / 24.0, side / 24.0);
        painter->setPen(QPen(color));
        drawGlyph(*painter, glyph_);
        painter->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override {
        // A 20 by 20 size at scale 2 allocates 40 by 40 pixels; the ratio set next lets painting
        // stay in 20 by 20 coordinates.
        QPixmap pixmap(size * scale);
        pixmap.setDevicePixelRatio(scale);
        // A new pixmap's contents are uninitialised, so it must be cleared before painting.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pixmap;
    }

    QIconEngine* clone() const override { return new GlyphEngine(glyph_, color_); }

  private:
    Glyph glyph_;
    QColor color_;
};

}  // namespace

QIcon glyphIcon(Glyph glyph, QColor color) {
    // QIcon takes ownership of the engine.
    return QIcon(new GlyphEngine(glyph, color));
}

}  // namespace tw::app::ui
