// The home page: building the form, turning it into a configuration and back, and redrawing it
// from the state and the controller's view.
#include "app/ui/home_page.hpp"

#include <QButtonGroup>
#include <QDateTime>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>
#include <chrono>

#include "app/main/theme.hpp"
#include "app/main/tidewell_app.hpp"
#include "app/models/number_text.hpp"
#include "app/models/probe_profile.hpp"
#include "app/probe/probe_controller.hpp"
#include "app/storage/app_store.hpp"
#include "app/storage/token_vault.hpp"
#include "app/ui/center_tile.hpp"
#include "app/ui/expandable_hint.hpp"
#include "app/ui/flow_layout.hpp"
#include "app/ui/form_parts.hpp"
#include "app/ui/formatting.hpp"
#include "app/ui/icons.hpp"
#include "app/ui/live_line.hpp"
#include "app/ui/metric_guide_page.hpp"
#include "app/ui/metrics_panel.hpp"
#include "app/ui/quality_charts.hpp"
#include "app/ui/target_history_dialog.hpp"
#include "app/ui/wrapped_label.hpp"

namespace tw::app::ui {

namespace {

// Keeps the page's state in two places: typed values live in the form fields, chosen ones in
// members such as profileId_ and remote_. load() fills both from the stores on the first show, and
// config() gathers them again for storing and for a run. Handlers change the state and call
// rebuild(), which redraws the page from the members and the controller's view; progress of a run
// redraws only the result part. Storing, loading and running are coroutines, so code that uses the
// page after a wait must first check that it still exists.
QString q(const std::string& text) {
    return QString::fromStdString(text);
}

std::string trimmed(const FormField* field) {
    return field->text().trimmed().toStdString();
}

// The trimmed text as a decimal integer, or `fallback` when it is not one.
int integerOr(const FormField* field, int fallback) {
    const auto value = parseInteger(field->text().toStdString());
    return value ? clampToInt(*value) : fallback;
}

// Put into hints through QLatin1String, so it has to stay plain ASCII.
const char* const exampleDomain = "example.com";

// A value other than the two known ones, an empty one included, reads as not checked, so an
// unknown visibility is not shown as public.
QString visibilityText(const std::string& visibility) {
    if (visibility == "public") return QStringLiteral("公开");
    if (visibility == "private") return QStringLiteral("需要口令");
    return QStringLiteral("未检查");
}

// Sets the text and shows the label only when there is one.
void showText(QLabel* label, const std::optional<std::string>& text) {
    // An empty string counts as no text. A hidden label keeps its old text, so its visibility, not
    // text(), tells whether there is something to say.
    const bool show = text && !text->empty();
    if (show && label->text() != q(*text)) label->setText(q(*text));
    label->setVisible(show);
}

// Makes the two buttons look like one pill: the left one has round left corners, the right one
// round right corners and no left border, so the shared edge is drawn once. The #source-local and
// #source-remote rules match the object names set in buildSourceCard(); renaming those would lose
// the corners. The inner rgba() text is completed before the outer call, which replaces %1 to %7
// in one pass.
QString segmentStyle() {
    const ColorScheme& s = theme::scheme();
    return QStringLiteral(R"(
QPushButton {
    background: transparent; color: %1; border: 1px solid %2; border-radius: 0px;
    padding: 6px 18px; min-height: 22px;
}
QPushButton:hover { background: %5; }
QPushButton:checked { background: %3; color: %4; }
QPushButton:disabled { color: %6; border-color: %7; }
QPushButton:checked:disabled { background: %7; }
QPushButton#source-local { border-top-left-radius: 18px; border-bottom-left-radius: 18px; }
QPushButton#source-remote {
    border-top-right-radius: 18px; border-bottom-right-radius: 18px; border-left: none;
}
)")
        .arg(theme::primaryText.name(), s.outline.name(), s.secondaryContainer.name(),
             s.onSecondaryContainer.name(),
             QStringLiteral("rgba(%1, %2, %3, 0.08)")
                 .arg(s.primary.red())
                 .arg(s.primary.green())
                 .arg(s.primary.blue()),
             QStringLiteral("rgba(28, 36, 48, 0.38)"), QStringLiteral("rgba(28, 36, 48, 0.12)"));
}

// Ends a run and releases the controller once the page has gone.
QCoro::Task<> stopAndDispose(std::shared_ptr<ProbeController> controller) {
    // The shared pointer is a by-value parameter, so the coroutine's frame keeps the controller
    // alive until dispose() has run, even when the page that started this is already gone.
    auto stopping = controller->stop();
    co_await stopping;
    controller->dispose();
}

}  // namespace

// Builds up to three lines: protocol, status and final address; the phase times; the redirects.
// Missing keys are left out and empty lines dropped, so an empty detail gives an empty string.
// With httpVersion 2, statusCode 200, dnsMs 12 and totalMs 80 the result is "HTTP/2 · 状态 200"
// above "DNS 12 ms，总计 80 ms".
std::string httpSummaryText(const core::Detail& detail) {
    auto has = [&](const char* key) { return detail.contains(key); };
    auto at = [&](const char* key) { return detail.at(key); };
    auto join = [](const std::vector<std::string>& parts, const std::string& separator) {
        std::string out;
        for (const auto& part : parts) out += (out.empty() ? "" : separator) + part;
        return out;
    };
    std::vector<std::string> first;
    if (has("httpVersion")) first.push_back("HTTP/" + at("httpVersion"));
    if (has("statusCode")) first.push_back("状态 " + at("statusCode"));
    if (has("finalUrl")) first.push_back(at("finalUrl"));
    std::vector<std::string> phases;
    // The order of this table is the order shown, whatever the order of the keys in `detail`.
    const std::pair<const char*, const char*> phaseKeys[] = {
        {"dnsMs", "DNS "},   {"connectMs", "连接 "}, {"tlsMs", "TLS "},
        {"ttfbMs", "TTFB "}, {"totalMs", "总计 "},
    };
    for (const auto& [key, name] : phaseKeys) {
        if (has(key)) phases.push_back(name + at(key) + " ms");
    }
    std::vector<std::string> lines = {join(first, " · "), join(phases, "，")};
    if (has("redirects") && !at("redirects").empty()) lines.push_back("跳转 " + at("redirects"));
    std::vector<std::string> kept;
    for (auto& line : lines) {
        if (!line.empty()) kept.push_back(line);
    }
    return join(kept, "\n");
}

