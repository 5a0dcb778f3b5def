// One center on the home page: a row with the center's account and address and how many servers
// it supplied, which expands to list those servers with the buttons to refresh or remove it.
#pragma once

#include <QAbstractButton>
#include <QFrame>
#include <string>
#include <vector>

#include "app/models/session_config.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tw::app::ui {

class ElidedLabel;

// The clickable head of the tile; Space or Enter expands and collapses it too.
class CenterTileHeader : public QAbstractButton {
    Q_OBJECT

  public:
    explicit CenterTileHeader(QWidget* parent = nullptr);
    void setTexts(const QString& title, const QString& subtitle);
    ElidedLabel* titleLabel() const { return title_; }
    QLabel* subtitleLabel() const { return subtitle_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    ElidedLabel* title_;
    QLabel* subtitle_;
};

class CenterTile : public QFrame {
    Q_OBJECT

  public:
    explicit CenterTile(QWidget* parent = nullptr);

    // Shows `center` with the nodes it supplied; the buttons are off while a run is going on.
    void setCenter(const CenterLink& center, const std::vector<RemoteNode>& nodes, bool running);
    const std::string& centerId() const { return centerId_; }

    bool expanded() const;
    void setExpanded(bool expanded);
    CenterTileHeader* header() const { return header_; }
    QPushButton* refreshButton() const { return refresh_; }
    QPushButton* removeButton() const { return remove_; }
    // The tile's controls in keyboard order.
    std::vector<QWidget*> focusOrder() const;

  Q_SIGNALS:
    void refreshRequested();
    void removeRequested();

  private:
    std::string centerId_;
    CenterTileHeader* header_;
    QWidget* body_;
    QVBoxLayout* nodeRows_;
    QPushButton* refresh_;
    QPushButton* remove_;
    std::vector<RemoteNode> shownNodes_;
};

// "N 台服务器": how many of `nodes` the center supplied.
QString centerServerCount(const CenterLink& center, const std::vector<RemoteNode>& nodes);
// The tile's title: account · address, or the address alone without an account.
QString centerTitle(const CenterLink& center);

}  // namespace tw::app::ui
