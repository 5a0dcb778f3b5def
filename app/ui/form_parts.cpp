// The shared building blocks of the form screens.
#include "app/ui/form_parts.hpp"

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "app/main/theme.hpp"
#include "app/ui/expandable_hint.hpp"
#include "app/ui/icons.hpp"
#include "app/ui/wrapped_label.hpp"

namespace tw::app::ui {

// Builds the widgets that form pages are assembled from: styled labels, cards, labelled fields and
// selectors, a title bar and a centred scrolling column. Most constructors create their children,
// style them through theme roles and setTextSize, and hand them to layouts that parent them. Pair
// and PageColumn do not watch the window themselves; their owner calls setWide when its width
// class changes. ElidedLabel and PageColumn also recompute on their own resize events, since their
// result depends on the width they were given.
void setTextSize(QWidget* widget, TextSize size, bool bold) {
    QFont font = widget->font();
    font.setPixelSize(int(size));
    if (bold) font.setWeight(QFont::DemiBold);
    widget->setFont(font);
}

namespace {

QLabel* wrapped(const QString& text) {
    auto* label = new WrappedLabel;
    label->setText(text);
    return label;
}

}  // namespace

QLabel* secondaryLabel(const QString& text, TextSize size) {
    QLabel* label = wrapped(text);
    theme::setRole(label, theme::Role::SecondaryText);
    setTextSize(label, size);
    return label;
}

QLabel* warningLabel(const QString& text) {
    QLabel* label = wrapped(text);
    theme::setRole(label, theme::Role::WarningText);
    return label;
}

QLabel* selectableWarning(const QString& text) {
    auto* label = new SelectableLabel;
    label->setText(text);
    theme::setRole(label, theme::Role::WarningText);
    return label;
}

QLabel* chip(const QString& text) {
    // Plain text is set explicitly because a QLabel otherwise guesses the format and would render
    // text that looks like markup as rich text.
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    theme::setRole(label, theme::Role::Chip);
    setTextSize(label, TextSize::Small);
    return label;
}

QLabel* banner(const QString& text) {
    auto* label = new SelectableLabel;
    label->setText(text);
    theme::setRole(label, theme::Role::Banner);
    return label;
}

Card::Card(const QString& title, QWidget* parent) : QFrame(parent) {
    theme::setRole(this, theme::Role::Card);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 16);
    layout->setSpacing(10);
    title_ = new QLabel(title);
    title_->setTextFormat(Qt::PlainText);
    setTextSize(title_, TextSize::CardTitle, true);
    layout->addWidget(title_);
    // The content has its own nested layout, so a caller can change its spacing or margins without
    // moving the title.
    body_ = new QVBoxLayout;
    body_->setContentsMargins(0, 0, 0, 0);
    body_->setSpacing(10);
    layout->addLayout(body_);
}

FormField::FormField(const QString& label, const QString& hint, bool secret, QWidget* trailing,
                     QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    label_ = new QLabel(label);
    label_->setTextFormat(Qt::PlainText);
    edit_ = new QLineEdit;
    // With a buddy set, an & in the label text marks a shortcut that moves the focus to the field.
    label_->setBuddy(edit_);
    edit_->setAccessibleName(label);
    edit_->setClearButtonEnabled(false);
    if (secret) {
        edit_->setEchoMode(QLineEdit::Password);
        edit_->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData |
                                   Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
        // "•" for every hidden character.
        edit_->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
    }
    layout->addWidget(label_);
    if (trailing) {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(4);
        row->addWidget(edit_, 1);
        // As tall as the field, so the two line up whatever the icon's own padding.
        const int side = edit_->sizeHint().height();
        // The size is fixed once, from the field's hint at construction: a hint 30 high gives a
        // widget 34 wide and 30 high.
        trailing->setFixedSize(side + 4, side);
        row->addWidget(trailing);
        layout->addLayout(row);
    } else {
        layout->addWidget(edit_);
    }
    // Hidden explicitly, so that showing the whole field later does not reveal an empty help line;
    // setHelp shows it when there is text.
    help_ = new ExpandableHint;
    help_->hide();
    layout->addWidget(help_);
    // The stretch takes any extra height, so the label and field stay at the top when a taller
    // neighbour stretches the row.
    layout->addStretch(1);
    setHint(hint);
}

