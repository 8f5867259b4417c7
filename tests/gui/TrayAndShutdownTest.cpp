// Minimising, the tray, a second start's wake and the shutdown from the main window.
#include "DesktopFixture.h"

#include "gui/InstrumentListView.h"
#include "gui/InstrumentWindow.h"
#include "gui/TrayIcon.h"
#include "server/TServerForms.h"
#include "server/TformServer.h"
#include "support/RecordingOperator.h"

#include <QAction>
#include <QPushButton>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {
// A configuration with one virtual instrument on port 1, shared by the tests below.
const QByteArray oneVirtual = configurationWith(
    "<Server><Name>A</Name><IP_Port>1</IP_Port><ConnectionType>2</ConnectionType></Server>");

class TrayAndShutdownTest : public ::testing::Test, public DesktopFixture {
protected:
    RecordingOperator console;
};
} // namespace

TEST(TrayIconTest, MenuHasTheTwoEntriesAndEachAsksForItsCommand) {
    // The tray with an empty icon has two menu entries, and each entry only emits its request
    // signal once; the tray acts on neither itself.
    TrayIcon tray{QIcon()};
    const QList<QAction*> entries = tray.menu().actions();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries.at(0)->text(), QStringLiteral("Configure Tarn Server"));
    EXPECT_EQ(entries.at(1)->text(), QStringLiteral("Shutdown Tarn Server"));
    QSignalSpy configure(&tray, &TrayIcon::configureRequested);
    QSignalSpy shutdown(&tray, &TrayIcon::shutdownRequested);
    entries.at(0)->trigger();
    entries.at(1)->trigger();
    EXPECT_EQ(configure.count(), 1);
    EXPECT_EQ(shutdown.count(), 1);
}

// The offscreen platform has no tray, like a desktop without one.
TEST_F(TrayAndShutdownTest, WithoutATrayTheWindowMinimisesAndAWakeBringsItBack) {
    start(oneVirtual);
    // The offscreen platform reports no tray, so minimising has nowhere to hide the window.
    ASSERT_FALSE(window->hasTray());
    find<QPushButton>("bMinimize")->click();
    // Without a tray the window is minimised but still visible.
    EXPECT_TRUE(window->isMinimized());
    EXPECT_TRUE(window->isVisible());
    // A wake with an empty text brings the window back from minimised.
    main->wake(QString());
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(window->isVisible());
    // Closing the window is not closing the program.
    window->close();
    // Closing leaves the window visible and sets no shutdown pending.
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(main->isShutdownPending());
}

TEST_F(TrayAndShutdownTest, StartInTrayWithoutATrayWaitsMinimised) {
    // The configuration asks to start in the tray and is written before anything reads it.
    data.write(QStringLiteral("TarnServerConfig.xml"),
               configurationWith({}, "<main><StartInTray>true</StartInTray></main>"));
    // The main object and its window are built here by hand, in that order, with create called
    // last.
    main = std::make_unique<TformMain>();
    window = std::make_unique<MainWindow>(*main);
    main->create();
    // Stopping the housekeeping timer keeps its ticks out of the checks below.
    main->housekeepingTimer().stop();
    EXPECT_TRUE(window->isVisible());
    // Without a tray, starting in the tray means waiting minimised on screen.
    EXPECT_TRUE(window->isMinimized());
}

// Shutdown runs in two steps: the click saves and hides, and the next tick asks to close.
TEST_F(TrayAndShutdownTest, ShutdownSavesHidesTheInstrumentWindowsAndClosesAtTheNextTick) {
    start(oneVirtual);
    TformServer* server = main->servers().server(0);
    window->showInstrumentWindow(server);
    // Counts the close requests so the test can show none is sent before the tick.
    QSignalSpy closing(main.get(), &TformMain::closeRequested);
    find<QPushButton>("bShutdown")->click();
    // The Shutdown button is disabled once the shutdown has begun.
    EXPECT_FALSE(find<QPushButton>("bShutdown")->isEnabled());
    // The configuration has already been saved by the click, with the instrument named in it.
    EXPECT_TRUE(data.read(QStringLiteral("TarnServerConfig.xml")).contains("<Name>A</Name>"));
    EXPECT_FALSE(window->instrumentWindow(server)->isVisible());
    EXPECT_TRUE(window->isVisible());
    // Rows hold still once the shutdown has begun.
    server->settings.Name = QStringLiteral("B");
    window->refreshStatus();
    // The row still reads A after a refresh, although the name in the settings is now B.
    EXPECT_EQ(window->instrumentList().topLevelItem(0)->text(0), QStringLiteral("A"));

    // The tick completes the shutdown: one close request is emitted and the main window is hidden.
    main->tick();
    EXPECT_EQ(closing.count(), 1);
    EXPECT_FALSE(window->isVisible());
}
