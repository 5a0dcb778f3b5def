// The center tile: its expandable head, the list of the center's servers, refresh and remove.
#include "app/ui/center_tile.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyleOptionFocusRect>
#include <QVBoxLayout>

#include "app/main/theme.hpp"
#include "app/ui/clamped_label.hpp"
#include "app/ui/form_parts.hpp"

namespace tw::app::ui {

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// The layout's right margin reserves this strip and paintEvent centers the arrow in it, so the
// title and subtitle never run under the arrow. Both uses must keep the same width.
constexpr int chevronRoom = 32;

}  // namespace

QString centerTitle(const CenterLink& center) {
    return center.account.empty() ? q(center.url)
                                  : q(center.account) + QStringLiteral(" · ") + q(center.url);
}

// Each match adds 1 because the comparison converts to 0 or 1. The test is the same one setCenter
// uses to pick the rows, so the number in the head agrees with the list below it.
QString centerServerCount(const CenterLink& center, const std::vector<RemoteNode>& nodes) {
    int count = 0;
    for (const RemoteNode& node : nodes) count += node.centerLinkId == center.id;
    return QStringLiteral("%1 台服务器").arg(count);
}

// ----- head -----

CenterTileHeader::CenterTileHeader(QWidget* parent) : QAbstractButton(parent) {
    // The checked state is the expanded state; no separate flag exists that could drift from it.
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    // A long address is shortened to the width there is, instead of widening the page.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(12, 8, chevronRoom, 8);
    rows->setSpacing(2);
    title_ = new ElidedLabel;
    title_->setObjectName(QStringLiteral("title"));
    subtitle_ = secondaryLabel({}, TextSize::Small);
    subtitle_->setObjectName(QStringLiteral("subtitle"));
    // The cast gives both list elements one type, which the braced list needs. Mouse events pass
    // through the labels, so the whole row reacts as one button.
    for (QLabel* label : {static_cast<QLabel*>(title_), subtitle_}) {
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        rows->addWidget(label);
    }
}

// The button's own text is never painted, since paintEvent leaves the wording to the two labels.
// The tooltip carries the whole title even where the label shortens it.
void CenterTileHeader::setTexts(const QString& title, const QString& subtitle) {
    title_->setFullText(title);
    subtitle_->setText(subtitle);
    // The accessible name is what the row shows first; the count follows as its description.
    setText(title);
    setAccessibleName(title);
    setAccessibleDescription(subtitle);
    setToolTip(title);
}

// The constructor installs the layout, so it can be used here unchecked. The hint includes the
// margins and therefore the arrow's strip.
QSize CenterTileHeader::sizeHint() const {
    return layout()->sizeHint();
}

QSize CenterTileHeader::minimumSizeHint() const {
    return layout()->minimumSize();
}

