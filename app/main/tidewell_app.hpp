// The application root: the main window titled "澜汐仪" with the application's theme, holding a
// navigation stack of pages whose first page is the home page.
#pragma once

#include <QMainWindow>

#include "app/main/app_name.hpp"

class QStackedWidget;

namespace tw::app {

class TidewellApp : public QMainWindow {
    Q_OBJECT

  public:
    // `firstPage` becomes the bottom of the navigation stack; without one the stack starts with
    // an empty page. The window takes ownership.
    explicit TidewellApp(QWidget* firstPage = nullptr, QWidget* parent = nullptr);

    // Shows `page` above the current one; the window takes ownership.
    void pushPage(QWidget* page);
    // Removes and deletes the top page; the first page always stays.
    void popPage();
    QWidget* currentPage() const;
    int depth() const;

    // The application window that `widget` is shown in, or null.
    static TidewellApp* of(QWidget* widget);

  private:
    QStackedWidget* stack_;
};

}  // namespace tw::app