// Joins the keys that are present, in table order: version 1.20 and players 3/20 give "版本 1.20 ·
// 人数 3/20". With none of the three keys the result is empty and rebuildResult() hides the line, so
// it can be called for the detail of any profile.
std::string gameServerLine(const core::Detail& detail) {
    std::string out;
    const std::pair<const char*, const char*> parts[] = {
        {"motd", "MOTD "}, {"version", "版本 "}, {"players", "人数 "}};
    for (const auto& [key, name] : parts) {
        auto it = detail.find(key);
        if (it == detail.end()) continue;
        out += (out.empty() ? "" : " · ") + std::string(name) + it->second;
    }
    return out;
}

HomePage::HomePage(QWidget* parent) : HomePage(Services{}, parent) {}

// Leaves the page unloaded: initial values in the form, an in-memory vault, the start button
// disabled. Stored settings are read only from the first showEvent(). The services are optional:
// without a store a default AppStore is made, and without openVault load() calls openTokenVault().
HomePage::HomePage(Services services, QWidget* parent)
    : QWidget(parent),
      // Deleted from the event loop: the last reference may go while the controller's own
      // code is still on the stack (a run ending inside a socket callback).
      controller_(new ProbeController, [](ProbeController* c) { c->deleteLater(); }),
      store_(services.store ? services.store : std::make_shared<AppStore>()),
      vault_(std::make_shared<MemoryTokenVault>()),
      openVault_(std::move(services.openVault)),
      launchUpdate_(std::move(services.launchUpdate)) {
    setObjectName(QStringLiteral("home-page"));
    buildPage();
    // Comes after buildPage() because it writes to widgets of all the cards, whose pointers must
    // be set by then.
    rebuild();
}

HomePage::~HomePage() {
    // Disconnected first, so that a changed() signal sent while the run is being stopped cannot
    // reach viewChanged() on a page that is being destroyed.
    disconnect(controller_.get(), nullptr, this, nullptr);
    // Neither this task nor the one from persist() is awaited. Both run up to their first wait
    // right here, while the form's child widgets still exist, and finish on their own copies of
    // the shared pointers.
    stopAndDispose(controller_);
    // Before the stored state was applied the form holds only the initial values; storing
    // them would overwrite the user's configuration.
    if (loaded_) persist();
}

// ----- building -----

void HomePage::buildPage() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    titleBar_ = new TitleBar(QStringLiteral("澜汐仪"));
    menuButton_ = iconButton(glyphIcon(Glyph::More, theme::primaryText), QStringLiteral("说明"));
    menuButton_->setObjectName(QStringLiteral("page-menu"));
    menuButton_->setPopupMode(QToolButton::InstantPopup);
    menuButton_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
    auto* menu = new QMenu(menuButton_);
    menu->addAction(QStringLiteral("设置"), this, [this] { openSettings(); });
    menu->addAction(QStringLiteral("指标说明"), this, [this] { openMetricGuide(); });
    menu->addAction(QStringLiteral("更新历史"), this, [this] { openReleaseHistory(); });
    menuButton_->setMenu(menu);
    titleBar_->addAction(menuButton_);
    layout->addWidget(titleBar_);

    column_ = new PageColumn(880);
    QVBoxLayout* column = column_->column();
    column->addWidget(buildSourceCard());
    column->addWidget(buildTargetCard());
    column->addWidget(buildParamsCard());

    startButton_ = new QPushButton(QStringLiteral("开始探测"));
    startButton_->setObjectName(QStringLiteral("start"));
    // With autoDefault, Enter presses the button that has the focus even though this page is not a
    // dialog; without it only Space would.
    startButton_->setAutoDefault(true);
    startButton_->setToolTip(QStringLiteral("开始：Enter 或 Ctrl+Enter · 停止：Esc"));
    startButton_->setMinimumWidth(160);
    connect(startButton_, &QPushButton::clicked, this, &HomePage::onStartButton);
    auto* startRow = new QHBoxLayout;
    startRow->addWidget(startButton_);
    startRow->addStretch(1);
    column->addLayout(startRow);

    banner_ = banner();
    banner_->setObjectName(QStringLiteral("banner"));
    banner_->hide();
    column->addWidget(banner_);

    column->addWidget(buildResultCard());
    summaryCard_ = new SessionSummaryCard;
    summaryCard_->setObjectName(QStringLiteral("summary-card"));
    summaryCard_->hide();
    column->addWidget(summaryCard_);
    charts_ = new QualityCharts;
    charts_->setObjectName(QStringLiteral("charts"));
    column->addWidget(charts_);

    guideButton_ = new QPushButton(QStringLiteral("指标说明"));
    guideButton_->setObjectName(QStringLiteral("open-guide"));
    theme::setRole(guideButton_, theme::Role::TextButton);
    guideButton_->setAutoDefault(true);
    connect(guideButton_, &QPushButton::clicked, this, &HomePage::openMetricGuide);
    releaseHistoryButton_ = new QPushButton(QStringLiteral("更新历史"));
    releaseHistoryButton_->setObjectName(QStringLiteral("open-release-history"));
    theme::setRole(releaseHistoryButton_, theme::Role::TextButton);
    releaseHistoryButton_->setAutoDefault(true);
    connect(releaseHistoryButton_, &QPushButton::clicked, this, &HomePage::openReleaseHistory);
    auto* links = new QHBoxLayout;
    links->setSpacing(4);
    links->addWidget(guideButton_);
    links->addWidget(releaseHistoryButton_);
    links->addStretch(1);
    column->addLayout(links);
    column->addWidget(secondaryLabel(
        QStringLiteral("延迟用发包一侧的单调时钟计算。远程探测时，这个时间在节点上量好再传回来，"
                       "不包含手机到节点的控制通道耗时。TCP 超时不是物理丢包。没有协议应答的 "
                       "UDP 记为无应答/未知，不会在探测完成前显示 100%。"),
        TextSize::Small));
    layout->addWidget(column_, 1);

    // Ctrl+Enter starts from anywhere on the page, whatever has the focus.
    auto* startKeys = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    // Limits the shortcut to this page and its children. A dialog opened over the page is a window
    // of its own and does not trigger it.
    startKeys->setContext(Qt::WidgetWithChildrenShortcut);
    connect(startKeys, &QShortcut::activated, this, [this] {
        // The shortcut does not go through the start button, so it repeats the checks made there:
        // the stored state is in, and no run is active.
        if (loaded_ && !controller_->view().running) start();
    });
    // findChildren() sees only widgets already under the page, so this has to follow the
    // addWidget(column_) above, which makes the cards its descendants. From then on eventFilter()
    // gets Enter before the control does.
    for (QLineEdit* edit : findChildren<QLineEdit*>()) edit->installEventFilter(this);
    for (QComboBox* combo : findChildren<QComboBox*>()) combo->installEventFilter(this);
    // Also needs the cards in place: setTabOrder() links only widgets that share a window.
    buildTabOrder();
}

