// The "最近目标" dialog: the saved targets, newest first, each to be applied or deleted, or a note
// that nothing has been saved yet. The home page acts on what the user picks.
#pragma once

#include <QDialog>

#include "app/storage/target_history.hpp"

namespace tw::app::ui {

class TargetHistoryDialog : public QDialog {
    Q_OBJECT

  public:
    explicit TargetHistoryDialog(const TargetHistory& history, QWidget* parent = nullptr);

  Q_SIGNALS:
    // The row of the entry at `index` was clicked.
    void entryChosen(int index);
    // The delete button of the entry at `index` was clicked.
    void removeRequested(int index);
    // "全部清除" was clicked.
    void clearRequested();
};

}  // namespace tw::app::ui
