// Scripts and benchmarks: what a run queues, how runs repeat and end, and the summary figures.
// The exact figures come from a queue driven by the test with a test clock; the runs on a real
// head over a pty show the same through the instrument's own pump.
#include "diagnostics/ScriptRunner.h"
#include "DrivenHost.h"
#include "base/Clock.h"
#include "commands/TarnCommands.h"
#include "diagnostics/DiagnosticsHost.h"
#include "diagnostics/ServicePanel.h"
#include "formats/DateTimeFormat.h"
#include "log/InstrumentLog.h"
#include "server/TformServer.h"
#include "support/PtyInstrument.h"
#include "support/RecordingOperator.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace {
class ScriptRunnerTest : public ::testing::Test {
protected:
    // The runner reads time from this manual clock, so durations depend only on how drain moves
    // it.
    void SetUp() override { Clock::install(&clock); }
    // Uninstalled before the fixture and its clock are destroyed, so no later code reads a
    // destroyed clock.
    void TearDown() override { Clock::install(nullptr); }

    QStringList queued() const {
        QStringList texts;
        for (int i = 0; i < host.queue.count(); ++i)
            texts << host.queue.commandAt(i)->Text;
        return texts;
    }
    // Works the queue as the pump would until it stays empty; returns the texts worked.
    QStringList drain(double secondsPerRequest, bool countsRequests = true, int limit = 100000) {
        QStringList worked;
        for (int n = 0; n < limit; ++n) {
            QCoreApplication::processEvents();
            TTarnCommand* command = host.queue.current();
            // An empty queue ends the drain.
            if (!command) break;
            worked << command->Text;
            // SCRIPT_ marker commands are worked but not counted as requests and do not move the
            // clock.
            const bool marker = command->Text.startsWith(QLatin1String("SET SCRIPT_"));
            // Marked as the pump's script-end kind, since this loop works the queue itself.
            if (command->Text == QLatin1String("SET SCRIPT_END"))
                command->Kind = CommandKind::ScriptEnd;
            runner.commandDispatched(*command);
            // With countsRequests false no requests are counted and the clock stays still, as on a
            // virtual head. Example: 6 requests at 0.5 s put the clock 3 s past start.
            if (!marker && countsRequests) {
                runner.requestSent();
                // From the start each time, so that the clock's days keep their precision.
                clock.set(start + ++requests * secondsPerRequest * kSecondInDays);
            }
            runner.commandCompleted(*command);
            host.queue.deleteAt(0);
        }
        return worked;
    }
    // Counts lines that start with the text, so parameters after it do not matter.
    int count(const QStringList& lines, const QString& text) const {
        return int(std::count_if(lines.begin(), lines.end(),
                                 [&](const QString& line) { return line.startsWith(text); }));
    }

    // The clock starts at 10:00, which the benchmark page's time stamps depend on.
    const double start = toDays(QDateTime(QDate(2026, 12, 13), QTime(10, 0)));
    // Declared after start, which it is built from.
    ManualClock clock{start};
    qint64 requests = 0;
    RecordingOperator console;
    DrivenHost host;
    // Built with the host, declared after it.
    TScriptRunner runner{host};
};

TEST_F(ScriptRunnerTest, QueuesTheScriptsCommandsBetweenTheMarkers) {
    const struct {
        const char* script;
        QStringList expected;
    } cases[] = {
        {"// comment\r\n\r\nREAD ID", {"READ ID"}},
        {"  READ ID  \rSET MASS 28\nREAD ELECTROMETER\r\n",
         {"READ ID", "SET MASS 28", "READ ELECTROMETER"}},
        {"//READ ID\n  // SET MASS 2\n\n\nREAD PING", {"READ PING"}},
    };
    for (const auto& c : cases) {
        // Cleared so each case sees only its own commands.
        host.queue.clear();
        ASSERT_TRUE(runner.run(QString::fromLatin1(c.script)));
        QStringList expected = c.expected;
        expected.prepend(QStringLiteral("SET SCRIPT_START"));
        expected.append(QStringLiteral("SET SCRIPT_END"));
        EXPECT_EQ(queued(), expected) << c.script;
        // Skips the two markers; every script line is shown in the log.
        for (int i = 1; i + 1 < host.queue.count(); ++i)
            EXPECT_TRUE(host.queue.commandAt(i)->ShowInLog);
    }
}

