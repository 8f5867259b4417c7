// The main window on the offscreen platform: the instrument list, its commands and their enable
// rules, the in-place rename and the language.
#include "DesktopFixture.h"

#include "gui/InstrumentListView.h"
#include "gui/InstrumentWindow.h"
#include "server/TServerForms.h"
#include "server/TformServer.h"
#include "support/Ports.h"
#include "support/RecordingOperator.h"

#include <QAction>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <gtest/gtest.h>

namespace {
// Collects the text of every column of one top-level row, in column order.
QStringList rowTexts(const InstrumentListView& list, int row) {
    QStringList texts;
    for (int column = 0; column < list.columnCount(); ++column)
        texts << list.topLevelItem(row)->text(column);
    return texts;
}

QStringList headerTitles(const InstrumentListView& list) {
    QStringList titles;
    for (int column = 0; column < list.columnCount(); ++column)
        titles << list.headerItem()->text(column);
    return titles;
}

// Builds one server record with connection type 2, which the list shows as a virtual instrument.
QByteArray virtualServer(const QByteArray& name, int port) {
    return "<Server><Name>" + name + "</Name><IP_Port>" + QByteArray::number(port) +
           "</IP_Port><ConnectionType>2</ConnectionType></Server>";
}

// The main caption must be a fixed name, " v ", then a version of four dotted numbers.
const QRegularExpression versionCaption(QStringLiteral("^TarnServer v \\d+\\.\\d+\\.\\d+\\.\\d+$"));

// Port 1 keeps the instrument from listening.
const QByteArray serialServer = "<Server><Name>Bench head</Name><Serial>0123456789AB</Serial>"
                                "<COM_Port>/dev/tarn-no-such-port</COM_Port><IP_Port>1</IP_Port>"
                                "<ConnectionType>0</ConnectionType></Server>";

// Fixture joining gtest and the desktop fixture; the console records messages and questions and
// gives the answer that is set.
class MainWindowTest : public ::testing::Test, public DesktopFixture {
protected:
    InstrumentListView& list() { return window->instrumentList(); }
    void click(const char* button) { find<QPushButton>(button)->click(); }
    // Making a row current is what enables the commands that need a selected row.
    void selectRow(int row) { list().setCurrentItem(list().topLevelItem(row)); }

    RecordingOperator console;
};
} // namespace

// Shows one virtual and one unconnected serial instrument and checks every column of both rows and
// the header titles.
TEST_F(MainWindowTest, RowsShowAVirtualAndADisconnectedSerialInstrument) {
    const quint16 port = freePort();
    start(configurationWith(virtualServer("Virtual demo", port) + serialServer));
    ASSERT_EQ(list().topLevelItemCount(), 2);
    EXPECT_EQ(rowTexts(list(), 0), (QStringList{"Virtual demo", "VIRTUAL", "Connected", "OFF",
                                                QString::number(port), "0 connections"}));
    // The serial row reads "?" for emission and Inactive for status, since it is not connected and
    // port 1 keeps it from listening.
    EXPECT_EQ(rowTexts(list(), 1),
              (QStringList{"Bench head", "0123456789AB", "Not connected", "?", "1", "Inactive"}));
    EXPECT_EQ(headerTitles(list()),
              (QStringList{"Name", "Serial", "Connection", "Emission", "Port", "Status"}));
    EXPECT_TRUE(versionCaption.match(window->windowTitle()).hasMatch())
        << qPrintable(window->windowTitle());
}

// Remove, Configure and Rename are enabled only while a row is selected, and without one they do
// nothing.
TEST_F(MainWindowTest, CommandsThatNeedARowAreEnabledExactlyWhileOneIsSelected) {
    start(configurationWith(virtualServer("A", 1)));
    const auto enabled = [&] {
        return QList<bool>{find<QAction>("miRemove")->isEnabled(),
                           find<QAction>("miConfigure")->isEnabled(),
                           find<QPushButton>("bRename")->isEnabled(),
                           find<QPushButton>("bConfigure")->isEnabled()};
    };
    EXPECT_EQ(enabled(), QList<bool>(4, false));
    // Without a selection the commands do nothing.
    click("bRemove");
    find<QAction>("miRename")->trigger();
    // Without a selection, configuring opens no instrument window.
    window->configureSelected();
    EXPECT_TRUE(console.questions.isEmpty());
    EXPECT_FALSE(list().isEditingName());
    EXPECT_EQ(window->instrumentWindow(main->servers().server(0)), nullptr);

    selectRow(0);
    // Selecting enables all four and clearing the selection disables them again.
    EXPECT_EQ(enabled(), QList<bool>(4, true));
    list().clearSelection();
    EXPECT_EQ(enabled(), QList<bool>(4, false));
}

