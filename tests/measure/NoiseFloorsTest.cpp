// Noise floors: measured once per gain and rate, answered from the cache, cleared and chosen.
#include "measure/NoiseFloors.h"
#include "formats/TextFormat.h"
#include "measure/ReadingHarness.h"

#include <gtest/gtest.h>

namespace {
// Each test gets a fresh harness set to read the electrometer with the SEM on, fed by a head whose
// noise alternates between 1000 and 1010.
class NoiseFloorsTest : public ::testing::Test {
protected:
    // Setting the input here skips the first-session ADC_INPUT switch, so the head requests list
    // only what the floor measurement sends. With the SEM on, intake keeps the raw values rather
    // than turning a Faraday zero into full scale.
    void SetUp() override {
        h.electrometerInput();
        h.rules.settings.semOn = true;
        noisyHead();
    }
    // Noise between 1000 and 1010: it turns both ways at once, so it settles at the fifth value.
    void noisyHead() {
        // Clearing first stops values left over from an earlier reading from coming first.
        // Refilling restarts the pattern at 1000 for each new measurement.
        h.adcValues.clear();
        for (int i = 0; i < 200; ++i)
            h.adcValues.push_back(i % 2 == 0 ? 1000 : 1010);
    }
    // The READ FLOORS reply is three values formatted with %e, so expected replies are built the
    // same way rather than written out.
    static QString floorsReply(double first, double second, double third) {
        return formatText(QStringLiteral("%e %e %e"), {first, second, third});
    }

