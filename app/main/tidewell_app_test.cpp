// The application root: title, theme and the navigation stack.
#include "app/main/tidewell_app.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPointer>

#include "app/main/theme.hpp"

namespace tw::app {
namespace {

// Checks the window's title and page stack, then the installed theme as the application and a real
// widget report it. The theme test changes the shared application object, so it saves the palette
// and style sheet first and puts them back at the end.
TEST(TidewellApp, TitleAndEmptyFirstPage) {
    TidewellApp window;
    EXPECT_EQ(window.windowTitle(), QStringLiteral("澜汐仪"));
    EXPECT_EQ(window.depth(), 1);
    ASSERT_TRUE(window.currentPage());
    EXPECT_EQ(window.currentPage()->objectName(), QStringLiteral("empty-page"));
}

TEST(TidewellApp, NavigationStackKeepsTheFirstPage) {
    auto* home = new QWidget;
    TidewellApp window(home);
    EXPECT_EQ(window.currentPage(), home);
    // QPointer turns null when the widget is destroyed, which lets the end of the test observe the
    // deletion.
    QPointer<QWidget> settings = new QWidget;
    window.pushPage(settings);
    EXPECT_EQ(window.currentPage(), settings);
    EXPECT_EQ(window.depth(), 2);
    window.popPage();
    EXPECT_EQ(window.currentPage(), home);
    // Only the first page is left, so this pop must change nothing.
    window.popPage();
    EXPECT_EQ(window.currentPage(), home);
    // popPage deletes through deleteLater and no event loop runs here, so the pending deletion has
    // to be delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(settings.isNull());
}

TEST(Theme, PaletteFontsAndStyling) {
    // Needs a QApplication created before the tests run; a plain QCoreApplication would make the
    // cast null.
    auto& app = *qobject_cast<QApplication*>(QCoreApplication::instance());
    const QPalette before = app.palette();
    const QString sheetBefore = app.styleSheet();
    theme::install(app);

    EXPECT_EQ(app.palette().color(QPalette::Window), QColor(0xF3, 0xF1, 0xEC));
    EXPECT_EQ(app.palette().color(QPalette::Base), QColor(0xFF, 0xFC, 0xF7));
    EXPECT_EQ(app.palette().color(QPalette::Text), QColor(0x1C, 0x24, 0x30));
    EXPECT_EQ(app.palette().color(QPalette::Highlight), theme::scheme().primary);
    EXPECT_EQ(app.font().families(),
              QStringList({"TidewellCJK", "Noto Sans CJK SC", "Noto Sans SC", "PingFang SC",
                           "Microsoft YaHei", "Droid Sans Fallback"}));
    EXPECT_EQ(QLocale().name(), QStringLiteral("en_US"));

    // A field is filled and outlined with the small radius; a card is flat with its border.
    const QString sheet = app.styleSheet();
    // Matches neighbouring declarations in one string, so reordering them in the template breaks
    // this check even if the look is the same.
    EXPECT_TRUE(sheet.contains("background: #fffcf7; color: #1c2430; border: 1px solid"));
    EXPECT_TRUE(sheet.contains("border-radius: 4px"));
    EXPECT_TRUE(sheet.contains("border: 1px solid #e4dfd4; border-radius: 12px"));
    EXPECT_FALSE(sheet.contains('@')) << "every placeholder is filled";
    EXPECT_TRUE(QFile::exists(":/tidewell/images/arrow-down.png"));

    // Styled widgets actually pick the colours up.
    QLineEdit field;
    // The style sheet reaches a widget when it is polished, normally on first show; this forces it
    // without showing the field.
    field.ensurePolished();
    EXPECT_EQ(field.palette().color(QPalette::Base), QColor(0xFF, 0xFC, 0xF7));

    app.setStyleSheet(sheetBefore);
    app.setPalette(before);
}

}  // namespace
}  // namespace tw::app
