/*
 * Feeds command scripts into the host's command queue, then counts and times what the pipeline
 * reports back. commandLines filters a run's lines, and queueLine checks each one against the
 * host's refusal rule. feed queues them in batches, keeping the queue under maxQueuedLines, and
 * adds SET SCRIPT_END after the last line; the queue's changed signal posts further batches. When
 * the pipeline completes that end marker, endOfRun either posts rerun, which queues the same lines
 * again, or ends the run. summary writes the timing to the log and the Benchmarks page.
 */
#include "diagnostics/ScriptRunner.h"

#include "base/Clock.h"
#include "base/Operator.h"
#include "commands/TarnCommands.h"
#include "diagnostics/DiagnosticsHost.h"
#include "formats/DateTimeFormat.h"
#include "formats/NumberFormat.h"
#include "formats/TextFormat.h"

#include <QMetaObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <algorithm>

namespace {
const QString scriptStart = QStringLiteral("SET SCRIPT_START");
const QString scriptEnd = QStringLiteral("SET SCRIPT_END");

// Lines end at CR, LF or CR LF; comments ("//") and empty lines are no commands.
QStringList commandLines(const QString& script) {
    static const QRegularExpression lineEnd(QStringLiteral("\r\n|\r|\n"));
    QStringList commands;
    // Empty pieces and lines starting with // after trimming are dropped, so "  // x" is skipped
    // but "x // y" is queued whole.
    for (const QString& raw : script.split(lineEnd)) {
        const QString line = raw.trimmed();
        if (!line.isEmpty() && !line.startsWith(QLatin1String("//"))) commands << line;
    }
    return commands;
}

QStringList repeated(const QString& line, int times) {
    QStringList lines;
    for (int i = 0; i < times; ++i)
        lines << line;
    return lines;
}
} // namespace

TScriptRunner::TScriptRunner(DiagnosticsHost& owner, QObject* parent)
    : QObject(parent)
    , host(owner) {
    // Never from inside the change itself: the queue may be in the middle of adding.
    connect(&host.commandQueue(), &TAdvancedList::changed, this, [this] {
        // Refills only once the queue falls below half the batch limit: with maxQueuedLines at
        // 1000, a count of 499 posts one feed, which tops the queue back up to 1000. feedPosted
        // keeps a burst of changes from posting more than one feed.
        if (!endQueued && !feeding && !feedPosted &&
            host.commandQueue().count() < maxQueuedLines / 2) {
            feedPosted = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    feedPosted = false;
                    feed();
                },
                Qt::QueuedConnection);
        }
        // Called on every change, so a queue emptied without the end marker completing still ends
        // the run.
        checkStillQueued();
    });
}

bool TScriptRunner::run(const QString& editorText) {
    // Settled before anything is queued, since summary chooses its wording by scriptMode.
    scriptMode = !options.runAsBenchmark;
    const QString script = editorText.trimmed();
    if (script.isEmpty()) {
        Operator::current().showMessage(QStringLiteral("Nothing to do!"));
        return false;
    }
    logHidden = options.hideLog;
    progressVisible = options.runManyTimes;
    // A single run unless runManyTimes is ticked, whatever count holds.
    start(script, options.runManyTimes ? options.count : 1);
    // A plain script is timed too, so that its summary can say how long it took.
    queueMarked(scriptStart, true, false);
    queueScript();
    return true;
}

void TScriptRunner::start(const QString& script, int runs) {
    text = script;
    remaining = runs;
    progressPosition = 0;
    endQueued = false; // the run's end marker is still to come
    errors = 0;
    running = true;
    emit changed();
}

void TScriptRunner::runBenchmark(BenchmarkButton button, const QString& setTgdCommand) {
    struct Pattern {
        QString title;
        QString first;
        QString script;
        int runs;
    };
    const int count = options.count;
    // The two-line and four-line scripts run count / 2 times, so a count of 100 gives 50 runs.
    const Pattern pattern = [&]() -> Pattern {
        switch (button) {
        case BenchmarkButton::Ascan:
            return {QStringLiteral("BENCHMARK: READ ELECTROMETER + SET MASS (combo command)"),
                    QStringLiteral("SET MASS 10"),
                    QStringLiteral("READ ADC_SET_MASS 11\r\nREAD ADC_SET_MASS 12"), count / 2};
        case BenchmarkButton::SetMassReadAdc:
            return {QStringLiteral("BENCHMARK: SET MASS + READ ELECTROMETER (separate commands)"),
                    QStringLiteral("SET MASS 10"),
                    QStringLiteral("SET MASS 11\r\nREAD ELECTROMETER\r\nSET MASS 12\r\n"
                                   "READ ELECTROMETER"),
                    count / 2};
        case BenchmarkButton::ReadAdc:
            break;
        }
        return {QStringLiteral("BENCHMARK: READ ELECTROMETER"),
                {},
                QStringLiteral("READ ELECTROMETER"),
                count};
    }();
    writePage({});
    writePage(QStringLiteral("-----"));
    writePage(pattern.title);
    // The TGD command and the pattern's first line are queued ahead of the start marker, so
    // neither falls inside the timed span.
    queueLine(setTgdCommand);
    // These options stay set after the benchmark; runAsBenchmark also makes the end marker end the
    // timing.
    options.runAsBenchmark = options.runManyTimes = options.hideLog = true;
    scriptMode = false;
    logHidden = progressVisible = true;
    start(pattern.script, pattern.runs);
    if (!pattern.first.isEmpty()) queueLine(pattern.first);
    queueMarked(scriptStart, true, false);
    queueScript();
}

