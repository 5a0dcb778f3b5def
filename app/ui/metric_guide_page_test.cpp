// The metric guide page: its ten topics in order, each on its own card, and the ways back.
#include "app/ui/metric_guide_page.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "app/ui/form_parts.hpp"

namespace tw::app::ui {
namespace {

// The section data and the built cards are both checked against the one title list, so a topic
// moved or renamed in either place fails here.
TEST(MetricGuidePage, TenSectionsInOrderOnCards) {
    const QStringList titles = {"这些数字从哪来",
                                "已发送、已收到、超时",
                                "探测无应答、失败率、无应答",
                                "延迟、中位数、P95 和抖动",
                                "用时",
                                "选址失败和正式丢包",
                                "实际地址和 IPv6 回退",
                                "IPv4 和 IPv6",
                                "HTTP",
                                "停止以后"};
    // The size is asserted first because the loop indexes ten entries without a bound check.
    ASSERT_EQ(guideSections().size(), 10u);
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(QString::fromUtf8(guideSections()[i].title), titles[int(i)]);
    }

    MetricGuidePage page;
    // The comparison depends on findChildren returning the cards in the order they were added to
    // the page.
    const auto cards = page.findChildren<Card*>();
    ASSERT_EQ(cards.size(), 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(cards[i]->title()->text(), titles[i]);
        // Each body carries the numbers its topic is about.
        const auto bodies = cards[i]->findChildren<QLabel*>();
        // Exactly two labels per card, title first and body second, which is why index 1 is read
        // as the body here and below.
        ASSERT_EQ(bodies.size(), 2);
        EXPECT_FALSE(bodies[1]->text().isEmpty());
    }
    // The formula is the P95 rank in integer arithmetic, rounded up: 20 samples give (1900 + 99) /
    // 100 = 19.
    EXPECT_TRUE(cards[3]->findChildren<QLabel*>()[1]->text().contains("(95 × 样本数 + 99) / 100"));
    EXPECT_TRUE(cards[3]->findChildren<QLabel*>()[1]->text().contains("节点未提供"));
    EXPECT_TRUE(cards[6]->findChildren<QLabel*>()[1]->text().contains("198.18.0.0/15"));
    EXPECT_TRUE(cards[8]->findChildren<QLabel*>()[1]->text().contains("TW_PROBE_HELPER"));
}

TEST(MetricGuidePage, BackButtonAndEscape) {
    MetricGuidePage page;
    page.show();
    // The spy must be connected before the click and is never cleared, so the counts below add up.
    QSignalSpy back(&page, &MetricGuidePage::backRequested);
    auto* button = page.findChild<QToolButton*>(QStringLiteral("back"));
    ASSERT_TRUE(button);
    EXPECT_EQ(button->accessibleName(), QStringLiteral("返回"));
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(back.count(), 1);
    page.activateWindow();
    // Escape is sent to the focused button, not to the page, so it must work from there too.
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Escape);
    EXPECT_EQ(back.count(), 2);
}

}  // namespace
}  // namespace tw::app::ui
