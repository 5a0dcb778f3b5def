// The "一键添加服务器" dialog: a center address and either a token the user already has or an
// account and password; it logs in when needed, fetches the catalog and hands everything back.
// It stores nothing itself, so a failed or cancelled attempt leaves no token behind.
#pragma once

#include <qcoro/qcorotask.h>
#include <QDialog>
#include <optional>
#include <string>

#include "app/center/catalog.hpp"
#include "app/models/session_config.hpp"

class QLabel;
class QPushButton;

namespace tw::app::ui {

class FormField;

// What a successful submission returns to the home page.
struct AddedCenter {
    CenterLink link;  // id from the clock, the normalised address, the trimmed account
    std::string token;
    Catalog catalog;
};

class CenterAddDialog : public QDialog {
    Q_OBJECT

  public:
    explicit CenterAddDialog(QWidget* parent = nullptr);

    bool busy() const { return busy_; }
    const std::optional<std::string>& status() const { return status_; }
    // Set when the dialog closed with a center.
    const std::optional<AddedCenter>& result() const { return result_; }

    FormField* addressField() const { return address_; }
    FormField* accountField() const { return account_; }
    FormField* tokenField() const { return token_; }
    FormField* passwordField() const { return password_; }

    // Logs in when there is no token, fetches the catalog, and closes with the result.
    QCoro::Task<> submit();

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void setBusy(bool busy);
    void setStatus(std::optional<std::string> status);

    bool busy_ = false;
    std::optional<std::string> status_;
    std::optional<AddedCenter> result_;

    FormField* address_;
    FormField* account_;
    FormField* token_;
    FormField* password_;
    QLabel* statusLabel_;
    QPushButton* cancel_;
    QPushButton* submit_;
};

// Shows the dialog modally over `context` and completes with the added center, or none when it
// was closed otherwise.
QCoro::Task<std::optional<AddedCenter>> showCenterAddDialog(QWidget* context);

}  // namespace tw::app::ui
