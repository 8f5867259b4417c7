// Autorange: which setting a reading's value asks for, and what it queues.
#include "measure/Autorange.h"
#include "GainTestContext.h"
#include "measure/GainControl.h"

#include <gtest/gtest.h>

namespace {
// Equals 2^24 - 1. As the high threshold, it means only a reading at exactly this value counts as
// an overload.
constexpr double fullScale = 16777215.0;
// The SEM voltage of every entry and setting, except where a case shifts it by one to show that
// other voltages are ignored.
constexpr int sem = 1200;
// In the cases below, a first value of 999 counts as weak and 1000 does not, so this floor minimum
// is the dividing line.
constexpr double floorMinimum = 1000;
// Amplifier gain indexes in the same order as AmpGain, 100G being 0 and 100M being 3.
enum { g100G, g10G, g1G, g100M };
using Change = AutorangeDecision::Change;

// Turns autorange on with both amplifier and DSP switching allowed and leaves every other field at
// its default.
TAutoRange activated() {
    TAutoRange settings;
    settings.on = settings.amplifierSwitching = settings.dspSwitching = true;
    return settings;
}

// A reading that passes every gate: commands are allowed, it is the first value, and the settle
// read and ADC input keep their defaults.
AutorangeReading firstValue(double value) {
    AutorangeReading reading;
    reading.commandAllowed = true;
    reading.count = 1;
    reading.lastValue = value;
    reading.referenceFloorMinimum = floorMinimum;
    return reading;
}

TEST(Autorange, DecidesFromTheFirstValueAndTheAlignmentEntries) {
    // Autorange moves only to a setting that has an alignment entry at the reading's SEM voltage,
    // so each table decides which neighbours exist.
    TGainAlignment at1G; // neighbours of 1G at DSP gain 3 only
    at1G.setEntry({sem, g10G, 3, 1, 0});
    at1G.setEntry({sem, g100M, 3, 1, 0});
    TGainAlignment dspOnly; // at 1G only DSP gain 1
    dspOnly.setEntry({sem, g1G, 1, 1, 0});
    TGainAlignment everything;
    for (int gain = 0; gain < 4; ++gain)
        for (int dsp = 0; dsp <= 4; ++dsp)
            everything.setEntry({quint16(sem), quint8(gain), quint8(dsp), 1, 0});

    // The start for most cases: 1G at DSP gain 3.
    const AutorangeSetting at1GDsp3{sem, g1G, 3, 2000};
    // In these cases a first value of 0 is an overload. In a decision, -1 marks the gain or DSP
    // field that stays unchanged, and the last flag is true for a change taken from the reading
    // itself. Given the choice, an overload lowers the DSP gain before the amplifier, a weak value
    // raises the amplifier before the DSP gain, and 100G is never chosen.
    const struct {
        const char* name;
        TAutoRange settings;
        AutorangeReading reading;
        AutorangeSetting setting;
        const TGainAlignment& alignment;
        AutorangeDecision expected;
    } cases[] = {
        {"overload at 1G goes to 100M",
         activated(),
         firstValue(0),
         at1GDsp3,
         at1G,
         {Change::Amplifier, g100M, -1, true}},
        {"weak at 1G goes to 10G",
         activated(),
         firstValue(999),
         at1GDsp3,
         at1G,
         {Change::Amplifier, g10G, -1, true}},
        {"a value between changes nothing", activated(), firstValue(1000), at1GDsp3, at1G, {}},
        {"overload lowers the DSP gain first",
         activated(),
         firstValue(0),
         at1GDsp3,
         dspOnly,
         {Change::Dsp, -1, 1, true}},
        {"weak raises the amplifier before the DSP gain",
         activated(),
         firstValue(5),
         at1GDsp3,
         everything,
         {Change::Amplifier, g10G, -1, true}},
        {"never to 100G",
         activated(),
         firstValue(5),
         {sem, g10G, 3, 2000},
         everything,
         {Change::Dsp, -1, 4, true}},
        {"weak at 10G and DSP 4 has nowhere to go",
         activated(),
         firstValue(5),
         {sem, g10G, 4, 2000},
         everything,
         {}},
        {"an overload never moves to a more sensitive setting",
         activated(),
         firstValue(0),
         {sem, g100M, 1, 2000},
         everything,
         {}},
        {"other SEM voltages do not count",
         activated(),
         firstValue(0),
         {sem + 1, g1G, 3, 2000},
         at1G,
         {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decideAutorange(c.settings, c.reading, c.setting, c.alignment), c.expected)
            << c.name;
}

// Only the first value is checked. A later value still switches if it reaches full scale and full
// scale is the high threshold, which moves 1G to 100M here.
TEST(Autorange, ChecksOnlyTheFirstValueOrAFullScaleOne) {
    TGainAlignment alignment;
    alignment.setEntry({sem, g100M, 3, 1, 0});
    const AutorangeSetting at1G{sem, g1G, 3, 2000};
    TAutoRange overloadAtFullScale = activated();
    overloadAtFullScale.highThreshold = fullScale;

    AutorangeReading second = firstValue(fullScale);
    second.count = 2;
    AutorangeReading secondLow = firstValue(0);
    secondLow.count = 2;
    AutorangeReading settle = firstValue(0);
    settle.settleRead = true;
    AutorangeReading notAllowed = firstValue(0);
    notAllowed.commandAllowed = false;
    AutorangeReading otherInput = firstValue(0);
    otherInput.adcInput = 1;
    TAutoRange off = activated();
    off.on = false;
    TAutoRange onWithoutSwitching;
    onWithoutSwitching.on = true; // SET AUTORANGE ON alone

    // A second value at full scale still moves 1G to 100M, since the high threshold is set to full
    // scale.
    EXPECT_EQ(decideAutorange(overloadAtFullScale, second, at1G, alignment).gainIndex, g100M);
    const struct {
        const char* name;
        TAutoRange settings;
        AutorangeReading reading;
    } unchanged[] = {
        {"second value", activated(), secondLow},
        {"settle read", activated(), settle},
        {"not allowed", activated(), notAllowed},
        {"ADC input 1", activated(), otherInput},
        {"off", off, firstValue(0)},
        {"no switching", onWithoutSwitching, firstValue(0)},
    };
    for (const auto& c : unchanged)
        EXPECT_EQ(decideAutorange(c.settings, c.reading, at1G, alignment).change, Change::None)
            << c.name;
}

TEST(Autorange, APredictionAloneChangesTheSettingAfterTheReading) {
    TGainAlignment alignment;
    alignment.setEntry({sem, g100M, 3, 1, 0});
    TAutoRange predictive = activated();
    predictive.predictive = true;
    predictive.highThreshold = 10000000;
    AutorangeReading rising = firstValue(6000000); // predicted 2A - L = 11000000
    // With the reset average as L, 2 x 6000000 - 1000000 = 11000000, which is above the high
    // threshold of 10000000 even though the value itself is not.
    rising.resetAverage = 1000000;
    const AutorangeDecision decision =
        decideAutorange(predictive, rising, {sem, g1G, 3, 2000}, alignment);
    // The last flag is false, so the change follows the reading instead of repeating it.
    EXPECT_EQ(decision, (AutorangeDecision{Change::Amplifier, g100M, -1, false}));
    rising.lastMassStep = 0.5; // a big mass step makes the prediction meaningless
    EXPECT_EQ(decideAutorange(predictive, rising, {sem, g1G, 3, 2000}, alignment).change,
              Change::None);
}

// Sets up a queue of a sent reading step placed before an internal READ ELECTROMETER. Autorange is
// active at 1G with TGD 1 3 2000, and readings resets are counted.
class AutorangeQueue : public ::testing::Test {
protected:
    void SetUp() override {
        control.setAutorangeActive(true);
        control.gainIndex = g1G;
        control.tgd = {1, 3, 2000};
        control.resetReadings = [this] { ++resets; };
        context.commands.addInternal(QStringLiteral("READ ELECTROMETER"));
        step =
            context.commands.insertKindBefore(CommandKind::ReadingStep, context.commands.current());
        step->State = CommandState::Sent;
        step->AutorangeAllowed = true;
    }
    AutorangeReading reading(double value) const { return firstValue(value); }

    GainTestContext context;
    TGainControl control;
    TTarnCommand* step = nullptr;
    int resets = 0;
};

TEST_F(AutorangeQueue, AnOverloadPutsTheGainChangeInFrontAndRunsTheReadingAgain) {
    control.alignment.setEntry({sem, g10G, 3, 1, 0});
    control.alignment.setEntry({sem, g100M, 3, 1, 0});
    EXPECT_TRUE(control.autorange(*step, reading(0), sem, context));
    // The gain change and a settle step go in front of the reading step (the empty text). The step
    // is set back to New so it runs again, and the readings are reset once.
    EXPECT_EQ(context.queuedTexts(),
              (QStringList{"SET AMP_GAIN 100M", "<settle>", "", "READ ELECTROMETER"}));
    EXPECT_EQ(step->State, CommandState::New);
    EXPECT_EQ(resets, 1);

    // The inserted change, once done, tells a framed client the new setting.
    TTarnCommand& change = *context.commands.current();
    // The inserted command is translated before it completes. Completing it with OK stores gain
    // 100M and sends one notice naming the gain, the DSP factor x8 for gain 3, and the decimation.
    translateCommand(context.commands, change);
    QString answer = QStringLiteral("OK");
    ASSERT_TRUE(control.complete(change, answer, context));
    EXPECT_EQ(control.gainIndex, g100M);
    EXPECT_EQ(context.notices, QStringList{"G: 100M x8 2000d 0V"});
}

TEST_F(AutorangeQueue, ADspChangeKeepsTheDecimationAndTurboPlusGainIsFour) {
    control.gainIndex = g10G;
    control.tgd = {1, 3, 1500};
    control.alignment.setEntry({sem, g10G, 1, 1, 0});
    EXPECT_TRUE(control.autorange(*step, reading(0), sem, context));
    // Lowering the DSP gain from 3 to 1 sets turbo to 3, so turbo plus gain stays four, and the
    // decimation of 1500 is carried over.
    EXPECT_EQ(context.commands.current()->Text, QStringLiteral("SET TGD 3 1 1500 "));
}

TEST_F(AutorangeQueue, APredictedChangeFollowsTheReadingWhichCompletesNormally) {
    control.autoRange.predictive = true;
    control.autoRange.highThreshold = 10000000;
    control.alignment.setEntry({sem, g100M, 3, 1, 0});
    AutorangeReading rising = reading(6000000);
    rising.resetAverage = 1000000;
    // A predicted change returns false and leaves the step Sent. The change and settle are queued
    // after the reading, so the reading completes normally and nothing is reset.
    EXPECT_FALSE(control.autorange(*step, rising, sem, context));
    EXPECT_EQ(context.queuedTexts(),
              (QStringList{"", "SET AMP_GAIN 100M", "<settle>", "READ ELECTROMETER"}));
    EXPECT_EQ(step->State, CommandState::Sent);
    EXPECT_EQ(resets, 0);
}

TEST_F(AutorangeQueue, TheStepsOwnMarksDecide) {
    control.alignment.setEntry({sem, g100M, 3, 1, 0});
    // The step's own marks decide: either AutorangeAllowed cleared or SettleRead set blocks the
    // change, and the queue keeps its two commands.
    step->AutorangeAllowed = false;
    EXPECT_FALSE(control.autorange(*step, reading(0), sem, context));
    step->AutorangeAllowed = true;
    step->SettleRead = true;
    EXPECT_FALSE(control.autorange(*step, reading(0), sem, context));
    EXPECT_EQ(context.commands.count(), 2);
}

TEST_F(AutorangeQueue, WithoutNeighbouringEntriesNothingIsQueued) {
    // The alignment table is empty, so no neighbour exists for the overload to move to.
    EXPECT_FALSE(control.autorange(*step, reading(0), sem, context));
    EXPECT_EQ(context.commands.count(), 2);
}
} // namespace
