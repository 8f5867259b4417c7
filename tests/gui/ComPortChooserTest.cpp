/*
 * Checks the port chooser dialog: its title, that the current port is preselected and enables OK,
 * and that a double click accepts the dialog with the clicked port.
 */
#include "gui/ComPortChooser.h"

#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace {
const QStringList ports = {QStringLiteral("/dev/ttyS0"), QStringLiteral("/dev/ttyUSB0")};

TEST(ComPortChooserTest, CurrentPortIsChosenAndOkNeedsAChoice) {
    ComPortChooser chooser(ports, QStringLiteral("/dev/ttyUSB0"));
    EXPECT_EQ(chooser.windowTitle(), QStringLiteral("Select COM Port"));
    EXPECT_EQ(chooser.chosenPort(), QStringLiteral("/dev/ttyUSB0"));
    EXPECT_TRUE(chooser.okButton().isEnabled());

    // A current port missing from the list leaves nothing chosen and OK disabled until a row is
    // picked.
    ComPortChooser fresh(ports, QStringLiteral("/dev/ttyACM7"));
    EXPECT_TRUE(fresh.chosenPort().isEmpty());
    EXPECT_FALSE(fresh.okButton().isEnabled());
    fresh.portList().setCurrentRow(0);
    EXPECT_TRUE(fresh.okButton().isEnabled());
}

TEST(ComPortChooserTest, DoubleClickChoosesTheEntry) {
    ComPortChooser chooser(ports, QString());
    chooser.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&chooser));
    QListWidget& list = chooser.portList();
    const QRect entry = list.visualItemRect(list.item(1));
    // The click makes row 1 current before the double click on the same point accepts it.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, entry.center());
    QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, entry.center());
    EXPECT_EQ(chooser.result(), QDialog::Accepted);
    EXPECT_EQ(chooser.chosenPort(), QStringLiteral("/dev/ttyUSB0"));
}
} // namespace
