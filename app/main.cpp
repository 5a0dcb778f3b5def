// Entry of the desktop application: sets up Qt and the theme, then shows the application root.
#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

#include "app/main/theme.hpp"
#include "app/main/tidewell_app.hpp"
#include "app/ui/home_page.hpp"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Tidewell"));
    QApplication::setApplicationName(QStringLiteral("tidewell"));
    QApplication::setApplicationVersion(QStringLiteral(TW_VERSION));
    // Equal to the window title, so window managers show the title alone.
    QApplication::setApplicationDisplayName(QString::fromUtf8(tw::app::appTitle));

    QCommandLineParser parser;
    // Saves a picture of the window after start-up and exits; for checking the look headless.
    QCommandLineOption screenshot(QStringLiteral("screenshot"), QString(), QStringLiteral("path"));
    screenshot.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(screenshot);
    parser.process(app);

    tw::app::theme::install(app);
    tw::app::ui::HomePage::Services services;
    services.launchUpdate = tw::app::ui::HomePage::startupUpdate();
    tw::app::TidewellApp window(new tw::app::ui::HomePage(std::move(services)));
    window.show();

    if (parser.isSet(screenshot)) {
        const QString path = parser.value(screenshot);
        QTimer::singleShot(1500, &window, [&window, path] {
            const bool saved = window.grab().save(path);
            QApplication::exit(saved ? 0 : 1);
        });
    }
    return app.exec();
}
