#pragma once

#include "commands/TarnCommand.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <deque>

class DiagnosticsHost;

// The boxes of the script page that shape a run.
struct ScriptOptions {
    bool keepRunning = false;
    bool hideLog = false;
    bool runAsBenchmark = false;
    bool runManyTimes = false;
    int count = 100; // 1 .. 1,000,000
};

// The three benchmark buttons of the service panel.
enum class BenchmarkButton { ReadAdc, Ascan, SetMassReadAdc };
// The items of the Debug menu's "Benchmark" submenu.
enum class BenchmarkItem { Pings, ReadAdc, ReadAdcSetMass };

// Runs command scripts through the instrument's own queue, once, a number of times or until
// stopped, and times benchmarks: from a command marked "starts benchmark timing" to the end of
// the run, counting the requests that went to the head. The pipeline calls the timing hooks.
class TScriptRunner : public QObject {
    Q_OBJECT
public:
    explicit TScriptRunner(DiagnosticsHost& host, QObject* parent = nullptr);

    ScriptOptions options;
    double pingTimeMs = 9.0; // the service panel's ping time

    // Run (the whole editor) or Run selected (its selection). An empty text queues nothing and
    // tells the operator "Nothing to do!"; false then.
    bool run(const QString& text);
    // A benchmark button: setTgdCommand is what the data-rate panel's "Set TGD" queues.
    void runBenchmark(BenchmarkButton button, const QString& setTgdCommand);
    // The Debug menu's "Run Benchmarks": five timed blocks, each with its own summary.
    void runBenchmarks();
    // An item of the "Benchmark" submenu: it replaces the editor's text and runs it.
    void runItem(BenchmarkItem item);
    static QString itemScript(BenchmarkItem item);

    // Timing hooks of the pipeline.
    void commandDispatched(const TTarnCommand& command);
    void requestSent();
    void commandCompleted(const TTarnCommand& command, const QString& reply = {});
    // Any error written to the instrument log stops a repeating script after its current run.
    void errorLogged();
    // A benchmark is being timed (a plain script is not one).
    bool benchmarkRunning() const { return timing && !scriptMode; }

    const QString& scriptText() const { return text; }
    int remainingRuns() const { return remaining; }
    bool isScriptMode() const { return scriptMode; }
    bool isTiming() const { return timing; }
    int requestsCounted() const { return requests; }
    bool isLogHidden() const { return logHidden; }
    int progress() const { return progressPosition; }
    int progressMaximum() const { return options.count; }
    bool isProgressVisible() const { return progressVisible; }
    // A run was started and its last SET SCRIPT_END has not come yet.
    bool isRunning() const { return running; }
    // Errors written to the log and error replies ("!...") since the last run started.
    int errorCount() const { return errors; }
    // The Benchmarks page, oldest line first; it keeps the last maxPageLines lines.
    const std::deque<QString>& benchmarkPage() const { return page; }
    static constexpr std::size_t maxPageLines = 10000;
    // Lines are queued in batches, so that a long script never holds more than this many
    // commands in the queue at once.
    static constexpr int maxQueuedLines = 1000;

signals:
    void changed(); // progress, log visibility, the Benchmarks page
    void benchmarkPoint(double msPerCommand, int decimation);
    void editorTextReplaced(const QString& text);
    // The last run ended (complete), or the script left the queue without its end (not).
    void finished(bool complete);

private:
    void start(const QString& script, int runs);
    TTarnCommand* queueMarked(const QString& line, bool startsTiming, bool endsTiming);
    void queueScript();
    void feed();
    void queueLine(const QString& line);
    void endOfRun();
    void rerun();
    void summary(const TTarnCommand& completed);
    void writePage(const QString& line);
    void writeBoth(const QString& line);
    void checkStillQueued();

    DiagnosticsHost& host;
    QString text;
    QStringList lines; // the script's commands, without comments and empty lines
    qsizetype nextLine = 0;
    CommandRef endMarker;
    bool feeding = false;
    bool feedPosted = false;
    bool endQueued = true;
    bool scriptMode = false;
    bool running = false;
    bool rerunPending = false;
    int remaining = 0;
    int errors = 0;
    bool timing = false;
    int requests = 0;
    double startTime = 0; // days
    bool logHidden = false;
    bool progressVisible = false;
    int progressPosition = 0;
    std::deque<QString> page;
};