QWidget* HomePage::buildSourceCard() {
    auto* card = new Card(QStringLiteral("探测来源"));
    card->setObjectName(QStringLiteral("source-card"));
    QVBoxLayout* body = card->body();

    auto* segments = new QWidget;
    segments->setStyleSheet(segmentStyle());
    auto* segmentRow = new QHBoxLayout(segments);
    segmentRow->setContentsMargins(0, 0, 0, 0);
    segmentRow->setSpacing(0);
    const QColor iconColor = theme::primaryText;
    localButton_ = new QPushButton(glyphIcon(Glyph::Handset, iconColor), QStringLiteral("本机"));
    localButton_->setObjectName(QStringLiteral("source-local"));
    remoteButton_ =
        new QPushButton(glyphIcon(Glyph::Server, iconColor), QStringLiteral("远程节点"));
    remoteButton_->setObjectName(QStringLiteral("source-remote"));
    sourceGroup_ = new QButtonGroup(this);
    sourceGroup_->setExclusive(true);
    int id = 0;
    // The ids follow this list: 0 for this device, 1 for a remote node, which is what the
    // idClicked handler tests. Reordering the list would swap the two sources.
    for (QPushButton* button : {localButton_, remoteButton_}) {
        button->setCheckable(true);
        button->setAutoDefault(true);
        button->setAccessibleName(button->text());
        button->setIconSize(QSize(18, 18));
        sourceGroup_->addButton(button, id++);
        segmentRow->addWidget(button);
    }
    segmentRow->addStretch(1);
    // idClicked reports clicks, not setChecked(), so rebuildSource() can set the buttons without
    // calling setRemote() again.
    connect(sourceGroup_, &QButtonGroup::idClicked, this,
            [this](int which) { setRemote(which == 1); });
    body->addWidget(segments);

    sourceLine_ = secondaryLabel();
    sourceLine_->setObjectName(QStringLiteral("source-line"));
    body->addWidget(sourceLine_);

    // Holds the controls that matter only for a remote run, so rebuildSource() shows or hides them
    // with one call.
    remoteBox_ = new QWidget;
    auto* remote = new QVBoxLayout(remoteBox_);
    remote->setContentsMargins(0, 0, 0, 0);
    remote->setSpacing(10);
    nodeSelector_ = new FormSelector(QStringLiteral("节点"));
    nodeSelector_->combo()->setObjectName(QStringLiteral("node-selector"));
    connect(nodeSelector_, &FormSelector::chosen, this,
            [this](const QString& value) { chooseNode(value.toStdString()); });

    auto* buttons = new QWidget;
    auto* buttonsColumn = new QVBoxLayout(buttons);
    buttonsColumn->setContentsMargins(0, 0, 0, 0);
    // Level with the selector's box, under its label.
    buttonsColumn->addStretch(1);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->setSpacing(8);
    manageNodes_ = new QPushButton(QStringLiteral("管理节点"));
    manageNodes_->setObjectName(QStringLiteral("manage-nodes"));
    addCenter_ = new QPushButton(QStringLiteral("一键添加服务器"));
    addCenter_->setObjectName(QStringLiteral("add-center"));
    for (QPushButton* button : {manageNodes_, addCenter_}) {
        theme::setRole(button, theme::Role::OutlinedButton);
        button->setAutoDefault(true);
        buttonRow->addWidget(button);
    }
    buttonRow->addStretch(1);
    buttonsColumn->addLayout(buttonRow);
    connect(manageNodes_, &QPushButton::clicked, this, &HomePage::manageNodes);
    connect(addCenter_, &QPushButton::clicked, this, [this] { addCenter(); });
    // Listed in pairs_ so that setWide() can reach it; a Pair left out would not follow the
    // window's width.
    auto* nodePair = new Pair(nodeSelector_, buttons);
    pairs_.push_back(nodePair);
    remote->addWidget(nodePair);

    centerTiles_ = new QVBoxLayout;
    centerTiles_->setContentsMargins(0, 0, 0, 0);
    centerTiles_->setSpacing(6);
    remote->addLayout(centerTiles_);
    centerStatusLabel_ = secondaryLabel();
    centerStatusLabel_->setObjectName(QStringLiteral("center-status"));
    remote->addWidget(centerStatusLabel_);
    httpsWarning_ = warningLabel(QStringLiteral(
        "这个控制地址没有使用 HTTPS。口令会暴露在链路上，请改用 TLS 或 HTTPS 反向代理。"));
    httpsWarning_->setObjectName(QStringLiteral("https-warning"));
    remote->addWidget(httpsWarning_);
    body->addWidget(remoteBox_);
    return card;
}

