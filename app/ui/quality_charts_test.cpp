// The charts widget driven like a user would: clicking and keys pin a moment, new runs and new
// samples keep or clear it, and what is painted has its gaps and its pin marker.
#include "app/ui/quality_charts.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <cmath>

#include "app/main/theme.hpp"

namespace tw::app {
namespace {

std::vector<ChartSample> run(int count, double start = 0, double step = 1) {
    std::vector<ChartSample> samples;
    for (int i = 0; i < count; ++i) {
        const double t = start + i * step;
        samples.push_back({t, 10.0 + (i % 7), double(i % 5)});
    }
    return samples;
}

int colourDistance(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
           std::abs(a.blue() - b.blue());
}

class QualityChartsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        charts.resize(640, 520);
        charts.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&charts));
    }
    ChartArea* latency() { return charts.latencyCard()->area(); }
    ChartArea* rate() { return charts.rateCard()->area(); }
    // A point of a chart in the area's own coordinates, for mouse events.
    QPoint at(ChartArea* area, double seconds, double value) {
        return area->position({seconds, value}).toPoint();
    }
    // The same point in a picture of the whole widget, which has its real background.
    QPoint pixel(ChartArea* area, double seconds, double value) {
        return area->mapTo(&charts, at(area, seconds, value));
    }
    QImage image() { return charts.grab().toImage(); }
    // The smallest colour distance to `colour` within two pixels left and right of `p`.
    int nearest(const QImage& img, QPoint p, QColor colour) {
        int best = 1000;
        for (int dx = -2; dx <= 2; ++dx) {
            best = std::min(best, colourDistance(img.pixelColor(p + QPoint(dx, 0)), colour));
        }
        return best;
    }

    QualityCharts charts;
};

TEST_F(QualityChartsTest, LabelsAndIdentifiers) {
    charts.setData(run(3), "失败率", true, 1);
    auto* pin = charts.findChild<QLabel*>("chart-pin");
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->text(), chartPinHint);
    EXPECT_EQ(pin->accessibleName(), pin->text());
    EXPECT_EQ(charts.latencyCard()->heading()->text(), "延迟（ms）");
    EXPECT_EQ(charts.rateCard()->heading()->text(), "失败率（%）");
    EXPECT_EQ(latency()->accessibleName(), "延迟（ms）");
    EXPECT_EQ(rate()->accessibleName(), "失败率（%）");
    EXPECT_EQ(latency()->height(), 168);
}

TEST_F(QualityChartsTest, ClickPinsThePointOnBothCharts) {
    const auto samples = run(10);
    charts.setData(samples, "探测无应答", true, 1);
    QSignalSpy changed(&charts, &QualityCharts::selectionChanged);

    // A click a few pixels beside the point at 4 s pins exactly that sample.
    QTest::mouseClick(latency(), Qt::LeftButton, {}, at(latency(), 4, 12) + QPoint(3, 30));
    ASSERT_EQ(charts.selection(), (ChartSelection{4, 1}));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(charts.readoutText().toStdString(), pinnedReadout(samples[4], "探测无应答"));
    EXPECT_EQ(latency()->accessibleDescription(), charts.readoutText());

    // The marker is drawn on the other chart too: its line runs through the empty upper part.
    const QImage img = image();
    const double high = rate()->scale().maxY * 0.9;
    EXPECT_LT(nearest(img, pixel(rate(), 4, high), theme::warning), 200);
    EXPECT_GT(nearest(img, pixel(rate(), 6, high), theme::warning), 300);

    // Clicking on the rate chart moves the pin.
    QTest::mouseClick(rate(), Qt::LeftButton, {}, at(rate(), 7, 0));
    EXPECT_EQ(charts.selection(), (ChartSelection{7, 1}));
}

TEST_F(QualityChartsTest, ClickFarFromEveryPointDoesNothing) {
    charts.setData({{0, 5, 0}, {100, 6, 0}}, "探测无应答", false, 1);
    QTest::mouseClick(latency(), Qt::LeftButton, {}, at(latency(), 50, 5));
    EXPECT_EQ(charts.selection(), std::nullopt);
    EXPECT_EQ(charts.readoutText(), chartPinHint);
}

TEST_F(QualityChartsTest, NewRunClearsThePinAndOldSamplesLetItGo) {
    auto samples = run(10);
    charts.setData(samples, "探测无应答", true, 1);
    charts.pinAt(2.2);
    ASSERT_EQ(charts.selection(), (ChartSelection{2, 1}));

    // New samples of the same run keep it.
    samples.push_back({10, 9, 0});
    charts.setData(samples, "探测无应答", true, 1);
    EXPECT_EQ(charts.selection(), (ChartSelection{2, 1}));

    // A new run with samples at the very same times does not.
    charts.setData(samples, "探测无应答", true, 2);
    EXPECT_EQ(charts.selection(), std::nullopt);
    EXPECT_EQ(charts.readoutText(), chartPinHint);

    // After 180 further samples the pinned one has left the window.
    charts.pinAt(5);
    for (int i = 0; i < 180; ++i) {
        samples.push_back({samples.back().seconds + 1, 10, 0});
        if (samples.size() > maxChartSamples) samples.erase(samples.begin());
        charts.setData(samples, "探测无应答", true, 2);
        if (i < 5) {
            EXPECT_TRUE(charts.selection()) << i;
        }
    }
    EXPECT_EQ(charts.selection(), std::nullopt);
    EXPECT_EQ(charts.readoutText(), chartPinHint);
}

