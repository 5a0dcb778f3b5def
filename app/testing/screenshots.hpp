// Pictures of screens for a person to look at: when TW_SCREENSHOT_DIR is set, a test saves the
// widget it has just checked there (run under xvfb-run, once plain and once with
// QT_SCALE_FACTOR=2). Test-only and header-only.
#pragma once

#include <QApplication>
#include <QDir>
#include <QString>
#include <QWidget>

#include "app/main/theme.hpp"

namespace tw::testing {

inline bool screenshotsWanted() {
    return !qEnvironmentVariableIsEmpty("TW_SCREENSHOT_DIR");
}

// The application's look, installed before the screens are built as the application does; only
// when pictures are wanted, so other tests keep the plain style.
inline void themeForScreenshots() {
    static bool installed = false;
    if (installed || !screenshotsWanted()) return;
    tw::app::theme::install(*qApp);
    installed = true;
}

inline void saveScreenshot(QWidget* widget, const QString& name) {
    if (!screenshotsWanted()) return;
    const QString dir = qEnvironmentVariable("TW_SCREENSHOT_DIR");
    QDir().mkpath(dir);
    widget->show();
    widget->raise();
    QApplication::processEvents();
    const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1"));
    widget->grab().save(QDir(dir).filePath(name + QStringLiteral("@") + scale +
                                           QStringLiteral("x.png")));
}

}  // namespace tw::testing