void FormField::setHint(const QString& hint) {
    edit_->setPlaceholderText(hint);
    edit_->setAccessibleDescription(hint);
}

void FormField::setHelp(const QString& help) {
    help_->setText(help);
    help_->setVisible(!help.isEmpty());
}

FormSelector::FormSelector(const QString& label, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    label_ = new QLabel(label);
    label_->setTextFormat(Qt::PlainText);
    combo_ = new QComboBox;
    combo_->setAccessibleName(label);
    // The width follows the minimum length of 8 characters, not the longest entry, so one long
    // entry cannot widen the form.
    combo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo_->setMinimumContentsLength(8);
    label_->setBuddy(combo_);
    layout->addWidget(label_);
    layout->addWidget(combo_);
    layout->addStretch(1);
    // activated fires for user choices only, unlike currentIndexChanged. It also fires when the
    // user picks the entry that is already current, so a receiver can get the same value twice.
    connect(combo_, &QComboBox::activated, this,
            [this](int index) { Q_EMIT chosen(combo_->itemData(index).toString()); });
}

// Compares size, texts and values in order first, and leaves the combo box alone when all match,
// which keeps the current selection. A rebuild loses it and the first added entry becomes current,
// so callers that need another one must call select afterwards. Signals are blocked meanwhile, so
// listeners on the combo box hear nothing of the rebuild.
void FormSelector::setEntries(const std::vector<std::pair<QString, QString>>& textAndValue) {
    bool same = int(textAndValue.size()) == combo_->count();
    for (int i = 0; same && i < combo_->count(); ++i) {
        same = combo_->itemText(i) == textAndValue[i].first &&
               combo_->itemData(i).toString() == textAndValue[i].second;
    }
    if (same) return;
    const QSignalBlocker block(combo_);
    combo_->clear();
    for (const auto& [text, value] : textAndValue) combo_->addItem(text, value);
}

// findData gives -1 for an unknown value, which falls back to index 0. On an empty combo box that
// index is invalid too, so nothing gets selected and value() returns an empty string.
void FormSelector::select(const QString& value) {
    const int index = combo_->findData(value);
    const QSignalBlocker block(combo_);
    combo_->setCurrentIndex(index >= 0 ? index : 0);
}

QString FormSelector::value() const {
    return combo_->currentData().toString();
}

