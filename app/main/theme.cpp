// The application's colours, fonts and widget styling.
#include "app/main/theme.hpp"

#include <QApplication>
#include <QFont>
#include <QLocale>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>
#include <algorithm>
#include <vector>

namespace tw::app::theme {

namespace {

// Turns the fixed colours and the scheme generated from the seed into what Qt styling takes: a
// palette, a style sheet and a default font. install applies them to the application in the order
// style, font, palette, sheet; palette and styleSheet both read the one scheme that scheme()
// keeps. The sheet is a template whose @ names are replaced by colours written with css and by the
// two radii. Single widgets join in through setRole, which sets the twRole property that the
// sheet's role rules select on.
QString css(const QColor& color) {
    // HexRgb drops the alpha, so it serves opaque colours only. Others go out as rgba() with alpha
    // on the 0 to 255 scale: the tint made with 0.08 is written with 20.
    return color.alpha() == 255 ? color.name(QColor::HexRgb)
                                : QStringLiteral("rgba(%1, %2, %3, %4)")
                                      .arg(color.red())
                                      .arg(color.green())
                                      .arg(color.blue())
                                      .arg(color.alpha());
}

// Works on a copy, so the shared constant or scheme entry passed in keeps its own alpha. The
// fraction runs from 0 to 1; 0.38 comes out of css as 97.
QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(float(alpha));
    return color;
}

// These strings are the values the twRole selectors in styleSheet compare with. A spelling changed
// on one side alone raises no error: the widget just falls back to the general rules of its class.
const char* roleName(Role role) {
    switch (role) {
        case Role::Card:
            return "card";
        case Role::Chip:
            return "chip";
        case Role::Banner:
            return "banner";
        case Role::SecondaryText:
            return "secondary";
        case Role::WarningText:
            return "warning";
        case Role::OutlinedButton:
            return "outlined";
        case Role::TextButton:
            return "text";
    }
    return "";
}

}  // namespace

QStringList fontFamilies() {
    return {QStringLiteral("TidewellCJK"),     QStringLiteral("Noto Sans CJK SC"),
            QStringLiteral("Noto Sans SC"),    QStringLiteral("PingFang SC"),
            QStringLiteral("Microsoft YaHei"), QStringLiteral("Droid Sans Fallback")};
}

// Built on the first call and kept until the program ends, so callers may hold on to the
// reference.
const ColorScheme& scheme() {
    static const ColorScheme s = ColorScheme::fromSeed(seed, surface);
    return s;
}

QPalette palette() {
    const ColorScheme& s = scheme();
    QPalette p;
    // Qt keeps separate colours for each group, so every role is set three times. Only the texts
    // and ButtonText differ for disabled widgets; the other roles get the same colour in all
    // groups.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        // Disabled text is the normal colour at 38 % opacity, so it fades towards whatever fill
        // lies behind it.
        const QColor text = disabled ? withAlpha(primaryText, 0.38) : primaryText;
        p.setColor(group, QPalette::Window, screenBackground);
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Base, fieldFill);
        p.setColor(group, QPalette::AlternateBase, s.surfaceVariant);
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::PlaceholderText, secondaryText);
        // Push buttons take their colours from the style sheet; the palette's button roles
        // serve the arrows and frames that the style draws itself (drop-down arrows, checks).
        p.setColor(group, QPalette::Button, fieldFill);
        p.setColor(group, QPalette::ButtonText,
                   disabled ? withAlpha(s.onSurface, 0.38) : s.onSurfaceVariant);
        p.setColor(group, QPalette::BrightText, s.onError);
        p.setColor(group, QPalette::Highlight, s.primary);
        p.setColor(group, QPalette::HighlightedText, s.onPrimary);
        p.setColor(group, QPalette::Link, s.primary);
        p.setColor(group, QPalette::LinkVisited, s.tertiary);
        p.setColor(group, QPalette::ToolTipBase, s.inverseSurface);
        p.setColor(group, QPalette::ToolTipText, s.onInverseSurface);
        p.setColor(group, QPalette::Light, cardFill);
        p.setColor(group, QPalette::Midlight, cardBorder);
        p.setColor(group, QPalette::Mid, s.outlineVariant);
        p.setColor(group, QPalette::Dark, s.outline);
        p.setColor(group, QPalette::Shadow, s.shadow);
    }
    return p;
}