void TScriptRunner::runBenchmarks() {
    struct Entry {
        QString line;
        bool starts = false;
        bool ends = false;
    };
    std::vector<Entry> entries;
    // block adds the line startingTimes times marked to start timing, then once more marked to end
    // it; commandDispatched resets the count and the clock at each start mark it sees.
    const auto block = [&](const QString& line, int startingTimes) {
        for (int i = 0; i < startingTimes; ++i)
            entries.push_back({line, true});
        entries.push_back({line, false, true});
    };
    block(QStringLiteral("READ INTERLOCK"), 48);
    entries.push_back({QStringLiteral("SET MASS 28")});
    block(QStringLiteral("READ ELECTROMETER"), 24);
    entries.push_back({QStringLiteral("SET MASS 27"), true});
    entries.push_back({QStringLiteral("READ ELECTROMETER")});
    for (int m = 29; m <= 51; ++m) {
        entries.push_back({QStringLiteral("SET MASS %1").arg(m)});
        entries.push_back({QStringLiteral("READ ELECTROMETER")});
    }
    entries.push_back({QStringLiteral("SET MASS 27")});
    entries.push_back({QStringLiteral("READ ELECTROMETER"), false, true});
    entries.push_back({QStringLiteral("READ ADC_SET_MASS 27"), true});
    for (int m = 29; m <= 51; ++m)
        entries.push_back({QStringLiteral("READ ADC_SET_MASS %1").arg(m)});
    entries.push_back({QStringLiteral("READ ADC_SET_MASS 27"), false, true});
    // These entries skip queueLine's refusal check and ShowInLog marking, and no run is started; a
    // block's summary comes from its end mark once remaining is 0 and keepRunning is off.
    for (const Entry& entry : entries)
        queueMarked(entry.line, entry.starts, entry.ends);
    host.executeQueue();
}

QString TScriptRunner::itemScript(BenchmarkItem item) {
    switch (item) {
    case BenchmarkItem::Pings:
        return repeated(QStringLiteral("READ PING"), 100).join(QStringLiteral("\r\n"));
    case BenchmarkItem::ReadAdc:
        return repeated(QStringLiteral("READ ELECTROMETER"), 100).join(QStringLiteral("\r\n"));
    case BenchmarkItem::ReadAdcSetMass:
        break;
    }
    QStringList lines;
    // Masses run from 30.10 at i = 1 to 40.00 at i = 100, in steps of 0.1.
    for (int i = 1; i <= 100; ++i)
        lines << QStringLiteral("READ ADC_SET_MASS ") +
                     formatText(QStringLiteral("%0.2f"), {30 + i / 10.0});
    return lines.join(QStringLiteral("\r\n"));
}

void TScriptRunner::runItem(BenchmarkItem item) {
    const QString script = itemScript(item);
    // The editor gets the script before it runs, so what it shows is what was queued.
    emit editorTextReplaced(script);
    run(script);
}

TTarnCommand* TScriptRunner::queueMarked(const QString& line, bool startsTiming, bool endsTiming) {
    TTarnCommand* command = host.commandQueue().addInternal(line);
    // addInternal can return null; then nothing is marked and the caller gets null.
    if (command) {
        command->StartsBenchmark = startsTiming;
        command->EndsBenchmark = endsTiming;
    }
    return command;
}

// A run's lines go into the queue in batches; the end marker follows the last of them.
void TScriptRunner::queueScript() {
    // Each run, the first and every rerun, parses text afresh and starts from its first line.
    lines = commandLines(text);
    nextLine = 0;
    endQueued = false;
    endMarker = {};
    feed();
}

void TScriptRunner::feed() {
    // A feed posted while another is running, or after the end marker is queued, does nothing.
    if (feeding || endQueued) return;
    feeding = true;
    // The guard clears feeding even if queuing throws.
    const auto done = qScopeGuard([this] { feeding = false; });
    TTarnCommands& queue = host.commandQueue();
    // The limit counts every command in the queue, not only this script's.
    while (nextLine < lines.size() && queue.count() < maxQueuedLines)
        queueLine(lines[nextLine++]);
    if (nextLine >= lines.size()) {
        // The end marker ends benchmark timing only for a benchmark; a plain script's summary
        // comes from the marker's ScriptEnd kind instead.
        endMarker = queueMarked(scriptEnd, false, options.runAsBenchmark);
        endQueued = true;
    }
    host.executeQueue();
}

