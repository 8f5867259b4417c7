// The Log and Status pages of a virtual instrument after a client's scan: the rows, their
// colours and cuts, the menu commands on the log, the TCP log, the command stack, Latest SET.
#include "InstrumentWindowFixture.h"

#include "gui/LogGrid.h"
#include "gui/LogPage.h"
#include "gui/StatusPage.h"
#include "support/ClientConnection.h"

#include <QFile>
#include <QListWidget>
#include <QTableWidget>

namespace {
// Fixture with helpers that find grid rows by their message text and drive one client scan against
// a virtual instrument.
class LogAndStatusPagesTest : public InstrumentWindowFixture {
protected:
    // The row of a grid whose text is `text`, or -1.
    static int rowOf(const QAbstractItemModel& model, const QString& text) {
        // Searches column 1 from the top, so with duplicate texts the first matching row is
        // returned.
        for (int row = 0; row < model.rowCount(); ++row)
            if (model.index(row, 1).data().toString() == text) return row;
        return -1;
    }
    // Reads the background role as a colour; a row with no background set gives a default, invalid
    // QColor.
    static QColor background(const QAbstractItemModel& model, int row) {
        return model.index(row, 1).data(Qt::BackgroundRole).value<QColor>();
    }
    // Connects a client to the instrument's port, runs a scan and one SET, then disconnects and
    // waits up to 5 s until the server counts no active clients.
    void scan() {
        auto client = connectClient(port);
        // The scan's reply has to end with Finished and the SET's with OK, or the scan counts as
        // failed.
        const QByteArray reply = exchange(*client, "ASCAN 10 12 1\r\n", "Finished\r\n");
        EXPECT_TRUE(reply.endsWith("Finished\r\n")) << reply.toStdString();
        EXPECT_TRUE(exchange(*client, "SET MASS 28\r\n").endsWith("OK\r\n"));
        // Dropping the client closes the connection; the wait below makes sure the server has seen
        // that before the grids are checked.
        client.reset();
        EXPECT_TRUE(QTest::qWaitFor([this] { return server().activeClientCount() == 0; }, 5000));
        QTest::qWait(20); // the grids catch up once the events are done
    }
};

// Checks the General and Problems grids of the Log page after a scan and after two messages sent
// straight to the server.
TEST_F(LogAndStatusPagesTest, GeneralAndProblemsGridsAfterAScan) {
    open(virtualInstrument());
    scan();
    LogRowsModel& general = window->logPage().general().rowsModel();
    // The General grid shows exactly as many rows as the instrument log holds as general rows.
    EXPECT_EQ(general.rowCount(), int(server().instrumentLog().generalRows().size()));
    const int command = rowOf(general, QStringLiteral("ASCAN 10 12 1"));
    ASSERT_GE(command, 0);
    // A client command row is drawn on an RGB FF B0 00 background and the server's own messages on
    // white.
    EXPECT_EQ(background(general, command), QColor(0xFF, 0xB0, 0x00));
    // Column 0 is filled for the command row.
    EXPECT_FALSE(general.index(command, 0).data().toString().isEmpty());
    const int listening = rowOf(general, QStringLiteral("Server listening"));
    ASSERT_GE(listening, 0);
    EXPECT_EQ(background(general, listening), QColor(Qt::white));

    // A message of two lines shows only its first line as the row text.
    server().logError(QStringLiteral("Head does not answer\r\nsecond line"));
    // A 100-character message is cut to 77 characters plus three dots, 80 in all.
    server().log(QString(100, QLatin1Char('x')));
    QTest::qWait(20);
    EXPECT_GE(rowOf(general, QString(77, QLatin1Char('x')) + "..."), 0);
    const int error = rowOf(general, QStringLiteral("Head does not answer"));
    ASSERT_GE(error, 0);
    // Error rows get their own background colour, RGB E1 39 1C.
    EXPECT_EQ(background(general, error), QColor(0xE1, 0x39, 0x1C));
    LogRowsModel& problems = window->logPage().problems().rowsModel();
    // Only the error reaches the Problems grid; its text ends with the message after a space, so
    // something is placed before it.
    ASSERT_EQ(problems.rowCount(), 1);
    EXPECT_TRUE(problems.index(0, 1).data().toString().endsWith(" Head does not answer"));
}

// Drives the Log menu: the detailed log switch, saving the log to a file, clearing the grids, and
// a cancelled save.
TEST_F(LogAndStatusPagesTest, LogMenuDetailedLogClearAndSaveToFile) {
    open(virtualInstrument());
    scan();
    // The menu item writes the DetailedLog setting of the server directly.
    action("miDetailedLog").setChecked(true);
    EXPECT_TRUE(server().settings.DetailedLog);

    // The recording operator hands this name back when the save dialog asks for a file.
    console.chosenFile = data.file(QStringLiteral("copy.txt"));
    action("miSaveToFile").trigger();
    QFile copy(console.chosenFile);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_TRUE(copy.readAll().contains("ASCAN 10 12 1"));

    // Clearing empties both grids but not the log file on disk.
    action("miClear").trigger();
    QTest::qWait(20);
    EXPECT_EQ(window->logPage().general().rowsModel().rowCount(), 0);
    EXPECT_EQ(window->logPage().problems().rowsModel().rowCount(), 0);
    // The file keeps what the grids no longer show.
    EXPECT_GT(QFile(server().instrumentLog().filePath()).size(), 0);

    console.chosenFile.clear(); // cancelled: nothing written, nothing said
    action("miSaveToFile").trigger();
    EXPECT_TRUE(console.messages.isEmpty());
}

// Checks the Status page after a scan: TCP log colours and escapes, the Latest SET table, and the
// command stack.
TEST_F(LogAndStatusPagesTest, StatusPageTcpLogLatestSetAndCommandStack) {
    open(virtualInstrument());
    window->showPage(InstrumentWindow::Page::Status);
    scan();
    auto* tcp = window->findChild<LogGrid*>(QStringLiteral("sgTcpLog"));
    ASSERT_NE(tcp, nullptr);
    const QAbstractItemModel& rows = tcp->rowsModel();
    const int received = rowOf(rows, QStringLiteral("ASCAN 10 12 1"));
    ASSERT_GE(received, 0);
    // Received rows and sent rows have different backgrounds: RGB 86 F0 AA for received, 96 BA F0
    // for sent.
    EXPECT_EQ(background(rows, received), QColor(0x86, 0xF0, 0xAA));
    // Sent bytes are shown with CR and LF written as hex escapes.
    const int sent = rowOf(rows, QStringLiteral("OK\\x0D\\x0A"));
    ASSERT_GE(sent, 0);
    EXPECT_EQ(background(rows, sent), QColor(0x96, 0xBA, 0xF0));

    auto* latest = window->findChild<QTableWidget*>(QStringLiteral("sgLatestSet"));
    ASSERT_NE(latest, nullptr);
    const QList<QTableWidgetItem*> mass =
        latest->findItems(QStringLiteral("MASS"), Qt::MatchExactly);
    ASSERT_EQ(mass.size(), 1);
    // The Latest SET table has exactly one MASS row, and its second column holds 28 from the
    // scan's SET command.
    EXPECT_EQ(latest->item(mass.first()->row(), 1)->text(), QStringLiteral("28"));

    // The queued command waits for the next pass of the queue; the stack shows it meanwhile.
    window->statusPage().setCurrentIndex(StatusPage::CommandStack);
    // The menu command queues CLEAR FLOORS, which the stack still shows because the queue has not
    // yet had another pass.
    action("miClearNoiseFloorCache").trigger();
    auto* stack = window->findChild<QListWidget*>(QStringLiteral("lbCommandStack"));
    ASSERT_NE(stack, nullptr);
    ASSERT_EQ(stack->count(), 1);
    EXPECT_EQ(stack->item(0)->text(), QStringLiteral("CLEAR FLOORS"));
}
} // namespace