TEST_F(ScriptRunnerTest, EmptyScriptQueuesNothing) {
    // Only whitespace: run refuses, tells the operator once and queues nothing.
    EXPECT_FALSE(runner.run(QStringLiteral(" \r\n\t ")));
    EXPECT_EQ(console.messages, QStringList{QStringLiteral("Nothing to do!")});
    EXPECT_EQ(host.queue.count(), 0);
}

TEST_F(ScriptRunnerTest, MarksOfABenchmarkRun) {
    runner.options.runAsBenchmark = true;
    runner.run(QStringLiteral("READ ID"));
    // Start marker, the line and the end marker.
    ASSERT_EQ(host.queue.count(), 3);
    EXPECT_TRUE(host.queue.commandAt(0)->StartsBenchmark);
    EXPECT_TRUE(host.queue.commandAt(2)->EndsBenchmark);
    // A benchmark run is not script mode.
    EXPECT_FALSE(runner.isScriptMode());
}

TEST_F(ScriptRunnerTest, ThreeRunsWithOneSummary) {
    QSignalSpy finished(&runner, &TScriptRunner::finished);
    runner.options.runManyTimes = true;
    runner.options.count = 3;
    runner.run(QStringLiteral("READ ID\r\nREAD PING"));
    // Two requests per run at 0.5 s each over three runs give the 3.00 s duration.
    const QStringList worked = drain(0.5);
    EXPECT_EQ(count(worked, "READ ID"), 3);
    // The start marker is queued once; each repeat adds only its lines and an end marker.
    EXPECT_EQ(count(worked, "SET SCRIPT_START"), 1);
    EXPECT_EQ(count(worked, "SET SCRIPT_END"), 3);
    // One summary for all three runs.
    EXPECT_EQ(host.logLines.filter("Script complete").size(), 1);
    EXPECT_EQ(host.logLines.filter("Script complete").first(),
              QStringLiteral("Script complete, duration 3.00 seconds"));
    EXPECT_EQ(runner.progress(), 3);
    EXPECT_EQ(runner.remainingRuns(), 0);
    ASSERT_EQ(finished.size(), 1);
    EXPECT_TRUE(finished.first().first().toBool());
    EXPECT_FALSE(runner.isRunning());
}

// With "Keep running" and a count of 1 the summary comes after the first run only; the script
// repeats until an error written to the log stops it after its current run.
TEST_F(ScriptRunnerTest, KeepRunningRepeatsUntilAnErrorIsLogged) {
    runner.options.keepRunning = true;
    runner.options.runManyTimes = true;
    runner.options.count = 1;
    runner.run(QStringLiteral("READ ID"));
    // Limited to 20 steps because keep-running never empties the queue; one line plus one end
    // marker per run gives at least five ends.
    const QStringList firstRuns = drain(0.1, true, 20);
    EXPECT_TRUE(runner.isRunning());
    EXPECT_GE(count(firstRuns, "SET SCRIPT_END"), 5);
    // Negative remaining runs mark the endless repetition.
    EXPECT_LT(runner.remainingRuns(), 0);
    EXPECT_EQ(host.logLines.filter("Script complete").size(), 1);
    // Clears keepRunning, so the current run is the last and no second summary follows.
    runner.errorLogged();
    drain(0.1);
    EXPECT_FALSE(runner.isRunning());
    EXPECT_FALSE(runner.options.keepRunning);
    EXPECT_EQ(host.logLines.filter("Script complete").size(), 1);
}

