// The readings buffer and the reading commands, run against a scripted head.
#include "formats/TextFormat.h"
#include "measure/ElectrometerReadings.h"
#include "measure/ReadingHarness.h"

#include <gtest/gtest.h>

namespace {
// Matches the sixteen-digit exponent format of READ ELECTROMETER_RAW replies, so expected replies
// compare as strings.
QString raw16(double value) {
    return formatNumber(QStringLiteral("%0.16e"), value);
}

// Only the three noise levels are set; gain and rate keep their defaults.
TNoiseFloorData floorOf(double minimum, double average, double maximum) {
    TNoiseFloorData floor;
    floor.MinNoise = minimum;
    floor.AverageNoise = average;
    floor.MaxNoise = maximum;
    return floor;
}

// setUp is optional. An empty function is skipped, leaving the default conditions and readings.
struct UnitCase {
    const char* name;
    ReadingUnits units;
    double raw;
    double expected;
    std::function<void(UnitConditions&, TElectrometerReadings&)> setUp;
};

// Doubles the raw value and reports it as aligned; the three int arguments are ignored.
AlignedValue doubled(int, int, int, double raw) {
    return {raw * 2, true};
}

class ToUnitsTable : public ::testing::TestWithParam<UnitCase> {};

TEST_P(ToUnitsTable, ConvertsTheAverage) {
    const UnitCase& c = GetParam();
    TElectrometerReadings readings;
    readings.adcInput = AdcInput::Electrometer;
    UnitConditions conditions;
    conditions.units = c.units;
    // 1500 keeps the cases off the reference setting, so pressure is only scaled when an alignment
    // applies.
    conditions.semVoltage = 1500; // not the reference setting unless a case says so
    if (c.setUp) c.setUp(conditions, readings);
    EXPECT_DOUBLE_EQ(readings.toUnits(c.raw, conditions), c.expected);
}

// SEM voltage 0, gain index 1 and DSP gain 4 form the one setting where pressure is scaled without
// an alignment function.
const auto referenceSetting = [](UnitConditions& c) {
    c.semVoltage = 0;
    c.gainIndex = 1;
    c.dspGain = 4;
};

INSTANTIATE_TEST_SUITE_P(
    Readings, ToUnitsTable,
    ::testing::Values(
        UnitCase{"VoltsFullScale", ReadingUnits::Volts, 16777215, 20, {}},
        UnitCase{"VoltsZero", ReadingUnits::Volts, 0, 0, {}},
        UnitCase{"RawUnaligned", ReadingUnits::Raw, 1234, 1234, {}},
        UnitCase{"RawAligned", ReadingUnits::Raw, 1000, 2000,
                 [](UnitConditions& c, TElectrometerReadings&) { c.align = doubled; }},
        UnitCase{"PressureUnalignedLeavesTheAlignmentOut", ReadingUnits::Pressure, 1000, 1000,
                 [](UnitConditions& c, TElectrometerReadings&) { c.pressureFactor = 3; }},
        UnitCase{"PressureAtTheReferenceSetting", ReadingUnits::Pressure, 1000, 3010,
                 [](UnitConditions& c, TElectrometerReadings&) {
                     // At the reference setting, 1000 × 3 + 10 = 3010.
                     referenceSetting(c);
                     c.pressureFactor = 3;
                     c.pressureOffset = 10;
                 }},
        UnitCase{"PressureAligned", ReadingUnits::Pressure, 1000, 6010,
                 [](UnitConditions& c, TElectrometerReadings&) {
                     // 1000 is doubled to 2000 by the alignment, then 2000 × 3 + 10 = 6010.
                     c.align = doubled;
                     c.pressureFactor = 3;
                     c.pressureOffset = 10;
                 }},
        UnitCase{"AmpsAreThePressureTimesAThousand", ReadingUnits::Amps, 1000, 2e6,
                 [](UnitConditions& c, TElectrometerReadings&) { c.align = doubled; }},
        UnitCase{"NegativePressureIsClampedToZero", ReadingUnits::Pressure, 1000, 0,
                 [](UnitConditions& c, TElectrometerReadings&) {
                     // The offset of −5000 takes 1000 below zero, so the result is clamped to 0.
                     referenceSetting(c);
                     c.pressureOffset = -5000;
                 }},
        UnitCase{"PercentageFromTheReferenceFloor", ReadingUnits::Percentage, 16777215 / 2.0 + 0.5,
                 50,
                 [](UnitConditions& c, TElectrometerReadings&) { c.referenceFloorMinimum = 1; }},
        UnitCase{
            "PercentageWithAFullScaleFloorDoesNotDivideByZero", ReadingUnits::Percentage, 16777216,
            100,
            [](UnitConditions& c, TElectrometerReadings&) { c.referenceFloorMinimum = 16777215; }},
        UnitCase{
            "OtherInputsStayRaw", ReadingUnits::Volts, 1234, 1234,
            [](UnitConditions&, TElectrometerReadings& r) { r.adcInput = AdcInput::UserInput1; }},
        UnitCase{"RaisedToTheFloorBelowTwoAmu", ReadingUnits::Raw, 100, 500,
                 [](UnitConditions& c, TElectrometerReadings&) {
                     // At 1.5 amu, below 2, a raw value of 100 is raised to the floor value of
                     // 500.
                     c.floor = floorOf(400, 500, 600);
                     c.floorValue = 500;
                     c.mass = 1.5;
                 }},
        UnitCase{"NotRaisedFromTwoAmu", ReadingUnits::Raw, 100, 100,
                 [](UnitConditions& c, TElectrometerReadings&) {
                     // Exactly 2 amu is not raised, so the limit is strictly below 2.
                     c.floor = floorOf(400, 500, 600);
                     c.floorValue = 500;
                     c.mass = 2;
                 }},
        UnitCase{"NoiseCompensationLiftsByTheNegativeFloorEdge", ReadingUnits::Pressure, 1000, 3300,
                 [](UnitConditions& c, TElectrometerReadings&) {
                     // Compensation lifts the reading by the negated edge: (1000 + 100) × 3 =
                     // 3300.
                     referenceSetting(c);
                     c.pressureFactor = 3;
                     c.floor = floorOf(100, 200, 300); // edge 100 - 200 = -100
                     c.noiseCompensation = true;
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// raw is the 24-bit ADC value, and adcInput is the plain number of the input. The electrometer is
// 0 and the user channels follow it.
struct IntakeCase {
    const char* name;
    quint32 raw;
    int adcInput;
    std::function<void(IntakeConditions&)> setUp;
    double expected;
};

class IntakeTable : public ::testing::TestWithParam<IntakeCase> {};

TEST_P(IntakeTable, TakesTheRawValue) {
    const IntakeCase& c = GetParam();
    TElectrometerReadings readings;
    readings.adcInput = c.adcInput;
    IntakeConditions conditions;
    if (c.setUp) c.setUp(conditions);
    QByteArray answer;
    // The three bytes are high byte first, the same way the harness head answers.
    answer.append(char(c.raw >> 16)).append(char(c.raw >> 8)).append(char(c.raw));
    ASSERT_TRUE(readings.intakeAnswer(answer, conditions).taken);
    // For these cases the stored value and the raw value agree.
    EXPECT_EQ(readings.lastValue(), c.expected);
    EXPECT_EQ(readings.lastRaw(), c.expected);
}

const auto semOn = [](IntakeConditions& c) { c.semOn = true; };

INSTANTIATE_TEST_SUITE_P(
    Readings, IntakeTable,
    ::testing::Values(IntakeCase{"FaradayZeroIsFullScale", 0, 0, {}, 16777215},
                      IntakeCase{"InvertedFaradayOptionKeepsTheValue", 0x123456, 0,
                                 [](IntakeConditions& c) { c.invertedFaraday = true; }, 0x123456},
                      IntakeCase{"SemOnKeepsTheValue", 0x123456, 0, semOn, 0x123456},
                      IntakeCase{"UserChannelTwoInverted", 100, 3,
                                 [](IntakeConditions& c) {
                                     // Input 3 is the second user channel, flag index 1, so 100
                                     // becomes 16777215 − 100 = 16777115.
                                     c.semOn = true;
                                     c.invertUserChannel = {false, true, false};
                                 },
                                 16777115},
                      IntakeCase{"OtherUserChannelNotInverted", 100, 2,
                                 [](IntakeConditions& c) {
                                     c.semOn = true;
                                     c.invertUserChannel = {false, true, false};
                                 },
                                 100},
                      IntakeCase{"LowMassFaradayMaskedToTheFloor", 16777215 - 500, 0,
                                 [](IntakeConditions& c) {
                                     // With the SEM off, the Faraday value 16777215 − 500 becomes
                                     // 500. At 5 amu that is masked up to the floor minimum of
                                     // 1000.
                                     c.maskLowFaraday = true;
                                     c.floor = floorOf(1000, 1100, 1200);
                                     c.mass = 5;
                                 },
                                 1000},
                      IntakeCase{"NoMaskAboveTenAmu", 16777215 - 500, 0,
                                 [](IntakeConditions& c) {
                                     // At 10 amu the mask no longer applies, so the mask holds
                                     // only below 10.
                                     c.maskLowFaraday = true;
                                     c.floor = floorOf(1000, 1100, 1200);
                                     c.mass = 10;
                                 },
                                 500}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Readings, ImplausibleFloorIsReportedAndNotUsedForTheMask) {
    TElectrometerReadings readings;
    readings.adcInput = AdcInput::Electrometer;
    IntakeConditions conditions;
    conditions.semOn = true;
    // The spread is 1100 − 1000 = 100, and the mass of 11 is above the 10 amu limit for the
    // plausibility check.
    conditions.floor = floorOf(1000, 1050, 1100);
    conditions.mass = 11;
    const QByteArray low{"\x00\x03\x20", 3}; // 800 = 1000 - 2 * 100: still plausible
    EXPECT_FALSE(readings.intakeAnswer(low, conditions).floorImplausible);
    // One below the limit, 799, is enough to report the floor implausible.
    const QByteArray lower{"\x00\x03\x1F", 3};
    EXPECT_TRUE(readings.intakeAnswer(lower, conditions).floorImplausible);
}

TEST(Readings, ShortAnswerAddsNothing) {
    TElectrometerReadings readings;
    // Two bytes are fewer than the three an answer needs, so nothing is taken or counted.
    EXPECT_FALSE(readings.intakeAnswer(QByteArray("\x01\x02", 2), {}).taken);
    EXPECT_EQ(readings.count(), 0);
}

TEST(Readings, TwoZeroSpikesAreDroppedAndTheThirdKept) {
    TElectrometerReadings readings;
    readings.removeZeroSpikes = true;
    // With no last average yet, a zero counts as a reading.
    readings.addValue(0);
    EXPECT_EQ(readings.count(), 1) << "without a last average a zero is a reading";
    readings.addValue(5000);
    // The reset stores 5000 as the last average, so later zeros are treated as spikes.
    readings.reset();
    for (int i = 0; i < 3; ++i)
        readings.addValue(0);
    // The first two zeros are dropped and the third is kept, so the count is 1.
    EXPECT_EQ(readings.count(), 1);
    readings.addValue(0);
    readings.addValue(0);
    EXPECT_EQ(readings.count(), 1) << "a kept zero starts the count again";
}

TEST(Readings, BufferStaysBoundedWhateverIsAdded) {
    TElectrometerReadings readings;
    // Averaging is clamped to maxAveraging above and to 1 below.
    readings.setAveraging(1'000'000);
    EXPECT_EQ(readings.averaging(), TElectrometerReadings::maxAveraging);
    // Adding 5000 values checks that the buffer stops at its capacity.
    for (int i = 0; i < 5000; ++i)
        readings.addValue(i + 1);
    EXPECT_EQ(readings.count(), TElectrometerReadings::capacity);
    readings.setAveraging(-3);
    EXPECT_EQ(readings.averaging(), 1);
}

TEST(Readings, FullBufferIsResetAndTheAnswerNotTaken) {
    TElectrometerReadings readings;
    for (int i = 0; i < TElectrometerReadings::capacity; ++i)
        readings.addValue(100);
    // Intake finds the buffer full, resets it and refuses the new value. The reset keeps 100 as
    // the last average.
    const IntakeResult result = readings.intakeAnswer(QByteArray("\x00\x00\x05", 3), {});
    EXPECT_TRUE(result.bufferWasFull);
    EXPECT_FALSE(result.taken);
    EXPECT_EQ(readings.count(), 0);
    EXPECT_EQ(readings.lastAverage(), 100);
}

TEST(Readings, AverageOfTheLastValues) {
    TElectrometerReadings readings;
    // An empty buffer averages to 0.
    EXPECT_EQ(readings.average(5), 0);
    for (double v : {10.0, 20.0, 30.0, 40.0})
        readings.addValue(v);
    EXPECT_EQ(readings.average(1), 40);
    // Averages take the newest values: (30 + 40) / 2 = 35. Asking for more than the count averages
    // all of them: 100 / 4 = 25.
    EXPECT_EQ(readings.average(2), 35);
    EXPECT_EQ(readings.average(100), 25);
}

TEST(Readings, ResetKeepsTheLastAverageMinimumAndMaximum) {
    TElectrometerReadings readings;
    readings.setAveraging(2);
    for (double v : {30.0, 10.0, 20.0})
        readings.addValue(v);
    readings.reset();
    // With averaging 2, the last average is (10 + 20) / 2 = 15, while the minimum and maximum
    // cover all three values.
    EXPECT_EQ(readings.lastAverage(), 15);
    EXPECT_EQ(readings.lastMinimum(), 10);
    EXPECT_EQ(readings.lastMaximum(), 30);
    EXPECT_EQ(readings.count(), 0);
    EXPECT_FALSE(readings.isComplete());
}

TEST(Readings, DescribeNamesTheCounters) {
    TElectrometerReadings readings;
    readings.addValue(7);
    // The format is fixed, so any change to a counter's name or order breaks this match.
    EXPECT_EQ(readings.describe(),
              QStringLiteral("up=0 dwn=0 sm=0 tasc=0 cnt=1 zc=0 avg=1 ia=no asf=no as=no"));
}

TEST(ReadingRules, AveragingFiveSendsExactlyFiveReads) {
    ReadingHarness h;
    h.electrometerInput();
    h.rules.settings.semOn = true;
    EXPECT_EQ(h.run(QStringLiteral("SET AVERAGING 5")), QStringLiteral("OK"));
    // (10 + 20 + 30 + 40 + 50) / 5 = 30, read in exactly five ADC reads. No input switch is needed
    // because the electrometer was already set.
    h.adcValues = {10, 20, 30, 40, 50};
    EXPECT_EQ(h.run(QStringLiteral("READ ELECTROMETER_RAW")), raw16(30));
    EXPECT_EQ(h.adcReads, 5);
    EXPECT_TRUE(h.headRequests.isEmpty());
}

TEST(ReadingRules, FirstReadingOfASessionSelectsTheElectrometerInput) {
    ReadingHarness h;
    h.rules.settings.semOn = true;
    h.run(QStringLiteral("READ ELECTROMETER"));
    // Without electrometerInput, the first reading first sends SET ADC_INPUT 0.
    EXPECT_EQ(h.headRequests, QStringList{QStringLiteral("SET ADC_INPUT 0")});
    EXPECT_EQ(h.rules.readings().adcInput, AdcInput::Electrometer);
    EXPECT_EQ(h.adcReads, 5 + 1) << "five settle reads after the input switch, then the reading";
    h.clearRecord();
    // sessionReset returns the input to unknown, so the switch is requested again.
    h.rules.sessionReset();
    h.run(QStringLiteral("READ ELECTROMETER"));
    EXPECT_EQ(h.headRequests, QStringList{QStringLiteral("SET ADC_INPUT 0")});
}

struct SettlingCase {
    const char* name;
    // Once the listed values run out, the head answers adcDefault, which the test sets to 1000.
    std::vector<quint32> values; // the signal after the settling request; then it stays at 1000
    int expectedReads;
    double expectedAverage;
};

class SettlingTable : public ::testing::TestWithParam<SettlingCase> {};

TEST_P(SettlingTable, ReadsUntilSettledAndAveragesOnlyTheSettledValues) {
    const SettlingCase& c = GetParam();
    ReadingHarness h;
    h.electrometerInput();
    h.rules.settings.semOn = true;
    h.run(QStringLiteral("SET AVERAGING 3"));
    // Settling is requested once. The second reading shows it is used up after a single reading.
    h.run(QStringLiteral("SET TEMP_AUTO_SETTLING"));
    h.adcValues.assign(c.values.begin(), c.values.end());
    h.adcDefault = 1000;
    EXPECT_EQ(h.run(QStringLiteral("READ ELECTROMETER_RAW")), raw16(c.expectedAverage));
    EXPECT_EQ(h.adcReads, c.expectedReads);
    h.clearRecord();
    h.run(QStringLiteral("READ ELECTROMETER_RAW"));
    EXPECT_EQ(h.adcReads, 3) << "one request settles one reading";
}

// Returns n values rising by one from 100, a signal that never turns.
std::vector<quint32> rising(int n) {
    std::vector<quint32> values;
    for (int i = 0; i < n; ++i)
        values.push_back(quint32(100 + i));
    return values;
}

INSTANTIATE_TEST_SUITE_P(
    Readings, SettlingTable,
    ::testing::Values(
        // Up, down, up, down: the fifth value settles; it and the next two are averaged.
        SettlingCase{"TurnsBothWaysTwice", {100, 200, 100, 200, 100}, 7, 700},
        // Six equal steps settle at the seventh value.
        SettlingCase{"SixEqualSteps", {500, 500, 500, 500, 500, 500, 500}, 9, 2500.0 / 3},
        SettlingCase{"FiftyOneValues", rising(60), 53, 151}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadingRules, SettlingWindowIgnoresValuesAfterABigMassStep) {
    // With a 100 ms window and 7 ms per read, a 1.0 amu step above the 0.5 limit needs 15 reads
    // (14 × 7 = 98 is under 100). A 0.1 step needs one read.
    for (const auto& [jump, expectedReads] : {std::pair{1.0, 15}, std::pair{0.1, 1}}) {
        ReadingHarness h;
        h.electrometerInput();
        h.rules.settings.semOn = true;
        h.millisecondsPerRead = 7;
        h.run(QStringLiteral("SET SETTLING_TIME 100 0.5"));
        // The mass is set before SET MASS so that completion records a step of exactly the jump.
        h.instrument.mass = 10;
        h.run(QStringLiteral("SET MASS ") + formatNumber(QStringLiteral("%0.1f"), 10 + jump));
        h.run(QStringLiteral("READ ELECTROMETER_RAW"));
        EXPECT_EQ(h.adcReads, expectedReads) << "jump " << jump;
    }
}

TEST(ReadingRules, VoltageReadingIsMeasuredDownFromTwentyVolts) {
    // With the SEM on, the raw value is kept. Raw 0 reads 20 V and full scale reads 0 V.
    for (const auto& [raw, expected] : {std::pair{0u, 20.0}, std::pair{16777215u, 0.0}}) {
        ReadingHarness h;
        h.electrometerInput();
        h.rules.settings.semOn = true;
        h.adcDefault = raw;
        EXPECT_EQ(h.run(QStringLiteral("READ ELECTROMETER_VOLTAGE")),
                  formatNumber(QStringLiteral("%0.8e"), expected));
    }
}

TEST(ReadingRules, FaradayReadingOfZeroBytesIsFullScale) {
    ReadingHarness h;
    h.electrometerInput();
    // With the SEM off, a Faraday zero becomes full scale, 16777215.
    h.adcDefault = 0;
    EXPECT_EQ(h.run(QStringLiteral("READ ELECTROMETER_RAW")), raw16(16777215));
}

TEST(ReadingRules, UnitsWordsInAnyCase) {
    ReadingHarness h;
    h.run(QStringLiteral("SET UNITS pressure"));
    EXPECT_EQ(h.rules.settings.units, ReadingUnits::Pressure);
    h.run(QStringLiteral("SET UNITS AMPS"));
    EXPECT_EQ(h.rules.settings.units, ReadingUnits::Amps);
    // An unknown word leaves the previous units in place.
    h.run(QStringLiteral("SET UNITS furlongs"));
    EXPECT_EQ(h.rules.settings.units, ReadingUnits::Amps);
}

TEST(ReadingRules, PressureAlignmentAndItsDefault) {
    ReadingHarness h;
    h.run(QStringLiteral("SET PRESSURE_ALIGNMENT 2.5 -1"));
    EXPECT_EQ(h.rules.settings.pressureFactor, 2.5);
    EXPECT_EQ(h.rules.settings.pressureOffset, -1);
    // Without arguments, the alignment returns to factor 1 and offset 0.
    h.run(QStringLiteral("SET PRESSURE_ALIGNMENT"));
    EXPECT_EQ(h.rules.settings.pressureFactor, 1);
    EXPECT_EQ(h.rules.settings.pressureOffset, 0);
}

TEST(ReadingRules, SessionResetRestoresTheSessionValues) {
    ReadingHarness h;
    h.electrometerInput();
    h.run(QStringLiteral("SET AVERAGING 7"));
    // The trailing Auto turns auto-settling on, which the reset must turn off again.
    h.run(QStringLiteral("SET SETTLING_TIME 50 0.2 Auto"));
    h.run(QStringLiteral("SET PRESSURE_ALIGNMENT 3 4"));
    EXPECT_TRUE(h.rules.readings().autoSettling);
    h.rules.sessionReset();
    EXPECT_EQ(h.rules.readings().averaging(), 1);
    EXPECT_FALSE(h.rules.readings().autoSettling);
    EXPECT_EQ(h.rules.readings().adcInput, AdcInput::Unknown);
    EXPECT_EQ(h.rules.settings.pressureFactor, 1);
    EXPECT_EQ(h.rules.settings.pressureOffset, 0);
}

TEST(ReadingRules, SemVoltageAtAMassQueuesSettleReads) {
    ReadingHarness h;
    h.instrument.mass = 28;
    TTarnCommand* sem = h.context.commands.addInternal(QStringLiteral("SET SEM_VOLTAGE 1500"));
    // Translated and completed by hand so the queue can be inspected before any pump runs. The SEM
    // command stays at index 0.
    translateCommand(h.context.commands, *sem);
    QString answer = QStringLiteral("OK");
    ASSERT_TRUE(h.rules.complete(*sem, answer, h.context));
    // Completing at mass 28 queues two settle reads after it, one repeated once and one repeated
    // five times, and leaves one settle request pending.
    ASSERT_EQ(h.context.commands.count(), 3);
    EXPECT_EQ(h.context.commands.commandAt(1)->RepeatCount, 1);
    EXPECT_EQ(h.context.commands.commandAt(2)->RepeatCount, 5);
    for (int i : {1, 2})
        EXPECT_TRUE(h.context.commands.commandAt(i)->SettleRead);
    EXPECT_TRUE(h.rules.settings.semOn);
    EXPECT_EQ(h.rules.readings().pendingSettleRequests(), 1);
}

TEST(ReadingRules, HeadWithoutAdcValuesFailsTheReadingInsteadOfHanging) {
    ReadingHarness h;
    h.electrometerInput();
    // Every answer is one byte, too short to take. The reading must fail with '!' and empty the
    // queue instead of rereading until the pump's guard runs out.
    h.adcAnswerOverride = QByteArray("\x01", 1);
    EXPECT_TRUE(h.run(QStringLiteral("READ ELECTROMETER")).startsWith('!'));
    EXPECT_EQ(h.context.commands.count(), 0);
}

TEST(ReadingRules, StopTakesTheReadingsSoFarAsComplete) {
    ReadingHarness h;
    h.electrometerInput();
    h.rules.readings().setAveraging(10);
    h.rules.readings().addValue(5);
    EXPECT_FALSE(h.rules.readings().isComplete());
    // The harness constructor's watchStops makes a queued STOP mark the readings complete with 1
    // of 10 values.
    h.context.commands.addInternal(QStringLiteral("STOP"));
    EXPECT_TRUE(h.rules.readings().isComplete());
}

TEST(ReadingRules, SpikeIsReadAgainFromTheMiddle) {
    ReadingHarness h;
    h.electrometerInput();
    h.rules.settings.semOn = true;
    h.context.debugSettings.SpikeCompensation = true;
    h.adcDefault = 1000;
    // The first reading sets the level at 1000, so the next reading's 5,000,000 counts as a jump.
    h.run(QStringLiteral("READ ELECTROMETER_RAW"));
    h.clearRecord();
    h.adcValues = {5'000'000};
    h.adcDefault = 5'000'000;
    h.run(QStringLiteral("READ ELECTROMETER_RAW"));
    // Each reread starts from the middle of the jump, so four reads close in on the new level.
    EXPECT_EQ(h.adcReads, 4);
}

TEST(ReadingRules, ReadingsTableKeepsABoundedNumberOfRows) {
    ReadingsTable table;
    // Adding maxRows + 2 rows checks that old rows are dropped and the newest is kept last.
    for (int i = 0; i <= ReadingsTable::maxRows + 1; ++i)
        table.add({QString::number(i)});
    EXPECT_LE(int(table.allRows().size()), ReadingsTable::maxRows + 1);
    EXPECT_EQ(table.allRows().back().first(), QString::number(ReadingsTable::maxRows + 1));
}

TEST(ReadingRules, TableRowForACompletedReadingInServiceMode) {
    ReadingHarness h;
    h.electrometerInput();
    h.rules.settings.semOn = true;
    h.rules.settings.semVoltage = 1500;
    // Rows are logged only with this debug flag on and the instrument in service mode.
    h.context.debugSettings.LogReadingsinTable = true;
    h.adcDefault = 0x800000;
    h.run(QStringLiteral("READ ELECTROMETER"));
    EXPECT_TRUE(h.rules.table.allRows().empty()) << "outside service mode";
    h.instrument.service = true;
    h.instrument.mass = 28;
    h.run(QStringLiteral("READ ELECTROMETER"));
    ASSERT_EQ(h.rules.table.allRows().size(), 1u);
    const QStringList row = h.rules.table.allRows().front();
    ASSERT_EQ(row.size(), ReadingsTable::columnCount);
    // The eight columns after the first show the raw value in hex, gain "10G", SEM voltage 1500
    // and mass "28.00" at two decimals.
    EXPECT_EQ(row.mid(1, 8),
              (QStringList{"800000", "10.000001", "10G", "", "1500", "0", "28.00", "0"}));
}
} // namespace
