// A widget whose preferred height follows its width. The page column aligns its content to the
// top and then gives each item no more than its preferred height, which for wrapped text at the
// column's width can be more than the plain size hint; with this the item asks for what its
// text needs at the width it has.
#pragma once

#include <QResizeEvent>
#include <QSize>
#include <algorithm>
#include <utility>

namespace tw::app::ui {

template <class Base>
class HeightFollowsWidth : public Base {
  public:
    template <class... Args>
    explicit HeightFollowsWidth(Args&&... args) : Base(std::forward<Args>(args)...) {}

    QSize sizeHint() const override {
        QSize hint = Base::sizeHint();
        if (this->width() > 0 && this->hasHeightForWidth())
            hint.setHeight(std::max(hint.height(), this->heightForWidth(this->width())));
        return hint;
    }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        Base::resizeEvent(event);
        if (event->oldSize().width() != event->size().width()) this->updateGeometry();
    }
};

}  // namespace tw::app::ui
