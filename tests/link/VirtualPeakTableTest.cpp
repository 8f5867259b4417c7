/*
 * Tests the simulated peak table and the readings built from it. The table loads lines of
 * "mass,intensity", refuses bad files with exact messages, and finds the peak nearest to a mass
 * within a small tolerance. simulatedReading combines a peak, the gain index, optional slow
 * modulation and random noise above a floor. virtualReadingInUnits converts a reading into display
 * units against the table's full scale. tableOf puts peaks straight into a table without parsing a
 * file, and the random helpers make every noise draw predictable.
 */
#include "link/VirtualPeakTable.h"

#include "base/TarnError.h"
#include "support/TempDataDir.h"

#include <gtest/gtest.h>
#include <memory>

namespace {

RandomSource fixedRandom(double value) {
    return [value] { return value; };
}

// Gives the values in turn, then repeats the last one.
RandomSource randomSequence(std::vector<double> values) {
    // The counter sits behind a shared pointer because the lambda is const and cannot advance a
    // plain captured value. Copies of the source also share the position this way.
    auto next = std::make_shared<std::size_t>(0);
    return [values, next] { return values[std::min((*next)++, values.size() - 1)]; };
}

QString loadError(const QByteArray& content) {
    TempDataDir dir;
    dir.write(QStringLiteral("virtualscan.csv"), content);
    VirtualPeakTable table;
    try {
        table.loadIfEmpty(dir.file(QStringLiteral("virtualscan.csv")));
    } catch (const TarnError& error) {
        // A failed load must leave no partial table behind, neither peaks nor a full scale.
        EXPECT_TRUE(table.isEmpty()) << "a failed load keeps no peaks";
        EXPECT_FALSE(table.fullScale().has_value());
        return error.message();
    }
    return QStringLiteral("(loaded)");
}

VirtualPeakTable tableOf(std::vector<VirtualPeak> peaks) {
    VirtualPeakTable table;
    table.setPeaks(std::move(peaks));
    return table;
}

TEST(VirtualPeakTableLoad, MissingFileIsNamed) {
    TempDataDir dir;
    VirtualPeakTable table;
    try {
        table.loadIfEmpty(dir.file(QStringLiteral("virtualscan.csv")));
        FAIL() << "no error";
    } catch (const TarnError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Unable to locate virtualscan.csv"));
    }
    EXPECT_TRUE(table.isEmpty());
}

struct BadFileCase {
    const char* label;
    QByteArray content;
    QString message;
};

void PrintTo(const BadFileCase& c, std::ostream* out) {
    *out << c.label;
}

class VirtualPeakTableBadFile : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(VirtualPeakTableBadFile, IsRefusedWithItsMessage) {
    EXPECT_EQ(loadError(GetParam().content), GetParam().message);
}

QString notANumber(const QString& field, int line) {
    return QStringLiteral("LocalStrToFloat failed for %1\r\n\r\nLine %2 of virtualscan.csv: not a "
                          "valid number")
        .arg(field)
        .arg(line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VirtualPeakTableBadFile,
    ::testing::Values(
        BadFileCase{"text intensity", "1,2e-12\n\n28,abc\n", notANumber("abc", 3)},
        BadFileCase{"no comma", "28 1e-12\n", notANumber("28 1e-12", 1)},
        BadFileCase{"no intensity", "28,\n", notANumber("", 1)},
        BadFileCase{"three fields", "28,1e-12,5\n", notANumber("1e-12,5", 1)},
        BadFileCase{"decimal comma", "28,5;1\n", notANumber("5;1", 1)},
        BadFileCase{"overflow", "28,1e999\n", notANumber("1e999", 1)},
        BadFileCase{"binary", QByteArray("\x01\x02\x00,5\n", 6), notANumber("???", 1)},
        BadFileCase{"long garbage", QByteArray(100, 'x') + ",1\n",
                    notANumber(QString(40, 'x') + "...", 1)},
        BadFileCase{"empty", "", "virtualscan.csv holds no peaks"},
        BadFileCase{"blank lines only", " \r\n\n\t\n", "virtualscan.csv holds no peaks"},
        BadFileCase{"too large", QByteArray(VirtualPeakTable::maxFileBytes + 1, '\n'),
                    "virtualscan.csv is larger than 4194304 bytes"}));

TEST(VirtualPeakTableLoad, ReadsLooseLayoutAndSortsByMass) {
    TempDataDir dir;
    // A byte-order mark, padding around fields, CRLF endings, blank lines, a last line without a
    // newline and a negative intensity are all accepted. The full scale is the largest intensity,
    // 2e-10.
    dir.write(QStringLiteral("virtualscan.csv"),
              "\xEF\xBB\xBF  28 , 6.0E-11 \r\n\r\n2,3e-11\r\n  18.0,2e-10\n44,-1e-13");
    VirtualPeakTable table;
    table.loadIfEmpty(dir.file(QStringLiteral("virtualscan.csv")));
    ASSERT_EQ(table.peaks().size(), 4u);
    const std::vector<double> masses{2, 18, 28, 44};
    for (std::size_t i = 0; i < masses.size(); ++i)
        EXPECT_EQ(table.peaks()[i].mass, masses[i]);
    EXPECT_EQ(table.fullScale(), 2e-10);
}

TEST(VirtualPeakTableLoad, KeepsLoadedPeaksAndRetriesAfterAFailure) {
    TempDataDir dir;
    const QString path = dir.file(QStringLiteral("virtualscan.csv"));
    VirtualPeakTable table;
    dir.write(QStringLiteral("virtualscan.csv"), "28,x\n");
    // The failed load leaves the table empty, so the next call loads again. After a success, later
    // calls keep the loaded peaks and ignore the changed file.
    EXPECT_THROW(table.loadIfEmpty(path), TarnError);

    dir.write(QStringLiteral("virtualscan.csv"), "28,1e-11\n");
    table.loadIfEmpty(path);
    dir.write(QStringLiteral("virtualscan.csv"), "40,5e-12\n");
    table.loadIfEmpty(path);
    ASSERT_EQ(table.peaks().size(), 1u);
    EXPECT_EQ(table.peaks()[0].mass, 28);
}

struct NearestCase {
    double mass;
    std::optional<double> peakMass;
};

void PrintTo(const NearestCase& c, std::ostream* out) {
    *out << "mass " << c.mass;
}

class VirtualPeakTableNearest : public ::testing::TestWithParam<NearestCase> {};

TEST_P(VirtualPeakTableNearest, FindsThePeakWithinTolerance) {
    const VirtualPeakTable table = tableOf({{2, 1}, {17, 2}, {18, 3}, {28, 4}, {28.3, 5}, {44, 6}});
    const std::optional<VirtualPeak> peak = table.nearestPeak(GetParam().mass);
    ASSERT_EQ(peak.has_value(), GetParam().peakMass.has_value());
    if (peak) {
        EXPECT_EQ(peak->mass, *GetParam().peakMass);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VirtualPeakTableNearest,
    ::testing::Values(NearestCase{18, 18}, NearestCase{17.95, 18}, NearestCase{17.9, 18},
                      NearestCase{28.1, 28}, NearestCase{28.2, 28.3}, NearestCase{27.85, {}},
                      NearestCase{28.15, {}}, NearestCase{1.9, 2}, NearestCase{1.85, {}},
                      NearestCase{44.1, 44}, NearestCase{44.15, {}}, NearestCase{0, {}},
                      NearestCase{1000, {}}, NearestCase{-5, {}}, NearestCase{30, {}}));

TEST(VirtualPeakTableNearest, WorksForOnePeakAndRepeatedMasses) {
    EXPECT_EQ(tableOf({{40, 1}}).nearestPeak(40.05)->mass, 40);
    EXPECT_FALSE(tableOf({{40, 1}}).nearestPeak(39.8).has_value());
    const VirtualPeakTable same = tableOf({{40, 1}, {40, 2}, {40, 3}});
    ASSERT_TRUE(same.nearestPeak(40).has_value());
    // Among peaks with equal masses the first one given wins.
    EXPECT_EQ(same.nearestPeak(40)->intensity, 1) << "the first of equal masses";
}

TEST(VirtualPeakTableNearest, FindsPeaksOfAnUnsortedFile) {
    // setPeaks is given the peaks out of mass order, and lookups must still find them.
    const VirtualPeakTable table = tableOf({{44, 1}, {2, 2}, {28, 3}, {18, 4}});
    EXPECT_EQ(table.nearestPeak(18)->intensity, 4);
    EXPECT_EQ(table.nearestPeak(2)->intensity, 2);
}

struct GainCase {
    int gainIndex;
    double factor;
};

void PrintTo(const GainCase& c, std::ostream* out) {
    *out << "gain index " << c.gainIndex;
}

class SimulatedReadingGain : public ::testing::TestWithParam<GainCase> {};

TEST_P(SimulatedReadingGain, ScalesByTheGainWithinOnePercent) {
    const VirtualPeakTable table = tableOf({{28, 2e-12}});
    const ReadingConditions at28{28, GetParam().gainIndex, false, 0};
    const double expected = 2e-12 * GetParam().factor;
    // The expected noise factor runs from 0.99 at a draw of 0 through 1.0 at 0.5 up to just under
    // 1.01. Gain indexes 0 to 3 multiply by 1000, 100, 10 and 1. Index -1 is treated like 0 and
    // index 9 like 3.
    EXPECT_DOUBLE_EQ(simulatedReading(table, at28, fixedRandom(0)), expected * 0.99);
    EXPECT_DOUBLE_EQ(simulatedReading(table, at28, fixedRandom(0.5)), expected);
    EXPECT_LT(simulatedReading(table, at28, fixedRandom(0.9999999)), expected * 1.01);
}

INSTANTIATE_TEST_SUITE_P(Cases, SimulatedReadingGain,
                         ::testing::Values(GainCase{0, 1000}, GainCase{1, 100}, GainCase{2, 10},
                                           GainCase{3, 1}, GainCase{-1, 1000}, GainCase{9, 1}));

TEST(SimulatedReading, OffPeakAndEmptyTableReadTheFloor) {
    const VirtualPeakTable table = tableOf({{28, 2e-12}});
    // The floor of 1e-14 is not scaled by the gain. A peak that falls below it after scaling, such
    // as 1e-20, also reads the floor.
    EXPECT_EQ(simulatedReading(table, {28.15, 0, false, 0}, fixedRandom(0.9)), 1e-14);
    EXPECT_EQ(simulatedReading(VirtualPeakTable(), {28, 0, false, 0}, fixedRandom(0.9)), 1e-14);
    EXPECT_EQ(simulatedReading(tableOf({{28, 1e-20}}), {28, 3, false, 0}, fixedRandom(0.9)), 1e-14);
}

TEST(SimulatedReading, TrendModulatesSlowlyWithFreshNoise) {
    const VirtualPeakTable table = tableOf({{28, 1e-9}});
    // One whole day is a multiple of the 20 s period: the modulation is at its start, 0.9.
    EXPECT_DOUBLE_EQ(simulatedReading(table, {28, 3, true, 1.0}, fixedRandom(0.5)), 0.9e-9);
    // Adds 5000.5 ms, about a quarter of the 20 s period, to day 1, where the modulation reaches
    // 1.1 instead of 0.9.
    const double quarter = 1.0 + 5000.5 / 86400000.0;
    EXPECT_NEAR(simulatedReading(table, {28, 3, true, quarter}, fixedRandom(0.5)), 1.1e-9, 1e-14);
    // With the draws 0.5 then 1.0 the result is one percent above the trend value, so the noise
    // comes from a draw after the first one.
    EXPECT_DOUBLE_EQ(simulatedReading(table, {28, 3, true, 1.0}, randomSequence({0.5, 1.0})),
                     0.9e-9 * 1.01);
}

TEST(SimulatedReading, TrendStillModulatesTheFloor) {
    // Modulation applies to the floor as well, so 1e-14 at the period start reads 0.9e-14.
    EXPECT_DOUBLE_EQ(simulatedReading(VirtualPeakTable(), {28, 3, true, 1.0}, fixedRandom(0.5)),
                     0.9e-14);
}

struct UnitsCase {
    ReadingUnits units;
    double reading;
    std::optional<double> expected;
};

void PrintTo(const UnitsCase& c, std::ostream* out) {
    *out << "units " << int(c.units) << " reading " << c.reading;
}

class VirtualUnits : public ::testing::TestWithParam<UnitsCase> {};

TEST_P(VirtualUnits, ConvertsRelativeToFullScale) {
    const std::optional<double> value =
        virtualReadingInUnits(GetParam().reading, GetParam().units, 2e-10);
    ASSERT_TRUE(value.has_value());
    EXPECT_DOUBLE_EQ(*value, *GetParam().expected);
}

// With a full scale of 2e-10, raw counts are 8388608 plus 8388608 times the reading over full
// scale, capped at 16777215. So 1e-10 gives 12582912, and 2e-10 and 8e-10 both give 16777215.
// Volts use 20 times the fraction, amps multiply by 1000 and pressure is unchanged. Readings of 1
// and above pass through unchanged in percentage, raw and amps.
INSTANTIATE_TEST_SUITE_P(Cases, VirtualUnits,
                         ::testing::Values(UnitsCase{ReadingUnits::Raw, 1e-10, 12582912},
                                           UnitsCase{ReadingUnits::Raw, 2e-10, 16777215},
                                           UnitsCase{ReadingUnits::Raw, 8e-10, 16777215},
                                           UnitsCase{ReadingUnits::Raw, 0, 8388608},
                                           UnitsCase{ReadingUnits::Percentage, 1e-10, 50},
                                           UnitsCase{ReadingUnits::Volts, 1e-10, 10},
                                           UnitsCase{ReadingUnits::Amps, 1e-10, 1e-7},
                                           UnitsCase{ReadingUnits::Pressure, 1e-10, 1e-10},
                                           UnitsCase{ReadingUnits::Percentage, 1, 1},
                                           UnitsCase{ReadingUnits::Raw, 3.5, 3.5},
                                           UnitsCase{ReadingUnits::Amps, 1.5, 1.5}));

TEST(VirtualUnits, WithoutFullScaleOnlyAbsoluteUnitsAnswer) {
    // A full scale that is zero, negative or absent gives no value for raw, percentage or volts.
    // Amps and pressure need no full scale.
    for (const double fullScale : {0.0, -1.0}) {
        EXPECT_FALSE(virtualReadingInUnits(1e-14, ReadingUnits::Raw, fullScale));
        EXPECT_FALSE(virtualReadingInUnits(1e-14, ReadingUnits::Percentage, fullScale));
    }
    EXPECT_FALSE(virtualReadingInUnits(1e-14, ReadingUnits::Volts, std::nullopt));
    EXPECT_DOUBLE_EQ(*virtualReadingInUnits(1e-14, ReadingUnits::Amps, std::nullopt), 1e-11);
    EXPECT_DOUBLE_EQ(*virtualReadingInUnits(1e-14, ReadingUnits::Pressure, std::nullopt), 1e-14);
}

TEST(VirtualPeakTableShipped, LoadsAsAResidualGasSpectrum) {
    VirtualPeakTable table;
    table.loadIfEmpty(QStringLiteral(TARN_SOURCE_DATA "/virtualscan.csv"));
    const auto intensity = [&](double mass) { return table.nearestPeak(mass)->intensity; };
    // The shipped file must put its largest peak at mass 18 and must hold a shoulder point at 28.3
    // below the peak at 28. It must have no peak within reach of mass 25.
    EXPECT_EQ(table.fullScale(), intensity(18)) << "water leads an unbaked chamber";
    EXPECT_GT(intensity(28), intensity(32));
    EXPECT_GT(intensity(18), intensity(17));
    EXPECT_GT(intensity(40), intensity(20));
    EXPECT_GT(intensity(44), intensity(12));
    EXPECT_GT(intensity(2), 0);
    EXPECT_GT(intensity(28), intensity(28.3)) << "peaks have a shape";
    EXPECT_FALSE(table.nearestPeak(25).has_value());
}

} // namespace
