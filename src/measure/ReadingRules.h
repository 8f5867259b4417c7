#pragma once

#include "measure/ElectrometerReadings.h"
#include "measure/MeasureContext.h"
#include "measure/NoiseFloors.h"

#include <QMetaObject>
#include <QString>
#include <optional>
#include <utility>

class TTarnCommand;
class TTarnCommands;

// The parts of the instrument's state that the readings depend on but do not own: mass, gain,
// sample rate, alignment, autorange, autocenter and the window. The defaults describe an
// instrument without any of them.
class ReadingInstrument {
public:
    virtual ~ReadingInstrument() = default;
    virtual double currentMass() const { return 0; }
    virtual double massSetTime() const { return 0; }  // days
    virtual double lastMassStep() const { return 0; } // amu, size of the last mass change
    virtual int gainIndex() const { return 1; }       // 0..3: 100G, 10G, 1G, 100M
    virtual int dspGain() const { return 3; }
    virtual QString tgdText() const { return {}; }
    virtual int bandwidth() const { return -1; } // Hz, -1 unknown
    virtual int registerC() const { return 0; }
    virtual int registerD() const { return 0; }
    virtual AlignedValue align(int /*sem*/, int /*gain*/, int /*dspGain*/, double raw) const {
        return {raw, false};
    }
    // Multiplier and offset of the alignment entry for that setting, if one exists.
    virtual std::optional<std::pair<double, double>> alignmentEntry(int /*sem*/, int /*gain*/,
                                                                    int /*dspGain*/) const {
        return std::nullopt;
    }
    virtual int rfCode() const { return 0; }
    virtual int dac1Code() const { return 0; }
    // True when autorange changed the gain and queued the step again.
    virtual bool autorange(TTarnCommand& /*step*/) { return false; }
    virtual void startAutocenter(TTarnCommand& /*step*/) {}
    virtual bool autocenterActive() const { return false; }
    virtual void autocenterStep(TTarnCommand& /*step*/) {}
    // The centre an autocentre reading found: its value and mass.
    virtual std::optional<std::pair<double, double>> finishAutocenter(double /*average*/) {
        return std::nullopt;
    }
    virtual bool serviceMode() const { return false; }
    virtual bool benchmarkRunning() const { return false; }
    // SET FLOORS_TYPE chose a type; the window's combo box and the stored setting follow.
    virtual void floorTypeChosen(int /*comboIndex*/) {}
};

// Reading state of the instrument that the client's SET commands change.
struct ReadingSettings {
    ReadingUnits units = ReadingUnits::Raw;
    double pressureFactor = 1;
    double pressureOffset = 0;
    int settlingTimeMs = 0;
    double settlingThreshold = 0; // amu
    int semVoltage = 0;
    bool semOn = false;
    bool semJustSet = false;
};

// The electrometer readings and noise floors of one instrument: what the pump does with the
// reading commands before they run and when they complete.
class TReadingRules {
public:
    TReadingRules(TNoiseFloors& floors, ReadingInstrument& instrument);
    ~TReadingRules();
    TReadingRules(const TReadingRules&) = delete;
    TReadingRules& operator=(const TReadingRules&) = delete;

    RuleResult preExecute(TTarnCommand& command, MeasureContext& context);
    // False for commands that are not this class's, and for commands that carry an error text.
    bool complete(TTarnCommand& command, QString& answer, MeasureContext& context);

    // A STOP arriving on the queue takes the readings held so far as complete.
    void watchStops(TTarnCommands& queue);
    void stopReached();       // STOP at the front of the queue, or a failed connect
    void sessionReset();      // a new client session
    void connectionStarted(); // the head was connected
    void gainChanged();       // SET AMP_GAIN completed
    void bandwidthChanged();  // SET AMP_BANDWIDTH completed

    double toUnits(double raw, const MeasureContext& context) const;
    // A scan point: the average kept at the last reset, in the client's units.
    double lastAverageInUnits(const MeasureContext& context) const;
    void useFloor(MeasureContext& context);
    void addTableRow(const TTarnCommand& command, MeasureContext& context);
    bool takeReadAndSet(TTarnCommand& command, QString& answer, MeasureContext& context);
    void answerAutocenter(QString& answer, const MeasureContext& context);

    TElectrometerReadings& readings() { return buffer; }
    const TElectrometerReadings& readings() const { return buffer; }
    TNoiseFloors& floors() { return noiseFloors; }
    ReadingSettings settings;
    ReadingsTable table;
    bool logAdcDetails = false; // not persisted

    static QString gainName(int gainIndex);

private:
    RuleResult readingCommand(TTarnCommand& command, MeasureContext& context);
    RuleResult readingStep(TTarnCommand& command, MeasureContext& context);
    bool compensatesSpike(TTarnCommand& command, MeasureContext& context);
    RuleResult readFloors(TTarnCommand& command, MeasureContext& context);
    RuleResult startFloorMeasurement(TTarnCommand& command, MeasureContext& context);
    void completeReadingStep(TTarnCommand& command, MeasureContext& context);
    bool failsAfterShortAnswers(TTarnCommand& command);
    void sendReadingProgress(TTarnCommand& command, MeasureContext& context);
    QString readingReply(const TTarnCommand& command, const MeasureContext& context) const;
    bool completeSetting(TTarnCommand& command, MeasureContext& context);
    void semVoltageSet(TTarnCommand& command);
    bool completeFloors(TTarnCommand& command, QString& answer, MeasureContext& context);
    void storeMeasuredFloor();
    QString floorsReply(const MeasureContext& context) const;
    IntakeConditions intakeConditions(const MeasureContext& context) const;
    UnitConditions unitConditions(const MeasureContext& context) const;
    static TTarnCommand* insertSettleRead(TTarnCommands& queue, const TTarnCommand& at, bool before,
                                          int repeats);

    TNoiseFloors& noiseFloors;
    ReadingInstrument& instrument;
    TElectrometerReadings buffer;
    int shortAnswers = 0;
    QMetaObject::Connection stopConnection;
};