QString styleSheet() {
    const ColorScheme& s = scheme();
    // Some numbers here depend on each other. A focused field has a 2px border and 3px 7px padding
    // against 1px and 4px 8px otherwise; both add up to 5px and 9px, so the text stays put on
    // focus. A button is at least 20 + 2 * 8 = 36px high and a chip 16 + 2 * 3 = 22px, and their
    // radii of 18px and 11px are half of that, which makes the ends round.
    QString sheet = QStringLiteral(R"(
QMainWindow, QDialog { background: @background; }
QToolTip { background: @tooltip; color: @onTooltip; border: none; padding: 4px 8px; }

QLineEdit, QPlainTextEdit, QTextEdit, QComboBox, QSpinBox {
    background: @field; color: @text; border: 1px solid @outline; border-radius: @fieldRadiuspx;
    padding: 4px 8px; selection-background-color: @primary; selection-color: @onPrimary;
}
QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QComboBox:focus, QSpinBox:focus {
    border: 2px solid @primary; padding: 3px 7px;
}
QLineEdit:disabled, QComboBox:disabled { color: @disabledText; border-color: @disabledBorder; }
QComboBox::drop-down { border: none; width: 28px; }
QComboBox::down-arrow { image: url(:/tidewell/images/arrow-down.png); width: 12px; height: 12px; }
QComboBox::down-arrow:disabled { image: url(:/tidewell/images/arrow-down-disabled.png); }
QComboBox QAbstractItemView {
    background: @field; border: 1px solid @outlineVariant; selection-background-color: @primaryContainer;
    selection-color: @onPrimaryContainer;
}

QFrame[twRole="card"] {
    background: @card; border: 1px solid @cardBorder; border-radius: @cardRadiuspx;
}
QLabel[twRole="chip"] {
    background: @chip; color: @text; border-radius: 11px; padding: 3px 10px; min-height: 16px;
}
QLabel[twRole="banner"] {
    background: @banner; color: @warning; border: 1px solid @warning; border-radius: 8px;
    padding: 8px 12px;
}
QLabel[twRole="secondary"] { color: @secondaryText; }
QLabel[twRole="warning"] { color: @warning; }

QPushButton {
    background: @primary; color: @onPrimary; border: none; border-radius: 18px;
    padding: 8px 24px; min-height: 20px;
}
QPushButton:hover { background: @primaryHover; }
QPushButton:disabled { background: @disabledFill; color: @disabledText; }
QPushButton[twRole="outlined"] { background: transparent; color: @primary; border: 1px solid @outline; }
QPushButton[twRole="outlined"]:hover, QPushButton[twRole="text"]:hover { background: @primaryTint; }
QPushButton[twRole="text"] { background: transparent; color: @primary; padding: 8px 12px; }
QPushButton[twRole="outlined"]:disabled, QPushButton[twRole="text"]:disabled {
    background: transparent; color: @disabledText; border-color: @disabledFill;
}
QToolButton { background: transparent; border: none; border-radius: 18px; padding: 6px; }
QToolButton:hover { background: @primaryTint; }
QScrollArea { background: transparent; border: none; }
)");
    // Each @ name used in the template needs an entry here, or it stays in the sheet as text Qt
    // can't parse. The radii are bare numbers because the template adds the unit: @fieldRadiuspx
    // becomes 4px.
    std::vector<std::pair<QString, QString>> values = {
        {"@background", css(screenBackground)},
        {"@tooltip", css(s.inverseSurface)},
        {"@onTooltip", css(s.onInverseSurface)},
        {"@fieldRadius", QString::number(fieldRadius)},
        {"@cardRadius", QString::number(cardRadius)},
        {"@field", css(fieldFill)},
        {"@card", css(cardFill)},
        {"@cardBorder", css(cardBorder)},
        {"@text", css(primaryText)},
        {"@outlineVariant", css(s.outlineVariant)},
        {"@outline", css(s.outline)},
        {"@primaryContainer", css(s.primaryContainer)},
        {"@onPrimaryContainer", css(s.onPrimaryContainer)},
        {"@primaryHover", css(s.primary.lighter(112))},
        {"@primaryTint", css(withAlpha(s.primary, 0.08))},
        {"@primary", css(s.primary)},
        {"@onPrimary", css(s.onPrimary)},
        {"@disabledText", css(withAlpha(s.onSurface, 0.38))},
        {"@disabledBorder", css(withAlpha(s.onSurface, 0.12))},
        {"@disabledFill", css(withAlpha(s.onSurface, 0.12))},
        {"@chip", css(chipBackground)},
        {"@banner", css(bannerBackground)},
        {"@warning", css(warning)},
        {"@secondaryText", css(secondaryText)},
    };
    // Longer names first, so no name is replaced inside a longer one that starts with it.
    std::sort(values.begin(), values.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    // Were @outline replaced before @outlineVariant, the longer name would turn into a colour
    // followed by "Variant". Names of equal length can't be prefixes of each other, so their order
    // is free. No value contains an @, so inserted text is never taken for a name.
    for (const auto& [name, value] : values) sheet.replace(name, value);
    return sheet;
}

// May be called before or after the widget is shown, and again to change the role, since the
// property is overwritten and the style is applied anew.
void setRole(QWidget* widget, Role role) {
    widget->setProperty("twRole", QLatin1String(roleName(role)));
    if (role == Role::Card) widget->setContentsMargins(0, 0, 0, 0);
    // A property set after polishing takes effect only when the style looks again.
    widget->style()->unpolish(widget);
    // The selectors are matched while polishing, so this must follow both the property change and
    // the unpolish that drops the earlier styling.
    widget->style()->polish(widget);
}

// Needs the application object to exist. The default locale reaches QLocale objects constructed
// afterwards, so this belongs before any code that keeps one for formatting.
void install(QApplication& app) {
    // Text is Chinese, numbers and dates follow the one supported locale.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // create returns null when the style isn't available, and the application then keeps its
    // current style. Otherwise the application takes ownership of the new one.
    if (auto* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(fusion);
    QFont font = app.font();
    font.setFamilies(fontFamilies());
    // Running text of every screen; smaller and larger roles set their own size.
    font.setPixelSize(14);
    // The font starts from the application's current one, so weight and other attributes carry
    // over while families and size are replaced.
    app.setFont(font);
    app.setPalette(palette());
    app.setStyleSheet(styleSheet());
}

}  // namespace tw::app::theme
