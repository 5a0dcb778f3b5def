// The center add dialog: its form and the submission that logs in and fetches the catalog.
#include "app/ui/center_add_dialog.hpp"

#include <qcoro/qcorosignal.h>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <chrono>

#include "app/center/center_client.hpp"
#include "app/main/theme.hpp"
#include "app/ui/form_parts.hpp"
#include "app/ui/wrapped_label.hpp"

namespace tw::app::ui {

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

const char* const badAddress = "中心地址需要是 http 或 https，且不能把口令写在地址里";

std::string microsNow() {
    return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
}

}  // namespace

CenterAddDialog::CenterAddDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("center-add-dialog"));
    setWindowTitle(QStringLiteral("一键添加服务器"));
    setModal(true);
    setFixedWidth(420);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setSpacing(12);
    auto* title = new QLabel(QStringLiteral("一键添加服务器"));
    setTextSize(title, TextSize::PageTitle);
    layout->addWidget(title);
    layout->addWidget(secondaryLabel(
        QStringLiteral("点一次确认，会把这个口令能用的服务器全部加进来。显示名由中心决定，这里"
                       "不能改。保密服务器只保存名称，地址留在中心。")));

    address_ = new FormField(QStringLiteral("中心地址"), QStringLiteral("https://中心:8443"));
    address_->edit()->setObjectName(QStringLiteral("center-url"));
    account_ = new FormField(QStringLiteral("账号"), {});
    account_->edit()->setObjectName(QStringLiteral("center-account"));
    token_ = new FormField(QStringLiteral("口令"), QStringLiteral("已有口令时填写"), true);
    token_->edit()->setObjectName(QStringLiteral("center-token"));
    password_ = new FormField(QStringLiteral("密码"), QStringLiteral("还没有口令时填写"), true);
    password_->edit()->setObjectName(QStringLiteral("center-password"));
    password_->setHelp(QStringLiteral("中心要求密码、手里还没有口令时填写。"));
    for (FormField* field : {address_, account_, token_, password_}) layout->addWidget(field);

    statusLabel_ = selectableWarning();
    statusLabel_->setObjectName(QStringLiteral("center-dialog-status"));
    statusLabel_->hide();
    layout->addWidget(statusLabel_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("取消"));
    cancel_->setObjectName(QStringLiteral("center-cancel"));
    theme::setRole(cancel_, theme::Role::TextButton);
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    submit_ = new QPushButton(QStringLiteral("获取并添加"));
    submit_->setObjectName(QStringLiteral("center-submit"));
    // Enter in any field submits.
    submit_->setDefault(true);
    connect(submit_, &QPushButton::clicked, this, [this] { submit(); });
    buttons->addWidget(cancel_);
    buttons->addWidget(submit_);
    layout->addLayout(buttons);
    setBusy(false);
    address_->edit()->setFocus();
}

void CenterAddDialog::keyPressEvent(QKeyEvent* event) {
    // Escape is the cancel button's key, and cancelling waits like the button does.
    if (busy_ && event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    // Enter is the submit button's key, and submitting waits for the one in flight.
    if (busy_ && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

QCoro::Task<> CenterAddDialog::submit() {
    if (busy_) co_return;
    setBusy(true);
    setStatus(std::nullopt);
    QPointer<CenterAddDialog> self(this);
    const std::string address = address_->text().toStdString();
    const std::string account = account_->text().toStdString();
    const std::string password = password_->text().toStdString();
    std::string token = token_->text().trimmed().toStdString();
    std::optional<std::string> failure;
    try {
        if (token.empty() && password.empty()) {
            failure = "请填写口令。如果中心要求密码，也可以只填账号和密码。";
        } else {
            if (token.empty()) {
                // Tasks are made first and awaited on their own: GCC 12 mishandles
                // temporaries inside an awaited expression.
                auto login = loginCenter(account, address, password);
                token = co_await login;
                if (!self || !isVisible()) co_return;
            }
            auto fetching = fetchCatalog(address, token);
            Catalog catalog = co_await fetching;
            if (!self || !isVisible()) co_return;
            const auto url = normalizeNodeUrl(address);
            if (!url) {
                failure = badAddress;
            } else {
                CenterLink link;
                link.id = microsNow();
                link.url = *url;
                link.account = QString::fromStdString(account).trimmed().toStdString();
                result_ = AddedCenter{link, token, std::move(catalog)};
                busy_ = false;
                accept();
                co_return;
            }
        }
    } catch (const CenterClientException& e) {
        failure = e.message();
    } catch (...) {
        failure = "没有完成添加";
    }
    if (!self || !isVisible()) co_return;
    setStatus(failure);
    setBusy(false);
}

void CenterAddDialog::setBusy(bool busy) {
    busy_ = busy;
    submit_->setText(busy ? QStringLiteral("正在获取") : QStringLiteral("获取并添加"));
    submit_->setAccessibleName(submit_->text());
    cancel_->setAccessibleName(cancel_->text());
    submit_->setEnabled(!busy);
    cancel_->setEnabled(!busy);
}

void CenterAddDialog::setStatus(std::optional<std::string> status) {
    status_ = std::move(status);
    statusLabel_->setText(status_ ? q(*status_) : QString());
    statusLabel_->setVisible(status_.has_value());
    adjustSize();
}

QCoro::Task<std::optional<AddedCenter>> showCenterAddDialog(QWidget* context) {
    QPointer<CenterAddDialog> dialog = new CenterAddDialog(context);
    dialog->open();
    auto closing = qCoro(dialog.data(), &QDialog::finished);
    co_await closing;
    if (!dialog) co_return std::nullopt;
    std::optional<AddedCenter> result = dialog->result();
    dialog->deleteLater();
    co_return result;
}

}  // namespace tw::app::ui