QWidget* HomePage::buildTargetCard() {
    auto* card = new Card(QStringLiteral("目标"));
    card->setObjectName(QStringLiteral("target-card"));
    QVBoxLayout* body = card->body();

    historyButton_ =
        iconButton(glyphIcon(Glyph::History, theme::primaryText), QStringLiteral("最近目标"));
    historyButton_->setObjectName(QStringLiteral("target-history"));
    connect(historyButton_, &QToolButton::clicked, this, &HomePage::showHistory);
    host_ = new FormField(QStringLiteral("目标地址"), {}, false, historyButton_);
    // A starting value only: load() replaces it, as it does the initial texts of the other fields.
    host_->setText(QStringLiteral("127.0.0.1"));
    port_ = new FormField(QStringLiteral("端口"), {});
    port_->edit()->setObjectName(QStringLiteral("port-field"));
    port_->setText(QStringLiteral("19090"));
    port_->setHelp(
        QStringLiteral("合作反射 TCP 默认 19090，UDP 默认 19091。只有当前端口仍是上一种"
                       "类型的默认值或为空时，切换类型才会自动更换。"));
    auto* hostPair = new Pair(host_, port_);
    pairs_.push_back(hostPair);
    body->addWidget(hostPair);

    profileSelector_ = new FormSelector(QStringLiteral("探测类型"));
    std::vector<std::pair<QString, QString>> profiles;
    // The id travels as the entry's value and the label is only displayed, so changeProfile() gets
    // an id and labels can be reworded freely.
    for (const ProbeProfile& profile : probeProfiles()) {
        profiles.emplace_back(q(profile.label), q(profile.id));
    }
    profileSelector_->setEntries(profiles);
    connect(profileSelector_, &FormSelector::chosen, this,
            [this](const QString& value) { changeProfile(value.toStdString()); });
    body->addWidget(profileSelector_);
    description_ = secondaryLabel();
    description_->setObjectName(QStringLiteral("profile-description"));
    body->addWidget(description_);

    httpBox_ = new QWidget;
    auto* http = new QVBoxLayout(httpBox_);
    http->setContentsMargins(0, 0, 0, 0);
    http->setSpacing(10);
    versionSelector_ = new FormSelector(QStringLiteral("协议"));
    // The second part of each pair is what ends up in httpVersion_ and the stored configuration.
    // "auto" is also what chooseHttpVersion() falls back to.
    versionSelector_->setEntries({{QStringLiteral("自动（HTTP/2，可降到 1.1）"), "auto"},
                                  {QStringLiteral("仅 HTTP/1.1"), "1.1"},
                                  {QStringLiteral("仅 HTTP/2"), "2"},
                                  {QStringLiteral("仅 HTTP/3"), "3"}});
    connect(versionSelector_, &FormSelector::chosen, this,
            [this](const QString& value) { chooseHttpVersion(value.toStdString()); });
    http->addWidget(versionSelector_);
    resolve_ = new FormField(QStringLiteral("指定解析"), QStringLiteral("可选"));
    resolve_->setHelp(QStringLiteral("Host 和 SNI 仍用上面的地址，连接改走这里的 IP 或主机名。"));
    http->addWidget(resolve_);
    methodSelector_ = new FormSelector(QStringLiteral("方法"));
    methodSelector_->setEntries({{QStringLiteral("GET"), "GET"}, {QStringLiteral("POST"), "POST"}});
    connect(methodSelector_, &FormSelector::chosen, this,
            [this](const QString& value) { chooseHttpMethod(value.toStdString()); });
    http->addWidget(methodSelector_);
    body_ = new FormField(QStringLiteral("请求体"), QStringLiteral("可选"));
    http->addWidget(body_);
    referer_ = new FormField(QStringLiteral("Referer"), QStringLiteral("可选"));
    http->addWidget(referer_);
    userAgent_ = new FormField(QStringLiteral("User-Agent"), QStringLiteral("可选"));
    http->addWidget(userAgent_);
    cookies_ = new FormField(QStringLiteral("Cookies"), QStringLiteral("可选"), true);
    http->addWidget(cookies_);
    maxRedirects_ =
        new FormField(QStringLiteral("最大跳转次数"), QStringLiteral("默认 5，0 到 20"));
    maxRedirects_->setText(QStringLiteral("5"));
    http->addWidget(maxRedirects_);
    body->addWidget(httpBox_);
    return card;
}

QWidget* HomePage::buildParamsCard() {
    auto* card = new Card(QStringLiteral("参数"));
    card->setObjectName(QStringLiteral("params-card"));
    QVBoxLayout* body = card->body();
    interval_ = new FormField(QStringLiteral("间隔（毫秒）"), QStringLiteral("至少 100"));
    interval_->setText(QStringLiteral("300"));
    timeout_ = new FormField(QStringLiteral("超时（毫秒）"), QStringLiteral("100–15000"));
    timeout_->edit()->setObjectName(QStringLiteral("timeout-field"));
    timeout_->setText(QStringLiteral("1000"));
    auto* timing = new Pair(interval_, timeout_);
    pairs_.push_back(timing);
    body->addWidget(timing);
    packetSize_ = new FormField(QStringLiteral("报文大小（字节）"), QStringLiteral("最大 1400"));
    packetSize_->setText(QStringLiteral("128"));
    body->addWidget(packetSize_);
    duration_ = new FormField(QStringLiteral("时长（秒）"), QStringLiteral("到点后节点会停止"));
    duration_->setText(QStringLiteral("60"));
    body->addWidget(duration_);
    echoToken_ = new FormField(QStringLiteral("目标回显口令"), QStringLiteral("可选"), true);
    echoToken_->setHelp(QStringLiteral("只放进探测包，和节点口令不是同一个。"));
    body->addWidget(echoToken_);
    dnsName_ = new FormField(QStringLiteral("查询域名"),
                             QStringLiteral("例如 ") + QLatin1String(exampleDomain));
    dnsName_->setText(q(defaultConfig().dnsName));
    body->addWidget(dnsName_);
    payload_ = new FormField(QStringLiteral("载荷（十六进制）"), QStringLiteral("例如 0102"));
    body->addWidget(payload_);
    expect_ = new FormField(QStringLiteral("响应开头（十六进制）"), QStringLiteral("可空"));
    expect_->setHelp(QStringLiteral("不填则任意响应都算成功。"));
    body->addWidget(expect_);
    return card;
}

QWidget* HomePage::buildResultCard() {
    auto* card = new Card(QStringLiteral("结果"));
    card->setObjectName(QStringLiteral("result-card"));
    QVBoxLayout* body = card->body();

    auto* chips = new QWidget;
    auto* chipRow = new FlowLayout(chips);
    phaseChip_ = chip();
    phaseChip_->setObjectName(QStringLiteral("phase"));
    sourceChip_ = chip();
    sourceChip_->setObjectName(QStringLiteral("source-chip"));
    // rebuildResult() casts targetChip_ back to ElidedLabel to set the full text, so the object
    // made here must stay an ElidedLabel for that static_cast to be valid.
    auto* target = new ElidedLabel;
    theme::setRole(target, theme::Role::Chip);
    setTextSize(target, TextSize::Small);
    target->setObjectName(QStringLiteral("target-chip"));
    targetChip_ = target;
    chipRow->addWidget(phaseChip_);
    chipRow->addWidget(sourceChip_);
    chipRow->addWidget(targetChip_);
    body->addWidget(chips);

    metrics_ = new MetricsPanel;
    metrics_->setObjectName(QStringLiteral("metrics"));
    body->addWidget(metrics_);
    addresses_ = new AddressLinesView;
    addresses_->setObjectName(QStringLiteral("addresses"));
    body->addWidget(addresses_);
    note_ = new SelectableLabel;
    note_->setObjectName(QStringLiteral("note"));
    httpSummary_ = new SelectableLabel;
    httpSummary_->setObjectName(QStringLiteral("http-summary"));
    gameLine_ = new SelectableLabel;
    gameLine_->setObjectName(QStringLiteral("game-server"));
    // These three start hidden and appear once showText() has something to put in them.
    for (QLabel* label : {note_, httpSummary_, gameLine_}) {
        label->hide();
        body->addWidget(label);
    }
    countLine_ = secondaryLabel();
    countLine_->setObjectName(QStringLiteral("count-line"));
    body->addWidget(new LiveLine(countLine_));
    return card;
}

