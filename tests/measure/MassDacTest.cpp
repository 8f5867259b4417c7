// The mass-to-DAC engine: the four DAC modes, the payload rules, and the mass commands run
// through a small pump over a real command queue.
#include "measure/MassDac.h"
#include "commands/HeadOperations.h"
#include "commands/TarnCommands.h"
#include "commands/Translation.h"
#include "config/ConfigRecords.h"
#include "formats/DateTimeFormat.h"
#include "formats/NumberFormat.h"
#include "formats/TextFormat.h"
#include "measure/MeasureContext.h"

#include "support/TestMeasureContext.h"
#include <QHash>
#include <QStringList>
#include <functional>

#include <gtest/gtest.h>
#include <vector>

namespace {

// Packs the payload back into 16-bit codes, high byte first, so bytes 0x0A 0x00 give 2560. A
// trailing odd byte is dropped.
std::vector<int> words(const QByteArray& bytes) {
    std::vector<int> result;
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
        result.push_back((quint8(bytes[i]) << 8) | quint8(bytes[i + 1]));
    return result;
}

using DacContext = TestMeasureContext;

// One request the pump saw going to the head, with its text, opcode and payload codes. The default
// opcode of -1 marks the empty request that last() gives when nothing was sent.
struct SentRequest {
    QString text;
    int opcode = -1;
    std::vector<int> codes;
};

// Runs the queue as the instrument's pump does for these commands; the head accepts every
// request. Reading steps take the value `peak` gives for the current mass.
class DacHarness {
public:
    // Every value the engine publishes through latestSet lands in `latest`. A later value under
    // the same name replaces the earlier one, so tests read the newest.
    DacHarness() {
        engine.latestSet = [this](const QString& name, const QString& value) {
            latest.insert(name, value);
        };
    }
    // Queues the text as an internal command and pumps until the queue is empty. It returns the
    // reply recorded under that command's id, or an empty string if none was recorded.
    QString run(const QString& text) {
        const quint64 id = context.commands.addInternal(text)->id();
        pump();
        return replies.value(id);
    }
    // Copies the last request, so it stays valid after `sent` grows or is cleared.
    SentRequest last() const { return sent.empty() ? SentRequest{} : sent.back(); }
    QStringList sentTexts() const {
        QStringList texts;
        for (const SentRequest& request : sent)
            texts << request.text;
        return texts;
    }

