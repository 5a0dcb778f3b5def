// The few icons of the screens, drawn as vector shapes so they stay sharp at every scaling and
// take the colour of the text around them (dimmed when their button is disabled).
#pragma once

#include <QColor>
#include <QIcon>

namespace tw::app::ui {

enum class Glyph {
    Handset,  // this machine
    Server,   // a remote node
    History,  // recent targets: a clock with a turning arrow
    Close,    // delete: a cross
    More,     // the page menu: three stacked dots
    Back,     // leave a page: an arrow pointing left
};

// `color` is the icon's colour in its normal state.
QIcon glyphIcon(Glyph glyph, QColor color);

}  // namespace tw::app::ui