// Describes the keyboard path as one list and links its neighbours, so a new control only needs a
// place in the list. Tiles are taken from centerTileWidgets_ as it is at the time of the call;
// tiles created later need another call.
void HomePage::buildTabOrder() {
    std::vector<QWidget*> order = {
        menuButton_, localButton_, remoteButton_, nodeSelector_->combo(), manageNodes_, addCenter_};
    for (CenterTile* tile : centerTileWidgets_) {
        for (QWidget* w : tile->focusOrder()) order.push_back(w);
    }
    auto field = [&order](FormField* f) {
        order.push_back(f->edit());
        order.push_back(f->help());
    };
    field(host_);
    // This button was handed to the address field when that was built, so it follows that field's
    // help and comes before the port.
    order.push_back(historyButton_);
    field(port_);
    order.push_back(profileSelector_->combo());
    order.push_back(versionSelector_->combo());
    field(resolve_);
    order.push_back(methodSelector_->combo());
    for (FormField* f : {body_, referer_, userAgent_, cookies_, maxRedirects_, interval_, timeout_,
                         packetSize_, duration_, echoToken_, dnsName_, payload_, expect_}) {
        field(f);
    }
    order.push_back(startButton_);
    order.push_back(guideButton_);
    order.push_back(releaseHistoryButton_);
    // Starts at 1 because each step links an entry to the one before it: three widgets give the
    // links 0 to 1 and 1 to 2.
    for (size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}

// ----- loading and storing -----

void HomePage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A page can be shown again after being hidden, but the stored state may be applied only once:
    // a second load() would overwrite what the user has typed since.
    if (shown_) return;
    shown_ = true;
    connect(controller_.get(), &ProbeController::changed, this, &HomePage::viewChanged);
    load();
}

// Reads the vault, the history, the echo token and the configuration in turn, and changes no form
// field until all of them are in, so the form never holds half of the stored state. The page may
// be destroyed during any wait, hence the check of `self` after each one; the local store and
// vault pointers keep those objects alive meanwhile.
QCoro::Task<> HomePage::load() {
    QPointer<HomePage> self(this);
    auto store = store_;
    auto open = openVault_;
    // Every task is made first and awaited on its own: GCC 12 mishandles temporaries inside
    // an awaited expression (and awaits in both arms of ?:).
    auto opening = open ? open() : openTokenVault();
    std::shared_ptr<TokenVault> vault = co_await opening;
    if (!self) co_return;
    // Replaces the in-memory vault from the constructor, so tokens stored through vault_ from here
    // on go to the opened one.
    vault_ = vault;
    auto readingHistory = store->loadHistory();
    TargetHistory history = co_await readingHistory;
    if (!self) co_return;
    auto readingEcho = vault->read(echoTokenKey);
    const std::optional<std::string> storedEcho = co_await readingEcho;
    if (!self) co_return;
    auto loading = store->load();
    LoadedConfig stored = co_await loading;
    if (!self) co_return;

    const SessionConfig& c = stored.config;
    remote_ = c.remote;
    nodeId_ = c.nodeId;
    nodes_ = c.nodes;
    profileId_ = c.profileId;
    centers_ = c.centers;
    httpVersion_ = c.httpVersion;
    httpMethod_ = c.httpMethod;
    allowIPv4_ = c.allowIPv4;
    allowIPv6_ = c.allowIPv6;
    autoUpdate_ = c.autoUpdate;
    // Any stored value other than "github", an empty one included, turns into "gitea". config()
    // applies the same rule on the way out.
    updateSource_ = c.updateSource == "github" ? "github" : "gitea";
    host_->setText(q(c.host));
    dnsName_->setText(q(c.dnsName));
    payload_->setText(q(c.payloadHex));
    expect_->setText(q(c.expectHex));
    resolve_->setText(q(c.httpResolve));
    body_->setText(q(c.httpBody));
    referer_->setText(q(c.httpReferer));
    userAgent_->setText(q(c.httpUserAgent));
    cookies_->setText(q(c.httpCookies));
    port_->setText(QString::number(c.port));
    interval_->setText(QString::number(c.intervalMs));
    timeout_->setText(QString::number(c.timeoutMs));
    duration_->setText(QString::number(c.durationSec));
    packetSize_->setText(QString::number(c.packetSize));
    maxRedirects_->setText(QString::number(c.httpMaxRedirects));
    history_ = std::move(history);
    // A token in the vault wins over the one that came with the configuration. With "a" in the
    // vault and "b" as legacyEcho the field shows "a"; if the vault has none or an empty one, it
    // shows "b", which is then written to the vault below.
    const bool haveEcho = storedEcho && !storedEcho->empty();
    echoToken_->setText(q(haveEcho ? *storedEcho : stored.legacyEcho));
    // Set only after the last field is filled, because from here on runs can start and the
    // destructor stores the form. It must precede rebuild(), which reads it to enable the start
    // and node buttons.
    loaded_ = true;
    rebuild();
    Q_EMIT loadFinished();

    if (!stored.legacyEcho.empty() && !haveEcho) {
        auto moving = vault->write(echoTokenKey, stored.legacyEcho);
        co_await moving;
        if (!self) co_return;
    }
    // Comes last, after an old token has been moved, and only if the stored setting allows it and
    // a launcher was supplied.
    if (autoUpdate_ && launchUpdate_) launchUpdate_(*this);
}

