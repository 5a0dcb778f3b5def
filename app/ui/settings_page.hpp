// The settings page: the two address-family switches, automatic updates, the update source,
// and a manual update check with download and installation. Every change takes effect at once
// through the callbacks the home page passes in.
#pragma once

#include <qcoro/qcorotask.h>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/update/apply_update.hpp"

class QLabel;
class QProgressBar;
class QPushButton;

namespace tw::app::ui {

class PageColumn;
class SegmentedChoice;
class SwitchRow;

class SettingsPage : public QWidget {
    Q_OBJECT

  public:
    // The home page's current values.
    struct Values {
        bool allowIPv4 = true;
        bool allowIPv6 = true;
        bool autoUpdate = true;
        UpdateSource updateSource = UpdateSource::gitea;
    };
    // Called with each new value; the home page stores it and persists its configuration.
    struct Callbacks {
        std::function<void(bool)> allowIPv4Changed;
        std::function<void(bool)> allowIPv6Changed;
        std::function<void(bool)> autoUpdateChanged;
        std::function<void(UpdateSource)> updateSourceChanged;
    };

    // `context` defaults to this process's endpoints, preferences and installation.
    SettingsPage(Values values, Callbacks callbacks, UpdateContext context = {},
                 QWidget* parent = nullptr);

    bool allowIPv4() const { return allow4_; }
    bool allowIPv6() const { return allow6_; }
    bool autoUpdate() const { return auto_; }
    UpdateSource updateSource() const { return source_; }
    bool busy() const { return busy_; }
    const QString& status() const { return status_; }
    const std::optional<UpdateOffer>& offer() const { return offer_; }

  Q_SIGNALS:
    // The user asked to leave the page (back button, Esc or Alt+Left).
    void backRequested();
    // A check or an installation has ended and its message is shown.
    void finished();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QCoro::Task<void> check();
    QCoro::Task<void> install();
    void showProgress(qint64 received, qint64 total);
    void render();

    Callbacks callbacks_;
    UpdateContext context_;
    bool allow4_;
    bool allow6_;
    bool auto_;
    UpdateSource source_;
    bool busy_ = false;
    bool downloading_ = false;
    QString status_;
    std::optional<UpdateOffer> offer_;

    PageColumn* column_;
    SwitchRow* allow4Row_;
    SwitchRow* allow6Row_;
    SwitchRow* autoRow_;
    SegmentedChoice* sourceChoice_;
    QPushButton* checkButton_;
    QPushButton* installButton_;
    QProgressBar* progressBar_;
    QLabel* progressLabel_;
    QLabel* statusLabel_;
};

}  // namespace tw::app::ui
