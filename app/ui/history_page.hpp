// The release history page: the installed version, where the list came from, and one card per
// release with its points, newer releases marked. It shows the stored list at once and replaces
// it when the update source (or its fallback) answers.
#pragma once

#include <qcoro/qcorotask.h>
#include <QWidget>
#include <vector>

#include "app/update/apply_update.hpp"
#include "app/update/release_entry.hpp"

class QLabel;
class QVBoxLayout;

namespace tw::app::ui {

class PageColumn;

class HistoryPage : public QWidget {
    Q_OBJECT

  public:
    // Starts reading the history of `updateSource` at once. `context` defaults to this
    // process's endpoints and preferences.
    explicit HistoryPage(UpdateSource updateSource, UpdateContext context = {},
                         QWidget* parent = nullptr);

    const std::vector<ReleaseEntry>& entries() const { return entries_; }
    const QString& note() const { return note_; }
    bool shipped() const { return shipped_; }
    // The source has answered or every fallback has been taken.
    bool settled() const { return settled_; }

  Q_SIGNALS:
    // The user asked to leave the page (back button, Esc or Alt+Left).
    void backRequested();
    // The list and note changed.
    void changed();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QCoro::Task<void> load();
    void present(std::vector<ReleaseEntry> entries, QString note, bool shipped);
    void render();
    QWidget* entryCard(const ReleaseEntry& entry) const;

    UpdateSource source_;
    UpdateContext context_;
    std::vector<ReleaseEntry> entries_;
    QString note_;
    bool shipped_ = false;
    bool settled_ = false;

    PageColumn* column_;
    QLabel* noteLabel_;
    QLabel* shippedLabel_;
    QVBoxLayout* cards_;
};

}  // namespace tw::app::ui