TEST_F(QualityChartsTest, ArrowKeysMoveThePin) {
    // The latency chart steps over the failed sample at 2 s; the rate chart has every sample.
    const std::vector<ChartSample> samples = {
        {0, 5, 0}, {1, 6, 0}, {2, std::nullopt, 33}, {3, 7, 25}, {4, 8, 20}};
    charts.setData(samples, "探测无应答", false, 1);
    latency()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(latency(), Qt::Key_Right);
    EXPECT_EQ(charts.selection()->seconds, 0);
    QTest::keyClick(latency(), Qt::Key_Right);
    QTest::keyClick(latency(), Qt::Key_Right);
    EXPECT_EQ(charts.selection()->seconds, 3);
    QTest::keyClick(latency(), Qt::Key_End);
    EXPECT_EQ(charts.selection()->seconds, 4);
    QTest::keyClick(latency(), Qt::Key_Right);  // already at the end
    EXPECT_EQ(charts.selection()->seconds, 4);

    rate()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(rate(), Qt::Key_Left);
    QTest::keyClick(rate(), Qt::Key_Left);
    EXPECT_EQ(charts.selection()->seconds, 2);
    EXPECT_EQ(charts.readoutText(), "已选 2.0 秒 · 这一刻没有延迟 · 探测无应答 33%");
    QTest::keyClick(rate(), Qt::Key_Home);
    EXPECT_EQ(charts.selection()->seconds, 0);
}

TEST_F(QualityChartsTest, GapsAreNotBridged) {
    charts.setData({{1, 10, 0}, {2, std::nullopt, 50}, {3, 10, 33}}, "探测无应答", false, 1);
    const QImage img = image();
    // Both points are drawn; nothing is drawn between them at their height.
    EXPECT_LT(colourDistance(img.pixelColor(pixel(latency(), 1, 10)), theme::latency), 60);
    EXPECT_LT(colourDistance(img.pixelColor(pixel(latency(), 3, 10)), theme::latency), 60);
    EXPECT_GT(nearest(img, pixel(latency(), 2, 10), theme::latency), 300);
}

TEST_F(QualityChartsTest, EmptyChartsSayWhy) {
    const std::vector<ChartSample> failures = {{0, std::nullopt, 100}, {1, std::nullopt, 100}};
    charts.setData(failures, "探测无应答", true, 1);
    EXPECT_FALSE(latency()->hasPoints());
    EXPECT_EQ(latency()->accessibleDescription(),
              "正在等待第一次完成的探测。未完成的不会画成 100%。");
    EXPECT_TRUE(rate()->hasPoints());
    charts.setData(failures, "探测无应答", false, 1);
    EXPECT_EQ(latency()->accessibleDescription(), "暂无已完成的探测");
    // The waiting text is painted in the middle, in secondary colour.
    const QImage img = latency()->grab().toImage();
    bool text = false;
    for (int y = img.height() / 2 - 4; y <= img.height() / 2 + 4; ++y) {
        for (int x = 0; x < img.width() && !text; ++x) {
            const QColor c = img.pixelColor(x, y);
            text = c.alpha() == 255 && colourDistance(c, theme::secondaryText) < 90;
        }
    }
    EXPECT_TRUE(text);
}

class PaintCounter : public QObject {
  public:
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++count;
        return false;
    }
};

TEST_F(QualityChartsTest, RedrawsOnlyWhenSomethingChanged) {
    auto samples = run(180);
    charts.setData(samples, "探测无应答", true, 1);
    QApplication::processEvents();
    PaintCounter counter;
    latency()->installEventFilter(&counter);
    charts.setData(samples, "探测无应答", true, 1);
    QApplication::processEvents();
    EXPECT_EQ(counter.count, 0);
    samples.erase(samples.begin());
    samples.push_back({180, 10, 0});
    charts.setData(samples, "探测无应答", true, 1);
    QApplication::processEvents();
    EXPECT_GT(counter.count, 0);
}

TEST_F(QualityChartsTest, FullWindowOfPointsRenders) {
    // 180 points with a few failures: the line reaches from the left to the right of the plot.
    auto samples = run(180, 12.5, 0.3);
    for (int i = 40; i < 45; ++i) samples[i].latencyMs.reset();
    charts.setData(samples, "探测无应答", true, 3);
    const QImage img = image();
    const auto onLine = [&](const ChartSample& s) {
        return nearest(img, pixel(latency(), s.seconds, *s.latencyMs), theme::latency) < 90;
    };
    EXPECT_TRUE(onLine(samples.front()));
    EXPECT_TRUE(onLine(samples[100]));
    EXPECT_TRUE(onLine(samples.back()));
    EXPECT_LT(at(latency(), samples.back().seconds, 0).x(), latency()->width());
    // Pinning the last point works as well as any other.
    QTest::mouseClick(latency(), Qt::LeftButton, {}, at(latency(), samples.back().seconds, 1));
    EXPECT_EQ(charts.selection(), (ChartSelection{samples.back().seconds, 3}));
}

}  // namespace
}  // namespace tw::app
