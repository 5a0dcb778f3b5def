// One line of plain text drawn from glyphs kept per character.
#include "app/ui/line_glyphs.hpp"

#include <QGlyphRun>
#include <QLabel>
#include <QPainter>
#include <QStyleOption>
#include <QTextLayout>
#include <algorithm>

namespace tw::app::ui {

namespace {

// The scripts drawn from kept glyphs. Each comes with a letter and a space to set before a
// character so that the layout shapes the character in that script, and whether its letters
// sit on their fixed advances (ideographs, kana) or may be kerned or joined by the font.
struct ScriptTraits {
    QChar::Script script;
    const char16_t* context;
    bool fixedAdvance;
};
constexpr ScriptTraits drawnScripts[] = {
    {QChar::Script_Latin, u"a ", false},    {QChar::Script_Greek, u"α ", false},
    {QChar::Script_Cyrillic, u"а ", false}, {QChar::Script_Han, u"一 ", true},
    {QChar::Script_Hiragana, u"あ ", true}, {QChar::Script_Katakana, u"ア ", true},
    {QChar::Script_Bopomofo, u"ㄅ ", true},
};

const ScriptTraits* traitsOf(QChar::Script script) {
    for (const ScriptTraits& t : drawnScripts) {
        if (t.script == script) return &t;
    }
    return nullptr;
}

// The context for a character of `script`; nothing for a text with no letters at all.
QString contextOf(QChar::Script script) {
    const ScriptTraits* t = traitsOf(script);
    return t ? QString::fromUtf16(t->context) : QString();
}

// Spaces and the letters of some scripts sit on their fixed advances; other neighbours (Latin
// letters, digits, punctuation) may be kerned or joined by the font.
bool fixedAdvance(QChar c) {
    if (c.isSpace()) return true;
    const ScriptTraits* t = traitsOf(c.script());
    return t && t->fixedAdvance;
}

// The glyphs of a text as the layout sets it on one line, across the fonts it draws from, in
// order from the left.
struct ShapedGlyph {
    qreal x;
    quint32 index;
    QRawFont font;
};
struct Shaped {
    std::vector<ShapedGlyph> glyphs;
    qreal width = 0;
};

Shaped shape(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    layout.setCacheEnabled(false);
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    Shaped shaped;
    if (!line.isValid()) return shaped;
    shaped.width = line.horizontalAdvance();
    for (const QGlyphRun& run : layout.glyphRuns()) {
        const QList<quint32> indexes = run.glyphIndexes();
        const QList<QPointF> positions = run.positions();
        for (qsizetype i = 0; i < indexes.size(); ++i) {
            shaped.glyphs.push_back({positions[i].x(), indexes[i], run.rawFont()});
        }
    }
    // The layout hands out one run per font, so a line that mixes fonts comes back grouped by
    // font; a left-to-right line is put back in order by position.
    std::stable_sort(shaped.glyphs.begin(), shaped.glyphs.end(),
                     [](const ShapedGlyph& a, const ShapedGlyph& b) { return a.x < b.x; });
    return shaped;
}

}  // namespace

bool LineGlyphs::simple(const QString& text) {
    for (const QChar c : text) {
        if (c.isSurrogate() || c.isMark() || c.category() == QChar::Separator_Line ||
            c.category() == QChar::Separator_Paragraph || c.category() == QChar::Other_Control ||
            c.category() == QChar::Other_Format) {
            return false;
        }
        if (c.script() != QChar::Script_Common && !traitsOf(c.script())) return false;
        switch (c.direction()) {
            case QChar::DirL:
            case QChar::DirWS:
            case QChar::DirEN:
            case QChar::DirES:
            case QChar::DirET:
            case QChar::DirCS:
            case QChar::DirON:
                break;
            default:
                return false;
        }
    }
    return true;
}

void LineGlyphs::use(const QFont& font) {
    if (hasFont_ && font == font_) return;
    font_ = font;
    hasFont_ = true;
    glyphs_.clear();
    kerning_.clear();
    fonts_.clear();
    laidOut_ = false;
}

int LineGlyphs::fontIndex(const QRawFont& raw) {
    std::size_t i = 0;
    while (i < fonts_.size() && !(fonts_[i] == raw)) ++i;
    if (i == fonts_.size()) fonts_.push_back(raw);
    return int(i);
}

LineGlyphs::Glyph LineGlyphs::glyph(QChar c, QChar::Script script) {
    const quint32 key = (quint32(script) << 16) | c.unicode();
    if (auto it = glyphs_.constFind(key); it != glyphs_.cend()) return *it;
    // Laid out once, after a letter of its script: the layout picks the font that has the
    // character (the first family or a fallback) and the glyph it takes in that script (a
    // digit may look different among Latin letters than among ideographs), and says how far
    // the pen moves after it.
    Glyph g;
    const QString context = contextOf(script);
    const Shaped shaped = shape(context + c, font_);
    if (shaped.glyphs.size() == std::size_t(context.size()) + 1) {
        const ShapedGlyph& last = shaped.glyphs.back();
        g.font = fontIndex(last.font);
        g.index = last.index;
        g.advance = shaped.width - last.x;
    }
    glyphs_.insert(key, g);
    return g;
}

std::optional<qreal> LineGlyphs::kerning(QChar a, QChar b, QChar::Script script) {
    if (fixedAdvance(a) || fixedAdvance(b)) return 0.0;
    const quint64 key = (quint64(script) << 32) | (quint64(a.unicode()) << 16) | b.unicode();
    if (auto it = kerning_.constFind(key); it != kerning_.cend()) return *it;
    // The pair laid out together, once: where the second glyph lands against the first one's
    // own advance.
    std::optional<qreal> shift;
    const QString context = contextOf(script);
    const Shaped shaped = shape(context + a + b, font_);
    const Glyph first = glyph(a, script);
    const Glyph second = glyph(b, script);
    const std::size_t n = shaped.glyphs.size();
    if (n == std::size_t(context.size()) + 2 && shaped.glyphs[n - 2].index == first.index &&
        shaped.glyphs[n - 1].index == second.index) {
        shift = shaped.glyphs[n - 1].x - shaped.glyphs[n - 2].x - first.advance;
    }
    kerning_.insert(key, shift);
    return shift;
}

bool LineGlyphs::prepare(const QString& text) {
    if (laidOut_ && text == laidText_) return laid_.drawable;
    laidText_ = text;
    laidOut_ = true;
    laid_.drawable = false;
    laid_.glyphs.clear();
    laid_.width = 0;
    if (!simple(text)) return false;
    // Digits, spaces and punctuation are shaped in the script of the letters before them, or
    // of the first letters after them at the start of the text.
    std::vector<QChar::Script> scripts;
    scripts.reserve(std::size_t(text.size()));
    QChar::Script current = QChar::Script_Common;
    for (const QChar c : text) {
        if (c.script() != QChar::Script_Common) current = c.script();
        scripts.push_back(current);
    }
    if (!scripts.empty() && scripts.front() == QChar::Script_Common) {
        const auto first = std::find_if(scripts.begin(), scripts.end(),
                                        [](QChar::Script s) { return s != QChar::Script_Common; });
        if (first != scripts.end()) std::fill(scripts.begin(), first, *first);
    }
    const QFontMetricsF metrics(font_);
    laid_.ascent = metrics.ascent();
    laid_.descent = metrics.descent();
    qreal x = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar::Script script = scripts[std::size_t(i)];
        const Glyph g = glyph(text[i], script);
        if (g.font < 0) return false;
        if (i > 0) {
            const auto shift = kerning(text[i - 1], text[i], script);
            if (!shift) return false;
            x += *shift;
        }
        laid_.glyphs.push_back({g.font, g.index, x});
        x += g.advance;
        const QRawFont& raw = fonts_[std::size_t(g.font)];
        laid_.ascent = std::max(laid_.ascent, raw.ascent());
        laid_.descent = std::max(laid_.descent, raw.descent());
    }
    laid_.width = x;
    laid_.drawable = true;
    return true;
}

