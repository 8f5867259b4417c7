// The instrument window over a real instrument core: caption, status panels, what may be used
// when, the settings bound by name and saved to the configuration file, the Debug menu.
#include "InstrumentWindowFixture.h"

#include "config/ConfigRecords.h"
#include "engine/LinkState.h"
#include "gui/DebugMenu.h"
#include "support/LinkStateTestAccess.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QSpinBox>

namespace {
// Adds to the shared instrument-window fixture one helper that pushes a status change through the
// server's signal and lets the window react before the checks read it.
class InstrumentWindowTest : public InstrumentWindowFixture {
protected:
    // The window catches up with the instrument once the current event is done.
    void changeStatus() {
        emit server().statusChanged();
        // Handling the pending events is what lets the window's deferred update run; a check
        // placed straight after the emit could still read the old text.
        QCoreApplication::processEvents();
    }
};

// Opens a virtual instrument and checks its caption, the three status panels and which menu items
// and controls can be used while its listener runs.
TEST_F(InstrumentWindowTest, VirtualInstrumentCaptionPanelsAndListenerCommands) {
    InstrumentWindow& shown = open(virtualInstrument());
    EXPECT_EQ(shown.windowTitle(), QStringLiteral("Virtual (Serial: VIRTUAL)"));
    EXPECT_EQ(shown.statusPanel(0).text(), QStringLiteral("Instrument: online"));
    EXPECT_EQ(shown.statusPanel(1).text(), QStringLiteral("Server listening"));
    EXPECT_TRUE(shown.statusPanel(2).text().startsWith(QStringLiteral("Server IP: ")));
    // A virtual head is always connected and never disconnected.
    EXPECT_FALSE(action("miConnect").isEnabled());
    EXPECT_FALSE(action("miDisconnect").isEnabled());
    EXPECT_TRUE(action("miEmissionOff").isEnabled());
    EXPECT_FALSE(action("miStartServer").isEnabled());
    EXPECT_TRUE(action("miStopServer").isEnabled());
    // The listening port cannot be edited while the listener runs; once the server is stopped
    // below, the same spin box becomes editable.
    EXPECT_FALSE(control<QSpinBox>("eIP_Port").isEnabled());
    EXPECT_TRUE(control<QComboBox>("cbConnectionType").isEnabled());
    // The noise floor settings group stays disabled for this virtual instrument in this state.
    EXPECT_FALSE(control<QGroupBox>("gbNoiseFloorSettings").isEnabled());

    // Stopping from the menu must reach the server itself, the second panel and the start and stop
    // items.
    action("miStopServer").trigger();
    EXPECT_FALSE(server().isListening());
    EXPECT_EQ(shown.statusPanel(1).text(), QStringLiteral("Server inactive"));
    EXPECT_TRUE(action("miStartServer").isEnabled());
    // Restart is offered only while something is listening, so it is disabled once the listener is
    // off.
    EXPECT_FALSE(action("miRestartServer").isEnabled());
    EXPECT_TRUE(control<QSpinBox>("eIP_Port").isEnabled());
    // Starting again completes the round trip: the server listens and the panel text returns to
    // what it was when the window opened.
    action("miStartServer").trigger();
    EXPECT_TRUE(server().isListening());
    EXPECT_EQ(shown.statusPanel(1).text(), QStringLiteral("Server listening"));
}

// Writes the link counters directly and checks how the first panel turns them into text.
TEST_F(InstrumentWindowTest, PacketStatisticsAndBusyMarkInTheFirstPanel) {
    InstrumentWindow& shown = open(virtualInstrument());
    // Gives the test a writable reference to the server's link state, so counters can be set
    // without a real head.
    LinkState& link = LinkStateTestAccess::of(server());
    link.packetsReceived = 8;
    link.packetErrors = 2;
    link.packetTimeouts = 1;
    link.busy = true;
    changeStatus();
    // Worked example: 2 errors out of 8 received packets gives 25%; the timeouts follow, and the
    // busy flag appends the three asterisks.
    EXPECT_EQ(shown.statusPanel(0).text(),
              QStringLiteral("Instrument: online (2 packet errors (25%) 1 timeouts) ***"));
    // While the statistics are shown, the first panel keeps a minimum width of 230.
    EXPECT_EQ(shown.statusPanel(0).minimumWidth(), 230);
    // Clearing the busy flag drops the trailing mark at the next status change.
    link.busy = false;
    changeStatus();
    EXPECT_FALSE(shown.statusPanel(0).text().endsWith(QStringLiteral("***")));
}

// Opens a serial instrument (connection type 0) that has no port yet and shows that Connect waits
// for one.
TEST_F(InstrumentWindowTest, SerialInstrumentConnectNeedsAPort) {
    open(instrument("<Name>Serial</Name><Serial>0123456789AB</Serial><ConnectionType>0"
                    "</ConnectionType><IP_Port>1</IP_Port>",
                    false));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Serial (Serial: 0123456789AB)"));
    EXPECT_EQ(window->statusPanel(0).text(), QStringLiteral("Instrument: offline"));
    EXPECT_EQ(window->statusPanel(1).text(), QStringLiteral("Server inactive"));
    EXPECT_FALSE(action("miConnect").isEnabled());
    EXPECT_FALSE(action("miDisconnect").isEnabled());
    // The instrument settings stay editable while the head is offline.
    EXPECT_TRUE(control<QGroupBox>("gbInstrumentSettings").isEnabled());
    // The port is set in the server's settings behind the window's back; the window only learns of
    // it through the status change that follows.
    server().settings.COM_Port = QStringLiteral("/dev/ttyS0");
    changeStatus();
    EXPECT_TRUE(action("miConnect").isEnabled());
    EXPECT_EQ(control<QLineEdit>("eCOM_Port").text(), QStringLiteral("/dev/ttyS0"));
}

// Edits several fields through the window's controls and checks that each lands in the server's
// settings and then in the saved configuration.
TEST_F(InstrumentWindowTest, SettingsEditedInTheWindowAreSavedToTheConfigurationFile) {
    open(virtualInstrument());
    auto& name = control<QLineEdit>("eName");
    // Selecting all first makes the typed text replace the old name instead of being added to it.
    name.selectAll();
    QTest::keyClicks(&name, QStringLiteral("Bench QMS"));
    // The name is written through to the settings as it is typed, and the caption follows it at
    // once.
    EXPECT_EQ(server().settings.Name, QStringLiteral("Bench QMS"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Bench QMS (Serial: VIRTUAL)"));
    control<QSpinBox>("eClientTimeout").setValue(17);
    // Combo box index 1 is saved as connection type 1.
    control<QComboBox>("cbConnectionType").setCurrentIndex(1);
    QTest::keyClicks(&control<QLineEdit>("eInstrumentHost"), QStringLiteral("127.0.0.1"));
    control<QSpinBox>("eInstrumentPort").setValue(10007);
    action("miDetailedLog").setChecked(true);

    // Each expected element is looked for in the saved file; on failure the whole file is printed
    // with the missing element.
    const QByteArray saved = savedFile();
    for (const char* element :
         {"<Name>Bench QMS</Name>", "<ClientTimeout>17</ClientTimeout>",
          "<ConnectionType>1</ConnectionType>", "<InstrumentHost>127.0.0.1</InstrumentHost>",
          "<InstrumentPort>10007</InstrumentPort>", "<DetailedLog>true</DetailedLog>"})
        EXPECT_TRUE(saved.contains(element)) << element << "\n" << saved.toStdString();
    // The head's own serial is not the window's to change.
    EXPECT_TRUE(server().settings.Serial.isEmpty());
}

// Ctrl+Shift+F12 toggles service mode, which shows or hides the Debug menu, whose switches mirror
// the debug settings record.
TEST_F(InstrumentWindowTest, ServiceModeKeyShowsTheDebugMenuWithEverySwitchOfTheRecord) {
    open(virtualInstrument());
    // The visibility of the menu's own action is what shows or hides the Debug menu in the menu
    // bar.
    QAction* debugMenu = window->findChild<QMenu*>(QStringLiteral("mnDebug"))->menuAction();
    EXPECT_FALSE(debugMenu->isVisible());
    // The key click goes to the active window, so the test waits until the window is active and
    // stops if it never becomes so.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QTest::keyClick(window.get(), Qt::Key_F12, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(debugMenu->isVisible());
    EXPECT_TRUE(server().serviceMode());

    // One entry per flag of the record, the degas flag alone having none; each starts as the
    // record says and writes the record when toggled.
    int flags = 0;
    TDebugSettings record;
    // Counts the record's 'L' fields, leaving out the degas flag; a new field of that type without
    // a menu entry makes the size check fail.
    for (const FieldEntry& field : parseFieldList(TDebugSettings::fieldList))
        flags += field.type == 'L' && field.name != QStringLiteral("DegasEnabled");
    ASSERT_EQ(int(DebugMenu::switches().size()), flags);
    // A copy of the record taken now shows below that toggling the switches leaves the degas flag
    // as it was.
    const TDebugSettings before = server().debug;
    for (const DebugMenu::Switch& entry : DebugMenu::switches()) {
        // Each switch's menu item is named "mi" followed by the record field it controls.
        QAction& item = action((QByteArray("mi") + entry.field).constData());
        EXPECT_EQ(item.text(), QString::fromLatin1(entry.caption));
        EXPECT_TRUE(item.isCheckable());
    }
    // The file remembers every switch: what it does not name is off.
    EXPECT_TRUE(action("miQuickVirtual").isChecked());
    EXPECT_FALSE(action("miHandshake").isChecked());
    EXPECT_FALSE(action("miIgnoreRF").isChecked());
    // Toggling an item writes the record at once, with no further step.
    action("miIgnoreRF").setChecked(true);
    action("miSendResponses").setChecked(false);
    EXPECT_TRUE(server().debug.IgnoreRF);
    EXPECT_FALSE(server().debug.SendResponses);
    EXPECT_EQ(server().debug.DegasEnabled, before.DegasEnabled);
    const QByteArray saved = savedFile();
    EXPECT_TRUE(saved.contains("<IgnoreRF>true</IgnoreRF>")) << saved.toStdString();
    // A switch that is off is not written to the file at all, so its element is absent instead of
    // false.
    EXPECT_FALSE(saved.contains("<SendResponses>")) << saved.toStdString();

    // The same key leaves service mode and hides the menu again.
    QTest::keyClick(window.get(), Qt::Key_F12, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(debugMenu->isVisible());
    EXPECT_FALSE(server().serviceMode());
}

TEST_F(InstrumentWindowTest, TheWindowFollowsTheInstrument) {
    open(virtualInstrument());
    // The engine closes one instrument's window and shows another's when a head turns out to
    // be that other instrument; the emission question brings the window forward.
    server().setWindowShowing(true);
    // Hiding through the server hides the window; showing again makes it visible.
    server().setWindowShowing(false);
    EXPECT_FALSE(window->isVisible());
    server().setWindowShowing(true);
    EXPECT_TRUE(window->isVisible());
    window->hide();
    // A window the user has hidden is made visible again by the forward request.
    emit server().windowForwardRequested();
    EXPECT_TRUE(window->isVisible());
}
} // namespace