// Ping time 9 ms, 100 requests in 2.0 s.
TEST_F(ScriptRunnerTest, BenchmarkSummaryFigures) {
    QSignalSpy points(&runner, &TScriptRunner::benchmarkPoint);
    runner.options.runAsBenchmark = true;
    runner.options.hideLog = true;
    // The pings item script, run as a benchmark with the log hidden.
    runner.run(TScriptRunner::itemScript(BenchmarkItem::Pings));
    EXPECT_TRUE(runner.isLogHidden());
    // 100 requests at 0.02 s give 2.00 s, 50 per second and 20 ms each. Without the ping time
    // 1.100 s remain, so 0.900 s or 9 ms per request was taken off: 100 / 1.1 = 90.909 per second,
    // 0.011 s each.
    drain(0.02);
    const QStringList expected = {
        "Benchmark complete, duration 2.00 seconds",
        "100 commands sent, speed 50.000 commands/second or 20.00ms per command",
        "Disregarding the ping time, duration 1.100 seconds",
        "100 commands sent, speed 90.909 commands/second or 0.011s per command",
        "[SET SCRIPT_END]",
    };
    // The end marker is logged after the four summary lines.
    EXPECT_EQ(host.logLines.mid(host.logLines.size() - 5), expected);
    const std::deque<QString>& page = runner.benchmarkPage();
    // An empty row, the TGD row stamped 2 s after start, then the four summary lines without the
    // end marker.
    ASSERT_EQ(page.size(), 6u);
    EXPECT_EQ(page[0], QString());
    EXPECT_EQ(page[1], QStringLiteral("10:00:02 TGD: ") + TTurboGainDecimation{}.text());
    EXPECT_EQ(page[2], expected[0]);
    EXPECT_EQ(page[5], expected[3]);
    ASSERT_EQ(points.size(), 1);
    // 20.0 matches the ms per command and 2000 the 2.00 s duration in ms.
    EXPECT_NEAR(points.first().at(0).toDouble(), 20.0, 1e-4);
    EXPECT_EQ(points.first().at(1).toInt(), 2000);
    // Hiding and timing both end with the benchmark.
    EXPECT_FALSE(runner.isLogHidden());
    EXPECT_FALSE(runner.isTiming());
}

// A virtual head sends no requests: no summary, only the closing bookkeeping.
TEST_F(ScriptRunnerTest, BenchmarkWithoutRequestsHasNoSummary) {
    runner.options.runAsBenchmark = true;
    runner.run(QStringLiteral("READ ID"));
    // No requests are counted, so the clock never moves.
    drain(0.1, false);
    EXPECT_EQ(host.logLines, QStringList{QStringLiteral("[SET SCRIPT_END]")});
    EXPECT_TRUE(runner.benchmarkPage().empty());
    EXPECT_FALSE(runner.isTiming());
}

TEST_F(ScriptRunnerTest, BenchmarkButtons) {
    const struct {
        BenchmarkButton button;
        const char* title;
        QStringList queued;
        int runs;
    } cases[] = {
        {BenchmarkButton::ReadAdc,
         "BENCHMARK: READ ELECTROMETER",
         {"SET TGD 1 3 2000", "SET SCRIPT_START", "READ ELECTROMETER", "SET SCRIPT_END"},
         101},
        {BenchmarkButton::Ascan,
         "BENCHMARK: READ ELECTROMETER + SET MASS (combo command)",
         {"SET TGD 1 3 2000", "SET MASS 10", "SET SCRIPT_START", "READ ADC_SET_MASS 11",
          "READ ADC_SET_MASS 12", "SET SCRIPT_END"},
         50},
        {BenchmarkButton::SetMassReadAdc,
         "BENCHMARK: SET MASS + READ ELECTROMETER (separate commands)",
         {"SET TGD 1 3 2000", "SET MASS 10", "SET SCRIPT_START", "SET MASS 11", "READ ELECTROMETER",
          "SET MASS 12", "READ ELECTROMETER", "SET SCRIPT_END"},
         50},
    };
    // Options are reset each case so one button's settings do not carry into the next.
    for (const auto& c : cases) {
        host.queue.clear();
        runner.options = {};
        // The ReadAdc script has one line and makes 101 runs; the two-mass scripts make 50 runs
        // from the same count, 101 / 2 rounded down.
        runner.options.count = 101;
        // The TGD command is queued first, ahead of any SET MASS and the start marker.
        runner.runBenchmark(c.button, QStringLiteral("SET TGD 1 3 2000"));
        EXPECT_EQ(queued(), c.queued) << c.title;
        EXPECT_EQ(runner.remainingRuns(), c.runs) << c.title;
        // The button's title is the last row on the benchmark page.
        EXPECT_EQ(runner.benchmarkPage().back(), QString::fromLatin1(c.title));
        EXPECT_TRUE(runner.options.runAsBenchmark && runner.options.runManyTimes &&
                    runner.options.hideLog);
        // Start flag on the script's start marker, end flag on the last command queued.
        const int start = int(queued().indexOf("SET SCRIPT_START"));
        EXPECT_TRUE(host.queue.commandAt(start)->StartsBenchmark);
        EXPECT_TRUE(host.queue.commandAt(host.queue.count() - 1)->EndsBenchmark);
    }
}

