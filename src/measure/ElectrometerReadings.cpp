/*
 * Collects 24-bit ADC answers into a bounded buffer and turns them into averages and client units.
 * intakeAnswer decodes the bytes, and adjustedRaw applies the wiring inversions and noise-floor
 * checks. addValue then drops isolated zeros, trims the oldest value at capacity and tracks
 * settling. isComplete decides when enough values after the settling point are present, and reset
 * carries the previous average, minimum and maximum into the next reading. toUnits converts a
 * value through the gain alignment into pressure, current, volts, percent or raw.
 */
#include "measure/ElectrometerReadings.h"

#include "formats/TextFormat.h"

#include <algorithm>
#include <numeric>

QString AdcInput::name(int input) {
    static const QStringList names = {
        QStringLiteral("Electrometer"), QStringLiteral("RF Efficiency"),
        QStringLiteral("User Input 1"), QStringLiteral("User Input 2"),
        QStringLiteral("RF level"),     QStringLiteral("Filament current"),
        QStringLiteral("User Input 3")};
    // Any index outside 0..6, Unknown included, gives an empty string.
    return input >= 0 && input < names.size() ? names[input] : QString();
}

void TElectrometerReadings::reset() {
    // An empty buffer keeps the last reading's values: the reset at the start of every reading
    // would otherwise clear what zero-spike removal and spike compensation compare against.
    if (!values.empty()) {
        lastAvg = average(averagingCount);
        lastMin = runningMin;
        lastMax = runningMax;
    }
    values.clear();
    runningMax = 0;
    runningMin = 0;
    rising = falling = equal = 0;
    settleFrom = 0;
    settled = false;
    acceptAsComplete = false;
}

void TElectrometerReadings::addValue(double value) {
    // Up to two consecutive zeros are dropped while a previous average exists; a third zero in a
    // row is stored and the count starts over.
    if (value == 0 && removeZeroSpikes && lastAvg != 0 && zeroCount < 2) {
        ++zeroCount;
        return;
    }
    zeroCount = 0;
    if (count() >= capacity) {
        values.pop_front();
        // settleFrom moves down with the dropped value so it keeps pointing at the same sample.
        settleFrom = std::max(0, settleFrom - 1);
    }
    values.push_back(value);
    if (value > runningMax) runningMax = value;
    // A runningMin of 0 counts as unset, so the first value always replaces it.
    if (value < runningMin || runningMin == 0) runningMin = value;
    noteSettling(value);
}

// Once settled, the values before the settling point stay out of the average.
void TElectrometerReadings::noteSettling(double value) {
    if (settled) return;
    if (!autoSettlingActive() || count() <= 1) {
        settleFrom = 0;
        return;
    }
    const double previous = values[values.size() - 2];
    if (value > previous)
        ++rising;
    else if (value < previous)
        ++falling;
    else
        ++equal;
    // Each pending settling request demands one more turn each way: with two requests, three rises
    // and three falls are needed. Six equal steps, or more than 50 values, settle regardless.
    const int turns = std::max(settleRequests, 1);
    settled = (falling > turns && rising > turns) || equal > 5 || count() > maxSettleValues;
    // Until settled, the settling point follows the newest value, so the averaged values start
    // after the last movement.
    settleFrom = count() - 1;
    if (settled) settleRequests = 0;
}

double TElectrometerReadings::average(int n) const {
    if (n == 0) n = averagingCount;
    if (values.empty()) return 0;
    // An n of 1 returns the newest value alone.
    if (n < 2) return values.back();
    const int taken = std::min(n, count());
    // Averages the newest min(n, count) values: with values 2, 4, 6 and n = 2 the result is 5.
    return std::accumulate(values.end() - taken, values.end(), 0.0) / taken;
}

bool TElectrometerReadings::isComplete() const {
    if (values.empty()) return false;
    if (autoSettlingActive() && !settled) return false;
    if (acceptAsComplete) return true;
    // Settling at count 12 puts settleFrom at 11; with averaging 4 the reading completes at count
    // 15, so every averaged value comes after settling.
    return count() - settleFrom >= averagingCount;
}

bool TElectrometerReadings::autoSettlingActive() const {
    return (settleRequests > 0 || autoSettling) && adcInput == AdcInput::Electrometer;
}

void TElectrometerReadings::setAveraging(int n) {
    averagingCount = std::clamp(n, 1, maxAveraging);
}

IntakeResult TElectrometerReadings::intakeAnswer(const QByteArray& bytes,
                                                 const IntakeConditions& conditions) {
    IntakeResult result;
    // Answers shorter than three bytes are ignored and report taken as false.
    if (bytes.size() < 3) return result;
    if (count() >= capacity) {
        result.bufferWasFull = true;
        // A full buffer is cleared instead of taking the value, and bufferWasFull tells the
        // caller.
        reset();
        return result;
    }
    // The three bytes form a big-endian 24-bit value: bytes 01 00 00 give 65536.
    const double raw = adjustedRaw(
        (quint8(bytes[0]) << 16) | (quint8(bytes[1]) << 8) | quint8(bytes[2]), conditions, result);
    // Inside the settling window the value still updates lastRaw and previousRaw but stays out of
    // the buffer.
    if (!conditions.insideSettlingWindow) addValue(raw);
    previousRawValue = lastRawValue;
    lastRawValue = raw;
    result.taken = true;
    return result;
}

