#pragma once

#include "config/ConfigRecords.h"
#include "link/VirtualPeakTable.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <array>
#include <deque>
#include <functional>
#include <optional>

constexpr double kAdcFullRange = 16777215.0;

// The ADC inputs a head can read; the names are those of the window's "ADC Input" menu.
namespace AdcInput {
constexpr int Unknown = -1;
constexpr int Electrometer = 0;
constexpr int RfEfficiency = 1;
constexpr int UserInput1 = 2;
constexpr int UserInput2 = 3;
constexpr int RfLevel = 4;
constexpr int FilamentCurrent = 5;
constexpr int UserInput3 = 6;
QString name(int input); // empty for an input without a name
} // namespace AdcInput

// What the head's state says about one raw ADC answer.
struct IntakeConditions {
    bool semOn = false;
    bool invertedFaraday = false;
    std::array<bool, 3> invertUserChannel{};
    bool maskLowFaraday = false;
    std::optional<TNoiseFloorData> floor; // the floor in use
    double mass = 0;
    bool insideSettlingWindow = false; // a big mass step happened less than the settling time ago
};

struct IntakeResult {
    bool taken = false;
    bool bufferWasFull = false;
    bool floorImplausible = false; // the floor in use is to be removed from the list
};

struct AlignedValue {
    double value = 0;
    bool found = false;
};

// What a conversion into the client's units depends on.
struct UnitConditions {
    ReadingUnits units = ReadingUnits::Raw;
    double mass = 0;
    int semVoltage = 0;
    int gainIndex = 1; // 0..3: 100G, 10G, 1G, 100M
    int dspGain = 4;
    std::optional<TNoiseFloorData> floor; // the floor in use
    double floorValue = 0;                // its value of the selected floor type
    double referenceFloorMinimum = 0;
    bool noiseCompensation = false;
    double pressureFactor = 1;
    double pressureOffset = 0;
    // The gain alignment; without one every value stays unaligned.
    std::function<AlignedValue(int semVoltage, int gainIndex, int dspGain, double raw)> align;
};

// The readings buffer of one instrument: raw 24-bit values with settling detection, zero-spike
// removal and averaging.
class TElectrometerReadings {
public:
    static constexpr int capacity = 1100;
    static constexpr int maxAveraging = 1000; // leaves room for the values a settling skips
    static constexpr int maxSettleValues = 50;

    void reset();
    void requestSettling() { ++settleRequests; }
    void addValue(double value);
    double average(int n = 0) const;
    double lastValue() const { return values.empty() ? 0 : values.back(); }
    bool isComplete() const;
    bool autoSettlingActive() const;
    void setAveraging(int n);
    IntakeResult intakeAnswer(const QByteArray& bytes, const IntakeConditions& conditions);
    double toUnits(double raw, const UnitConditions& conditions) const;
    QString describe() const;
    // Values back to the state of a new client session.
    void sessionReset();

    int count() const { return int(values.size()); }
    int averaging() const { return averagingCount; }
    int settleIndex() const { return settleFrom; }
    int pendingSettleRequests() const { return settleRequests; }
    bool isSettled() const { return settled; }
    double lastAverage() const { return lastAvg; }
    double lastMaximum() const { return lastMax; }
    double lastMinimum() const { return lastMin; }
    double lastRaw() const { return lastRawValue; }
    double previousRaw() const { return previousRawValue; }
    void setLastAverage(double value) { lastAvg = value; }

    int adcInput = AdcInput::Unknown;
    bool acceptAsComplete = false;
    bool autoSettling = false;
    bool removeZeroSpikes = false;

private:
    double adjustedRaw(double raw, const IntakeConditions& conditions, IntakeResult& result) const;
    void noteSettling(double value);

    std::deque<double> values;
    int averagingCount = 1;
    int settleFrom = 0;
    int rising = 0;
    int falling = 0;
    int equal = 0;
    int settleRequests = 0;
    int zeroCount = 0;
    bool settled = false;
    double runningMax = 0;
    double runningMin = 0;
    double lastAvg = 0;
    double lastMax = 0;
    double lastMin = 0;
    double lastRawValue = 0;
    double previousRawValue = 0;
};

// The rows of the readings table, oldest first; the window shows them.
class ReadingsTable {
public:
    static constexpr int maxRows = 5000;
    static constexpr int rowsDroppedAtOnce = 1000;
    static constexpr int columnCount = 14;

    void add(const QStringList& cells);
    void clear() { rows.clear(); }
    const std::deque<QStringList>& allRows() const { return rows; }

private:
    std::deque<QStringList> rows;
};
