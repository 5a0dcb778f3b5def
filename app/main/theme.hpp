// The application's look: the colour scheme from the seed and surface colours, the colours that
// carry meaning on every screen, the font fallback list, and the styling of fields, cards,
// chips, banners and buttons. Screens mark widgets with a role and the style sheet does the rest.
#pragma once

#include <QColor>
#include <QPalette>
#include <QString>
#include <QStringList>

#include "app/main/color_scheme.hpp"

class QApplication;
class QWidget;

namespace tw::app::theme {

inline const QColor seed{0x1F, 0x4E, 0x79};
inline const QColor surface{0xF3, 0xF1, 0xEC};
inline const QColor screenBackground{0xF3, 0xF1, 0xEC};
inline const QColor fieldFill{0xFF, 0xFC, 0xF7};
inline const QColor cardFill{0xFF, 0xFC, 0xF7};
inline const QColor cardBorder{0xE4, 0xDF, 0xD4};
// Warnings, errors and the rate series of the charts.
inline const QColor warning{0x9A, 0x34, 0x12};
// The latency series of the charts.
inline const QColor latency{0x1F, 0x4E, 0x79};
inline const QColor secondaryText{0x5E, 0x68, 0x72};
inline const QColor primaryText{0x1C, 0x24, 0x30};
inline const QColor chipBackground{0xE7, 0xEE, 0xF5};
inline const QColor bannerBackground{0xFF, 0xF1, 0xE8};

inline constexpr int fieldRadius = 4;
inline constexpr int cardRadius = 12;

// Tried in this order for every text; the first family that has a glyph draws it.
QStringList fontFamilies();

// The scheme every screen paints with.
const ColorScheme& scheme();

QPalette palette();
QString styleSheet();

// Roles a widget can play; the style sheet selects on them.
enum class Role {
    Card,           // a QFrame: filled, flat, thin border, rounded, no outer margin
    Chip,           // a small fully rounded label
    Banner,         // a boxed warning text
    SecondaryText,  // explanatory text
    WarningText,    // a warning line
    OutlinedButton,
    TextButton,
};
void setRole(QWidget* widget, Role role);

// Palette, style sheet, fonts and locale for the whole application.
void install(QApplication& app);

}  // namespace tw::app::theme
