// A light colour scheme generated from one seed colour: tonal palettes of the seed's hue whose
// tones are perceptual lightness (CIE L*), mapped to the roles that screens paint with.
#pragma once

#include <QColor>
#include <optional>

namespace tw::app {

// One hue and chroma at every lightness; colours out of the sRGB gamut lose chroma, not hue.
class TonalPalette {
  public:
    TonalPalette(double hue, double chroma) : hue_(hue), chroma_(chroma) {}
    // The colour of this palette at `tone` (0 black .. 100 white).
    QColor tone(double tone) const;
    double hue() const { return hue_; }
    double chroma() const { return chroma_; }

  private:
    double hue_;
    double chroma_;
};

// Lightness (L*), chroma and hue (degrees) of a colour in CIE LCh(ab).
struct Lch {
    double l = 0;
    double c = 0;
    double h = 0;
};
Lch toLch(const QColor& color);

struct ColorScheme {
    QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
    QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    QColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
    QColor error, onError, errorContainer, onErrorContainer;
    QColor background, onBackground;
    QColor surface, onSurface, surfaceVariant, onSurfaceVariant;
    QColor outline, outlineVariant, shadow;
    QColor inverseSurface, onInverseSurface, inversePrimary;

    // The light scheme of `seed`, with `surface` replacing the generated surface when given.
    static ColorScheme fromSeed(QColor seed, std::optional<QColor> surface = std::nullopt);
};

}  // namespace tw::app