// Paints only the tint, the arrow and the focus frame. The labels are child widgets and draw
// themselves on top afterwards.
void CenterTileHeader::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (underMouse() || isDown()) {
        QColor tint = theme::scheme().primary;
        tint.setAlphaF(isDown() ? 0.12f : 0.08f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(tint);
        painter.drawRoundedRect(rect(), theme::cardRadius, theme::cardRadius);
    }
    // A chevron pointing down when collapsed and up when expanded.
    QColor color = theme::primaryText;
    if (!isEnabled()) color.setAlphaF(0.38f);
    QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const QPointF c(width() - chevronRoom / 2.0, height() / 2.0);
    // The y axis grows downward. Collapsed, dy is 2.5: the arms start 2.5 above the center and the
    // tip lies 2.5 below it. Expanded, the sign flips and so does the arrow.
    const double dy = isChecked() ? -2.5 : 2.5;
    QPainterPath path;
    path.moveTo(c + QPointF(-5, -dy));
    path.lineTo(c + QPointF(0, dy));
    path.lineTo(c + QPointF(5, -dy));
    painter.drawPath(path);
    if (hasFocus()) {
        QStyleOptionFocusRect option;
        option.initFrom(this);
        // This must follow initFrom, which fills in the widget's full rectangle and would
        // overwrite the inset one.
        option.rect = rect().adjusted(2, 2, -2, -2);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
}

void CenterTileHeader::keyPressEvent(QKeyEvent* event) {
    // The base class already handles Space. For Enter, click() runs the same toggle as the mouse,
    // and the early return keeps the base class from handling the key a second time.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        event->accept();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

// ----- tile -----

CenterTile::CenterTile(QWidget* parent) : QFrame(parent) {
    theme::setRole(this, theme::Role::Card);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(0);
    header_ = new CenterTileHeader;
    layout->addWidget(header_);

    body_ = new QWidget;
    auto* body = new QVBoxLayout(body_);
    body->setContentsMargins(12, 0, 12, 8);
    body->setSpacing(6);
    // The node rows get a container and layout of their own, so setCenter can empty that layout
    // completely without touching the buttons.
    auto* rows = new QWidget;
    nodeRows_ = new QVBoxLayout(rows);
    nodeRows_->setContentsMargins(0, 0, 0, 0);
    nodeRows_->setSpacing(6);
    body->addWidget(rows);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(4);
    refresh_ = new QPushButton(QStringLiteral("刷新"));
    remove_ = new QPushButton(QStringLiteral("移除"));
    for (QPushButton* button : {refresh_, remove_}) {
        theme::setRole(button, theme::Role::TextButton);
        // With auto-default on, a focused push button also reacts to Enter, matching the head.
        button->setAutoDefault(true);
        button->setAccessibleName(button->text());
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    body->addLayout(buttons);
    layout->addWidget(body_);
    // The signal connected below fires only on a change, so the body has to be hidden by hand to
    // match the head's unchecked start.
    body_->hide();

    // Mouse, keyboard and setExpanded all change the checked state, so this one connection covers
    // every way to expand or collapse.
    connect(header_, &QAbstractButton::toggled, body_, &QWidget::setVisible);
    connect(refresh_, &QPushButton::clicked, this, &CenterTile::refreshRequested);
    connect(remove_, &QPushButton::clicked, this, &CenterTile::removeRequested);
}

bool CenterTile::expanded() const {
    return header_->isChecked();
}

void CenterTile::setExpanded(bool expanded) {
    header_->setChecked(expanded);
}

// Can be called again whenever the center, its nodes or the run state change. Texts and button
// states are updated on each call, the rows only when the nodes differ, and the expansion is left
// as it is.
void CenterTile::setCenter(const CenterLink& center, const std::vector<RemoteNode>& nodes,
                           bool running) {
    if (center.id != centerId_) {
        centerId_ = center.id;
        setObjectName(QStringLiteral("center-tile-") + q(center.id));
        header_->setObjectName(QStringLiteral("center-tile-head-") + q(center.id));
        refresh_->setObjectName(QStringLiteral("center-refresh-") + q(center.id));
        remove_->setObjectName(QStringLiteral("center-remove-") + q(center.id));
    }
    const QString title = centerTitle(center);
    header_->setTexts(title, centerServerCount(center, nodes));
    // Two tiles' buttons read the same; the center tells them apart.
    refresh_->setAccessibleDescription(title);
    remove_->setAccessibleDescription(title);
    refresh_->setEnabled(!running);
    remove_->setEnabled(!running);

    std::vector<RemoteNode> own;
    for (const RemoteNode& node : nodes) {
        if (node.centerLinkId == center.id) own.push_back(node);
    }
    // Identical nodes in the same order keep their row widgets; a changed order counts as a
    // difference. Whatever must follow every call, such as the enabled state, has to stay above
    // this return.
    if (own == shownNodes_ && nodeRows_->count() == int(own.size())) return;
    shownNodes_ = own;
    // takeAt hands over the layout item but not its widget, so both are disposed of separately. It
    // returns null once the layout is empty, which ends the loop.
    while (QLayoutItem* item = nodeRows_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // deleteLater waits for the event loop. Hiding and detaching the row now keeps it from
            // showing, or being found by object name, beside its replacement in the meantime.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
    for (const RemoteNode& node : own) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("center-node-") + q(node.id));
        auto* lines = new QVBoxLayout(row);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(0);
        auto* name = new QLabel(q(node.name));
        // Markup in a node's name is shown literally instead of being interpreted as rich text.
        name->setTextFormat(Qt::PlainText);
        name->setWordWrap(true);
        auto* address = new ClampedLabel(2);
        theme::setRole(address, theme::Role::SecondaryText);
        setTextSize(address, TextSize::Small);
        address->setFullText(node.confidential ? QStringLiteral("地址由中心代为连接，本机不保存。")
                                               : q(node.baseUrl));
        lines->addWidget(name);
        lines->addWidget(address);
        nodeRows_->addWidget(row);
    }
}

// The buttons are listed even while the body is hidden, so the order does not depend on the
// expansion.
std::vector<QWidget*> CenterTile::focusOrder() const {
    return {header_, refresh_, remove_};
}

}  // namespace tw::app::ui
