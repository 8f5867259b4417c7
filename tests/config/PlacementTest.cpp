/*
 * Tests saving and restoring window and list-view placement under named children of a settings
 * node. storeFormPlacement writes one child per FormPlacement field, and restoreFormPlacement
 * reads them back ignoring case, giving nothing when the form child is absent. storeListView
 * rewrites a Position child, keeping only the coordinates the alignment value leaves free, and
 * writes a Column_widths child of Item entries. restoreListView reads both back, each one
 * optional.
 */
#include "config/Placement.h"
#include "config/XmlDocument.h"
#include "support/XmlTestHelpers.h"

#include <gtest/gtest.h>

TEST(PlacementTest, FormPlacementWritesItsChildrenAndReadsThemBack) {
    TxmlDocument doc;
    TxmlNode& server = doc.root();
    server.setChildValue("Name", "kept");
    // The fields are left, top, width, height, maximized, borderStyle and showing, in the order
    // their children are written.
    const FormPlacement placement{10, -20, 640, 480, true, 2, true};
    storeFormPlacement(server, placement, "form");
    const TxmlNode* form = server.findChild("form");
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(childNames(*form), QStringList({"Left", "Top", "Width", "Height", "Maximized",
                                              "BorderStyle", "Showing"}));
    EXPECT_EQ(form->child(1)->value, "-20");
    EXPECT_EQ(form->child(4)->value, "true");
    EXPECT_EQ(form->child(5)->value, "2");

    // The upper-case name still finds the form child, and the unrelated Name sibling survives the
    // store.
    const std::optional<FormPlacement> restored = restoreFormPlacement(server, "FORM");
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->left, 10);
    EXPECT_EQ(restored->top, -20);
    EXPECT_EQ(restored->width, 640);
    EXPECT_EQ(restored->height, 480);
    EXPECT_TRUE(restored->maximized);
    EXPECT_EQ(restored->borderStyle, 2);
    EXPECT_TRUE(restored->showing);
    EXPECT_EQ(server.childValue("Name"), "kept");
}

TEST(PlacementTest, FormPlacementMissingOrPartial) {
    TxmlDocument doc;
    EXPECT_FALSE(restoreFormPlacement(doc.root(), "form"));
    // Only Width exists, so every other field restores as zero or false.
    doc.root().findChild("form", true)->setChildValue("Width", "300");
    const std::optional<FormPlacement> partial = restoreFormPlacement(doc.root(), "form");
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->width, 300);
    EXPECT_EQ(partial->left, 0);
    EXPECT_EQ(partial->borderStyle, 0);
    EXPECT_FALSE(partial->maximized);
    EXPECT_FALSE(partial->showing);
}

TEST(PlacementTest, PositionKeepsOnlyWhatTheAlignmentLeavesFree) {
    struct Case {
        int align;
        QStringList children;
    };
    // Align 0 and 6 keep all four coordinates, 1 and 2 keep only the size, 3 and 4 keep only the
    // origin, and 5 keeps none.
    const Case cases[] = {
        {0, {"Left", "Top", "Width", "Height", "Align"}},
        {1, {"Width", "Height", "Align"}},
        {2, {"Width", "Height", "Align"}},
        {3, {"Left", "Top", "Align"}},
        {4, {"Left", "Top", "Align"}},
        {5, {"Align"}},
        {6, {"Left", "Top", "Width", "Height", "Align"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.align);
        TxmlDocument doc;
        TxmlNode* position = doc.getNode("formMain_lvInstruments/Position", true);
        // The stale child shows that the Position node is rewritten, not merged.
        position->setChildValue("Stale", "1");
        ListViewPlacement placement;
        // left 1, top 2, width 3, height 4; coordinates that are not written restore as 0.
        placement.position = ControlPosition{1, 2, 3, 4, c.align};
        storeListView(doc.root(), "formMain_lvInstruments", placement);
        EXPECT_EQ(childNames(*position), c.children);

        const std::optional<ListViewPlacement> restored =
            restoreListView(doc.root(), "formMain_lvInstruments");
        ASSERT_TRUE(restored && restored->position);
        EXPECT_EQ(restored->position->align, c.align);
        EXPECT_EQ(restored->position->left, c.children.contains("Left") ? 1 : 0);
        EXPECT_EQ(restored->position->height, c.children.contains("Height") ? 4 : 0);
    }
}

TEST(PlacementTest, ColumnWidthsAreRewrittenAndReadByPosition) {
    TxmlDocument doc;
    TxmlNode* widths = doc.getNode("formMain_lvInstruments/Column_widths", true);
    // The old 999 entry is replaced, not appended to.
    widths->addChild("Item", "999");
    ListViewPlacement placement;
    placement.position = ControlPosition{0, 0, 0, 0, 5};
    placement.columnWidths = {128, 64};
    storeListView(doc.root(), "formMain_lvInstruments", placement);
    EXPECT_EQ(childNames(*widths), QStringList({"Item", "Item"}));
    EXPECT_EQ(widths->child(0)->value, "128");
    // Column_widths, which already existed, keeps its place before the newly written Position.
    EXPECT_EQ(childNames(*doc.getNode("formMain_lvInstruments")),
              QStringList({"Column_widths", "Position"}));

    // Widths are read from every child in order, whatever its name, giving 128, 64 and the added
    // 32.
    widths->child(1)->name = "Other";
    widths->addChild("Third", "32");
    const std::optional<ListViewPlacement> restored =
        restoreListView(doc.root(), "formMain_lvInstruments");
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->columnWidths, QList<int>({128, 64, 32}));
}

TEST(PlacementTest, ListViewRestoreWithoutPathOrPosition) {
    TxmlDocument doc;
    // With no control node there is no result. Widths alone give a result with no position.
    EXPECT_FALSE(restoreListView(doc.root(), "formMain_lvInstruments"));
    doc.getNode("formMain_lvInstruments/Column_widths", true)->addChild("Item", "10");
    const std::optional<ListViewPlacement> restored =
        restoreListView(doc.root(), "formMain_lvInstruments");
    ASSERT_TRUE(restored);
    EXPECT_FALSE(restored->position);
    EXPECT_EQ(restored->columnWidths, QList<int>({10}));
}