// The counterpart of load(): collects members and fields into a new SessionConfig. It does not
// reject anything; start() asks validate() about the result.
SessionConfig HomePage::config() const {
    SessionConfig c;
    c.remote = remote_;
    c.nodeId = nodeId_;
    c.nodes = nodes_;
    c.profileId = profileId_;
    c.allowIPv4 = allowIPv4_;
    c.allowIPv6 = allowIPv6_;
    c.autoUpdate = autoUpdate_;
    c.httpVersion = httpVersion_;
    c.httpMethod = httpMethod_;
    c.centers = centers_;
    c.updateSource = updateSource_ == "github" ? "github" : "gitea";
    c.host = trimmed(host_);
    c.dnsName = trimmed(dnsName_);
    c.payloadHex = trimmed(payload_);
    c.expectHex = trimmed(expect_);
    c.httpResolve = trimmed(resolve_);
    c.httpReferer = trimmed(referer_);
    c.httpUserAgent = trimmed(userAgent_);
    // Body and cookies are taken exactly as typed, outer spaces included, unlike the trimmed
    // fields above.
    c.httpBody = body_->text().toStdString();
    c.httpCookies = cookies_->text().toStdString();
    // An empty or non-numeric field becomes 0 here, not its initial value, so "abc" as the port
    // gives port 0. The redirect limit falls back to 5 instead, since 0 is a valid choice there.
    c.port = integerOr(port_, 0);
    c.intervalMs = integerOr(interval_, 0);
    c.timeoutMs = integerOr(timeout_, 0);
    c.durationSec = integerOr(duration_, 0);
    c.packetSize = integerOr(packetSize_, 0);
    c.httpMaxRedirects = integerOr(maxRedirects_, 5);
    return c;
}

QCoro::Task<> HomePage::persist() {
    // Everything is read before the first wait, and the coroutine keeps its own references,
    // so storing finishes even when the page goes away meanwhile.
    auto store = store_;
    auto vault = vault_;
    const SessionConfig c = config();
    const std::string echo = echoToken_->text().toStdString();
    auto saving = store->save(c);
    co_await saving;
    auto writing = vault->write(echoTokenKey, echo);
    co_await writing;
}

// Stores the form, records the target, fetches the access token and then starts the controller,
// one after the other. The configuration is read again after the first wait, so edits made while
// storing are part of the run.
QCoro::Task<> HomePage::start() {
    QPointer<HomePage> self(this);
    auto controller = controller_;
    auto store = store_;
    auto persisting = persist();
    co_await persisting;
    if (!self) co_return;
    const SessionConfig c = config();
    // Only a configuration that validate() has nothing to say about enters the history. Any other
    // is not stopped here: it still goes to the controller below.
    if (!c.validate()) {
        const auto target = c.httpTarget();
        TargetEntry entry;
        // An HTTP target is recorded by its URL and the port that goes with it, because the port
        // field is hidden for HTTP and may still hold another profile's number. Other targets keep
        // the host and port from the form.
        entry.host = target ? target->url : c.host;
        entry.port = target ? target->port : c.port;
        entry.profileId = c.profileId;
        entry.httpUrl = target ? target->url : "";
        entry.method = c.profileId == "http" ? httpMethod_ : "";
        entry.savedAtMs = QDateTime::currentMSecsSinceEpoch();
        history_ = history_.add(entry);
        auto saving = store->saveHistory(history_);
        co_await saving;
        if (!self) co_return;
    }
    std::string authToken;
    if (const auto node = c.node()) {
        auto vault = vault_;
        // A confidential node uses the token stored for its center link, so nodes with the same
        // link share one token; any other node has a token under its own id. A missing token
        // becomes an empty string and the run still starts.
        const std::string key =
            node->confidential ? centerTokenKey(node->centerLinkId) : nodeTokenKey(node->id);
        auto reading = vault->read(key);
        const std::optional<std::string> token = co_await reading;
        authToken = token.value_or("");
        if (!self) co_return;
    }
    const std::string echo = echoToken_->text().toStdString();
    auto running = controller->start(c, echo, authToken);
    co_await running;
}

QCoro::Task<> HomePage::stop() {
    // The local copy keeps the controller alive during the wait. Nothing of the page is used
    // afterwards, so no check for it is needed.
    auto controller = controller_;
    auto stopping = controller->stop();
    co_await stopping;
}

void HomePage::onStartButton() {
    if (!loaded_) return;
    if (controller_->view().running) {
        stop();
    } else {
        start();
    }
}

// ----- form rules -----

void HomePage::changeProfile(const std::string& id) {
    // Choosing the current profile again must end here: with HTTP selected, going on would replace
    // savedPortProfile_ with "http" and lose the profile the remembered port came from.
    if (id.empty() || id == profileId_) return;
    // profileId_ still names the old profile and is changed only at the end, because the timeout
    // and port rules compare the typed text with the old defaults.
    const ProbeProfile& old = ProbeProfile::byId(profileId_);
    const ProbeProfile& next = ProbeProfile::byId(id);
    timeout_->setText(q(portAfterProfileChange(
        timeout_->text().toStdString(), timeoutDefaultFor(next.id), timeoutDefaultFor(old.id))));
    const std::string portText = port_->text().toStdString();
    if (next.id == "http") {
        // HTTP hides the port field, so its text is remembered with the profile it belonged to,
        // and leaving HTTP then works like a direct switch. A 19090 kept from the TCP reflector
        // becomes 19091 on moving to the UDP one, while a typed 7000 stays 7000.
        savedPort_ = portText;
        savedPortProfile_ = old.id;
    } else if (old.id == "http" && savedPort_ && savedPortProfile_) {
        port_->setText(q(portAfterProfileChange(
            *savedPort_, next.defaultPort, ProbeProfile::byId(*savedPortProfile_).defaultPort)));
        savedPort_.reset();
        savedPortProfile_.reset();
    } else {
        int oldDefault = old.defaultPort;
        if (old.id == "http") {
            // Reached from HTTP when no port was remembered, as after applyHistory() with an HTTP
            // entry. A port of 80 or 443 then counts as a default and gives way to the next
            // profile's; 8443 does not match and is compared with HTTP's own default.
            const auto typed = parseInteger(portText);
            if (typed && (*typed == 80 || *typed == 443)) oldDefault = int(*typed);
        }
        port_->setText(q(portAfterProfileChange(portText, next.defaultPort, oldDefault)));
    }
    profileId_ = id;
    rebuild();
}