// Each block is timed from its last starting command to its end; four blocks give four summaries.
TEST_F(ScriptRunnerTest, RunBenchmarksQueuesFiveBlocks) {
    runner.runBenchmarks();
    const QStringList texts = queued();
    // 150 commands: 49 READ INTERLOCK, then the later blocks, with SET MASS 28 at index 49 and SET
    // MASS 29 at 77.
    EXPECT_EQ(texts.size(), 49 + 1 + 25 + 2 + 46 + 2 + 25);
    EXPECT_EQ(texts.count("READ INTERLOCK"), 49);
    EXPECT_EQ(texts.mid(0, 49).count("READ INTERLOCK"), 49);
    EXPECT_EQ(texts.at(49), QStringLiteral("SET MASS 28"));
    EXPECT_EQ(texts.at(77), QStringLiteral("SET MASS 29"));
    EXPECT_EQ(texts.last(), QStringLiteral("READ ADC_SET_MASS 27"));
    // The first block's start flag is on its next-to-last command, so only the last two requests
    // are timed.
    EXPECT_TRUE(host.queue.commandAt(47)->StartsBenchmark);
    EXPECT_TRUE(host.queue.commandAt(48)->EndsBenchmark);
    EXPECT_FALSE(host.queue.commandAt(48)->StartsBenchmark);
    // At 0.25 s per request the first block's two requests give 4.000 per second and 250.00 ms
    // each.
    drain(0.25);
    EXPECT_EQ(host.logLines.filter("Benchmark complete").size(), 4);
    // The first block: its last starting command and its end, two requests.
    EXPECT_EQ(
        host.logLines.filter(" commands sent, speed ").first(),
        QStringLiteral("2 commands sent, speed 4.000 commands/second or 250.00ms per command"));
    // Each bracketed line is the logged end command of one block.
    EXPECT_EQ(host.logLines.filter(QRegularExpression("^\\[")),
              (QStringList{"[READ INTERLOCK]", "[READ ELECTROMETER]", "[READ ELECTROMETER]",
                           "[READ ADC_SET_MASS 27]"}));
}

TEST_F(ScriptRunnerTest, BenchmarkSubmenuScripts) {
    QSignalSpy replaced(&runner, &TScriptRunner::editorTextReplaced);
    // The item's script replaces the editor text once and is run.
    runner.runItem(BenchmarkItem::ReadAdcSetMass);
    ASSERT_EQ(replaced.size(), 1);
    const QStringList lines = replaced.first().first().toString().split("\r\n");
    // 100 lines, masses 30.10 to 40.00 in steps of 0.10.
    ASSERT_EQ(lines.size(), 100);
    EXPECT_EQ(lines.first(), QStringLiteral("READ ADC_SET_MASS 30.10"));
    EXPECT_EQ(lines.last(), QStringLiteral("READ ADC_SET_MASS 40.00"));
    // The 100 lines plus the start and end markers.
    EXPECT_EQ(host.queue.count(), 102);
    EXPECT_EQ(TScriptRunner::itemScript(BenchmarkItem::ReadAdc).count("READ ELECTROMETER"), 100);
}

// A long script never fills the queue beyond its batch; the rest follows as the queue drains.
TEST_F(ScriptRunnerTest, LongScriptIsQueuedInBatches) {
    const QString script = QStringList(5000, QStringLiteral("READ ID")).join('\n');
    runner.run(script);
    // Right after run only one batch of lines and the start marker are queued.
    EXPECT_LE(host.queue.count(), TScriptRunner::maxQueuedLines + 1);
    // Draining lets the runner queue the rest batch by batch until all 5000 lines and the end
    // marker are worked.
    const QStringList worked = drain(0.001);
    EXPECT_EQ(count(worked, "READ ID"), 5000);
    EXPECT_EQ(worked.last(), QStringLiteral("SET SCRIPT_END"));
    EXPECT_FALSE(runner.isRunning());
}

