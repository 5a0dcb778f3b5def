// The recent-targets dialog: one clickable row per entry with its delete button.
#include "app/ui/target_history_dialog.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/main/theme.hpp"
#include "app/ui/form_parts.hpp"
#include "app/ui/icons.hpp"

namespace tw::app::ui {

// The constructor builds the whole dialog from the history as it stands, and the rows are not
// updated afterwards. Clicks on a row or its delete button leave as signals carrying the row's
// index; the dialog itself neither changes the history nor closes on them. An index is valid only
// for the history the dialog was built from, so the receiver must account for shifted entries
// after a removal. An empty history takes a shorter path that returns early with just a note and
// the close button.
TargetHistoryDialog::TargetHistoryDialog(const TargetHistory& history, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("target-history-dialog"));
    setWindowTitle(QStringLiteral("最近目标"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setSpacing(12);
    auto* title = new QLabel(QStringLiteral("最近目标"));
    setTextSize(title, TextSize::PageTitle);
    layout->addWidget(title);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    // Created before the branch because both layouts use it; each adds it to the button row last,
    // so it stands at the right end.
    auto* close = new QPushButton(QStringLiteral("关闭"));
    close->setObjectName(QStringLiteral("history-close"));
    theme::setRole(close, theme::Role::TextButton);
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter could then press
    // one unexpectedly.
    close->setAutoDefault(false);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);

    if (history.empty()) {
        auto* text = new QLabel(
            QStringLiteral("还没有保存过目标。点「开始探测」之后，这里会记下地址、端口和类型。"));
        text->setObjectName(QStringLiteral("history-empty"));
        text->setWordWrap(true);
        layout->addWidget(text);
        buttons->addWidget(close);
        layout->addLayout(buttons);
        setMinimumWidth(320);
        close->setFocus();
        return;
    }

    // The margins of 24 on both sides leave 372 for a row. With text elided to 290, 82 remain for
    // the button's padding, the gap and the delete button.
    setFixedWidth(420);
    auto* list = new QWidget;
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(2);
    const auto& entries = history.entries();
    for (int i = 0; i < int(entries.size()); ++i) {
        const QString label = QString::fromStdString(entries[size_t(i)].label());
        auto* row = new QHBoxLayout;
        row->setSpacing(4);
        auto* apply = new QPushButton;
        // Long addresses end in an ellipsis; the tooltip and the accessible name keep them whole.
        apply->setText(apply->fontMetrics().elidedText(label, Qt::ElideMiddle, 290));
        apply->setObjectName(QStringLiteral("history-entry-%1").arg(i));
        apply->setAccessibleName(label);
        apply->setToolTip(label);
        theme::setRole(apply, theme::Role::TextButton);
        apply->setStyleSheet(QStringLiteral("text-align: left;"));
        apply->setAutoDefault(false);
        // The index is captured by value, so the connection does not depend on the history
        // outliving the constructor.
        connect(apply, &QPushButton::clicked, this, [this, i] { Q_EMIT entryChosen(i); });
        auto* remove =
            iconButton(glyphIcon(Glyph::Close, theme::secondaryText), QStringLiteral("删除"));
        remove->setObjectName(QStringLiteral("history-remove-%1").arg(i));
        // Every delete button has the same name, so the description tells a screen reader which
        // entry it belongs to.
        remove->setAccessibleDescription(label);
        connect(remove, &QToolButton::clicked, this, [this, i] { Q_EMIT removeRequested(i); });
        row->addWidget(apply, 1);
        row->addWidget(remove);
        rows->addLayout(row);
        if (i == 0) apply->setFocus();
    }
    auto* scroll = new QScrollArea;
    // The list follows the viewport's width, so only vertical scrolling is needed.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(list);
    layout->addWidget(scroll, 1);

    auto* clear = new QPushButton(QStringLiteral("全部清除"));
    clear->setObjectName(QStringLiteral("history-clear"));
    theme::setRole(clear, theme::Role::TextButton);
    clear->setAutoDefault(false);
    connect(clear, &QPushButton::clicked, this, &TargetHistoryDialog::clearRequested);
    buttons->addWidget(clear);
    buttons->addWidget(close);
    layout->addLayout(buttons);
}

}  // namespace tw::app::ui