    ReadingHarness h;
};

TEST_F(NoiseFloorsTest, ReadFloorsMeasuresOnceThenAnswersFromTheCache) {
    // The first value is 1000, the floor minimum. The third is 1010 − 1000 = 10, because the mass
    // is left at 0, below 2 amu, where the minimum is raised to the selected value.
    const QString expected = floorsReply(1000, 16777210, 10);
    EXPECT_EQ(h.run(QStringLiteral("READ FLOORS")), expected);
    EXPECT_EQ(h.headRequests, (QStringList{"SET MASS 5.7", "SET MASS 0", "SET AMP_GAIN 10G"}));
    // Four reads go to settling. The fifth value starts the 20 noise readings.
    EXPECT_EQ(h.adcReads, 4 + 20) << "settling, then the configured number of noise readings";
    EXPECT_EQ(h.rules.readings().averaging(), 1) << "the previous averaging is restored";
    ASSERT_EQ(h.floors.count(), 1);
    const TNoiseFloorData stored = h.floors.floorAt(0)->data;
    EXPECT_EQ(stored.MinNoise, 1000);
    // Twenty alternating readings, ten of 1000 and ten of 1010, give an average of 1005.
    EXPECT_EQ(stored.AverageNoise, 1005);
    EXPECT_EQ(stored.MaxNoise, 1010);
    // Gain 1 and rate 2 come from the TestInstrument defaults, which key the stored record.
    EXPECT_EQ(stored.Gain, 1);
    EXPECT_EQ(stored.Rate, 2);

    // With the counters at zero, the cached answer is proven by the absence of any head traffic.
    h.clearRecord();
    EXPECT_EQ(h.run(QStringLiteral("READ FLOORS")), expected);
    EXPECT_EQ(h.adcReads, 0);
    EXPECT_TRUE(h.headRequests.isEmpty());
    EXPECT_TRUE(h.context.logLines.contains(QStringLiteral("Cached noise floor found")));
}

TEST_F(NoiseFloorsTest, AnotherGainMeasuresItsOwnFloorAndKeepsTheFirst) {
    h.run(QStringLiteral("READ FLOORS"));
    // Completing SET AMP_GAIN sets the instrument's gain and calls gainChanged. That drops the
    // floor in use but keeps the stored record.
    h.run(QStringLiteral("SET AMP_GAIN 1G"));
    EXPECT_FALSE(h.floors.floorInUse()) << "a gain change drops the floor in use";
    noisyHead();
    h.clearRecord();
    h.run(QStringLiteral("READ FLOORS"));
    EXPECT_GT(h.adcReads, 0);
    ASSERT_EQ(h.floors.count(), 2);
    EXPECT_EQ(h.floors.floorAt(0)->data.Gain, 1);
    // Records stay in the order they were measured, so the first gain's floor remains at index 0.
    EXPECT_EQ(h.floors.floorAt(1)->data.Gain, 2);
}

TEST_F(NoiseFloorsTest, ClearFloorsEmptiesTheCacheSoTheNextReadMeasures) {
    h.run(QStringLiteral("READ FLOORS"));
    EXPECT_EQ(h.run(QStringLiteral("CLEAR FLOORS")), QStringLiteral("OK"));
    EXPECT_EQ(h.floors.count(), 0);
    EXPECT_FALSE(h.floors.floorInUse());
    noisyHead();
    h.clearRecord();
    h.run(QStringLiteral("READ FLOORS"));
    EXPECT_GT(h.adcReads, 0);
    EXPECT_EQ(h.floors.count(), 1);
}

// Each case gives a FLOORS_TYPE word, the reply's expected first and third values, and the combo
// index the instrument should be told.
struct TypeCase {
    const char* word;
    double firstValue;
    double spread; // below 2 amu the minimum is raised to the selected value too
    // −1 is the instrument's untouched default, so MEDIAN leaves the combo unchosen while still
    // replying OK. Its reply matches MIN.
    int comboIndex;
};

class FloorTypeTable : public NoiseFloorsTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(FloorTypeTable, FirstValueOfTheReplyFollowsTheType) {
    const TypeCase& c = GetParam();
    // Measuring first makes the type change act on a cached floor, not on a fresh measurement.
    h.run(QStringLiteral("READ FLOORS"));
    EXPECT_EQ(h.run(QStringLiteral("SET FLOORS_TYPE ") + c.word), QStringLiteral("OK"));
    EXPECT_EQ(h.instrument.chosenCombo, c.comboIndex);
    EXPECT_EQ(h.run(QStringLiteral("READ FLOORS")), floorsReply(c.firstValue, 16777210, c.spread));
}

// "avg" is given in lower case, so the type words match in any case. The spread is 1010 minus the
// larger of 1000 and the selected value.
INSTANTIATE_TEST_SUITE_P(NoiseFloors, FloorTypeTable,
                         ::testing::Values(TypeCase{"MAX", 1010, 0, 3}, TypeCase{"avg", 1005, 5, 2},
                                           TypeCase{"MIN", 1000, 10, 1}, TypeCase{"NONE", 0, 10, 0},
                                           TypeCase{"MEDIAN", 1000, 10, -1}),
                         [](const auto& info) { return std::string(info.param.word); });

// Combo indices run opposite to the enum: None is 0, Minimum 1, Average 2 and Maximum 3.
TEST(NoiseFloorTypes, ComboBoxListsTheTypesTheOtherWayRound) {
    for (const FloorType type :
         {FloorType::Maximum, FloorType::Average, FloorType::Minimum, FloorType::None})
        EXPECT_EQ(TNoiseFloors::floorTypeOfComboIndex(TNoiseFloors::comboIndexOf(type)), type);
    EXPECT_EQ(TNoiseFloors::floorTypeOfComboIndex(0), FloorType::None);
    EXPECT_EQ(TNoiseFloors::floorTypeOfComboIndex(1), FloorType::Minimum);
}

TEST_F(NoiseFloorsTest, FailedMeasurementStoresNoFloorAndFailsTheRequest) {
    // A one-byte answer is too short for the three-byte intake, so no noise reading is ever taken.
    h.adcAnswerOverride = QByteArray("\x01", 1);
    EXPECT_TRUE(h.run(QStringLiteral("READ FLOORS")).startsWith('!'));
    EXPECT_EQ(h.floors.count(), 0);
    // Even on failure, averaging is restored and the mass is still returned to 0.
    EXPECT_EQ(h.rules.readings().averaging(), 1);
    EXPECT_TRUE(h.headRequests.contains(QStringLiteral("SET MASS 0")));
}

TEST_F(NoiseFloorsTest, ReadingFarBelowTheFloorAboveTenAmuRemovesIt) {
    h.run(QStringLiteral("READ FLOORS"));
    // Above 10 amu, a reading below the minimum minus twice the spread (1000 − 2 × 10 = 980) marks
    // the floor implausible.
    h.run(QStringLiteral("SET MASS 11"));
    h.adcValues = {979}; // more than twice the spread of 10 below the minimum of 1000
    h.run(QStringLiteral("READ ELECTROMETER"));
    EXPECT_EQ(h.floors.count(), 0);
    EXPECT_FALSE(h.floors.floorInUse());
}

TEST_F(NoiseFloorsTest, VirtualHeadAnswersFromASilentFloor) {
    // A virtual head needs no head requests, stores nothing and replies with zero floor and
    // spread.
    h.context.virtualHead = true;
    EXPECT_EQ(h.run(QStringLiteral("READ FLOORS")), floorsReply(0, 16777210, 0));
    EXPECT_TRUE(h.headRequests.isEmpty());
    EXPECT_EQ(h.floors.count(), 0);
}

// Records are keyed by gain and rate. A second store with the same key replaces the record, here
// with MinNoise 7. A new rate adds a record, and removeFloor drops only its own key.
TEST(NoiseFloorStore, OneRecordPerGainAndRate) {
    TNoiseFloors floors;
    TNoiseFloorData floor;
    floor.Gain = 2;
    floor.Rate = 10;
    floor.MinNoise = 5;
    floors.storeFloor(floor);
    floor.MinNoise = 7;
    floors.storeFloor(floor);
    floor.Rate = 20;
    floors.storeFloor(floor);
    ASSERT_EQ(floors.count(), 2);
    EXPECT_EQ(floors.findFloor(2, 10)->MinNoise, 7);
    EXPECT_FALSE(floors.findFloor(1, 10));
    floors.removeFloor(2, 10);
    EXPECT_FALSE(floors.findFloor(2, 10));
    EXPECT_TRUE(floors.findFloor(2, 20));
}
} // namespace
