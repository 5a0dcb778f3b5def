// Scheme generation from the seed colour: tones are lightness, hue follows the seed.
#include "app/main/color_scheme.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tw::app {
namespace {

double hueDistance(double a, double b) {
    const double d = std::fmod(std::abs(a - b), 360);
    return d > 180 ? 360 - d : d;
}

TEST(ColorScheme, ToneIsLightnessAndHueIsKept) {
    const TonalPalette palette(250, 48);
    for (double tone : {10.0, 20.0, 40.0, 60.0, 80.0, 90.0, 99.0}) {
        const Lch lch = toLch(palette.tone(tone));
        EXPECT_NEAR(lch.l, tone, 0.8) << tone;
        if (lch.c > 3) {
            EXPECT_LT(hueDistance(lch.h, 250), 3) << tone;
        }
    }
    EXPECT_EQ(palette.tone(100), QColor(255, 255, 255));
    EXPECT_EQ(palette.tone(0), QColor(0, 0, 0));
}

TEST(ColorScheme, FromSeed) {
    const QColor seed(0x1F, 0x4E, 0x79);
    const QColor surface(0xF3, 0xF1, 0xEC);
    const ColorScheme s = ColorScheme::fromSeed(seed, surface);
    const Lch seedLch = toLch(seed);
    EXPECT_EQ(s.surface, surface);
    EXPECT_NEAR(toLch(s.primary).l, 40, 0.8);
    EXPECT_LT(hueDistance(toLch(s.primary).h, seedLch.h), 3);
    EXPECT_NEAR(toLch(s.primaryContainer).l, 90, 0.8);
    EXPECT_EQ(s.onPrimary, QColor(255, 255, 255));
    EXPECT_LT(toLch(s.secondary).c, toLch(s.primary).c);
    EXPECT_LT(toLch(s.onSurface).c, 6);
    EXPECT_LT(hueDistance(toLch(s.error).h, 40), 25);  // a red, whatever the seed

    // Without a surface colour the scheme makes its own near-white one.
    EXPECT_NEAR(toLch(ColorScheme::fromSeed(seed).surface).l, 99, 0.8);
}

}  // namespace
}  // namespace tw::app
