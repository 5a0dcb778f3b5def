// The center tile: its texts, expanding and collapsing by mouse and keyboard, its buttons while
// a run goes on, and a long address that shortens instead of widening the page.
#include "app/ui/center_tile.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "app/ui/clamped_label.hpp"
#include "app/ui/form_parts.hpp"

namespace tw::app::ui {
namespace {

RemoteNode centerNode(const std::string& id, const std::string& centerId, bool confidential) {
    RemoteNode n;
    n.id = id;
    n.name = "节点 " + id;
    n.baseUrl = confidential ? "" : "https://" + id + ".example:8443";
    n.fromCenter = true;
    n.confidential = confidential;
    n.centerLinkId = centerId;
    return n;
}

TEST(CenterTile, TextsExpansionAndButtons) {
    const CenterLink center{"c1", "https://center.example:8443", "alice"};
    RemoteNode own = centerNode("a", "c1", false);
    // Two nodes carry the id "c1" and one carries "other", hence the expected count of 2 and the
    // check that "节点 x" is absent.
    const std::vector<RemoteNode> nodes = {own, centerNode("b", "c1", true),
                                           centerNode("x", "other", false)};
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* tile = new CenterTile;
    layout->addWidget(tile);
    tile->setCenter(center, nodes, false);
    // isVisible() is true only when every ancestor is shown too, so the visibility checks below
    // need the window on screen first.
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    EXPECT_EQ(centerTitle(center), QStringLiteral("alice · https://center.example:8443"));
    EXPECT_EQ(centerTitle({"c2", "https://c.example", ""}), QStringLiteral("https://c.example"));
    EXPECT_EQ(tile->header()->accessibleName(), centerTitle(center));
    EXPECT_EQ(tile->header()->subtitleLabel()->text(), QStringLiteral("2 台服务器"));
    EXPECT_EQ(tile->header()->accessibleDescription(), QStringLiteral("2 台服务器"));

    // Collapsed, only the head shows; a click, Space and Enter toggle it.
    EXPECT_FALSE(tile->refreshButton()->isVisible());
    // The steps build on each other: the click expands, Space collapses and Return expands again.
    // The tile must end up expanded, because the label scan skips hidden labels and the button
    // clicks need visible buttons.
    QTest::mouseClick(tile->header(), Qt::LeftButton);
    EXPECT_TRUE(tile->expanded());
    EXPECT_TRUE(tile->refreshButton()->isVisible());
    EXPECT_TRUE(tile->removeButton()->isVisible());
    tile->header()->setFocus();
    QTest::keyClick(tile->header(), Qt::Key_Space);
    EXPECT_FALSE(tile->expanded());
    QTest::keyClick(tile->header(), Qt::Key_Return);
    EXPECT_TRUE(tile->expanded());

    QStringList shown;
    for (QLabel* label : tile->findChildren<QLabel*>()) {
        if (!label->isVisible()) continue;
        // The address label may shorten its visible text, so its full text is compared. The cast
        // yields null for the other labels, whose text is taken as it is.
        auto* clamped = qobject_cast<ClampedLabel*>(label);
        shown << (clamped ? clamped->fullText() : label->text());
    }
    EXPECT_TRUE(shown.contains(QStringLiteral("节点 a")));
    EXPECT_TRUE(shown.contains(QStringLiteral("https://a.example:8443")));
    EXPECT_TRUE(shown.contains(QStringLiteral("节点 b")));
    EXPECT_TRUE(shown.contains(QStringLiteral("地址由中心代为连接，本机不保存。")));
    EXPECT_FALSE(shown.contains(QStringLiteral("节点 x"))) << "another center's node";

    // The signals are emitted directly within each click, so the counts can be read without
    // waiting.
    QSignalSpy refresh(tile, &CenterTile::refreshRequested);
    QSignalSpy remove(tile, &CenterTile::removeRequested);
    QTest::mouseClick(tile->refreshButton(), Qt::LeftButton);
    QTest::mouseClick(tile->removeButton(), Qt::LeftButton);
    EXPECT_EQ(refresh.count(), 1);
    EXPECT_EQ(remove.count(), 1);
    EXPECT_EQ(tile->refreshButton()->accessibleName(), QStringLiteral("刷新"));
    EXPECT_EQ(tile->removeButton()->accessibleName(), QStringLiteral("移除"));
    EXPECT_EQ(tile->refreshButton()->accessibleDescription(), centerTitle(center));

    // While a run goes on, neither button works.
    tile->setCenter(center, nodes, true);
    // The nodes are the same as in the first call, so setCenter returns before rebuilding rows.
    // The buttons must be switched off all the same.
    EXPECT_FALSE(tile->refreshButton()->isEnabled());
    EXPECT_FALSE(tile->removeButton()->isEnabled());
    QTest::mouseClick(tile->refreshButton(), Qt::LeftButton);
    // Still 1 from the earlier click: the disabled button added nothing.
    EXPECT_EQ(refresh.count(), 1);
}

TEST(CenterTile, LongAddressShortensInsteadOfWidening) {
    const CenterLink center{"c1",
                            "https://a-very-long-center-address-that-will-not-fit.example:8443/"
                            "some/base/path/that/goes/on",
                            "an-account-with-a-long-name"};
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* tile = new CenterTile;
    layout->addWidget(tile);
    // Without nodes the new list equals the initial empty one, so no rows are built, while the
    // subtitle still reports 0.
    tile->setCenter(center, {}, false);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // A layout does not let its window shrink below the content's minimum. If the long title
    // counted in full, the resize to 320 could not take effect.
    EXPECT_LT(tile->minimumSizeHint().width(), 200);
    window.resize(320, window.height());
    // Lets pending layout and resize events reach the label before its shortened text is read.
    QCoreApplication::processEvents();
    ElidedLabel* title = tile->header()->titleLabel();
    EXPECT_LE(tile->width(), 320);
    EXPECT_NE(title->text(), title->fullText());
    // U+2026 is the ellipsis character, which shows that the text was cut visibly. The full title
    // stays available through fullText() and the accessible name.
    EXPECT_TRUE(title->text().contains(QChar(0x2026)));
    EXPECT_EQ(tile->header()->accessibleName(), centerTitle(center)) << "readers get it whole";
    EXPECT_EQ(tile->header()->subtitleLabel()->text(), QStringLiteral("0 台服务器"));
}

}  // namespace
}  // namespace tw::app::ui