// A script line is taken or refused as the same line from a client would be.
void TScriptRunner::queueLine(const QString& line) {
    if (const QString refusal = host.lineRefusal(line); !refusal.isEmpty()) {
        host.logError(refusal);
        return;
    }
    TTarnCommands& queue = host.commandQueue();
    const int before = queue.count();
    queue.addInternal(line);
    // One line can add several commands; every command added after before is shown in the log.
    for (int i = std::max(0, before); i < queue.count(); ++i)
        queue.commandAt(i)->ShowInLog = true;
    host.noteManualAction();
}

void TScriptRunner::commandDispatched(const TTarnCommand& command) {
    // Each start-marked command restarts both the request count and the clock.
    if (!command.StartsBenchmark) return;
    timing = true;
    requests = 0;
    startTime = Clock::current().now();
}

void TScriptRunner::requestSent() {
    if (timing) ++requests;
}

void TScriptRunner::commandCompleted(const TTarnCommand& command, const QString& reply) {
    // Only replies beginning with '!' count as errors, and only while a run is on.
    if (running && reply.startsWith(QLatin1Char('!'))) ++errors;
    const bool end = command.Kind == CommandKind::ScriptEnd;
    if (end) endOfRun();
    // With runAsBenchmark, the end marker is both ScriptEnd and EndsBenchmark; the or gives it a
    // single summary.
    if ((end || (command.EndsBenchmark && !options.keepRunning)) && remaining == 0)
        summary(command);
}

void TScriptRunner::errorLogged() {
    if (running) ++errors;
    // The current run still finishes; endOfRun then finds nothing left to repeat.
    options.keepRunning = false;
    remaining = 0;
}

void TScriptRunner::endOfRun() {
    --remaining;
    // With count 100, the first run's end leaves remaining at 99 and progress at 1.
    progressPosition = options.count - remaining;
    if (options.keepRunning || remaining > 0) {
        rerunPending = true;
        // Posted, so the completing end marker leaves the pipeline before the lines are queued
        // again; meanwhile rerunPending holds off checkStillQueued.
        QMetaObject::invokeMethod(this, &TScriptRunner::rerun, Qt::QueuedConnection);
    } else {
        logHidden = false;
        running = false;
        emit finished(true);
    }
    emit changed();
}

void TScriptRunner::rerun() {
    rerunPending = false;
    // If the run ended while the rerun was posted, nothing is queued.
    if (!running) return;
    queueScript();
}

// The end marker left the queue without completing (a lost head empties the queue): the run
// is over.
void TScriptRunner::checkStillQueued() {
    // Each early return is a state where the end marker is still to come or is being handled; only
    // an endMarker that tests false after being queued counts as gone.
    if (!running || rerunPending || !endQueued || feeding || endMarker) return;
    running = false;
    logHidden = false;
    emit changed();
    emit finished(false);
}

void TScriptRunner::summary(const TTarnCommand& completed) {
    // Without counted requests no figures are written, but the timing state is still reset.
    const int n = requests;
    if (n > 0) {
        const double now = Clock::current().now();
        const TTurboGainDecimation tgd = host.currentTgd();
        writePage({});
        writePage(formatText(QStringLiteral("%s TGD: %s"),
                             {timeOfDay(fromDays(now).time()), tgd.text()}));
        // A clock that did not move would divide by zero.
        const double d = std::max((now - startTime) * 86400.0, 0.00001);
        const QString complete = scriptMode
                                     ? QStringLiteral("Script complete, duration %0.2f seconds")
                                     : QStringLiteral("Benchmark complete, duration %0.2f seconds");
        host.log(formatText(complete, {d}));
        // A plain script's duration goes only to the log; a benchmark's goes to the page too.
        if (!scriptMode) writePage(formatText(complete, {d}));
        // With 100 requests in 2 s, this gives 50 commands/second and 20 ms per command.
        writeBoth(formatText(
            QStringLiteral("%d commands sent, speed %0.3f commands/second or %0.2fms per command"),
            {qint64(n), n / d, d * 1000 / n}));
        emit benchmarkPoint(d * 1000 / n, tgd.Decimation);
        // The ping time is taken off per request: with pingTimeMs at 9 and 100 requests, 2 s
        // becomes 1.1 s, and it never falls below 0.00001 s.
        const double lessPing = std::max(d - pingTimeMs * n / 1000, 0.00001);
        writeBoth(formatText(QStringLiteral("Disregarding the ping time, duration %0.3f seconds"),
                             {lessPing}));
        writeBoth(formatText(
            QStringLiteral("%d commands sent, speed %0.3f commands/second or %0.3fs per command"),
            {qint64(n), n / lessPing, lessPing / n}));
    }
    requests = 0;
    if (!scriptMode) host.log(formatText(QStringLiteral("[%s]"), {completed.Text}));
    // The mode and the timing end with the summary; run and runBenchmark set the mode again.
    scriptMode = false;
    timing = false;
    emit changed();
}

void TScriptRunner::writePage(const QString& line) {
    page.push_back(line);
    // Once the page holds more than maxPageLines, the oldest lines go first.
    while (page.size() > maxPageLines)
        page.pop_front();
}

void TScriptRunner::writeBoth(const QString& line) {
    host.log(line);
    writePage(line);
}