void HomePage::applyHistory(const TargetEntry& entry) {
    // Changes the selectors' object names in rebuildTarget(), for example from "profile" to
    // "profile-1".
    ++formGeneration_;
    // The remembered port belongs to the form as it was before this entry. If kept, it would
    // replace the entry's port when the user later leaves HTTP.
    savedPort_.reset();
    savedPortProfile_.reset();
    profileId_ = entry.profileId;
    const bool http = entry.profileId == "http";
    host_->setText(q(http && !entry.httpUrl.empty() ? entry.httpUrl : entry.host));
    port_->setText(QString::number(entry.port));
    if (http) {
        if (!entry.method.empty()) httpMethod_ = entry.method;
        const auto timeout = parseInteger(timeout_->text().toStdString());
        // 1000 is the form's initial timeout, so that value, or text that is not a number, is
        // raised to 5000 for HTTP. A value such as 3000 is kept.
        if (!timeout || *timeout == 1000) timeout_->setText(QStringLiteral("5000"));
    }
    rebuild();
}

void HomePage::showHistory() {
    if (history_.empty()) {
        centerStatus_.clear();
        rebuild();
    }
    auto* dialog = new TargetHistoryDialog(history_, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // A copy of the list the dialog shows. The index is looked up here, so it still names the
    // chosen row if history_ has changed since the dialog opened.
    const TargetHistory shown = history_;
    connect(dialog, &TargetHistoryDialog::entryChosen, this, [this, dialog, shown](int index) {
        if (index < 0 || index >= int(shown.entries().size())) return;
        // With WA_DeleteOnClose the deletion is left to the event loop, so this handler and its
        // captured copy can still be used on the next line.
        dialog->close();
        applyHistory(shown.entries()[size_t(index)]);
    });
    connect(dialog, &TargetHistoryDialog::removeRequested, this,
            [this, dialog](int index) { removeHistoryEntry(dialog, index); });
    connect(dialog, &TargetHistoryDialog::clearRequested, this,
            [this, dialog] { clearHistory(dialog); });
    dialog->open();
}

void HomePage::removeHistoryEntry(TargetHistoryDialog* dialog, int index) {
    history_ = history_.removeAt(size_t(index));
    // Everything the coroutine needs is passed as a parameter, not captured. Captures would die
    // with the temporary lambda at the end of this statement, while parameters live in the
    // coroutine's frame across the wait.
    [](QPointer<HomePage> self, QPointer<TargetHistoryDialog> dialog,
       std::shared_ptr<AppStore> store, TargetHistory history) -> QCoro::Task<> {
        auto saving = store->saveHistory(history);
        co_await saving;
        // A dialog the user closed while the list was being stored is not opened again. Otherwise
        // a new one with the shortened list takes its place.
        if (!self || !dialog || !dialog->isVisible()) co_return;
        dialog->close();
        self->showHistory();
    }(this, dialog, store_, history_);
}

void HomePage::clearHistory(TargetHistoryDialog* dialog) {
    history_ = TargetHistory();
    // Takes no page pointer, because after storing it only closes the dialog, if that is still
    // open.
    [](QPointer<TargetHistoryDialog> dialog, std::shared_ptr<AppStore> store,
       TargetHistory history) -> QCoro::Task<> {
        auto saving = store->saveHistory(history);
        co_await saving;
        if (dialog && dialog->isVisible()) dialog->close();
    }(dialog, store_, history_);
}

std::string HomePage::newId() {
    // The counter keeps this page's ids apart when two are made in the same microsecond or the
    // clock is set back: at 1700000000000000 µs, counts 1 and 2 give 1700000000000000-1 and
    // 1700000000000000-2.
    ++idCounter_;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return std::to_string(micros) + "-" + std::to_string(idCounter_);
}

void HomePage::setRemote(bool remote) {
    remote_ = remote;
    rebuild();
}

void HomePage::chooseNode(const std::string& id) {
    // An empty id stands for the "未选择" entry that rebuildSource() puts first in the selector.
    nodeId_ = id;
    rebuild();
}

void HomePage::chooseHttpVersion(const std::string& version) {
    httpVersion_ = version.empty() ? "auto" : version;
    rebuild();
}

void HomePage::chooseHttpMethod(const std::string& method) {
    httpMethod_ = method.empty() ? "GET" : method;
    rebuild();
}

// ----- navigation -----

// ----- drawing -----

void HomePage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    setWide(width() >= wideWindowWidth);
}

void HomePage::setWide(bool wide) {
    // The property records that a width has been applied at least once. Without it a first call
    // that matches the initial value of wide_ would return early, and the column and pairs would
    // not be told.
    if (wide == wide_ && column_->property("twWideSet").toBool()) return;
    wide_ = wide;
    column_->setProperty("twWideSet", true);
    column_->setWide(wide);
    for (Pair* pair : pairs_) pair->setWide(wide);
}

void HomePage::viewChanged() {
    const ProbeView& view = controller_->view();
    // If neither the running state nor the banner differs from what was last drawn, only the
    // results are redrawn. The form, with its selectors and their entries, is left untouched while
    // progress comes in.
    if (drawnRunning_ == view.running && drawnBanner_ == view.banner) {
        rebuildResult(view);
        return;
    }
    rebuild();
}

void HomePage::rebuild() {
    const ProbeView& view = controller_->view();
    const bool running = view.running;
    // viewChanged() compares against these two values, so a full redraw has to record them.
    drawnRunning_ = running;
    drawnBanner_ = view.banner;
    rebuildSource(running);
    rebuildTarget(running);
    rebuildParams();
    startButton_->setText(running ? QStringLiteral("停止探测") : QStringLiteral("开始探测"));
    startButton_->setAccessibleName(startButton_->text());
    // Stays enabled during a run, when the same button stops it; it is off only until load() has
    // filled the form.
    startButton_->setEnabled(loaded_);
    showText(banner_, view.banner);
    rebuildResult(view);
}