Pair::Pair(QWidget* first, QWidget* second, QWidget* parent) : QWidget(parent) {
    layout_ = new QBoxLayout(QBoxLayout::TopToBottom, this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(12);
    // Both get the row's full height; each keeps its own content at its top.
    layout_->addWidget(first, 1);
    layout_->addWidget(second, 1);
}

void Pair::setWide(bool wide) {
    layout_->setDirection(wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
}

// The Preferred width policy allows shrinking below sizeHint down to minimumSizeHint, which is
// what makes room for eliding; the height stays fixed.
ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// full_ must be stored before elide and updateGeometry, because both the shortened text and the
// size hints are computed from it.
void ElidedLabel::setFullText(const QString& text) {
    if (text == full_) return;
    full_ = text;
    setToolTip(text);
    setAccessibleName(text);
    elide();
    updateGeometry();
}

// QLabel measures the text on display, which may be shortened, so its width is swapped for that of
// the full text. With a base of 64, shown text of 60 and full text of 140, the hint is 64 - 60 +
// 140 + 1 = 145. Without the swap, a label once shortened would ask only for its short width and
// not grow back.
QSize ElidedLabel::sizeHint() const {
    const QSize base = QLabel::sizeHint();
    const QFontMetrics fm(font());
    return {base.width() - fm.horizontalAdvance(text()) + fm.horizontalAdvance(full_) + 1,
            base.height()};
}

QSize ElidedLabel::minimumSizeHint() const {
    const QSize base = QLabel::minimumSizeHint();
    const QFontMetrics fm(font());
    // What remains after taking off the shown text is the label's own margin. With a margin of 4
    // and an average character of 7, a full text of 140 needs at least 4 + 42 = 46, while one of
    // 30 needs 34 and is not shortened.
    const int frame = base.width() - fm.horizontalAdvance(text());
    return {frame + std::min(fm.horizontalAdvance(full_), 6 * fm.averageCharWidth()),
            base.height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

// Always starts from full_, not from the text on display, so widening brings characters back. The
// comparison avoids a needless setText, which would ask for another layout pass.
void ElidedLabel::elide() {
    const QString shown = fontMetrics().elidedText(full_, Qt::ElideMiddle, contentsRect().width());
    if (shown != text()) QLabel::setText(shown);
}

QToolButton* iconButton(const QIcon& icon, const QString& tooltip) {
    auto* button = new QToolButton;
    button->setIcon(icon);
    button->setIconSize(QSize(22, 22));
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setAutoRaise(true);
    // Strong focus adds focus by click to the tab focus a QToolButton has by default.
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}

TitleBar::TitleBar(const QString& title, bool withBack, QWidget* parent) : QWidget(parent) {
    layout_ = new QHBoxLayout(this);
    layout_->setContentsMargins(8, 8, 8, 8);
    layout_->setSpacing(8);
    // Without a back button back_ stays null, so backButton() returns null and callers must allow
    // for that.
    if (withBack) {
        back_ = iconButton(glyphIcon(Glyph::Back, theme::primaryText), QStringLiteral("返回"));
        back_->setObjectName(QStringLiteral("back"));
        connect(back_, &QToolButton::clicked, this, &TitleBar::backRequested);
        layout_->addWidget(back_);
    } else {
        layout_->addSpacing(8);
    }
    title_ = new QLabel(title);
    title_->setTextFormat(Qt::PlainText);
    title_->setAccessibleName(title);
    setTextSize(title_, TextSize::PageTitle);
    layout_->addWidget(title_);
    // This stretch sits between the title and whatever addAction appends later, which pushes the
    // actions to the right edge in the order they were added.
    layout_->addStretch(1);
    setMinimumHeight(56);
}

void TitleBar::addAction(QWidget* widget) {
    layout_->addWidget(widget);
}

PageColumn::PageColumn(int maxWidth, QWidget* parent) : QScrollArea(parent), maxWidth_(maxWidth) {
    // The content follows the viewport's width, and with the horizontal bar off, content that
    // cannot shrink enough is cut rather than scrolled sideways.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab moves between the controls, and the area follows the focus; the area itself is no stop.
    setFocusPolicy(Qt::NoFocus);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("page-content"));
    outer_ = new QHBoxLayout(content);
    outer_->setContentsMargins(12, 8, 12, 24);
    columnWidget_ = new QWidget;
    columnWidget_->setMaximumWidth(maxWidth);
    column_ = new QVBoxLayout(columnWidget_);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(12);
    column_->setAlignment(Qt::AlignTop);
    outer_->addWidget(columnWidget_, 1);
    // The content's layout must be in place before this call, or the content would not show
    // properly. setWidget also switches on the content's background filling, so turning it off has
    // to come afterwards.
    setWidget(content);
    // The viewport shows the screen background around the column.
    viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
}

void PageColumn::setWide(bool wide) {
    wide_ = wide;
    updateMargins();
}

void PageColumn::updateMargins() {
    // The column keeps its padding and, on a wider viewport, is centred at its full width.
    const int pad = sidePaddingFor(wide_);
    // In a wide viewport of 1000 with a column limit of 760, 1000 - 48 - 760 leaves 192, so each
    // side gets 24 + 96 = 120. When nothing is spare, only the padding remains and the column
    // shrinks below its limit.
    const int spare = viewport()->width() - 2 * pad - maxWidth_;
    const int extra = spare > 0 ? spare / 2 : 0;
    outer_->setContentsMargins(pad + extra, 8, pad + extra, 24);
}

// Also runs when the vertical scroll bar appears or goes and changes the viewport's width, so the
// column is centred again.
void PageColumn::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    updateMargins();
}

}  // namespace tw::app::ui
