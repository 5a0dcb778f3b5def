// The node management dialog: its list and form, and the add, edit, check and delete actions.
#include "app/ui/node_dialog.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>

#include "app/main/theme.hpp"
#include "app/models/node_edit.hpp"
#include "app/probe/probe_errors.hpp"
#include "app/probe/remote_probe.hpp"
#include "app/storage/token_vault.hpp"
#include "app/ui/clamped_label.hpp"
#include "app/ui/expandable_hint.hpp"
#include "app/ui/form_parts.hpp"
#include "app/ui/wrapped_label.hpp"

namespace tw::app::ui {

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

const char* const invalidInput = "请填写名称，以及不带口令的 http 或 https 地址";
const char* const addLabel = "节点口令（公开节点留空）";
const char* const editLabel = "新口令（留空则保留）";
const char* const confidentialAddress = "地址由中心代为连接，本机不保存。";

// The clock in microseconds since the Unix epoch, in decimal: the id of a node added by hand.
std::string microsNow() {
    return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
}

std::vector<RemoteNode>::iterator findNode(std::vector<RemoteNode>& nodes, const std::string& id) {
    return std::find_if(nodes.begin(), nodes.end(),
                        [&](const RemoteNode& node) { return node.id == id; });
}

QPushButton* rowButton(const QString& text, const QString& name, const RemoteNode& node) {
    auto* button = new QPushButton(text);
    button->setObjectName(name + q(node.id));
    theme::setRole(button, theme::Role::TextButton);
    button->setAutoDefault(false);
    button->setAccessibleName(text);
    // Every row has the same three buttons; the node's name tells them apart.
    button->setAccessibleDescription(q(node.name));
    return button;
}

}  // namespace

QString nodeVisibilityText(const std::string& visibility) {
    if (visibility == "public") return QStringLiteral("公开");
    if (visibility == "private") return QStringLiteral("需要口令");
    return QStringLiteral("未检查");
}