TEST(ServicePanelTest, CommandTexts) {
    EXPECT_EQ(ServicePanel::semVoltage(1500), QStringLiteral("SET SEM_VOLTAGE 1500"));
    EXPECT_EQ(ServicePanel::dac2Percent(1), QStringLiteral("SET DAC 2 1%"));
    EXPECT_EQ(ServicePanel::dacs(2000, 2000, 0, 0), QStringLiteral("SET DACS 2000 2000 0 0"));
    EXPECT_EQ(ServicePanel::lens("-98", "-56", "6"),
              (QStringList{"SET FOCUS -98", "SET EENERGY -56", "SET SOURCE_VOLTAGE 6"}));
    EXPECT_EQ(ServicePanel::busSpeed(2), QStringLiteral("SET SERIAL_BUS_SPEED 2"));
    EXPECT_EQ(ServicePanel::rfFrequency(2.0), QStringLiteral("SET RF_FREQ 2.0000"));
    // Each flag list gives a bit mask, first entry bit 0: flags 0 and 3 give 1 + 8 = 9, flag 1
    // alone gives 2.
    EXPECT_EQ(ServicePanel::streamsPumps({true, false, false, true}, {false, true, false, false}),
              QStringLiteral("SET STREAMS_PUMPS 9 2"));
    // Percent of 65535, rounded: 50% gives 32767.5, so 32768.
    EXPECT_EQ(ServicePanel::dcShareCode(50), 32768);
    EXPECT_EQ(ServicePanel::dcShareCode(100), 65535);
}

// --- through the instrument's own pump, on a real head --------------------------------------

class ScriptOnHeadTest : public ::testing::Test {
protected:
    // The server comes from the pty rig, so scripts run through the instrument's own pump.
    TformServer& server() { return rig.server(); }
    TScriptRunner& scripts() { return server().scripts(); }
    bool finishes(QSignalSpy& spy) {
        // Waits up to 20000 for the finished signal and the rig going idle.
        return QTest::qWaitFor([&] { return !spy.isEmpty() && rig.idle(1000); }, 20000);
    }
    // Counts the general log rows that start with the text.
    int logged(const QString& text) {
        int n = 0;
        for (const LogRow& row : server().instrumentLog().generalRows())
            n += row.text.startsWith(text) ? 1 : 0;
        return n;
    }

    RecordingOperator console;
    PtyInstrument rig;
};

TEST_F(ScriptOnHeadTest, ThreeRunsCountTheHeadsRequestsAndSummariseOnce) {
    rig.connectWithHandshake();
    ASSERT_TRUE(server().isConnected());
    QSignalSpy finished(&scripts(), &TScriptRunner::finished);
    scripts().options.runManyTimes = true;
    scripts().options.count = 3;
    // The comment and blank lines are dropped, so two READ TEMP per run over three runs send 6
    // requests.
    scripts().run(QStringLiteral("// temperatures\r\nREAD TEMP\r\n\r\nREAD TEMP"));
    ASSERT_TRUE(finishes(finished));
    EXPECT_TRUE(finished.first().first().toBool());
    EXPECT_EQ(logged("Script complete, duration "), 1);
    EXPECT_EQ(logged("6 commands sent, speed "), 2); // with and without the ping time
    EXPECT_EQ(logged("Disregarding the ping time"), 1);
    // The end marker is not logged.
    EXPECT_EQ(logged("[SET SCRIPT_END]"), 0);
    EXPECT_EQ(scripts().progress(), 3);
}

// A script line is taken as a client's line would be: any bytes go to the queue and fail as that
// command, a line of too many pieces is refused whole; either error ends the run after it.
TEST_F(ScriptOnHeadTest, LinesOfAnyBytesAreQueuedOrRefusedLikeClientLines) {
    rig.connectWithHandshake();
    QSignalSpy finished(&scripts(), &TScriptRunner::finished);
    scripts().options.keepRunning = true;
    QString pieces = QStringLiteral("READ TEMP");
    // 1001 READ TEMP pieces joined by character 28, one more than the 1000 a line may carry.
    for (int i = 0; i < 1000; ++i)
        pieces += QChar(28) + QStringLiteral("READ TEMP");
    const QString script =
        QStringLiteral("READ\x01\xff ID\x7f\r\n") + pieces + QStringLiteral("\r\nREAD TEMP");
    scripts().run(script);
    ASSERT_TRUE(finishes(finished));
    const auto& errors = server().instrumentLog().problemRows();
    bool refused = false;
    for (const LogRow& row : errors)
        refused |= row.text.contains("more than 1000 commands");
    EXPECT_TRUE(refused);
    // The error clears keepRunning, so the run stops after its current pass.
    EXPECT_FALSE(scripts().options.keepRunning);
    EXPECT_FALSE(scripts().isRunning());
    // The instrument goes on.
    rig.run(QStringLiteral("READ TEMP"));
    EXPECT_TRUE(server().isConnected());
}
} // namespace
