// One line of plain text drawn from glyphs kept per character, for texts that change many times a
// second (a live run's metric chips and count line). Drawing such a text the usual way shapes it
// again at every paint, which cost more than putting its glyphs on the screen; their characters
// come from a small set (digits, units, a few labels), so each one is looked up once per font.
#pragma once

#include <QChar>
#include <QColor>
#include <QFont>
#include <QHash>
#include <QPointF>
#include <QRawFont>
#include <QRect>
#include <QString>
#include <optional>
#include <vector>

class QLabel;
class QPainter;

namespace tw::app::ui {

class LineGlyphs {
  public:
    // Whether `text` reads the same drawn one character after another: no line break and no
    // character that joins, combines with its neighbour or runs right to left (those need the
    // full text layout). Texts that fail are drawn the usual way by draw().
    static bool simple(const QString& text);

    // The width of `text` on one line in `font`, in the font's logical pixels.
    qreal width(const QString& text, const QFont& font);
    // Where the baseline of `text` lies when the text layout sets it on one line at the top of
    // `box`, or centred in its height: below the tallest of the fonts its characters come from.
    qreal baseline(const QString& text, const QFont& font, const QRect& box, bool centred);
    // Draws `text` with its baseline starting at `origin`, in the painter's pen colour.
    void draw(QPainter& painter, QPointF origin, const QString& text, const QFont& font);

  private:
    struct Glyph {
        int font = -1;  // index into fonts_; -1 when the character needs the full layout
        quint32 index = 0;
        qreal advance = 0;
    };
    void use(const QFont& font);
    // Whether `text` can be drawn from kept glyphs, with its glyphs placed in laid_. A chip
    // measures, centres and draws the same text in turn, so the last text's placing is kept.
    bool prepare(const QString& text);
    Glyph glyph(QChar c, QChar::Script script);
    // How much closer (or further) the font sets `b` after `a` than their own advances say;
    // none when the pair becomes one glyph.
    std::optional<qreal> kerning(QChar a, QChar b, QChar::Script script);
    int fontIndex(const QRawFont& raw);

    QFont font_;
    bool hasFont_ = false;
    QHash<quint32, Glyph> glyphs_;  // by script and character
    QHash<quint64, std::optional<qreal>> kerning_;
    // The fonts the characters came from: the first family, or a fallback for what it lacks.
    std::vector<QRawFont> fonts_;

    struct Placed {
        int font;
        quint32 index;
        qreal x;
    };
    struct Laid {
        bool drawable = false;
        std::vector<Placed> glyphs;
        qreal width = 0;
        qreal ascent = 0;  // of the tallest font among its glyphs and the font's own
        qreal descent = 0;
    };
    QString laidText_;
    bool laidOut_ = false;
    Laid laid_;
};

// The colour a label's style draws its text in: its palette in its current state.
QColor labelTextColor(const QLabel& label);

}  // namespace tw::app::ui