void HomePage::rebuildSource(bool running) {
    localButton_->setChecked(!remote_);
    remoteButton_->setChecked(remote_);
    localButton_->setEnabled(!running);
    remoteButton_->setEnabled(!running);
    sourceLine_->setText(
        remote_ ? QStringLiteral("由选中的节点向目标发包，这台设备只负责控制和显示。")
                : QStringLiteral("由这台设备直接向目标发包。可以探测本机上的反射器。"));
    remoteBox_->setVisible(remote_);

    std::vector<std::pair<QString, QString>> entries = {{QStringLiteral("未选择"), QString()}};
    // Points into nodes_ and is used again in the last line, so nodes_ must not change in between.
    // With duplicate ids the first node wins. If none matches, the selector goes to the empty
    // entry while nodeId_ keeps its value.
    const RemoteNode* selected = nullptr;
    for (const RemoteNode& node : nodes_) {
        entries.emplace_back(q(node.name) + QStringLiteral(" · ") + visibilityText(node.visibility),
                             q(node.id));
        if (!selected && node.id == nodeId_) selected = &node;
    }
    nodeSelector_->setEntries(entries);
    nodeSelector_->select(selected ? q(nodeId_) : QString());
    nodeSelector_->combo()->setEnabled(!running);
    // Before loading, the vault is a stand-in that would lose the tokens these dialogs store.
    manageNodes_->setEnabled(!running && loaded_);
    addCenter_->setEnabled(!running && loaded_);

    rebuildCenterTiles(running);
    showText(centerStatusLabel_, centerStatus_);
    httpsWarning_->setVisible(selected && nodeUrlLooksPublic(selected->baseUrl));
}

void HomePage::rebuildTarget(bool running) {
    const ProbeProfile& p = ProbeProfile::byId(profileId_);
    const bool http = p.id == "http";
    // The field carries this name only while HTTP is selected, so a lookup by name finds it in no
    // other profile.
    host_->edit()->setObjectName(http ? QStringLiteral("target-field") : QString());
    host_->setHint(http ? QStringLiteral("https://%1:2025/ 或 %1").arg(QLatin1String(exampleDomain))
                        : QStringLiteral("域名、IP，或 http(s) 地址"));
    host_->setHelp(http ? QStringLiteral("只填主机名或 IP 时按 http:// 和端口 80。完整网址使用其中"
                                         "的协议、端口和路径。")
                        : QString());
    historyButton_->setEnabled(!running);
    // Hidden but not cleared: config() and changeProfile() still read its text under HTTP.
    port_->setVisible(!http);
    port_->setHint(q(portHint(p)));

    QComboBox* profile = profileSelector_->combo();
    profile->setObjectName(formGeneration_ == 0
                               ? QStringLiteral("profile")
                               : QStringLiteral("profile-%1").arg(formGeneration_));
    profileSelector_->select(q(p.id));
    profile->setEnabled(!running);
    description_->setText(q(p.description));

    httpBox_->setVisible(http);
    // The name contains the chosen version and the form generation, such as http-version-auto-0,
    // so it changes with the choice and cannot serve as a fixed key.
    versionSelector_->combo()->setObjectName(
        QStringLiteral("http-version-%1-%2").arg(q(httpVersion_)).arg(formGeneration_));
    versionSelector_->select(q(httpVersion_));
    versionSelector_->combo()->setEnabled(!running);
    methodSelector_->combo()->setObjectName(
        QStringLiteral("http-method-%1-%2").arg(q(httpMethod_)).arg(formGeneration_));
    methodSelector_->select(q(httpMethod_));
    methodSelector_->combo()->setEnabled(!running);
    body_->setVisible(httpMethod_ == "POST");
}

void HomePage::rebuildParams() {
    // The fields below are hidden, not cleared, so a value typed for one profile is still there on
    // returning to it, and config() reads the hidden ones too.
    const std::string id = ProbeProfile::byId(profileId_).id;
    interval_->setHint(remote_ ? QStringLiteral("至少 200") : QStringLiteral("至少 100"));
    timeout_->setHelp(id == "http" ? QStringLiteral("HTTP 默认 5000 毫秒") : QString());
    packetSize_->setVisible(id == "tw-tcp" || id == "tw-udp" || id == "udp-generic");
    duration_->setVisible(remote_);
    echoToken_->setVisible(id == "tw-tcp" || id == "tw-udp");
    dnsName_->setVisible(id == "dns");
    payload_->setVisible(id == "custom-udp");
    expect_->setVisible(id == "custom-udp");
}

void HomePage::rebuildResult(const ProbeView& view) {
    // Results are shown under the profile that produced them, even if the selection has moved on
    // since. Only when the view names no run profile is the selected one used.
    const std::string profileId = view.runProfileId.empty() ? profileId_ : view.runProfileId;
    phaseChip_->setText(q(view.phase));
    sourceChip_->setText(QStringLiteral("来源 ") + q(view.sourceLabel));
    static_cast<ElidedLabel*>(targetChip_)->setFullText(q(view.targetLabel));
    targetChip_->setVisible(!view.targetLabel.empty());

    metrics_->setMetrics(view.summary, profileId, view.elapsed);
    addresses_->setLines(describeAddress(view));
    showText(note_, view.note);
    // The HTTP block needs a protocol version or a status; phase times alone do not make it
    // appear.
    const bool httpDetail =
        view.detail.contains("httpVersion") || view.detail.contains("statusCode");
    showText(httpSummary_, httpDetail ? std::optional(httpSummaryText(view.detail)) : std::nullopt);
    showText(gameLine_, gameServerLine(view.detail));
    countLine_->setText(q(summaryLine(view.summary)));

    // Without a report the card keeps its last content but is hidden, so an old summary is not
    // shown with a view that has none.
    if (view.report) summaryCard_->setReport(*view.report);
    summaryCard_->setVisible(view.report.has_value());
    charts_->setView(view);
}

// ----- keyboard -----

bool HomePage::eventFilter(QObject* watched, QEvent* event) {
    // Enter in a text field or on a selector starts a run.
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) &&
            (qobject_cast<QLineEdit*>(watched) || qobject_cast<QComboBox*>(watched))) {
            if (loaded_ && !controller_->view().running) start();
            // Reported as handled even if nothing was started: during a run, or before loading,
            // Enter does nothing here and does not reach the control.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void HomePage::keyPressEvent(QKeyEvent* event) {
    // Esc reaches the page from whatever control has the focus, unless that control used it.
    if (event->key() == Qt::Key_Escape && controller_->view().running) {
        // Accepted below so that the Esc that ends a run is not also taken by a parent. With no
        // run active the key goes to the base class, which lets it travel on.
        stop();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace tw::app::ui