// Inversions by the head's wiring, then the checks against the floor in use.
double TElectrometerReadings::adjustedRaw(double raw, const IntakeConditions& conditions,
                                          IntakeResult& result) const {
    // Faraday values are inverted unless the head is marked inverted: raw 1000 becomes 16,776,215.
    if (!conditions.semOn && !conditions.invertedFaraday) raw = kAdcFullRange - raw;
    const std::array<int, 3> userInputs{AdcInput::UserInput1, AdcInput::UserInput2,
                                        AdcInput::UserInput3};
    for (std::size_t i = 0; i < userInputs.size(); ++i)
        if (adcInput == userInputs[i] && conditions.invertUserChannel[i]) raw = kAdcFullRange - raw;
    std::optional<TNoiseFloorData> floor = conditions.floor;
    const bool electrometer = adcInput == AdcInput::Electrometer;
    // A floor with MinNoise 1000 and MaxNoise 1100 has a lower limit of 800; a raw value of 700
    // above 10 amu flags that floor as implausible.
    if (floor && floor->MinNoise > 0 && electrometer && conditions.mass > 10 &&
        floor->MinNoise - 2 * (floor->MaxNoise - floor->MinNoise) > raw) {
        result.floorImplausible = true;
        floor.reset();
    }
    // At up to 9.9 amu, with the SEM off and masking on, a Faraday value below MinNoise is raised
    // to it.
    if (!conditions.semOn && conditions.maskLowFaraday && floor && raw < floor->MinNoise &&
        floor->MinNoise > 0 && conditions.mass <= 9.9 && electrometer)
        raw = floor->MinNoise;
    return raw;
}

double TElectrometerReadings::toUnits(double x, const UnitConditions& c) const {
    if (adcInput != AdcInput::Electrometer) return x;
    // Below 2 amu, a value under the selected floor value is lifted to it before alignment.
    if (c.floor && c.floorValue > x && c.mass < 2) x = c.floorValue;
    const AlignedValue aligned =
        c.align ? c.align(c.semVoltage, c.gainIndex, c.dspGain, x) : AlignedValue{x, false};
    const double a = aligned.value;
    const bool referenceSetting = c.semVoltage == 0 && c.gainIndex == 1 && c.dspGain == 4;
    // Pressure scaling applies only to aligned values or to the reference setting of SEM 0, gain
    // index 1 and DSP gain 4; otherwise p keeps the aligned value.
    double p = aligned.found || referenceSetting ? c.pressureFactor * a + c.pressureOffset : a;
    if (c.floor && c.noiseCompensation) {
        // The floor's lower noise edge in pressure units; a negative edge lifts the reading.
        const double edge = c.floor->MinNoise - (c.floor->MaxNoise - c.floor->MinNoise);
        const double k = edge * c.pressureFactor + c.pressureOffset;
        // With MinNoise 1000, MaxNoise 1100, factor 1 and offset -1000, the edge is 900 and k is
        // -100, so p rises by 100.
        if (k < 0) p -= k;
    }
    p = std::max(p, 0.0);
    switch (c.units) {
    case ReadingUnits::Percentage: {
        double range = kAdcFullRange - c.referenceFloorMinimum;
        if (range == 0) range = 1;
        // The percentage is the aligned value's share of the span above the reference floor
        // minimum; a zero span divides by 1 instead.
        return (a - c.referenceFloorMinimum) / range * 100;
    }
    case ReadingUnits::Volts:
        // Volts use the unaligned value, with full scale mapping to 20.
        return x / kAdcFullRange * 20;
    case ReadingUnits::Pressure:
        return p;
    case ReadingUnits::Raw:
        return a;
    case ReadingUnits::Amps:
        // Amps are the pressure value times 1000, so they share its floor at 0.
        return p * 1000;
    }
    return a;
}

QString TElectrometerReadings::describe() const {
    const auto yesNo = [](bool flag) {
        return flag ? QStringLiteral("yes") : QStringLiteral("no");
    };
    return formatText(
        QStringLiteral("up=%d dwn=%d sm=%d tasc=%d cnt=%d zc=%d avg=%d ia=%s asf=%s as=%s"),
        {qint64(rising), qint64(falling), qint64(equal), qint64(settleRequests), qint64(count()),
         qint64(zeroCount), qint64(averagingCount), yesNo(acceptAsComplete), yesNo(settled),
         yesNo(autoSettling)});
}

void TElectrometerReadings::sessionReset() {
    // Only averaging, auto settling and the input return to their start values; buffer contents
    // and pending settling requests stay.
    averagingCount = 1;
    autoSettling = false;
    adcInput = AdcInput::Unknown;
}

void ReadingsTable::add(const QStringList& cells) {
    // Past 5000 rows, the oldest 1000 are dropped before adding: at 5001 rows, the next add leaves
    // 4002.
    if (int(rows.size()) > maxRows) rows.erase(rows.begin(), rows.begin() + rowsDroppedAtOnce);
    rows.push_back(cells);
}
