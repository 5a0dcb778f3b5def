// The settings page.
#include "app/ui/settings_page.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/main/theme.hpp"
#include "app/ui/fitted_height.hpp"
#include "app/ui/form_parts.hpp"
#include "app/ui/toggle_controls.hpp"
#include "app/ui/wrapped_label.hpp"
#include "app/update/http_get.hpp"

namespace tw::app::ui {

namespace {

// The segment values, the buddy lookup and render() all take their text from here, and the chosen
// handler turns that text back with updateSourceFromText(), so both directions have to agree on
// the spelling.
QString sourceValue(UpdateSource source) {
    return QString::fromStdString(cacheLabel(source));
}

// The line is painted by the style sheet's background with the border switched off; the fixed
// height of one pixel keeps the layout from stretching it. It has no parent until a layout adopts
// it.
QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFixedHeight(1);
    line->setStyleSheet(
        QStringLiteral("background: %1; border: none;").arg(theme::cardBorder.name()));
    return line;
}

// Counts in units of 1024 * 1024 bytes with one decimal: 1572864 bytes gives "1.5 MB".
QString megabytes(qint64 bytes) {
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MB");
}

}  // namespace

// Builds the widgets, connects them, and leaves everything that depends on state to the render()
// at the end, which is why the check button is created without a text.
SettingsPage::SettingsPage(Values values, Callbacks callbacks, UpdateContext context,
                           QWidget* parent)
    : QWidget(parent),
      callbacks_(std::move(callbacks)),
      context_(std::move(context)),
      allow4_(values.allowIPv4),
      allow6_(values.allowIPv6),
      auto_(values.autoUpdate),
      source_(values.updateSource) {
    setObjectName(QStringLiteral("settings-page"));
    // A token supplied by the caller is kept. This has to be settled before check() or install()
    // runs, because each works with its own copy of context_.
    if (!context_.cancel) context_.cancel = CancelToken::tiedTo(this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* bar = new TitleBar(QStringLiteral("设置"), true);
    connect(bar, &TitleBar::backRequested, this, &SettingsPage::backRequested);
    layout->addWidget(bar);
    column_ = new PageColumn(760);

    auto* card = new HeightFollowsWidth<QFrame>;
    theme::setRole(card, theme::Role::Card);
    auto* body = new QVBoxLayout(card);
    body->setContentsMargins(16, 12, 16, 16);
    body->setSpacing(10);

    allow4Row_ = new SwitchRow(
        QStringLiteral("允许 IPv4"),
        QStringLiteral("关掉以后，解析结果里的 IPv4 不会用来发包。直接填写 IPv4 地址也会被拒绝。"));
    allow4Row_->toggle()->setObjectName(QStringLiteral("allow-ipv4"));
    allow6Row_ = new SwitchRow(
        QStringLiteral("允许 IPv6"),
        QStringLiteral("关掉以后，解析结果里的 IPv6 不会用来发包。直接填写 IPv6 地址也会被拒绝。"));
    allow6Row_->toggle()->setObjectName(QStringLiteral("allow-ipv6"));
    body->addWidget(allow4Row_);
    body->addWidget(allow6Row_);
    body->addWidget(secondaryLabel(
        QStringLiteral("两个都关掉时不能开始探测。远程节点会收到同样的选择。1.1.2 的节点还不会遵守"
                       "这个开关，遇到这种情况会提示升级。"),
        TextSize::Small));
    body->addWidget(divider());

    autoRow_ = new SwitchRow(QStringLiteral("自动检查更新"),
                             QStringLiteral("默认打开。关闭后，启动时不检查，也不会自动下载。"));
    autoRow_->toggle()->setObjectName(QStringLiteral("auto-update"));
    body->addWidget(autoRow_);

    auto* heading = new QLabel(QStringLiteral("更新源"));
    heading->setTextFormat(Qt::PlainText);
    setTextSize(heading, TextSize::CardTitle, true);
    body->addSpacing(4);
    body->addWidget(heading);
    body->addWidget(secondaryLabel(
        QStringLiteral(
            "默认用 Morvex Git。本地网络经常解析不了 GitHub 的域名；检查和下载会先试所选的"
            "更新源，连不上时再试另一个。"),
        TextSize::Small));
    sourceChoice_ =
        new SegmentedChoice(QStringLiteral("update-source"),
                            {{QStringLiteral("Morvex Git"), sourceValue(UpdateSource::gitea)},
                             {QStringLiteral("GitHub"), sourceValue(UpdateSource::github)}});
    sourceChoice_->setAccessibleName(heading->text());
    heading->setBuddy(sourceChoice_->segment(sourceValue(UpdateSource::gitea)));
    body->addWidget(sourceChoice_);

    // Each chained arg() fills the lowest marker still left, so the version must come before the
    // build number.
    auto* info = secondaryLabel(
        QStringLiteral(
            "当前版本 %1（构建 %2）。1.1.2 没有自动更新，要从它升级，请手动下载新的安装包覆盖安装。"
            "1.1.3 和这个版本的更新程序认得名称里带 windows-x64、windows-x86_64、linux-x64、"
            "linux-x86_64，或者带 amd64、x86_64、aarch64 的安装包；名称里有 server 或 reflector "
            "的包从来不会被选中。检查时先试所选的更新源，结果里会写明这次实际用的是哪一个。\n\n"
            "更新历史页会先显示上次保存的发布说明，再向所选的更新源核对，连不上时改用另一个；两个都"
            "连不上时显示保存的列表，从来没有保存过就显示安装包里附带的说明。\n\n"
            "环境变量 TW_UPDATE_GITHUB_API 和 TW_UPDATE_GITEA_API "
            "可以把检查指向格式相同的测试地址。")
            .arg(QLatin1String(appVersion))
            .arg(appBuild),
        TextSize::Small);
    info->setObjectName(QStringLiteral("update-info"));
    body->addSpacing(4);
    body->addWidget(info);

    checkButton_ = new QPushButton;
    checkButton_->setObjectName(QStringLiteral("check-update"));
    // Lets Enter press the button while it has focus, as Space does.
    checkButton_->setAutoDefault(true);
    installButton_ = new QPushButton(QStringLiteral("下载并安装"));
    installButton_->setObjectName(QStringLiteral("install-update"));
    installButton_->setAccessibleName(installButton_->text());
    installButton_->setAutoDefault(true);
    theme::setRole(installButton_, theme::Role::OutlinedButton);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addWidget(checkButton_);
    buttons->addWidget(installButton_);
    buttons->addStretch(1);
    body->addSpacing(4);
    body->addLayout(buttons);

    progressBar_ = new QProgressBar;
    progressBar_->setObjectName(QStringLiteral("download-progress"));
    progressBar_->setTextVisible(false);
    progressBar_->setFixedHeight(6);
    progressLabel_ = secondaryLabel({}, TextSize::Small);
    progressLabel_->setObjectName(QStringLiteral("download-progress-text"));
    progressBar_->setAccessibleName(QStringLiteral("下载进度"));
    body->addWidget(progressBar_);
    body->addWidget(progressLabel_);

    statusLabel_ = new SelectableLabel;
    statusLabel_->setObjectName(QStringLiteral("update-status"));
    body->addWidget(statusLabel_);

    column_->column()->addWidget(card);
    layout->addWidget(column_, 1);

    // The field is updated before the callback, so code called from there already reads the new
    // value through the getters. It must be updated at all because render() writes the fields back
    // to the switches, and a stale one would undo the flip. Callbacks may be left empty; calling
    // an empty std::function would throw.
    connect(allow4Row_, &SwitchRow::flipped, this, [this](bool on) {
        allow4_ = on;
        if (callbacks_.allowIPv4Changed) callbacks_.allowIPv4Changed(on);
    });
    connect(allow6Row_, &SwitchRow::flipped, this, [this](bool on) {
        allow6_ = on;
        if (callbacks_.allowIPv6Changed) callbacks_.allowIPv6Changed(on);
    });
    connect(autoRow_, &SwitchRow::flipped, this, [this](bool on) {
        auto_ = on;
        if (callbacks_.autoUpdateChanged) callbacks_.autoUpdateChanged(on);
    });
    // A new choice counts from the next check; one already running keeps the source it copied at
    // its start.
    connect(sourceChoice_, &SegmentedChoice::chosen, this, [this](const QString& value) {
        source_ = updateSourceFromText(value.toStdString());
        if (callbacks_.updateSourceChanged) callbacks_.updateSourceChanged(source_);
    });
    // The returned task is dropped on purpose: a QCoro task starts at once and its coroutine runs
    // on without the task object.
    connect(checkButton_, &QPushButton::clicked, this, [this] { check(); });
    connect(installButton_, &QPushButton::clicked, this, [this] { install(); });

    auto* back = new QShortcut(QKeySequence::Back, this);
    // Active only while the focus is on the page or one of its children, so the shortcut does not
    // fire for other parts of the window.
    back->setContext(Qt::WidgetWithChildrenShortcut);
    connect(back, &QShortcut::activated, this, &SettingsPage::backRequested);
    // Giving the page focus lands on the back button, which also puts the focus inside the
    // shortcut's context.
    setFocusProxy(bar->backButton());
    render();
}

// Copies the whole state into the widgets, so it can be called after any change. The install
// button follows offer_: it disappears during a check, which clears the offer, but stays visible
// and disabled during an installation, which keeps it.
void SettingsPage::render() {
    allow4Row_->setOn(allow4_);
    allow6Row_->setOn(allow6_);
    autoRow_->setOn(auto_);
    sourceChoice_->select(sourceValue(source_));
    checkButton_->setText(busy_ ? QStringLiteral("正在检查") : QStringLiteral("检查更新"));
    checkButton_->setAccessibleName(checkButton_->text());
    checkButton_->setEnabled(!busy_);
    installButton_->setVisible(offer_.has_value());
    installButton_->setEnabled(!busy_);
    progressBar_->setVisible(downloading_);
    progressLabel_->setVisible(downloading_);
    statusLabel_->setText(status_);
    statusLabel_->setVisible(!status_.isEmpty());
}

// Shares busy_ with install(), so only one of the two runs at a time and a second click returns at
// once. The old message and offer are dropped before the wait, so a result never stands beside an
// earlier one.
QCoro::Task<void> SettingsPage::check() {
    if (busy_) co_return;
    busy_ = true;
    status_.clear();
    offer_.reset();
    render();
    // Taken before the wait, since it turns null when the page is destroyed and is the only way to
    // notice that afterwards.
    QPointer<SettingsPage> self(this);
    // The source chosen on this page now; copies, because the page may go during the wait.
    const UpdateSource source = source_;
    const UpdateContext context = context_;
    const UpdateResult result = co_await checkForUpdate(source, context);
    // No member may be touched after the wait until this test has passed.
    if (!self) co_return;
    busy_ = false;
    status_ = QString::fromStdString(result.message);
    offer_ = result.offer;
    render();
    // Emitted last, when busy(), status() and offer() already hold the outcome.
    Q_EMIT finished();
}

// Does nothing without an offer from an earlier check(). Success and failure both end in one
// message, and offer_ is kept, so the button can be used again afterwards.
QCoro::Task<void> SettingsPage::install() {
    if (!offer_ || busy_) co_return;
    busy_ = true;
    downloading_ = true;
    status_.clear();
    // A range of 0 to 0 shows a moving bar without a percentage until showProgress() learns the
    // total.
    progressBar_->setRange(0, 0);
    progressLabel_->setText(QStringLiteral("正在连接下载地址…"));
    render();
    QPointer<SettingsPage> self(this);
    // A copy, as a reference into offer_ would dangle if the page went during the download.
    const UpdateOffer offer = *offer_;
    const UpdateContext context = context_;
    // Holds the guarded pointer rather than `this`, so a report that arrives after the page is
    // gone is ignored.
    DownloadProgress progress = [self](qint64 received, qint64 total) {
        if (self) self->showProgress(received, total);
    };
    std::string message;
    // The handlers only store the text, so that the clean-up below runs the same way for every
    // outcome.
    try {
        message = co_await installOffer(offer, context, std::move(progress));
    } catch (const MessageError& e) {
        message = e.message();
    } catch (const std::exception& e) {
        message = e.what();
    }
    if (!self) co_return;
    busy_ = false;
    downloading_ = false;
    status_ = QString::fromStdString(message);
    render();
    Q_EMIT finished();
}

// A total of zero or less counts as unknown: the bar then only moves and the text gives just the
// amount received.
void SettingsPage::showProgress(qint64 received, qint64 total) {
    if (total > 0) {
        // Kept in thousandths so that packages beyond the range of int still fill the bar.
        progressBar_->setRange(0, 1000);
        // Multiplied before dividing, because the integer quotient alone would stay 0 until the
        // end: 30 of 120 MB gives 250. The cap keeps the value in range if more arrives than was
        // announced.
        progressBar_->setValue(int(std::min<qint64>(1000, received * 1000 / total)));
        progressLabel_->setText(
            QStringLiteral("正在下载安装包：%1 / %2").arg(megabytes(received), megabytes(total)));
    } else {
        progressBar_->setRange(0, 0);
        progressLabel_->setText(QStringLiteral("正在下载安装包：%1").arg(megabytes(received)));
    }
}

// Accepting Esc stops it from travelling on to the parent widget; other keys get the default
// handling.
void SettingsPage::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        Q_EMIT backRequested();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SettingsPage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A width of exactly wideWindowWidth already counts as wide.
    column_->setWide(width() >= wideWindowWidth);
}

}  // namespace tw::app::ui
