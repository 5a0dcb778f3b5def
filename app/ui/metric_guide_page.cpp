// The metric guide page and its fixed text.
#include "app/ui/metric_guide_page.hpp"

#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QShortcut>
#include <QVBoxLayout>
#include <array>

#include "app/ui/form_parts.hpp"
#include "app/ui/wrapped_label.hpp"

namespace tw::app::ui {

namespace {

// Builds a scrolling-free description of the metrics from one constant table: the constructor
// turns each entry into a card under a title bar, and guideSections() hands the same table to
// other code. Bodies are plain UTF-8 text whose blank lines part the paragraphs; bodyHtml() turns
// them into markup only for display. The back button, the back shortcut and Esc all end in
// backRequested(), and the page leaves acting on it to whoever is connected. The array size must
// follow the entries: a missing one would leave null strings and an empty card.
constexpr std::array<GuideSection, 10> sections{{
    {"这些数字从哪来",
     "曲线和百分比只来自已经完成、计入正式结果的探测。还在途中的探测不会画成 100%，"
     "按停止时被取消的探测也不算丢失。\n\n"
     "程序里没有内置或示例样本，看到的每个点都来自这次真实发出的探测。"},
    {"已发送、已收到、超时",
     "「已发送」是计入正式结果的次数，「已收到」是其中成功的次数：收到序号对上的回显、"
     "TCP 连接成功建立，或者收到符合协议的应答。\n\n"
     "合作反射 TCP 和 UDP 的「超时」只计已经写出探测包、在超时前没有等到对应序号的次数，"
     "连接失败不算在里面。\n\n"
     "普通 UDP、DNS、Minecraft 基岩版和自定义 UDP 把沉默记为「无应答」，超时显示为不适用；"
     "收到不符合协议的应答记为协议错误。没有应答并不能证明丢包。"},
    {"探测无应答、失败率、无应答",
     "合作反射 TCP 和 UDP 的「探测无应答」= 超时 ÷（超时 + 成功）× 100%。分母还是 0 时显示 —，"
     "不显示 0%。TCP 自己会重传，所以这不是物理丢包。\n\n"
     "普通 TCP 连通和 Minecraft Java 的「失败率」= 未成功的正式尝试 ÷ 已完成的正式尝试 × "
     "100%。\n\n"
     "其他 UDP 类探测的「无应答（未知）」= 无应答 ÷ 已完成 × 100%，意思是没有看到协议应答，"
     "而不是包丢了。"},
    {"延迟、中位数、P95 和抖动",
     "延迟只用成功的样本，单位是毫秒：当前、最小、平均和最大。\n\n"
     "中位数是排好序后正中间的值；样本数为偶数时取中间两个值的平均。P95 按最近秩计算："
     "秩 = ceil(0.95 × 样本数)，用整数算作 (95 × 样本数 + 99) / 100，从 1 开始数。\n\n"
     "抖动按 RFC 3550 计算：J = J + (|D| − J) / 16，D 是相邻两次成功往返时间之差。"
     "第一次成功时 J 为 0，没有成功时显示 —。\n\n"
     "远程探测的往返时间在节点上用单调时钟量好再传回来。较旧的节点不上报延迟分布，"
     "这几项会显示「节点未提供」。"},
    {"用时",
     "用时是这次会话的墙钟时间：从按下开始到停止，或者到现在。它不是往返时间相加，"
     "也不包含节点创建任务之前花掉的时间。"},
    {"选址失败和正式丢包",
     "一个域名可能解析出几个 IPv6 和 IPv4 地址。在任何一个地址应答之前，失败会换到下一个地址；"
     "后面的地址成功时，这些选址失败不计入已发送、超时和丢包，页面会写明发生了回退。\n\n"
     "一旦某个地址应答过，它之后的失败都是正式结果。只有一个地址时，每次失败都是正式结果。\n\n"
     "所有候选地址都失败时，这些失败照样计入，结果显示为失败（无应答或失败率 100%），"
     "绝不会显示成 0% 或者成功。\n\n"
     "1.1.1 版本的节点不做这种区分，需要 1.1.2 或更新的节点。"},
    {"实际地址和 IPv6 回退",
     "「实际地址」是真正连接或发包的 IP，并标明 IPv4 或 IPv6。「解析到」只是域名解析的结果，"
     "不会被当成正在使用的地址。\n\n"
     "正在尝试某个地址时，页面会写明「正在尝试」。节点没有报告用了哪个地址时，"
     "显示「节点没有报告实际使用的地址」，不会改在本机解析域名来代替。\n\n"
     "198.18.0.0/15 里的地址会标成 VPN 的假地址：只有这个 VPN 开着时才能用。"},
    {"IPv4 和 IPv6",
     "设置里有「允许 IPv4」和「允许 IPv6」两个开关，默认都打开。解析以后只用允许的地址族。\n\n"
     "两个都关掉，或者直接填写的地址属于已关闭的地址族时，探测不会开始，并会说明原因。\n\n"
     "远程任务带着同样的选择，节点不会自己换地址族。页面上报告的地址和地址族就是真正用到的。"},
    {"HTTP",
     "HTTP 探测记录 DNS、连接、TLS、首字节和总计时间，以及状态码、最终地址和 HTTP 版本"
     "（1.1、2 或 3）。曲线画的是每一次的总时间。\n\n"
     "收到任何响应都算成功，包括 4xx 和 5xx；只有连不上目标，或者强制的版本不被支持，"
     "才算失败。\n\n"
     "自动模式先试 HTTP/2，服务器不支持时降到 HTTP/1.1；强制的版本不会降级。「指定解析」"
     "只改变连接的地址，Host 和 SNI 仍用目标的地址。HTTP/3 的连接和 TLS 是同一次 QUIC 握手，"
     "两个时间相同。\n\n"
     "只填主机名或 IP 时按 http 和端口 80。默认超时 5000 毫秒。\n\n"
     "在本机做 HTTP 探测，需要应用旁边有 tidewell-reflector，或者用环境变量 TW_PROBE_HELPER "
     "指明它的位置；找不到时探测不会开始，并建议改用远程节点。"},
    {"停止以后",
     "停止以后曲线还在，并显示开始、结束、用时、目标、类型、来源、实际地址和最终指标。"
     "因为停止而取消的请求不算丢失。\n\n"
     "再次开始是一次新的会话，新旧曲线不会混在一起。\n\n"
     "点曲线上的一点会钉住那一刻的延迟和比率，直到点另一点；开始新的会话，"
     "或者那一点移出窗口时，钉住就会取消。"},
}};

// Wraps each paragraph in its own p element, so "a\n\nb" gives two. A single line break would stay
// inside its paragraph, where HTML shows it as a space. Text is escaped before the tags go round
// it, so a < or & in a body shows as written.
QString bodyHtml(const QString& body) {
    QString html;
    for (const QString& paragraph : body.split(QStringLiteral("\n\n"))) {
        html += QStringLiteral("<p style=\"line-height:145%; margin-top:0; margin-bottom:8px\">") +
                paragraph.toHtmlEscaped() + QStringLiteral("</p>");
    }
    return html;
}

}  // namespace

// The span views the static table, so it stays valid for the life of the program and callers have
// nothing to free.
std::span<const GuideSection> guideSections() {
    return sections;
}

MetricGuidePage::MetricGuidePage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("metric-guide"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* bar = new TitleBar(QStringLiteral("指标说明"), true);
    connect(bar, &TitleBar::backRequested, this, &MetricGuidePage::backRequested);
    layout->addWidget(bar);

    column_ = new PageColumn(760);
    for (const GuideSection& section : sections) {
        auto* card = new Card(QString::fromUtf8(section.title));
        auto* body = new SelectableLabel;
        body->setTextFormat(Qt::RichText);
        body->setText(bodyHtml(QString::fromUtf8(section.body)));
        body->setAccessibleName(QString::fromUtf8(section.title));
        // Assistive tools get the plain body, without the paragraph markup that the label's own
        // text carries.
        body->setAccessibleDescription(QString::fromUtf8(section.body));
        card->body()->addWidget(body);
        column_->column()->addWidget(card);
    }
    // The stretch of 1 gives the column the height left over by the title bar, which has none.
    layout->addWidget(column_, 1);

    auto* back = new QShortcut(QKeySequence::Back, this);
    // Limits the key to times when the focus is on this page or a widget inside it; the default
    // context would let it fire from anywhere in the window.
    back->setContext(Qt::WidgetWithChildrenShortcut);
    connect(back, &QShortcut::activated, this, &MetricGuidePage::backRequested);
    // Giving the page focus puts it on the back button, which lies inside the page, so the
    // shortcut above is active and keys the button ignores travel up to keyPressEvent().
    setFocusProxy(bar->backButton());
}

// Sees Esc only when the focused child has not taken it. Other keys go to the base class, which
// ignores them so that they pass on to the parent.
void MetricGuidePage::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        Q_EMIT backRequested();
        return;
    }
    QWidget::keyPressEvent(event);
}

void MetricGuidePage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Decided again at every resize from the page's own width; a width equal to the limit already
    // counts as wide.
    column_->setWide(width() >= wideWindowWidth);
}

}  // namespace tw::app::ui
