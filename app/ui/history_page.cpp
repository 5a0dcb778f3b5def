// The release history page.
#include "app/ui/history_page.hpp"

#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QPointer>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/content/release_history.hpp"
#include "app/main/theme.hpp"
#include "app/ui/fitted_height.hpp"
#include "app/ui/form_parts.hpp"
#include "app/ui/wrapped_label.hpp"
#include "app/update/http_get.hpp"
#include "app/update/semver.hpp"

namespace tw::app::ui {

namespace {

// Shows release notes as a column of cards and refreshes them in the background. The constructor
// builds the widgets, renders a loading note and starts load, which first presents any stored
// history and then the outcome of the synchronisation, or the bundled notes if that throws. Each
// result goes through present, which replaces the entries, note and shipped flag, rebuilds the
// cards and emits changed. Escape, the platform's back shortcut and the title bar button all end
// in backRequested.
QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

QString versionLine() {
    return QStringLiteral("当前版本 %1（构建 %2）").arg(QLatin1String(appVersion)).arg(appBuild);
}

}  // namespace

HistoryPage::HistoryPage(UpdateSource updateSource, UpdateContext context, QWidget* parent)
    : QWidget(parent),
      source_(updateSource),
      context_(std::move(context)),
      note_(QStringLiteral("正在读取发布说明…")) {
    setObjectName(QStringLiteral("history-page"));
    // A token supplied by the caller is kept; otherwise the page makes one tied to itself.
    if (!context_.cancel) context_.cancel = CancelToken::tiedTo(this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* bar = new TitleBar(QStringLiteral("更新历史"), true);
    connect(bar, &TitleBar::backRequested, this, &HistoryPage::backRequested);
    layout->addWidget(bar);

    column_ = new PageColumn(760);
    // Everything in one box whose height follows its width, so the column never cuts wrapped
    // text short on narrow windows.
    auto* content = new HeightFollowsWidth<QWidget>;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column_->column()->addWidget(content);
    auto* header = new QLabel(versionLine() + QStringLiteral(" · ") +
                              QStringLiteral("发布说明摘自项目公开的 Release 页面，"
                                             "版权和许可以原页面为准"));
    header->setObjectName(QStringLiteral("history-header"));
    header->setTextFormat(Qt::PlainText);
    header->setWordWrap(true);
    setTextSize(header, TextSize::Body, true);
    column->addWidget(header);

    noteLabel_ = secondaryLabel();
    noteLabel_->setObjectName(QStringLiteral("history-note"));
    column->addWidget(noteLabel_);
    auto* remark = secondaryLabel(QStringLiteral(
        "已经发布的 1.1.2 和 1.1.3 安装包没有在线更新历史。那些版本不会自己同步以后的"
        "发布说明，需要先安装包含这个功能的版本。"));
    remark->setObjectName(QStringLiteral("history-remark"));
    column->addWidget(remark);
    shippedLabel_ = secondaryLabel(QStringLiteral(
        "仓库里公开的版本标签有 v1.1.1、v1.1.2、v1.1.3 和 v1.1.4。1.1.1 的发布说明提到"
        "过更早的发包行为，但没有单独的标签或 Release，所以这里不写成另一个版本。"));
    shippedLabel_->setObjectName(QStringLiteral("history-shipped"));
    column->addWidget(shippedLabel_);

    auto* cardsBox = new QWidget;
    cards_ = new QVBoxLayout(cardsBox);
    cards_->setContentsMargins(0, 4, 0, 0);
    cards_->setSpacing(12);
    column->addWidget(cardsBox);
    layout->addWidget(column_, 1);

    auto* back = new QShortcut(QKeySequence::Back, this);
    // The shortcut acts only while the focus is on this page or one of its children, so it does
    // not fire for other pages in the same window.
    back->setContext(Qt::WidgetWithChildrenShortcut);
    connect(back, &QShortcut::activated, this, &HistoryPage::backRequested);
    // Giving the page the focus passes it on to the back button.
    setFocusProxy(bar->backButton());

    // All widgets must exist by now: load runs inside the constructor up to its first suspension
    // and may already present stored entries. A changed signal from that part comes before any
    // caller can connect, so callers should read the state once after construction.
    render();
    load();
}

QCoro::Task<void> HistoryPage::load() {
    // The pointer turns null when the page is destroyed. After the co_await no member may be
    // touched until it has been checked.
    QPointer<HistoryPage> self(this);
    if (auto stored = readStoredReleaseHistory(context_)) {
        present(std::move(stored->entries),
                QStringLiteral("正在向%1核对发布说明…").arg(qs(displayLabel(source_))), false);
    }
    // Copied: the page may be gone when the wait ends.
    const UpdateSource source = source_;
    const UpdateContext context = context_;
    bool failed = false;
    ReleaseSync sync;
    try {
        sync = co_await loadReleaseHistory(source, context);
    } catch (...) {
        // Only records the failure, because the page's existence has to be checked before anything
        // is presented.
        failed = true;
    }
    if (!self) co_return;
    // Set before present, so a listener on changed already sees the page as settled. The earlier
    // display of stored entries leaves it alone, as the wait is still ahead.
    settled_ = true;
    if (failed) {
        present(bundledReleaseHistory(),
                QStringLiteral(
                    "网络暂时连不上，也没有保存过在线列表。下面是安装包里的说明，可能不是最新。"),
                true);
        co_return;
    }
    // The remark about published tags is shown only for entries that came with the installation,
    // not for stored or online ones.
    present(std::move(sync.entries), qs(sync.note), sync.origin == HistoryOrigin::bundled);
}

void HistoryPage::present(std::vector<ReleaseEntry> entries, QString note, bool shipped) {
    entries_ = std::move(entries);
    note_ = std::move(note);
    shipped_ = shipped;
    render();
    Q_EMIT changed();
}

void HistoryPage::render() {
    noteLabel_->setText(note_);
    noteLabel_->setVisible(!note_.isEmpty());
    shippedLabel_->setVisible(shipped_);
    // takeAt only detaches an item, and deleting a layout item does not delete its widget, so both
    // are deleted here. The cards are rebuilt from scratch each time and pointers to old ones
    // become invalid.
    while (QLayoutItem* item = cards_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const ReleaseEntry& entry : entries_) cards_->addWidget(entryCard(entry));
}

QWidget* HistoryPage::entryCard(const ReleaseEntry& entry) const {
    auto* card = new Card(qs(entry.title));
    // Named after the tag, or after the version when the entry has no tag.
    card->setObjectName(QStringLiteral("release-") + qs(entry.tag.value_or(entry.version)));
    card->title()->setWordWrap(true);
    QVBoxLayout* body = card->body();
    body->setSpacing(6);
    const auto version = SemVer::parse(entry.version);
    const auto current = SemVer::parse(appVersion);
    // Both versions must parse; an entry with an unreadable version still gets its card, just
    // without the notice.
    if (version && current && version->isNewerThan(*current)) {
        QLabel* newer =
            warningLabel(QStringLiteral("比当前安装的 %1 新").arg(QLatin1String(appVersion)));
        newer->setObjectName(QStringLiteral("release-newer"));
        body->addWidget(newer);
    }
    // The separator appears only together with a publication date, so an undated entry shows its
    // source alone.
    const QString origin = entry.published
                               ? qs(*entry.published) + QStringLiteral(" · ") + qs(entry.source)
                               : qs(entry.source);
    QLabel* from = secondaryLabel(origin, TextSize::Small);
    from->setObjectName(QStringLiteral("release-origin"));
    body->addWidget(from);
    for (const std::string& point : entry.points) {
        auto* line = new SelectableLabel;
        line->setText(QStringLiteral("· ") + qs(point));
        line->setObjectName(QStringLiteral("release-point"));
        setTextSize(line, TextSize::Body);
        body->addWidget(line);
    }
    return card;
}

void HistoryPage::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // Accepting the event stops Escape from travelling on to parent widgets, which might act
        // on it a second time.
        event->accept();
        Q_EMIT backRequested();
        return;
    }
    QWidget::keyPressEvent(event);
}

void HistoryPage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The page's own width decides, not the viewport's: at 720 the side padding is 24, at 719 it
    // is 12.
    column_->setWide(width() >= wideWindowWidth);
}

}  // namespace tw::app::ui