// New instruments take the lowest free port from 2601 upwards; removing one frees its port for the
// next add.
TEST_F(MainWindowTest, AddNewTakesTheFirstFreePortAndRemoveFreesIt) {
    start(configurationWith({}));
    // A Yes answer lets each confirmation go ahead.
    console.answer = Operator::Answer::Yes;
    for (int i = 0; i < 3; ++i)
        click("bAddNew");
    const auto ports = [&] {
        QList<int> taken;
        for (int i = 0; i < main->servers().count(); ++i)
            taken << main->servers().server(i)->settings.IP_Port;
        return taken;
    };
    // Three adds take 2601, 2602 and 2603 in that order.
    EXPECT_EQ(ports(), (QList<int>{2601, 2602, 2603}));
    EXPECT_EQ(list().topLevelItemCount(), 3);
    // Each add shows one message, and the first one is the note that the server for new
    // instruments starts disabled.
    ASSERT_EQ(console.messages.size(), 3);
    EXPECT_TRUE(console.messages.first().startsWith(
        "Please note that the server for new instruments is disabled by default."));
    // Each new instrument's window opens, and its listener stays off.
    TformServer* first = main->servers().server(0);
    ASSERT_NE(window->instrumentWindow(first), nullptr);
    EXPECT_TRUE(window->instrumentWindow(first)->isVisible());
    EXPECT_FALSE(first->isListening());

    selectRow(0);
    click("bRemove");
    EXPECT_EQ(console.questions,
              QStringList{"Are you sure you want to remove this instrument configuration?"});
    // Removing the first row frees 2601, and the next add reuses it but is appended at the end of
    // the list.
    EXPECT_EQ(ports(), (QList<int>{2602, 2603}));
    EXPECT_EQ(list().topLevelItemCount(), 2);
    // After removal nothing is selected, so Configure is disabled.
    EXPECT_EQ(list().selectedServer(), nullptr);
    EXPECT_FALSE(find<QPushButton>("bConfigure")->isEnabled());
    click("bAddNew");
    EXPECT_EQ(ports(), (QList<int>{2602, 2603, 2601}));

    // A removed instrument is no longer saved; a No keeps the instrument.
    console.answer = Operator::Answer::No;
    // With No as the answer, removal is refused and the count stays 3.
    selectRow(0);
    click("bRemove");
    EXPECT_EQ(main->servers().count(), 3);
    click("bSaveSettings");
    const QByteArray saved = data.read(QStringLiteral("TarnServerConfig.xml"));
    // Saving writes one server element per instrument still in the list.
    EXPECT_EQ(saved.count("<Server>"), 3);
}

// A rename reaches the instrument's window and settings at once, and the list row only at the next
// refresh.
TEST_F(MainWindowTest, RenameReachesTheWindowAtOnceAndTheRowAtTheNextRefresh) {
    start(configurationWith(virtualServer("Old name", 1)));
    TformServer* server = main->servers().server(0);
    selectRow(0);
    // Configure opens the window of the selected instrument.
    click("bConfigure");
    InstrumentWindow* instrumentWindow = window->instrumentWindow(server);
    ASSERT_NE(instrumentWindow, nullptr);
    EXPECT_EQ(instrumentWindow->windowTitle(), QStringLiteral("Old name (Serial: VIRTUAL)"));

    find<QAction>("miRename")->trigger();
    ASSERT_TRUE(list().isEditingName());
    auto* editor = list().viewport()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    // While the name is edited the rows hold still.
    server->settings.IP_Port = 7;
    window->refreshStatus();
    // The port column still reads 1 although the settings now say 7, because the rows are not
    // refreshed while the name is being edited.
    EXPECT_EQ(list().topLevelItem(0)->text(4), QStringLiteral("1"));

    editor->setText(QStringLiteral("New name"));
    // Return commits the edit; the wait of up to 2 s allows the editor to close later than the key
    // press.
    QTest::keyClick(editor, Qt::Key_Return);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !list().isEditingName(); }, 2000));
    EXPECT_FALSE(list().isEditingName());
    EXPECT_EQ(server->settings.Name, QStringLiteral("New name"));
    EXPECT_EQ(instrumentWindow->windowTitle(), QStringLiteral("New name (Serial: VIRTUAL)"));
    EXPECT_EQ(instrumentWindow->findChild<QLineEdit*>(QStringLiteral("eName"))->text(),
              QStringLiteral("New name"));
    // The row keeps the old name until the list is refreshed.
    EXPECT_EQ(list().topLevelItem(0)->text(0), QStringLiteral("Old name"));

    window->refreshStatus();
    // A single refresh brings in both the new name and the port held back during the edit.
    EXPECT_EQ(list().topLevelItem(0)->text(0), QStringLiteral("New name"));
    EXPECT_EQ(list().topLevelItem(0)->text(4), QStringLiteral("7"));
}

