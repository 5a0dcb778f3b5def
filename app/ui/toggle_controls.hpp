// Controls for settings: an on/off switch, a row of a switch with its title and explanation,
// and a choice between a few segments of which one is selected. Each reports only the user's
// own changes, so a screen can set them from its state without hearing itself back.
#pragma once

#include <QAbstractButton>
#include <QString>
#include <QWidget>
#include <utility>
#include <vector>

class QButtonGroup;
class QLabel;
class QPushButton;

namespace tw::app::ui {

// A switch drawn as a rounded track with a sliding thumb.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT

  public:
    explicit ToggleSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// A switch with its title and, under the title, an explanation; the whole row toggles it.
class SwitchRow : public QWidget {
    Q_OBJECT

  public:
    SwitchRow(const QString& title, const QString& subtitle, QWidget* parent = nullptr);

    ToggleSwitch* toggle() const { return switch_; }
    QLabel* title() const { return title_; }
    QLabel* subtitle() const { return subtitle_; }
    bool isOn() const;
    // Shows `on` without reporting a change.
    void setOn(bool on);

  Q_SIGNALS:
    // The user flipped the switch.
    void flipped(bool on);

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    QLabel* title_;
    QLabel* subtitle_;
    ToggleSwitch* switch_;
};

// Side-by-side segments of which exactly one is selected. Each segment's button is named
// `objectName() + "-" + value`.
class SegmentedChoice : public QWidget {
    Q_OBJECT

  public:
    // Segments as (label, value), in order.
    SegmentedChoice(const QString& name, const std::vector<std::pair<QString, QString>>& segments,
                    QWidget* parent = nullptr);

    QString value() const;
    // Selects the segment of `value` without reporting a change.
    void select(const QString& value);
    QPushButton* segment(const QString& value) const;

  Q_SIGNALS:
    // The user chose a segment other than the selected one.
    void chosen(const QString& value);

  private:
    QButtonGroup* group_;
    std::vector<std::pair<QPushButton*, QString>> buttons_;
    QString current_;
};

}  // namespace tw::app::ui