    DacContext context;
    TMassDacEngine engine;
    std::vector<SentRequest> sent;
    QHash<quint64, QString> replies;
    QHash<QString, QString> latest;
    // When false, the pump withholds complete() from SET RF_GAIN. The engine then never learns
    // that the range changed.
    bool rangeFollows = true; // SET RF_GAIN reaches the engine when it completes
    // The signal a reading step sees at a given mass. It is flat at zero unless a test installs a
    // peak shape.
    std::function<double(double)> peak = [](double) { return 0.0; };
    // The mass at each reading step, in order, so tests can check the path an autocentre walk
    // took.
    std::vector<double> readMasses;

private:
    // The guard stops a rule that keeps requeueing work from hanging the test. After 1000 turns it
    // records a failure instead.
    void pump() {
        for (int guard = 0; guard < 1000; ++guard) {
            // A null front means the queue is empty and the run is over.
            TTarnCommand* command = context.translatedFront();
            if (!command) return;
            // Commands that failed translation never reach the engine. They finish with the answer
            // translation left on them.
            if (command->State == CommandState::Error) {
                finish(*command, command->Answer);
                continue;
            }
            // Executions is raised before preExecute, as the instrument does, so the rules can see
            // how often this command has come round.
            ++command->Executions;
            // Handled leaves the command in the queue without finishing it. The rule may have put
            // other commands ahead of it, such as the range switch, and the loop takes those next.
            if (engine.preExecute(*command, context) == RuleResult::Handled) continue;
            // Reading steps never go to the head. The engine gets the peak value for the current
            // mass and may queue the next step of a walk, and the step finishes with an empty
            // reply.
            if (command->Kind == CommandKind::ReadingStep) {
                readMasses.push_back(engine.currentMass());
                engine.autocenterStep(peak(engine.currentMass()), *command, context);
                finish(*command, {});
                continue;
            }
            // Only commands with an opcode that are not already done count as sent. Rules that
            // answer locally therefore leave `sent` unchanged.
            if (command->State != CommandState::Done && command->Opcode >= 0)
                sent.push_back({command->Text, command->Opcode, words(command->Data)});
            QString answer = command->OkReply ? QStringLiteral("OK") : QString();
            // Every other command completes with "OK" or an empty answer. The engine can set
            // ErrorText there, which turns the reply into '!' followed by that text.
            if (rangeFollows || command->Kind != HeadOp::SetRFGain)
                engine.complete(*command, answer, context);
            if (!command->ErrorText.isEmpty()) answer = '!' + command->ErrorText;
            finish(*command, answer);
        }
        ADD_FAILURE() << "the queue did not run empty";
    }
    // Records the reply before removing the command, because the id must still be readable when
    // run() looks it up.
    void finish(TTarnCommand& command, const QString& answer) {
        replies.insert(command.id(), answer);
        context.commands.deleteAt(context.commands.indexOf(&command));
    }
};

// ---- the mass rules of the four modes

struct ModeCase {
    const char* name;
    DacMode mode;
    double mass;
    int rf;
    int dc;
};

class MassDacCalcTest : public ::testing::TestWithParam<ModeCase> {};

// calcDacs works only from the mode and the engine's coefficients or table; no queue is involved.
TEST_P(MassDacCalcTest, GivesTheModesCodes) {
    TMassDacEngine engine;
    engine.setDacMode(GetParam().mode);
    const DacPair pair = engine.calcDacs(GetParam().mass);
    EXPECT_EQ(pair.rf, GetParam().rf);
    EXPECT_EQ(pair.dc, GetParam().dc);
}

// TABLE mode starts on the default alignment: 0 amu -> RF 0, DC 2000; 500 amu -> 30000, 30000.
INSTANTIATE_TEST_SUITE_P(
    Modes, MassDacCalcTest,
    ::testing::Values(ModeCase{"TableInside", DacMode::Table, 10, 600, 2560},
                      ModeCase{"TableBelowPointEight", DacMode::Table, 0.5, 48, 2045},
                      ModeCase{"TablePastTheLastRow", DacMode::Table, 600, 36000, 35600},
                      ModeCase{"TableClampedHigh", DacMode::Table, 2000, 65535, 65535},
                      ModeCase{"ServerHigh", DacMode::Server, 10, 3000, 2000},
                      ModeCase{"ServerBelowDcFloor", DacMode::Server, 0.5, 150, 150},
                      ModeCase{"ServerNegative", DacMode::Server, -2, 0, 150},
                      ModeCase{"Instrument", DacMode::Instrument, 28, 2800, 980},
                      ModeCase{"InstrumentHalfToEven", DacMode::Instrument, 0.125, 12, 4},
                      ModeCase{"InstrumentClamped", DacMode::Instrument, 1000, 65535, 35000},
                      ModeCase{"NoneAsInstrument", DacMode::None, 44, 4400, 1540}),
    [](const auto& info) { return std::string(info.param.name); });

// With the changeover at 2, 1 amu lies in the low range and takes the low coefficients. Then the
// RF comes out at 2500 and the DC at 100. Once LowMassMult is zero, the ordinary 300 and 200 per
// amu apply again, giving 300 and 200.
TEST(MassDacTest, ServerModeBelowTheChangeoverUsesTheLowCoefficients) {
    TMassDacEngine engine;
    engine.setDacMode(DacMode::Server);
    engine.coefficients.LowMassChangeover = 2;
    engine.coefficients.LowDCMult = 100;
    EXPECT_EQ(engine.calcDacs(1), (DacPair{2500, 100}));
    engine.coefficients.LowMassMult = 0;
    EXPECT_EQ(engine.calcDacs(1), (DacPair{300, 200}));
}

// The text before === and the text after it each hold rows of mass, RF and DC. At 15 amu, halfway
// between the rows at 10 and 20, the codes are 1500 and 400. At 5 amu, the line through those same
// two rows extends below the first row and gives 500 and 200.
TEST(MassDacTest, TableInterpolatesAndExtrapolatesBelowTheFirstRow) {
    DacHarness h;
    EXPECT_EQ(
        h.run(QStringLiteral("SET DAC_ALIGNMENT 1 0 0===10 1000 300 20 2000 500 30 3000 800")),
        QStringLiteral("OK"));
    EXPECT_EQ(h.engine.calcDacs(15), (DacPair{1500, 400}));
    EXPECT_EQ(h.latest.value(QStringLiteral("calc_RF")),
              QStringLiteral("1000.00 -> 2000.00 = 1500"));
    EXPECT_EQ(h.engine.calcDacs(5), (DacPair{500, 200}));
}

// The tables stay empty until the first calculation needs them. The default alignment is then
// loaded into both the high and low tables, two rows each.
TEST(MassDacTest, EmptyTableLoadsTheDefaultAlignment) {
    TMassDacEngine engine;
    EXPECT_EQ(engine.lowTable().count(), 0);
    engine.calcDacs(10);
    EXPECT_EQ(engine.alignmentText(),
              QStringLiteral("0 0 2000 500 30000 30000===0 0 2000 500 30000 30000"));
    EXPECT_EQ(engine.highTable().count(), 2);
    EXPECT_EQ(engine.lowTable().count(), 2);
}

// In Instrument mode 10.001 and 10.004 amu both round to RF 1000 and DC 350, so they match. A step
// of 0.01 amu changes RF to 1001. Zero masses never match, even with themselves.
TEST(MassDacTest, SameDacCodesNeedsPositiveMassesWithEqualCodes) {
    TMassDacEngine engine;
    engine.setDacMode(DacMode::Instrument);
    EXPECT_TRUE(engine.sameDacCodes(10.001, 10.004));
    EXPECT_FALSE(engine.sameDacCodes(10, 10.01));
    EXPECT_FALSE(engine.sameDacCodes(0, 0));
}

// ---- the payload

struct PayloadCase {
    const char* name;
    DacRequest request;
    DacOptions options;
    DcAlignment alignment;
    std::vector<int> codes; // DAC1, DAC2, DAC3, RF[, mass code]
};

class MassDacPayloadTest : public ::testing::TestWithParam<PayloadCase> {};

// The alignment is passed as a copy because buildDacPayload may rewrite it, as the
// broken-alignment test shows.
TEST_P(MassDacPayloadTest, BuildsTheCodes) {
    DcAlignment alignment = GetParam().alignment;
    const DacPayload payload = buildDacPayload(GetParam().request, GetParam().options, alignment);
    EXPECT_EQ(words(payload.bytes), GetParam().codes);
    EXPECT_TRUE(payload.alignmentError.isEmpty());
}

DcAlignment direct(double d, double e) {
    DcAlignment a;
    a.d = d;
    a.e = e;
    return a;
}
DcAlignment twoLine(double m0, double o0, double m1, double o1) {
    // The last two fields are the direct multiplier 1 and offset 0, so only the two lines differ
    // from identity.
    return {m0, o0, m1, o1, 1, 0};
}

INSTANTIATE_TEST_SUITE_P(
    Rules, MassDacPayloadTest,
    ::testing::Values(
        PayloadCase{"Plain", {200, 200, 0, 1, 100, 32768}, {}, {}, {200, 200, 32768, 100}},
        // 1 V of bias is 546.125 codes, taken off rod pair 0 and added to rod pair 1.
        PayloadCase{"PoleBias", {1000, 1000, 1, 1, 100, 7}, {}, {}, {454, 1546, 7, 100}},
        PayloadCase{"BiasClampsAtZero", {200, 200, 1, 1, 100, 7}, {}, {}, {0, 746, 7, 100}},
        PayloadCase{"IgnoreRf", {200, 200, 0, 1, 100, 7}, {true}, {}, {200, 200, 7, 0}},
        PayloadCase{"IgnoreDc", {200, 300, 0, 1, 100, 7}, {false, true}, {}, {0, 0, 7, 100}},
        PayloadCase{"Direct", {200, 200, 0, 1, 100, 7}, {}, direct(2, 5), {200, 405, 7, 100}},
        PayloadCase{
            "TwoLine", {200, 200, 0, 1, 100, 7}, {}, twoLine(2, 0, 1, 100), {200, 300, 7, 100}},
        PayloadCase{"FirstMultiplierOne",
                    {200, 200, 0, 1, 100, 7},
                    {},
                    twoLine(1, 5, 1, 0),
                    {200, 200, 7, 100}},
        PayloadCase{"AlignmentSwitchedOff",
                    {200, 200, 0, 1, 100, 7},
                    {false, false, false},
                    direct(2, 5),
                    {200, 200, 7, 100}},
        PayloadCase{"RfOnly",
                    {200, 300, 1, 1, 100, 7},
                    {false, false, true, true},
                    {},
                    {8192, 8192, 7, 100}},
        PayloadCase{"AppendMass",
                    {200, 200, 0, 28.5, 100, 7},
                    {false, false, true, false, true},
                    {},
                    {200, 200, 7, 100, 2850}},
        PayloadCase{"AppendUnknownMass",
                    {200, 200, 0, -1, 100, 7},
                    {false, false, true, false, true},
                    {},
                    {200, 200, 7, 100, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// A second multiplier of 0 cannot be used. The alignment is reset to identity and an error is
// reported, and the codes still go out unaligned.
TEST(MassDacTest, BrokenDcAlignmentIsResetAndTheCommandStillGoesOut) {
    DcAlignment alignment = twoLine(2, 0, 0, 0);
    const DacPayload payload = buildDacPayload({200, 200, 0, 1, 100, 7}, {}, alignment);
    EXPECT_EQ(words(payload.bytes), (std::vector<int>{200, 200, 7, 100}));
    EXPECT_FALSE(payload.alignmentError.isEmpty());
    EXPECT_TRUE(alignment.isIdentity());
}

// ---- the mass commands

TEST(MassDacTest, SetMassSendsTheTableCodes) {
    // In Table mode 10 amu gives RF 600 and DC 2560 on both rods. DAC3 keeps its default of 32768,
    // and the payload order is DAC1, DAC2, DAC3, RF.
    DacHarness h;
    EXPECT_EQ(h.run(QStringLiteral("SET MASS 10")), QStringLiteral("OK"));
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.last().opcode, HeadOp::SetAllDacs);
    EXPECT_EQ(h.last().codes, (std::vector<int>{2560, 2560, 32768, 600}));
    EXPECT_EQ(h.engine.currentMass(), 10);
    EXPECT_EQ(h.engine.appliedMass(), 10);
    EXPECT_EQ(h.engine.massSetTime(), h.context.clock);
    EXPECT_EQ(h.engine.massText(), QStringLiteral("10.0000"));
    // READ DACS answers from the codes the engine applied, in the same order as the payload.
    EXPECT_EQ(h.run(QStringLiteral("READ DACS")), QStringLiteral("2560 2560 32768 600"));
}

// 10.00004 amu is taken as the mass already set, so nothing goes to the head. The current mass and
// the set time are still refreshed. A step of 0.0001 amu is enough for a new send.
TEST(MassDacTest, SetMassAtTheCurrentMassSendsNothing) {
    DacHarness h;
    h.run(QStringLiteral("SET MASS 10"));
    h.context.clock += 1;
    EXPECT_EQ(h.run(QStringLiteral("SET MASS 10.00004")), QStringLiteral("OK"));
    EXPECT_EQ(h.sent.size(), 1u);
    EXPECT_DOUBLE_EQ(h.engine.currentMass(), 10.00004);
    EXPECT_EQ(h.engine.massSetTime(), h.context.clock);
    h.run(QStringLiteral("SET MASS 10.0001"));
    EXPECT_EQ(h.sent.size(), 2u);
}

// With the changeover at 5, a 2 amu mass needs the low RF range. The DACs are first parked at RF 0
// and DC $2000 (8192), then the gain is switched, then RF 120 and DC 2112 are set. Only then does
// the mass command itself go out. Going back to 10 amu repeats the sequence towards HIGH.
TEST(MassDacTest, MassBelowTheChangeoverSwitchesTheRfRangeFirst) {
    DacHarness h;
    h.run(QStringLiteral("SET ECU_RESOLUTION 300 0 2500 0 5 200 0 0"));
    EXPECT_EQ(h.run(QStringLiteral("SET MASS 2")), QStringLiteral("OK"));
    EXPECT_EQ(h.sentTexts(), (QStringList{"SET DACS $0000 $2000", "SET RF_GAIN LOW",
                                          "SET DACS 120 2112 0 0", "SET MASS 2"}));
    EXPECT_EQ(h.sent[0].codes, (std::vector<int>{8192, 8192, 32768, 0}));
    EXPECT_EQ(h.sent[2].codes, (std::vector<int>{120, 2112, 0, 0}));
    EXPECT_EQ(h.sent[3].codes, (std::vector<int>{2112, 2112, 32768, 120}));
    EXPECT_TRUE(h.engine.rfGainLow());

    h.sent.clear();
    h.run(QStringLiteral("SET MASS 10"));
    EXPECT_EQ(h.sentTexts(), (QStringList{"SET DACS $0000 $2000", "SET RF_GAIN HIGH",
                                          "SET DACS 600 2560 0 0", "SET MASS 10"}));
    EXPECT_FALSE(h.engine.rfGainLow());
}

// The gain command appears at index 1 of the queue, ahead of the mass command that queued it. It
// carries a PostDelay of 500.
TEST(MassDacTest, RfGainSwitchWaitsHalfASecond) {
    DacHarness h;
    h.engine.coefficients.LowMassChangeover = 5;
    h.engine.coefficients.LowMassMult = 1;
    TTarnCommand* mass = h.context.commands.addInternal(QStringLiteral("SET MASS 2"));
    translateCommand(h.context.commands, *mass);
    ++mass->Executions;
    EXPECT_EQ(h.engine.preExecute(*mass, h.context), RuleResult::Handled);
    TTarnCommand* gain = h.context.commands.commandAt(1);
    EXPECT_EQ(gain->Text, QStringLiteral("SET RF_GAIN LOW"));
    EXPECT_EQ(gain->PostDelay, 500);
}

// A mass equal to the changeover is not below it, so the high range stays and only the mass
// command is sent.
TEST(MassDacTest, MassAtTheChangeoverKeepsTheRange) {
    DacHarness h;
    h.engine.coefficients.LowMassChangeover = 5;
    h.run(QStringLiteral("SET MASS 5"));
    EXPECT_EQ(h.sentTexts(), QStringList{"SET MASS 5"});
    EXPECT_FALSE(h.engine.rfGainLow());
}

// The pump never completes SET RF_GAIN here, so the engine never sees the low range. The mass
// still finishes after four sends, and a log line records the problem.
TEST(MassDacTest, RangeThatNeverFollowsDoesNotLoopForEver) {
    DacHarness h;
    h.rangeFollows = false;
    h.engine.coefficients.LowMassChangeover = 5;
    EXPECT_EQ(h.run(QStringLiteral("SET MASS 2")), QStringLiteral("OK"));
    EXPECT_EQ(h.sent.size(), 4u);
    EXPECT_EQ(h.last().text, QStringLiteral("SET MASS 2"));
    EXPECT_FALSE(h.context.logLines.isEmpty());
}

// Setting the gain alone resets nothing. The single reset comes with the masses that follow, and a
// second mass does not repeat it.
TEST(MassDacTest, RangeChangeResetsSettlingBeforeTheNextMass) {
    DacHarness h;
    int resets = 0;
    h.engine.resetSettling = [&resets] { ++resets; };
    h.run(QStringLiteral("SET RF_GAIN HIGH"));
    EXPECT_EQ(resets, 0);
    h.run(QStringLiteral("SET MASS 10"));
    h.run(QStringLiteral("SET MASS 11"));
    EXPECT_EQ(resets, 1);
}

struct DacsCase {
    const char* text;
    std::vector<int> codes;
};

class MassDacSetDacsTest : public ::testing::TestWithParam<DacsCase> {};

// AppendMass adds the current mass times 100 to each payload, so 10 amu adds 1000. Explicit codes
// leave the current mass at 10.
TEST_P(MassDacSetDacsTest, SendsTheGivenCodes) {
    DacHarness h;
    h.context.debugSettings.AppendMass = true;
    h.run(QStringLiteral("SET MASS 10"));
    EXPECT_EQ(h.run(QString::fromLatin1(GetParam().text)), QStringLiteral("OK"));
    EXPECT_EQ(h.last().opcode, HeadOp::SetAllDacs);
    EXPECT_EQ(h.last().codes, GetParam().codes);
    EXPECT_EQ(h.engine.currentMass(), 10);
}

// Two values are RF then DC for both rods, and a third value gives the mass to append. Four values
// are DAC1, DAC2, DAC3, RF, and a leading $ reads hex.
INSTANTIATE_TEST_SUITE_P(
    Forms, MassDacSetDacsTest,
    ::testing::Values(DacsCase{"SET DACS 100 200", {200, 200, 32768, 100, 1000}},
                      DacsCase{"SET DACS 100 200 28", {200, 200, 32768, 100, 2800}},
                      DacsCase{"SET DACS 1 2 3 4", {1, 2, 3, 4, 1000}},
                      DacsCase{"SET DACS $10 $FFFF", {65535, 65535, 32768, 16, 1000}}));

// The eighth ECU_RESOLUTION value is the pole bias. One unit shifts the DC codes of 1000 by 546 in
// opposite directions, even when the codes come from the command.
TEST(MassDacTest, PoleBiasAppliesToExplicitCodes) {
    DacHarness h;
    h.run(QStringLiteral("SET ECU_RESOLUTION 300 0 2500 0 0 200 0 1"));
    h.run(QStringLiteral("SET DACS 1000 1000 1000 4"));
    EXPECT_EQ(h.last().codes, (std::vector<int>{454, 1546, 1000, 4}));
}

// The payload is built in preExecute, but the new codes stay pending. They only become the applied
// codes when complete() runs, and complete() returns false.
TEST(MassDacTest, ReadAdcSetDacsAppliesItsCodesOnlyWhenItCompletes) {
    DacHarness h;
    h.run(QStringLiteral("SET MASS 10"));
    TTarnCommand* read =
        h.context.commands.addInternal(QStringLiteral("READ ADC_SET_DACS 100 200"));
    translateCommand(h.context.commands, *read);
    ++read->Executions;
    EXPECT_EQ(h.engine.preExecute(*read, h.context), RuleResult::Continue);
    EXPECT_EQ(read->Opcode, HeadOp::ReadSetDacs);
    EXPECT_EQ(words(read->Data), (std::vector<int>{200, 200, 32768, 100}));
    EXPECT_EQ(h.engine.pendingDacs().rf, 100);
    EXPECT_EQ(h.engine.appliedDacs().rf, 600);
    QString answer;
    EXPECT_FALSE(h.engine.complete(*read, answer, h.context));
    EXPECT_EQ(h.engine.appliedDacs().rf, 100);
    EXPECT_EQ(h.engine.appliedDacs().dac1, 200);
}

// 70000 does not fit a 16-bit code, so the command fails with a '!' reply before anything reaches
// the head.
TEST(MassDacTest, ReadAdcSetDacsRefusesCodesOutOfRange) {
    DacHarness h;
    const QString reply = h.run(QStringLiteral("READ ADC_SET_DACS 70000 1"));
    EXPECT_TRUE(reply.startsWith('!')) << reply.toStdString();
    EXPECT_TRUE(h.sent.empty());
}

// Unlike SET MASS, reading at the mass already set still sends, because the request also takes a
// reading. At 11 amu the table gives RF 660 and DC 2616.
TEST(MassDacTest, ReadAdcSetMassReadsEvenAtTheCurrentMass) {
    DacHarness h;
    h.run(QStringLiteral("SET MASS 10"));
    h.run(QStringLiteral("READ ADC_SET_MASS 10"));
    ASSERT_EQ(h.sent.size(), 2u);
    EXPECT_EQ(h.last().opcode, HeadOp::ReadSetDacs);
    h.run(QStringLiteral("READ ADC_SET_MASS 11"));
    EXPECT_EQ(h.last().codes, (std::vector<int>{2616, 2616, 32768, 660}));
    EXPECT_EQ(h.engine.currentMass(), 11);
    EXPECT_EQ(h.engine.appliedDacs().rf, 660);
}

// SET DAC 2 sets the third DAC used by later payloads. 50% gives 32768, and SET DAC 1 leaves DAC3
// alone.
TEST(MassDacTest, SetDacTwoSetsTheThirdDac) {
    DacHarness h;
    h.run(QStringLiteral("SET DAC 2 1000"));
    h.run(QStringLiteral("SET DACS 100 200"));
    EXPECT_EQ(h.last().codes[2], 1000);
    h.run(QStringLiteral("SET DAC 2 50%"));
    h.run(QStringLiteral("SET DAC 1 7"));
    h.run(QStringLiteral("SET DACS 100 200"));
    EXPECT_EQ(h.last().codes[2], 32768);
}

// The dc0to1 form sets the direct multiplier and offset, so DC 200 becomes 2*200+5 = 405. Four
// numbers set the two lines, and 1 5 1 0 leaves 200 unchanged. A text that does not parse answers
// "failed".
TEST(MassDacTest, DcAlignmentCommand) {
    DacHarness h;
    EXPECT_EQ(h.run(QStringLiteral("SET DC_ALIGNMENT dc0to1 2 5")), QStringLiteral("OK"));
    h.run(QStringLiteral("SET DACS 100 200"));
    EXPECT_EQ(h.last().codes[1], 405);
    h.run(QStringLiteral("SET DC_ALIGNMENT 1 5 1 0"));
    h.run(QStringLiteral("SET DACS 100 200"));
    EXPECT_EQ(h.last().codes[1], 200);
    EXPECT_EQ(h.run(QStringLiteral("SET DC_ALIGNMENT 2 x 1 0")), QStringLiteral("failed"));
    EXPECT_EQ(h.engine.dcAlignment().m0, 2);
    EXPECT_EQ(h.engine.dcAlignment().o0, 0);
}

// Mode words match in any case, and an unknown word means None. Each setting is published as
// prop_dac_mode with the mode's integer value.
TEST(MassDacTest, DacModeWords) {
    const std::vector<std::pair<QString, DacMode>> cases = {
        {"INSTRUMENT", DacMode::Instrument}, {"server", DacMode::Server},
        {"Table", DacMode::Table},           {"NONE", DacMode::None},
        {"whatever", DacMode::None},
    };
    DacHarness h;
    for (const auto& [word, mode] : cases) {
        h.run(QStringLiteral("SET DACMODE ") + word);
        EXPECT_EQ(h.engine.dacMode(), mode) << word.toStdString();
        EXPECT_EQ(h.latest.value(QStringLiteral("prop_dac_mode")),
                  formatText(QStringLiteral("%d"), {qint64(mode)}));
    }
}

// The ninth value sets DAC3, and the changeover is kept 1e-5 below the value given. The current
// mass is reset to -1, so the next SET MASS is always sent.
TEST(MassDacTest, EcuResolutionSetsTheCoefficientsAndForgetsTheMass) {
    DacHarness h;
    h.run(QStringLiteral("SET MASS 10"));
    EXPECT_EQ(h.run(QStringLiteral("SET ECU_RESOLUTION 310 1 2400 2 3 210 4 0.5 1234")),
              QStringLiteral("OK"));
    const DacCoefficients& c = h.engine.coefficients;
    EXPECT_EQ(c.MassMult, 310);
    EXPECT_EQ(c.LowMassOffset, 2);
    EXPECT_DOUBLE_EQ(c.LowMassChangeover, 3 - 1e-5);
    EXPECT_EQ(c.LowDCMult, 210);
    EXPECT_EQ(c.DCOffset, 4);
    EXPECT_EQ(c.PoleBias, 0.5);
    EXPECT_EQ(h.engine.dac3(), 1234);
    EXPECT_EQ(h.engine.currentMass(), -1);
    EXPECT_EQ(h.engine.dacMode(), DacMode::Table);
}

// A DAC3 of 70000 refuses the whole command, so MassMult keeps its default of 300. With
// ignoreEcuResolution the command still answers OK but changes nothing.
TEST(MassDacTest, EcuResolutionRefusesABadThirdDacAndCanBeIgnored) {
    DacHarness h;
    EXPECT_TRUE(h.run(QStringLiteral("SET ECU_RESOLUTION 1 1 1 1 1 1 1 1 70000")).startsWith('!'));
    EXPECT_EQ(h.engine.coefficients.MassMult, 300);
    h.engine.ignoreEcuResolution = true;
    EXPECT_EQ(h.run(QStringLiteral("SET ECU_RESOLUTION 1 1 1 1 1 1 1 1")), QStringLiteral("OK"));
    EXPECT_EQ(h.engine.coefficients.MassMult, 300);
}

// RF-only mode holds both DC codes at 8192 whatever the mass. Switching it off brings back the
// table's 2616 at 11 amu.
TEST(MassDacTest, RfOnlyHoldsBothDcCodes) {
    DacHarness h;
    h.run(QStringLiteral("SET RF_ONLY 1"));
    h.run(QStringLiteral("SET MASS 10"));
    EXPECT_EQ(h.last().codes, (std::vector<int>{8192, 8192, 32768, 600}));
    h.run(QStringLiteral("SET RF_ONLY 0"));
    h.run(QStringLiteral("SET MASS 11"));
    EXPECT_EQ(h.last().codes[0], 2616);
}

// The RF code is also sent as a USER_DAC 0 command queued after the mass.
TEST(MassDacTest, RfCodeRepeatedToTheUserDac) {
    DacHarness h;
    h.context.debugSettings.RepeatRFToUserDac = true;
    h.run(QStringLiteral("SET MASS 10"));
    EXPECT_EQ(h.sentTexts(), (QStringList{"SET MASS 10", "set USER_DAC 0 600"}));
}

// The stored text is the text as given. The mass is forgotten, and the new rows (0, 0, 1000) and
// (400, 40000, 40000) give at 10 amu RF 40000*10/400 = 1000 and DC 1000 + 39000*10/400 = 1975.
TEST(MassDacTest, DacAlignmentCommandStoresWhatLoaded) {
    DacHarness h;
    QString stored;
    h.engine.alignmentStored = [&stored](const QString& text) { stored = text; };
    h.run(QStringLiteral("SET MASS 10"));
    const QString text = QStringLiteral("0 0 1000 400 40000 40000===0 0 1000 400 40000 40000");
    EXPECT_EQ(h.run(QStringLiteral("SET DAC_ALIGNMENT ") + text), QStringLiteral("OK"));
    EXPECT_EQ(stored, text);
    EXPECT_EQ(h.engine.currentMass(), -1);
    EXPECT_EQ(h.engine.calcDacs(10), (DacPair{1000, 1975}));
}

// One text has a non-number and the other has 45 rows without a separator. Each run gets a fresh
// harness, so a refusal cannot leak into the next case.
TEST(MassDacTest, DacAlignmentCommandRefusesOversizedAndGarbageTables) {
    QStringList rows;
    for (int i = 0; i < 45; ++i)
        rows << QStringLiteral("300 1000 1000");
    const QStringList texts = {QStringLiteral("1 2 x===1 2 3 4 5 6"), rows.join(' ')};
    for (const QString& text : texts) {
        DacHarness h;
        QString stored;
        h.engine.alignmentStored = [&stored](const QString& t) { stored = t; };
        EXPECT_EQ(h.run(QStringLiteral("SET DAC_ALIGNMENT ") + text), QStringLiteral("failed"));
        EXPECT_TRUE(stored.isEmpty());
        EXPECT_EQ(h.engine.lowTable().count(), 0);
        ASSERT_FALSE(h.context.logLines.isEmpty());
        EXPECT_TRUE(h.context.logLines.last().contains(QStringLiteral("DAC table")));
        // The next mass falls back on the default alignment.
        EXPECT_EQ(h.engine.calcDacs(10), (DacPair{600, 2560}));
    }
}

// ---- autocentre

class MassDacAutocenterTest : public ::testing::Test {
protected:
    // Walks from `start` with the peak the function describes; gives the reply's value and mass.
    TMassDacEngine::Centre walk(double start, std::function<double(double)> peak) {
        // The peak is installed before the mass is set, so every reading step in the walk uses it.
        h.peak = std::move(peak);
        h.run(QStringLiteral("SET MASS ") + formatGeneral(start));
        h.engine.startAutocenter();
        // A reading step must be queued before the walk can start. LOG walk then drives the pump,
        // and each step may queue the next until the walk ends.
        h.context.commands.insertKindAfter(CommandKind::ReadingStep, nullptr);
        h.run(QStringLiteral("LOG walk"));
        // The final value is the peak at the mass the walk left behind.
        return h.engine.finishAutocenter(h.peak(h.engine.currentMass()), h.context.clock);
    }
    DacHarness h;
};

// The walk moves in steps of 0.05 amu. It probes below at 27.95, then climbs until the signal
// falls past 28.1, and the found centre is cached under nominal 28.
TEST_F(MassDacAutocenterTest, FindsAPeakAboveTheNominalMass) {
    const auto centre = walk(28, [](double m) { return 10 - std::abs(m - 28.1); });
    EXPECT_EQ(h.readMasses, (std::vector<double>{28, 27.95, 28.05, 28.1, 28.15}));
    EXPECT_DOUBLE_EQ(centre.mass, 28.1);
    EXPECT_DOUBLE_EQ(centre.value, 10);
    ASSERT_EQ(h.engine.centres().count(), 1);
    EXPECT_EQ(h.engine.centres().all()[0].nominal, 28);
}

// The signal rises towards lower mass, so the walk keeps descending to 27.75. A best value at the
// edge of the walk is not trusted, and the nominal mass and its value are reported.
TEST_F(MassDacAutocenterTest, BestAtTheEdgeReportsTheNominalMass) {
    const auto centre = walk(28, [](double m) { return -m; });
    EXPECT_EQ(h.readMasses.back(), 27.75);
    EXPECT_DOUBLE_EQ(centre.mass, 28);
    EXPECT_DOUBLE_EQ(centre.value, -28);
}

// A request for the same nominal mass within ten minutes goes straight to the cached 28.1 without
// walking. finishAutocenter then only reports the value it is given. Eleven minutes later (the
// clock counts days) the cache no longer applies and the mass is set to 28.
TEST_F(MassDacAutocenterTest, CachedCentreIsUsedForTenMinutes) {
    walk(28, [](double m) { return 10 - std::abs(m - 28.1); });
    h.sent.clear();
    h.run(QStringLiteral("SET MASS 28 AUTOCENTER"));
    EXPECT_TRUE(h.engine.cachedCentreUsed());
    EXPECT_DOUBLE_EQ(h.engine.currentMass(), 28.1);
    const auto centre = h.engine.finishAutocenter(7, h.context.clock);
    EXPECT_DOUBLE_EQ(centre.value, 7);
    EXPECT_DOUBLE_EQ(centre.mass, 28.1);

    h.context.clock += 11 * kMinuteInDays;
    h.run(QStringLiteral("SET MASS 28 AUTOCENTER"));
    EXPECT_FALSE(h.engine.cachedCentreUsed());
    EXPECT_EQ(h.engine.currentMass(), 28);
}

// Records stay ordered by nominal mass. A nominal within a small tolerance of an existing one
// replaces it, so 10.00001 takes the place of 10. find() matches 20.00005 but not 20.001. Storing
// past MaxRecords drops the oldest records first.
TEST(MassDacCentresTest, StaysSortedReplacesAndIsBounded) {
    TAutoCenteredMasses cache;
    cache.store({30, 30.1, 1});
    cache.store({10, 10.1, 2});
    cache.store({20, 20.1, 3});
    cache.store({10.00001, 9.9, 4});
    ASSERT_EQ(cache.count(), 3);
    EXPECT_EQ(cache.all()[0].centre, 9.9);
    EXPECT_EQ(cache.all()[1].nominal, 20);
    EXPECT_EQ(cache.find(20.00005)->centre, 20.1);
    EXPECT_EQ(cache.find(20.001), nullptr);
    for (int i = 0; i < 2 * TAutoCenteredMasses::MaxRecords; ++i)
        cache.store({100.0 + i, 0, 10.0 + i});
    EXPECT_EQ(cache.count(), TAutoCenteredMasses::MaxRecords);
    EXPECT_EQ(cache.find(10), nullptr); // the oldest went first
}

} // namespace