// Return or a double-click opens the window, and the placement stored in the configuration is used
// once and then dropped.
TEST_F(MainWindowTest, EnterAndDoubleClickOpenTheWindowWithItsStoredPlacementOnce) {
    start(configurationWith("<Server><Name>A</Name><IP_Port>1</IP_Port>"
                            "<ConnectionType>2</ConnectionType><form><Left>40</Left><Top>30</Top>"
                            "<Width>500</Width><Height>400</Height></form></Server>"));
    TformServer* server = main->servers().server(0);
    selectRow(0);
    QTest::keyClick(&list(), Qt::Key_Return);
    InstrumentWindow* instrumentWindow = window->instrumentWindow(server);
    ASSERT_NE(instrumentWindow, nullptr);
    EXPECT_TRUE(instrumentWindow->isVisible());
    EXPECT_TRUE(server->isWindowShowing());
    // The 500 by 400 size comes from the stored placement in the form element.
    EXPECT_EQ(instrumentWindow->size(), QSize(500, 400));
    // Once applied, the stored placement is emptied, so a second opening does not apply it again.
    EXPECT_FALSE(server->storedPlacement.has_value());

    instrumentWindow->close();
    // Closing the window clears the server's showing flag.
    EXPECT_FALSE(server->isWindowShowing());
    emit list().itemDoubleClicked(list().topLevelItem(0), 0);
    // A double-click reopens the same window object instead of making a new one.
    EXPECT_EQ(window->instrumentWindow(server), instrumentWindow);
    EXPECT_TRUE(instrumentWindow->isVisible());
}

// Switching to Swedish translates the column titles but leaves the version caption alone; English
// brings the titles back.
TEST_F(MainWindowTest, SwedishChangesTheColumnTitlesAndKeepsTheVersion) {
    start(configurationWith(virtualServer("A", 1)));
    find<QAction>("miSwedish")->trigger();
    EXPECT_EQ(headerTitles(list()),
              (QStringList{"Namn", "Serienummer", "Anslutning", "Emission", "Port", "Status"}));
    EXPECT_TRUE(versionCaption.match(window->windowTitle()).hasMatch())
        << qPrintable(window->windowTitle());
    EXPECT_TRUE(find<QAction>("miSwedish")->isChecked());
    find<QAction>("miEnglish")->trigger();
    EXPECT_EQ(headerTitles(list()).first(), QStringLiteral("Name"));
}

TEST_F(MainWindowTest, ColumnWidthsAndMenuTicksComeFromTheConfigurationAndGoBackToIt) {
    // The second argument adds top-level configuration elements: saved column widths and two
    // main-window options.
    start(configurationWith(virtualServer("A", 1),
                            "<lvInstruments><formMain_lvInstruments><Column_widths><Item>150</Item>"
                            "<Item>120</Item></Column_widths></formMain_lvInstruments>"
                            "</lvInstruments><main><StartInTray>true</StartInTray>"
                            "<AutoPurgeLogFiles>false</AutoPurgeLogFiles></main>"));
    // The widths are applied to the columns in the order of their items.
    EXPECT_EQ(list().columnWidth(0), 150);
    EXPECT_EQ(list().columnWidth(1), 120);
    EXPECT_TRUE(find<QAction>("miStartInTray")->isChecked());
    EXPECT_FALSE(find<QAction>("miAutoPurgeLogFiles")->isChecked());

    // Changes the first width, flips both options and moves the window, then saves, so every value
    // has to come from the live window.
    list().setColumnWidth(0, 210);
    find<QAction>("miAutoPurgeLogFiles")->trigger();
    find<QAction>("miStartInTray")->trigger();
    window->move(60, 70);
    main->saveConfiguration();
    const QByteArray saved = data.read(QStringLiteral("TarnServerConfig.xml"));
    EXPECT_TRUE(saved.contains("<Item>210</Item>")) << saved.constData();
    EXPECT_TRUE(saved.contains("<AutoPurgeLogFiles>true</AutoPurgeLogFiles>"));
    EXPECT_TRUE(saved.contains("<StartInTray>false</StartInTray>"));
    // The main window's own placement is saved under its form element.
    EXPECT_TRUE(saved.contains("<formMain>"));
}

// A head found to belong to another instrument shows that one's window, opened or not.
TEST_F(MainWindowTest, AWindowTheInstrumentAsksForOpensFromTheList) {
    // Two virtual instruments on port 1; the second has never had its window opened.
    start(configurationWith(virtualServer("A", 1) + virtualServer("B", 1)));
    TformServer* second = main->servers().server(1);
    ASSERT_EQ(window->instrumentWindow(second), nullptr);
    // Asking the instrument itself to show its window is enough to create it from the list and
    // show it.
    second->setWindowShowing(true);
    ASSERT_NE(window->instrumentWindow(second), nullptr);
    EXPECT_TRUE(window->instrumentWindow(second)->isVisible());
    // After this the housekeeping timer is running.
    EXPECT_TRUE(main->housekeepingTimer().isActive());
}
