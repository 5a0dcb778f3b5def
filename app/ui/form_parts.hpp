// Building blocks of the form screens: text sizes, titled cards, chips, banners, labelled fields
// and selectors, control pairs that sit side by side on wide windows, the page title bar, and
// the centred scrolling column that pages put their content in.
#pragma once

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QString>
#include <QToolButton>
#include <QWidget>

class QBoxLayout;
class QVBoxLayout;

namespace tw::app::ui {

class ExpandableHint;

// The type scale of the screens, in logical pixels.
enum class TextSize {
    Small = 12,      // hints, footnotes, chips
    Body = 14,       // fields and running text
    CardTitle = 16,  // card headings
    PageTitle = 22,  // the title bar
};
void setTextSize(QWidget* widget, TextSize size, bool bold = false);

// Windows at least this wide put paired controls side by side.
inline constexpr int wideWindowWidth = 720;
inline int sidePaddingFor(bool wide) {
    return wide ? 24 : 12;
}

// A word-wrapped label in the secondary text colour.
QLabel* secondaryLabel(const QString& text = {}, TextSize size = TextSize::Body);
// A word-wrapped line in the warning colour.
QLabel* warningLabel(const QString& text = {});
// A warning the user can select and copy.
QLabel* selectableWarning(const QString& text = {});
// A small rounded label.
QLabel* chip(const QString& text = {});
// A boxed warning text.
QLabel* banner(const QString& text = {});

// A bordered card with a bold title above its content.
class Card : public QFrame {
    Q_OBJECT

  public:
    explicit Card(const QString& title, QWidget* parent = nullptr);
    QVBoxLayout* body() const { return body_; }
    QLabel* title() const { return title_; }

  private:
    QLabel* title_;
    QVBoxLayout* body_;
};

// One text field with its label above, the hint shown while it is empty, an optional widget
// beside it, and an optional help text under it. The field's accessible name is the label.
class FormField : public QWidget {
    Q_OBJECT

  public:
    FormField(const QString& label, const QString& hint, bool secret = false,
              QWidget* trailing = nullptr, QWidget* parent = nullptr);

    QLineEdit* edit() const { return edit_; }
    QLabel* label() const { return label_; }
    ExpandableHint* help() const { return help_; }
    QString text() const { return edit_->text(); }
    void setText(const QString& text) { edit_->setText(text); }

    void setHint(const QString& hint);
    // An empty help text hides the help line.
    void setHelp(const QString& help);

  private:
    QLabel* label_;
    QLineEdit* edit_;
    ExpandableHint* help_;
};

// A drop-down selector with its label above; entries carry their value as item data.
class FormSelector : public QWidget {
    Q_OBJECT

  public:
    explicit FormSelector(const QString& label, QWidget* parent = nullptr);

    QComboBox* combo() const { return combo_; }
    QLabel* label() const { return label_; }

    // Replaces the entries when they differ from the current ones.
    void setEntries(const std::vector<std::pair<QString, QString>>& textAndValue);
    // Selects the entry of `value`, or the first entry when there is none.
    void select(const QString& value);
    QString value() const;

  Q_SIGNALS:
    // The user chose an entry (never emitted for changes made by the program).
    void chosen(const QString& value);

  private:
    QLabel* label_;
    QComboBox* combo_;
};

// Two controls side by side (12 pixels apart) on a wide window, else one above the other.
class Pair : public QWidget {
    Q_OBJECT

  public:
    Pair(QWidget* first, QWidget* second, QWidget* parent = nullptr);
    void setWide(bool wide);

  private:
    QBoxLayout* layout_;
};

// The bar at the top of a page: an optional back button, the title, and room for actions.
class TitleBar : public QWidget {
    Q_OBJECT

  public:
    explicit TitleBar(const QString& title, bool withBack = false, QWidget* parent = nullptr);

    QLabel* title() const { return title_; }
    QToolButton* backButton() const { return back_; }
    void addAction(QWidget* widget);

  Q_SIGNALS:
    void backRequested();

  private:
    QLabel* title_;
    QToolButton* back_ = nullptr;
    QBoxLayout* layout_;
};

// A vertically scrolling area whose content column is at most `maxWidth` wide, centred at the
// top, with the side padding of the window's width class.
class PageColumn : public QScrollArea {
    Q_OBJECT

  public:
    explicit PageColumn(int maxWidth, QWidget* parent = nullptr);
    QVBoxLayout* column() const { return column_; }
    void setWide(bool wide);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void updateMargins();

    int maxWidth_;
    bool wide_ = false;
    QWidget* columnWidget_;
    QVBoxLayout* column_;
    QBoxLayout* outer_;
};

// A label that shortens its text with an ellipsis in the middle when it gets too little width.
class ElidedLabel : public QLabel {
    Q_OBJECT

  public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    void setFullText(const QString& text);
    QString fullText() const { return full_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void elide();
    QString full_;
};

// An icon-only button whose tooltip doubles as its accessible name.
QToolButton* iconButton(const QIcon& icon, const QString& tooltip);

}  // namespace tw::app::ui
