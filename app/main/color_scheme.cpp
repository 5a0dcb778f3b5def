// Colour scheme generation from a seed colour.
#include "app/main/color_scheme.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tw::app {

namespace {

// D65 white point.
constexpr double whiteX = 95.047, whiteY = 100.0, whiteZ = 108.883;

// Undoes the sRGB transfer curve for a channel in 0..1: a short straight part near black, then a
// power curve. A channel of 0.5 becomes about 0.214.
double toLinear(double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

double fromLinear(double linear) {
    // Colours out of gamut can arrive here with negative values. They take the straight branch, so
    // pow never sees a negative base, which would give NaN.
    return linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

double labF(double t) {
    // e is where the cube root and the straight part meet, and labFInverse has to use the same
    // pair of constants to undo this function.
    constexpr double e = 216.0 / 24389.0, k = 24389.0 / 27.0;
    return t > e ? std::cbrt(t) : (k * t + 16) / 116;
}

double labFInverse(double f) {
    constexpr double e = 216.0 / 24389.0, k = 24389.0 / 27.0;
    const double cube = f * f * f;
    // The cube is tested, not f, so both directions switch at the same point. Black has f = 16 /
    // 116, which gives exactly 0.
    return cube > e ? cube : (116 * f - 16) / k;
}

// sRGB channels (0..1, possibly outside when out of gamut) of an LCh colour.
void lchToRgb(double l, double c, double hDegrees, double rgb[3]) {
    const double h = hDegrees * std::numbers::pi / 180;
    const double a = c * std::cos(h), b = c * std::sin(h);
    // Reverses the L, a and b formulas of toLch. For l = 40, fy is 56 / 116, about 0.483, and its
    // cube gives a relative luminance near 0.113.
    const double fy = (l + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
    const double x = whiteX * labFInverse(fx) / 100, y = whiteY * labFInverse(fy) / 100,
                 z = whiteZ * labFInverse(fz) / 100;
    const double lr = 3.2404542 * x - 1.5371385 * y - 0.4985314 * z;
    const double lg = -0.9692660 * x + 1.8760108 * y + 0.0415560 * z;
    const double lb = 0.0556434 * x - 0.2040259 * y + 1.0572252 * z;
    rgb[0] = fromLinear(lr);
    rgb[1] = fromLinear(lg);
    rgb[2] = fromLinear(lb);
}

bool inGamut(const double rgb[3]) {
    // Rounding in the matrices can put white a hair above 1; without slack such a colour would
    // needlessly lose chroma.
    constexpr double slack = 1e-4;
    return std::all_of(rgb, rgb + 3, [](double v) { return v >= -slack && v <= 1 + slack; });
}

QColor rgbColor(const double rgb[3]) {
    auto channel = [](double v) { return std::clamp(int(std::lround(v * 255)), 0, 255); };
    return QColor(channel(rgb[0]), channel(rgb[1]), channel(rgb[2]));
}

}  // namespace

Lch toLch(const QColor& color) {
    const double r = toLinear(color.redF()), g = toLinear(color.greenF()),
                 b = toLinear(color.blueF());
    const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) * 100;
    const double y = (0.2126729 * r + 0.7151522 * g + 0.0721750 * b) * 100;
    const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) * 100;
    const double fx = labF(x / whiteX), fy = labF(y / whiteY), fz = labF(z / whiteZ);
    const double l = 116 * fy - 16, a = 500 * (fx - fy), bb = 200 * (fy - fz);
    double h = std::atan2(bb, a) * 180 / std::numbers::pi;
    // atan2 yields -180..180 degrees, so -30 becomes 330.
    if (h < 0) h += 360;
    return {l, std::hypot(a, bb), h};
}

QColor TonalPalette::tone(double tone) const {
    double rgb[3];
    lchToRgb(tone, chroma_, hue_, rgb);
    if (inGamut(rgb)) return rgbColor(rgb);
    // Keep lightness and hue, give up chroma until the colour fits.
    double low = 0, high = chroma_;
    // Bisection: low holds the highest chroma found to fit, starting from grey, and high one that
    // does not. Forty halvings shrink a range of 84 to below 1e-10, far finer than an 8-bit
    // channel.
    for (int i = 0; i < 40; ++i) {
        const double mid = (low + high) / 2;
        lchToRgb(tone, mid, hue_, rgb);
        (inGamut(rgb) ? low : high) = mid;
    }
    // The last trial may have been rejected, so rgb is computed again from low.
    lchToRgb(tone, low, hue_, rgb);
    return rgbColor(rgb);
}

ColorScheme ColorScheme::fromSeed(QColor seed, std::optional<QColor> surface) {
    const Lch s = toLch(seed);
    // A dull seed is lifted to chroma 48 so the primary colour stays recognisable; one with chroma
    // 70 keeps it.
    const TonalPalette primary(s.h, std::max(48.0, s.c));
    const TonalPalette secondary(s.h, 16);
    // The hue wraps at the full circle: 330 + 60 gives 30.
    const TonalPalette tertiary(std::fmod(s.h + 60, 360), 24);
    const TonalPalette neutral(s.h, 4);
    const TonalPalette neutralVariant(s.h, 8);
    // Fixed hue and chroma keep errors red whatever the seed.
    const TonalPalette error(25, 84);

    ColorScheme c;
    // Each role and its "on" partner lie far apart in lightness, 40 against 100 or 90 against 10,
    // which keeps text readable for any seed hue.
    c.primary = primary.tone(40);
    c.onPrimary = primary.tone(100);
    c.primaryContainer = primary.tone(90);
    c.onPrimaryContainer = primary.tone(10);
    c.secondary = secondary.tone(40);
    c.onSecondary = secondary.tone(100);
    c.secondaryContainer = secondary.tone(90);
    c.onSecondaryContainer = secondary.tone(10);
    c.tertiary = tertiary.tone(40);
    c.onTertiary = tertiary.tone(100);
    c.tertiaryContainer = tertiary.tone(90);
    c.onTertiaryContainer = tertiary.tone(10);
    c.error = error.tone(40);
    c.onError = error.tone(100);
    c.errorContainer = error.tone(90);
    c.onErrorContainer = error.tone(10);
    c.background = neutral.tone(99);
    c.onBackground = neutral.tone(10);
    // Only the surface itself is replaced. onSurface stays at tone 10, so a surface passed in must
    // be light for its text to be readable.
    c.surface = surface.value_or(neutral.tone(99));
    c.onSurface = neutral.tone(10);
    c.surfaceVariant = neutralVariant.tone(90);
    c.onSurfaceVariant = neutralVariant.tone(30);
    c.outline = neutralVariant.tone(50);
    c.outlineVariant = neutralVariant.tone(80);
    c.shadow = neutral.tone(0);
    c.inverseSurface = neutral.tone(20);
    c.onInverseSurface = neutral.tone(95);
    c.inversePrimary = primary.tone(80);
    return c;
}

}  // namespace tw::app