qreal LineGlyphs::width(const QString& text, const QFont& font) {
    use(font);
    if (!prepare(text)) return QFontMetricsF(font).horizontalAdvance(text);
    return laid_.width;
}

qreal LineGlyphs::baseline(const QString& text, const QFont& font, const QRect& box, bool centred) {
    use(font);
    const bool drawable = prepare(text);
    qreal ascent = laid_.ascent;
    qreal descent = laid_.descent;
    if (!drawable) {
        QTextLayout layout(text, font);
        layout.beginLayout();
        const QTextLine line = layout.createLine();
        layout.endLayout();
        ascent = line.ascent();
        descent = line.descent();
    }
    const qreal top = centred ? (box.height() - (ascent + descent)) / 2 : 0;
    return box.top() + top + ascent;
}

void LineGlyphs::draw(QPainter& painter, QPointF origin, const QString& text, const QFont& font) {
    use(font);
    if (!prepare(text)) {
        painter.setFont(font);
        painter.drawText(origin, text);
        return;
    }
    // Runs of characters from the same font.
    QList<quint32> indexes;
    QList<QPointF> positions;
    int runFont = -1;
    const auto flush = [&] {
        if (indexes.isEmpty()) return;
        QGlyphRun run;
        run.setRawFont(fonts_[std::size_t(runFont)]);
        run.setGlyphIndexes(indexes);
        run.setPositions(positions);
        painter.drawGlyphRun(origin, run);
        indexes.clear();
        positions.clear();
    };
    for (const Placed& g : laid_.glyphs) {
        if (g.font != runFont) {
            flush();
            runFont = g.font;
        }
        indexes.push_back(g.index);
        positions.push_back(QPointF(g.x, 0));
    }
    flush();
}

QColor labelTextColor(const QLabel& label) {
    QStyleOption option;
    option.initFrom(&label);
    return option.palette.color(label.foregroundRole());
}

}  // namespace tw::app::ui
