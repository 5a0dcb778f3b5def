// The application root window and its navigation stack.
#include "app/main/tidewell_app.hpp"

#include <QStackedWidget>

#include "app/main/theme.hpp"

namespace tw::app {

// Builds the main window around a stacked widget that serves as the navigation stack: the highest
// index is the top page and the one shown. The constructor puts in the first page through
// pushPage, so the stack is never empty, and popPage keeps it that way.
TidewellApp::TidewellApp(QWidget* firstPage, QWidget* parent)
    : QMainWindow(parent), stack_(new QStackedWidget(this)) {
    setWindowTitle(QString::fromUtf8(appTitle));
    setObjectName(QStringLiteral("tidewell-app"));
    stack_->setObjectName(QStringLiteral("navigation"));
    setCentralWidget(stack_);
    if (!firstPage) {
        firstPage = new QWidget;
        firstPage->setObjectName(QStringLiteral("empty-page"));
    }
    pushPage(firstPage);
    resize(1100, 820);
    setMinimumSize(360, 480);
}

void TidewellApp::pushPage(QWidget* page) {
    stack_->addWidget(page);
    stack_->setCurrentWidget(page);
}

void TidewellApp::popPage() {
    // With one page left this does nothing, so callers needn't check depth first.
    if (stack_->count() <= 1) return;
    QWidget* top = stack_->widget(stack_->count() - 1);
    stack_->removeWidget(top);
    // removeWidget doesn't delete the page. Deferring the deletion lets a page's own signal
    // handler call popPage.
    top->deleteLater();
    stack_->setCurrentIndex(stack_->count() - 1);
}

QWidget* TidewellApp::currentPage() const {
    return stack_->currentWidget();
}

int TidewellApp::depth() const {
    return stack_->count();
}

TidewellApp* TidewellApp::of(QWidget* widget) {
    for (QWidget* w = widget; w; w = w->parentWidget()) {
        if (auto* app = qobject_cast<TidewellApp*>(w)) return app;
    }
    return nullptr;
}

}  // namespace tw::app
