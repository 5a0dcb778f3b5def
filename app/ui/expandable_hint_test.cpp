// The expandable help text: the one-line test, and cutting, expanding and collapsing as the
// width and the text change, as a mouse, keyboard and accessibility user meets it.
#include "app/ui/expandable_hint.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QSignalSpy>
#include <QTest>
#include <limits>

namespace tw::app::ui {
namespace {

// Drives a shown hint the way a user would, by resizing, clicking, pressing keys and calling the
// accessible action, and compares heights, roles and focus policy before and after. The tests
// share one fixture that starts with the long text, and gtest builds a fresh one for each test.
// exceedsOneLine is checked on its own first, since the tappable state rests on it.
const QString shortText = QStringLiteral("可选");
const QString longText = QStringLiteral(
    "合作反射 TCP 默认 19090，UDP 默认 19091。只有当前端口仍是上一种类型的默认值或为空时，"
    "切换类型才会自动更换。");

TEST(ExceedsOneLine, WidthLimits) {
    QFont font;
    font.setPixelSize(12);
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The first four widths are not positive finite numbers and so give no limit, even for the
    // long text. The others vary width and text, including an empty text.
    struct Case {
        double width;
        QString text;
        bool exceeded;
    } cases[] = {
        {inf, longText, false},  {nan, longText, false},  {0, longText, false},
        {-5, longText, false},   {100, longText, true},   {5000, longText, false},
        {100, shortText, false}, {100, QString(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exceedsOneLine(font, c.text, c.width), c.exceeded)
            << c.width << " " << c.text.toStdString();
    }
}

class ExpandableHintTest : public ::testing::Test {
  protected:
    void setWidth(int width) {
        // Uses the height the hint itself asks for at that width. The events are then processed so
        // that the tappable state is current before a test looks at it.
        hint.resize(width, hint.heightForWidth(width));
        QCoreApplication::processEvents();
    }
    // Asked anew on each call, because the role follows the current width and text.
    QAccessible::Role role() { return QAccessible::queryAccessibleInterface(&hint)->role(); }

    ExpandableHint hint{longText};
    void SetUp() override { hint.show(); }
};

TEST_F(ExpandableHintTest, ShortTextIsPlainAtEveryWidth) {
    hint.setText(shortText);
    for (int width : {80, 200, 900}) {
        setWidth(width);
        EXPECT_FALSE(hint.tappable()) << width;
        // The click must have no effect, as there is nothing to expand.
        QTest::mouseClick(&hint, Qt::LeftButton);
        EXPECT_FALSE(hint.expanded());
        EXPECT_EQ(role(), QAccessible::StaticText);
        EXPECT_EQ(hint.focusPolicy(), Qt::NoFocus);
    }
}

TEST_F(ExpandableHintTest, NarrowCutsWideShowsInFull) {
    setWidth(3000);
    EXPECT_FALSE(hint.tappable());
    // Taken where the whole text fits on one line, as the reference for the collapsed height
    // below.
    const int oneLine = hint.heightForWidth(3000);

    setWidth(220);
    ASSERT_TRUE(hint.tappable());
    EXPECT_FALSE(hint.expanded());
    EXPECT_EQ(hint.heightForWidth(220), oneLine) << "collapsed: one line";
    EXPECT_EQ(role(), QAccessible::Button);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&hint)->text(QAccessible::Description),
              QStringLiteral("点一下展开全文"));
    EXPECT_EQ(hint.focusPolicy(), Qt::StrongFocus) << "reachable with Tab";

    // Widening must also undo the button role, not just the cut.
    setWidth(3000);
    EXPECT_FALSE(hint.tappable());
    EXPECT_EQ(role(), QAccessible::StaticText);
}

TEST_F(ExpandableHintTest, ClickKeyAndAccessibleActionToggle) {
    setWidth(220);
    const int collapsed = hint.heightForWidth(220);
    // The spy starts after the width is set, so it counts just the toggles below.
    QSignalSpy changes(&hint, &ExpandableHint::expandedChanged);

    QTest::mouseClick(&hint, Qt::LeftButton);
    EXPECT_TRUE(hint.expanded());
    EXPECT_GT(hint.heightForWidth(220), collapsed) << "all lines shown";
    EXPECT_EQ(hint.actionHint(), QStringLiteral("点一下收起"));

    QTest::keyClick(&hint, Qt::Key_Space);
    EXPECT_FALSE(hint.expanded());
    EXPECT_EQ(hint.heightForWidth(220), collapsed);

    auto* action = QAccessible::queryAccessibleInterface(&hint)->actionInterface();
    ASSERT_TRUE(action);
    action->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(hint.expanded());
    // One signal each for the mouse, the key and the accessible action.
    EXPECT_EQ(changes.count(), 3);
}

TEST_F(ExpandableHintTest, NewTextStartsCollapsed) {
    setWidth(220);
    hint.toggle();
    ASSERT_TRUE(hint.expanded());
    // The longer text still does not fit at 220 pixels, so the hint collapses but stays tappable.
    hint.setText(longText + QStringLiteral("另一段"));
    EXPECT_FALSE(hint.expanded());
    EXPECT_TRUE(hint.tappable());
    hint.toggle();
    // setText returns early for an equal text, so the open state survives.
    hint.setText(hint.text());
    EXPECT_TRUE(hint.expanded()) << "the same text keeps its state";
}

}  // namespace
}  // namespace tw::app::ui