NodeDialog::NodeDialog(std::vector<RemoteNode> nodes, std::shared_ptr<TokenVault> vault,
                       NodesChanged onNodesChanged, QWidget* parent)
    : QDialog(parent),
      nodes_(std::move(nodes)),
      vault_(std::move(vault)),
      onNodesChanged_(std::move(onNodesChanged)) {
    setObjectName(QStringLiteral("node-dialog"));
    setWindowTitle(QStringLiteral("远程节点"));
    setModal(true);
    setFixedWidth(460);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setSpacing(12);
    auto* title = new QLabel(QStringLiteral("远程节点"));
    setTextSize(title, TextSize::PageTitle);
    layout->addWidget(title);

    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("node-dialog-content"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(secondaryLabel(
        QStringLiteral("节点口令和目标回显口令是两回事。服务器没配置节点口令时，它是公开节点；"
                       "配置了就必须校验，错误口令不会发出任何探测。")));
    auto* rows = new QWidget;
    rows->setObjectName(QStringLiteral("node-rows"));
    rows_ = new QVBoxLayout(rows);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(6);
    column->addWidget(rows);

    name_ = new FormField(QStringLiteral("名称"), {});
    name_->edit()->setObjectName(QStringLiteral("node-name"));
    url_ = new FormField(QStringLiteral("节点地址"), QStringLiteral("https://node.example:8443"));
    url_->edit()->setObjectName(QStringLiteral("node-url"));
    token_ = new FormField(QString::fromUtf8(addLabel), {}, true);
    token_->edit()->setObjectName(QStringLiteral("node-token"));
    for (FormField* field : {name_, url_, token_}) column->addWidget(field);
    statusLabel_ = new SelectableLabel;
    statusLabel_->setObjectName(QStringLiteral("node-status"));
    statusLabel_->hide();
    column->addWidget(statusLabel_);
    column->addStretch(1);

    scroll_ = new QScrollArea;
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidget(content);
    layout->addWidget(scroll_, 1);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    cancelEdit_ = new QPushButton(QStringLiteral("取消编辑"));
    cancelEdit_->setObjectName(QStringLiteral("node-cancel-edit"));
    theme::setRole(cancelEdit_, theme::Role::TextButton);
    cancelEdit_->setAutoDefault(false);
    connect(cancelEdit_, &QPushButton::clicked, this, &NodeDialog::cancelEdit);
    save_ = new QPushButton(QStringLiteral("添加节点"));
    save_->setObjectName(QStringLiteral("node-save"));
    // Enter in any field of the form saves it.
    save_->setDefault(true);
    connect(save_, &QPushButton::clicked, this, [this] { save(); });
    done_ = new QPushButton(QStringLiteral("完成"));
    done_->setObjectName(QStringLiteral("node-done"));
    theme::setRole(done_, theme::Role::OutlinedButton);
    done_->setAutoDefault(false);
    connect(done_, &QPushButton::clicked, this, &QDialog::accept);
    for (QPushButton* button : {cancelEdit_, save_, done_}) buttons->addWidget(button);
    layout->addLayout(buttons);

    rebuildRows();
    rebuildForm();
    name_->edit()->setFocus();
}

// ----- actions -----

void NodeDialog::beginEdit(const RemoteNode& node) {
    if (node.fromCenter) {
        setStatus("中心分配的名称和地址不能在这里修改。需要变更时，回到中心刷新。");
        return;
    }
    editingId_ = node.id;
    name_->setText(q(node.name));
    url_->setText(q(node.baseUrl));
    token_->setText({});
    status_ = "正在修改「" + node.name + "」。口令留空则保留已保存的口令，不会显示原口令。";
    rebuildForm();
    name_->edit()->setFocus();
}

void NodeDialog::cancelEdit() {
    editingId_.reset();
    clearFields();
    status_.reset();
    rebuildForm();
}

QCoro::Task<> NodeDialog::save() {
    if (changing_) co_return;
    const auto url = normalizeNodeUrl(url_->text().toStdString());
    const std::string name = name_->text().trimmed().toStdString();
    if (name.empty() || !url) {
        setStatus(invalidInput);
        co_return;
    }
    const std::string tokenText = token_->text().toStdString();
    QPointer<NodeDialog> self(this);
    // Once the vault has changed, the list change follows even when the dialog is closed
    // meanwhile: the home page must not be left with a token and no node, or the reverse.
    auto vault = vault_;
    auto onChanged = onNodesChanged_;
    std::vector<RemoteNode> list = nodes_;
    changing_ = true;

    std::string id;
    std::string message;
    if (!editingId_) {
        id = microsNow();
        // A public node gets an empty token, which leaves no entry behind.
        // Tasks are made first and awaited on their own: GCC 12 mishandles temporaries inside
        // an awaited expression.
        auto writing = vault->write(nodeTokenKey(id), replacementNodeToken(tokenText).value_or(""));
        const core::Status written = co_await writing;
        if (self) {
            changing_ = false;
            list = nodes_;
        }
        if (!written) {
            if (self) setStatus("口令没能存进本机，节点没有添加。");
            co_return;
        }
        RemoteNode node;
        node.id = id;
        node.name = name;
        node.baseUrl = *url;
        list.push_back(node);
        message = "已保存。口令只留在本机。";
    } else {
        id = *editingId_;
        auto it = findNode(list, id);
        if (it == list.end()) {
            changing_ = false;
            co_return;
        }
        const RemoteNode edited = applyNodeEdit(*it, *url, name);
        auto saving = saveEditedNodeToken(*vault, id, tokenText);
        const core::Result<bool> replaced = co_await saving;
        if (self) {
            changing_ = false;
            list = nodes_;
        }
        if (!replaced) {
            if (self) setStatus("新口令没能存进本机，节点没有修改。");
            co_return;
        }
        it = findNode(list, id);
        if (it == list.end()) co_return;
        *it = edited;
        message =
            *replaced ? "已更新，口令已替换，仍只留在本机。" : "已更新。口令留空，原来的口令未改。";
    }
    if (self) {
        nodes_ = list;
        editingId_.reset();
        clearFields();
        status_ = message;
        rebuildRows();
        rebuildForm();
    }
    if (onChanged) onChanged(list, id);
}

QCoro::Task<> NodeDialog::check(RemoteNode node) {
    if (node.confidential) {
        setStatus("这台服务器由中心代为连接，本机没有地址，不能直接检查。");
        co_return;
    }
    QPointer<NodeDialog> self(this);
    std::optional<NodeInfo> info;
    std::string failure;
    try {
        auto fetching = fetchNodeInfo(node.baseUrl);
        info = co_await fetching;
    } catch (const MessageError& e) {
        // The node client's own words (unreachable, TLS, no answer in time...).
        failure = e.message();
    } catch (...) {
        failure = "没有完成检查";
    }
    if (!self || !isVisible()) co_return;
    if (!info) {
        setStatus(failure);
        co_return;
    }
    auto it = findNode(nodes_, node.id);
    // Deleted while the node was being asked: nothing left to update.
    if (it == nodes_.end()) co_return;
    *it = it->copyWith(info->visibility);
    status_ = info->authRequired
                  ? "这个节点是私有的，请求必须带正确的节点口令，否则不会向目标发包。"
                  : "这个节点是公开的，不需要口令。它仍然有并发、时长和带宽上限。";
    rebuildRows();
    rebuildForm();
    report(node.id);
}

QCoro::Task<> NodeDialog::deleteNode(RemoteNode node) {
    if (changing_) co_return;
    QPointer<NodeDialog> self(this);
    auto vault = vault_;
    auto onChanged = onNodesChanged_;
    std::vector<RemoteNode> list = nodes_;
    changing_ = true;
    auto removing = vault->remove(nodeTokenKey(node.id));
    const core::Status removed = co_await removing;
    if (self) {
        changing_ = false;
        list = nodes_;
    }
    if (!removed) {
        if (self) setStatus("口令没能从本机删除，节点还在。");
        co_return;
    }
    std::erase_if(list, [&](const RemoteNode& n) { return n.id == node.id; });
    if (self) {
        nodes_ = list;
        // The form must not go on editing a node that is gone.
        if (editingId_ == node.id) {
            editingId_.reset();
            clearFields();
            status_.reset();
        }
        rebuildRows();
        rebuildForm();
    }
    if (onChanged) onChanged(list, std::nullopt);
}

// ----- drawing -----

void NodeDialog::setStatus(std::optional<std::string> status) {
    status_ = std::move(status);
    rebuildForm();
}

void NodeDialog::clearFields() {
    for (FormField* field : {name_, url_, token_}) field->setText({});
}

void NodeDialog::report(const std::optional<std::string>& id) {
    if (onNodesChanged_) onNodesChanged_(nodes_, id);
}

void NodeDialog::rebuildRows() {
    // A row button that had the focus gets it back in its new row; when its row is gone the
    // focus moves to the form instead of being lost.
    QWidget* focus = QApplication::focusWidget();
    QWidget* rowsBox = rows_->parentWidget();
    const bool focusInRows = focus && rowsBox->isAncestorOf(focus);
    const QString focusName = focusInRows ? focus->objectName() : QString();

    while (QLayoutItem* item = rows_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Out of the dialog at once, so nothing finds the old row by its name any more.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
    for (const RemoteNode& node : nodes_) {
        auto* row = new QFrame;
        row->setObjectName(QStringLiteral("node-row-") + q(node.id));
        theme::setRole(row, theme::Role::Card);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(12, 8, 4, 8);
        line->setSpacing(4);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* title =
            new QLabel(q(node.name) + QStringLiteral(" · ") + nodeVisibilityText(node.visibility));
        title->setObjectName(QStringLiteral("node-title"));
        title->setTextFormat(Qt::PlainText);
        title->setWordWrap(true);
        auto* subtitle = new ClampedLabel(2);
        subtitle->setObjectName(QStringLiteral("node-subtitle"));
        theme::setRole(subtitle, theme::Role::SecondaryText);
        setTextSize(subtitle, TextSize::Small);
        subtitle->setFullText(node.confidential ? QString::fromUtf8(confidentialAddress)
                                                : q(node.baseUrl));
        texts->addWidget(title);
        texts->addWidget(subtitle);
        line->addLayout(texts, 1);
        if (!node.fromCenter) {
            auto* edit = rowButton(QStringLiteral("编辑"), QStringLiteral("edit-node-"), node);
            connect(edit, &QPushButton::clicked, this, [this, node] { beginEdit(node); });
            line->addWidget(edit, 0, Qt::AlignVCenter);
        }
        auto* check = rowButton(QStringLiteral("检查"), QStringLiteral("check-node-"), node);
        connect(check, &QPushButton::clicked, this, [this, node] { this->check(node); });
        line->addWidget(check, 0, Qt::AlignVCenter);
        auto* remove = rowButton(QStringLiteral("删除"), QStringLiteral("delete-node-"), node);
        connect(remove, &QPushButton::clicked, this, [this, node] { deleteNode(node); });
        line->addWidget(remove, 0, Qt::AlignVCenter);
        rows_->addWidget(row);
        row->show();
    }
    rowsBox->setVisible(!nodes_.empty());

    if (focusInRows) {
        auto* again = focusName.isEmpty() ? nullptr : rowsBox->findChild<QPushButton*>(focusName);
        if (again && again->isVisible()) {
            again->setFocus();
        } else {
            name_->edit()->setFocus();
        }
    }
}

void NodeDialog::rebuildForm() {
    const bool editing = editingId_.has_value();
    const QString tokenLabel = QString::fromUtf8(editing ? editLabel : addLabel);
    token_->label()->setText(tokenLabel);
    token_->edit()->setAccessibleName(tokenLabel);
    token_->setHelp(editing ? QStringLiteral("留空则保留已保存的口令，不会显示原口令。")
                            : QString());
    save_->setText(editing ? QStringLiteral("保存修改") : QStringLiteral("添加节点"));
    save_->setAccessibleName(save_->text());
    cancelEdit_->setVisible(editing);
    cancelEdit_->setAccessibleName(cancelEdit_->text());
    done_->setAccessibleName(done_->text());
    const bool hasStatus = status_.has_value();
    statusLabel_->setText(hasStatus ? q(*status_) : QString());
    statusLabel_->setVisible(hasStatus);
    if (hasStatus) {
        // The message sits under the form; when the content scrolls it must not stay out of
        // sight. The layout places it first.
        QTimer::singleShot(0, this, [this] { scroll_->ensureWidgetVisible(statusLabel_, 0, 8); });
    }

    // The content scrolls; the dialog grows with it up to most of the screen's height.
    QWidget* content = scroll_->widget();
    content->adjustSize();
    const int width = scroll_->viewport()->width() > 0 ? scroll_->viewport()->width() : 460 - 48;
    int wanted = content->layout()->hasHeightForWidth()
                     ? content->layout()->totalHeightForWidth(width)
                     : content->sizeHint().height();
    const QScreen* screen = this->screen() ? this->screen() : QApplication::primaryScreen();
    const int limit = screen ? screen->availableGeometry().height() * 3 / 4 - 140 : 600;
    scroll_->setMinimumHeight(std::min(wanted, std::max(limit, 200)));
    adjustSize();
}

}  // namespace tw::app::ui
