#pragma once

#include "link/VirtualPeakTable.h"

#include <QString>
#include <QStringList>
#include <functional>

// The protocol level a virtual instrument reports, so that every protocol-dependent choice
// takes its newest form.
constexpr int kVirtualProtocolLevel = 999;

// Paces a virtual instrument like a slow head: at most three answers per 50 ms tick, or one
// per pass of the event loop with Quick Virtual.
class VirtualPacer {
public:
    static constexpr int tickIntervalMs = 50;
    static constexpr int maxRunsPerTick = 3;
    static constexpr double trendReplyGapSeconds = 0.1;

    enum class Gate {
        Wait,            // return from ExecuteQueue; the timer will run it
        WaitAndPostStep, // return, and post a message whose handler calls postedStep()
        Answer           // answer the current command locally now
    };
    // Asked at the start of every ExecuteQueue in virtual mode.
    Gate gate(bool quickVirtual);
    // The posted message's handler: call this, then run ExecuteQueue.
    void postedStep() { pending = true; }

    struct TickInput {
        bool virtualMode = true;
        bool trendScanRunning = false;
        double secondsSinceLastReply = 1e9;
    };
    // One timVirtual tick; returns how many times executeQueue ran.
    int tick(const TickInput& input, const std::function<void()>& executeQueue);

    bool stepPending() const { return pending; }
    void reset() { pending = false; }

private:
    bool pending = false;
};

// The steps the pipeline inserts itself, beside the commands a client sends.
enum class VirtualStep { ClientCommand, ReadAdc, FatLoad, ScanEnd, ScanData };

struct VirtualCommand {
    VirtualStep step = VirtualStep::ClientCommand;
    QString verb;           // "READ", "SET", "WRITE", "ASCAN", ... in upper case
    QString name;           // "ELECTROMETER", "MASS", ... in upper case
    QStringList params;     // as the client wrote them
    bool recognised = true; // false when the translator did not know the command
};

// The instrument state the virtual answers read and write; the pipeline copies it from and back
// to the objects that own each field.
struct VirtualState {
    double currentMass = 0;
    double massSetTime = 0; // date-time in days
    int gainIndex = 0;      // 0 = 100G ... 3 = 100M
    bool emissionOn = false;
    int filament = 0;
    bool emissionAlwaysOn = false;
    bool htOn = false;
    int adcInput = 0;
    bool lowRfGain = false;
    bool trend = false;
    ReadingUnits units = ReadingUnits::Raw;
    QString resultFormat = QStringLiteral("%0.16e");
};

// What the pipeline must do besides replying with the answer's text.
enum class VirtualEffect {
    None,
    AddReading,      // add `reading` to the readings buffer
    LoadOneEntryFat, // clear the FAT, add oneEntryFat(), mark it loaded
    GainChanged,     // show the gain, recompute settling, send the gain notice if asked
    SettlingChanged, // recompute settling
    ApplyTgd,        // current turbo/gain/decimation := the command's
    ScanStarted,     // clear the scan-abort flag
    AsWithHead       // complete the command as a head answer would (floors, alignments, scan data)
};

struct VirtualAnswer {
    QString text;
    bool failed = false; // the command fails with `text`
    VirtualEffect effect = VirtualEffect::None;
    double reading = 0; // with AddReading
};

struct VirtualFatEntry {
    QString name;
    int firstSector = 0;
    int size = 0;
    bool onHead = true;
    double date = 0;
};

// The files a virtual instrument reads; both beside the program unless tests say otherwise.
struct VirtualFiles {
    QString peakTable;
    QString storedSettings;
    static VirtualFiles programFolder();
};

// The simulated head: answers every command locally from its peak table and fixed texts.
class VirtualInstrument {
public:
    static constexpr qint64 maxStoredFileBytes = 1024 * 1024;

    explicit VirtualInstrument(VirtualFiles files = VirtualFiles::programFolder(),
                               RandomSource random = systemRandomSource());

    // On each switch to virtual mode; throws TarnError ("Unable to locate virtualscan.csv", ...).
    void loadPeakTable() { table.loadIfEmpty(files.peakTable); }
    const VirtualPeakTable& peakTable() const { return table; }
    VirtualPacer& pacer() { return pacing; }

    // The answer to one command and the state it changes; reads the time from Clock::current().
    VirtualAnswer answerFor(const VirtualCommand& command, VirtualState& state);

    double simulatedReading(const VirtualState& state) const;
    static VirtualFatEntry oneEntryFat(double nowDays);
    // The content of the stored settings file, empty when it is missing; throws TarnError for a
    // file too large or not text, which no client reply could carry.
    QString storedFileContents() const;

private:
    VirtualAnswer answerRead(const VirtualCommand& command, VirtualState& state);
    VirtualAnswer answerSet(const VirtualCommand& command, VirtualState& state);
    VirtualAnswer electrometerAnswer(const QString& name, const VirtualState& state) const;

    VirtualFiles files;
    RandomSource random;
    VirtualPeakTable table;
    VirtualPacer pacing;
};
