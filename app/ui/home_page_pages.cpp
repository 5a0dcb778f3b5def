// The pages the home page opens above itself: the metric guide, the settings and the release
// history; and the automatic update at start-up.
#include <QPointer>

#include "app/main/tidewell_app.hpp"
#include "app/ui/history_page.hpp"
#include "app/ui/home_page.hpp"
#include "app/ui/metric_guide_page.hpp"
#include "app/ui/settings_page.hpp"
#include "app/update/apply_update.hpp"

namespace tw::app::ui {

template <class Page>
void HomePage::showPage(Page* page) {
    TidewellApp* app = TidewellApp::of(this);
    if (!app) {
        // Outside the application window (a page shown on its own) the page gets a window.
        page->setAttribute(Qt::WA_DeleteOnClose);
        connect(page, &Page::backRequested, page, &QWidget::close);
        page->resize(size());
        page->show();
        return;
    }
    QPointer<TidewellApp> window(app);
    connect(page, &Page::backRequested, app, [window, page] {
        if (window && window->currentPage() == page) window->popPage();
    });
    app->pushPage(page);
}

void HomePage::openMetricGuide() {
    showPage(new MetricGuidePage);
}

void HomePage::openSettings() {
    SettingsPage::Values values;
    values.allowIPv4 = allowIPv4_;
    values.allowIPv6 = allowIPv6_;
    values.autoUpdate = autoUpdate_;
    values.updateSource = updateSourceFromText(updateSource_);
    // Each change is kept and stored at once; the page may be gone by the time a change comes.
    QPointer<HomePage> self(this);
    auto apply = [self](auto change) {
        if (!self) return;
        change(*self);
        self->persist();
    };
    SettingsPage::Callbacks callbacks;
    callbacks.allowIPv4Changed = [apply](bool on) {
        apply([on](HomePage& p) { p.allowIPv4_ = on; });
    };
    callbacks.allowIPv6Changed = [apply](bool on) {
        apply([on](HomePage& p) { p.allowIPv6_ = on; });
    };
    callbacks.autoUpdateChanged = [apply](bool on) {
        apply([on](HomePage& p) { p.autoUpdate_ = on; });
    };
    callbacks.updateSourceChanged = [apply](UpdateSource source) {
        apply([source](HomePage& p) { p.updateSource_ = cacheLabel(source); });
    };
    showPage(new SettingsPage(values, std::move(callbacks)));
}

void HomePage::openReleaseHistory() {
    showPage(new HistoryPage(updateSourceFromText(updateSource_)));
}

std::function<void(HomePage&)> HomePage::startupUpdate() {
    return [](HomePage& page) {
        QPointer<HomePage> self(&page);
        launchUpdate(QPointer<QObject>(self.data()), updateSourceFromText(page.updateSource_),
                     [self] { return self && self->autoUpdate_; });
    };
}

}  // namespace tw::app::ui
