// A live line draws its one-line text exactly where and as its label would, and leaves longer
// texts to the label.
#include "app/ui/live_line.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>

#include "app/main/theme.hpp"
#include "app/ui/form_parts.hpp"

namespace tw::app::ui {
namespace {

// The label's own pixels (no background) at `width`.
QImage textOf(QLabel& label, int width) {
    label.resize(width, label.heightForWidth(width));
    QImage image(label.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    label.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

TEST(LiveLine, DrawsItsTextAsItsLabelWouldAndPassesOnWhatDoesNotFitOneLine) {
    const QString texts[] = {
        QStringLiteral("完成 598 · 成功 597 · 超时 1"), QStringLiteral("还没有完成的探测"),
        QStringLiteral(
            "完成 12345 · 成功 12000 · 超时 300 · 无应答 40 · 拒绝 5 · 域名 0 · 协议 1 · "
            "其他失败 2 · 重连 3 · 连续失败 4"),  // wraps at the narrow width
    };
    for (const auto size : {TextSize::Body, TextSize::Small}) {
        for (const int width : {220, 520}) {
            for (const QString& text : texts) {
                SCOPED_TRACE(text.toStdString() + " at " + std::to_string(width));
                QWidget page;
                page.setStyleSheet(theme::styleSheet());
                QLabel* shown = secondaryLabel(text, size);
                auto* line = new LiveLine(shown, &page);
                QLabel* plain = secondaryLabel(text, size);
                plain->setParent(&page);
                page.ensurePolished();
                shown->ensurePolished();
                plain->ensurePolished();
                line->resize(width, line->heightForWidth(width));
                EXPECT_EQ(textOf(*shown, width), textOf(*plain, width));
            }
        }
    }
}

}  // namespace
}  // namespace tw::app::ui
