/*
 * Tests the simulated instrument link in two parts: a pacer that releases queued commands on timer
 * ticks or posted steps, and an instrument that turns parsed commands into answer text, an effect
 * and changes to a shared VirtualState. PacedQueue copies the pipeline's loop so the tests can
 * count how many commands each tick or posted step lets through. The fixture installs a manual
 * clock at a fixed moment and writes a two-peak scan file, so dates, times and readings come out
 * the same on every run. Each answer uses a new VirtualInstrument with a fixed random value, but
 * the fixture's VirtualState persists across answers within a test, which is how a SET can be
 * checked by a later READ.
 */
#include "link/VirtualInstrument.h"

#include "base/Clock.h"
#include "formats/DateTimeFormat.h"
#include "formats/NumberFormat.h"
#include "support/TempDataDir.h"

#include <QFile>
#include <deque>
#include <gtest/gtest.h>

namespace {

// A queue of commands driven the way the pipeline drives it: each completion runs the queue
// again, which arms the pacer for the next command.
class PacedQueue {
public:
    PacedQueue(int commands, bool quick)
        : waiting(commands)
        , quickVirtual(quick) {}

    void executeQueue() {
        // Stops once nothing waits, so a late tick or posted step can never drive the count below
        // zero.
        if (waiting == 0) return;
        switch (pacer.gate(quickVirtual)) {
        case VirtualPacer::Gate::Wait:
            return;
        case VirtualPacer::Gate::WaitAndPostStep:
            // Counts posted steps that are still outstanding; handlePosted must be called once for
            // each of them.
            ++posted;
            return;
        case VirtualPacer::Gate::Answer:
            --waiting;
            // Recursing hands the next command back to the gate, so one opening drains commands
            // until the gate says Wait or the queue is empty.
            executeQueue();
            return;
        }
    }
    int tick(const VirtualPacer::TickInput& input = {}) {
        // Passing executeQueue as the callback lets the pacer re-enter the queue itself. The first
        // test expects the returned counts to add up to the commands answered.
        return pacer.tick(input, [this] { executeQueue(); });
    }
    void handlePosted() {
        --posted;
        // The pacer is told the step arrived before the queue runs again, in the same order the
        // pipeline uses.
        pacer.postedStep();
        executeQueue();
    }

    VirtualPacer pacer;
    int waiting;
    int posted = 0;
    bool quickVirtual;
};

TEST(VirtualPacer, TenCommandsTakeFourTicks) {
    PacedQueue queue(10, false);
    // In the non-quick mode this first run only arms the pacer; no command is answered until a
    // tick.
    queue.executeQueue();
    EXPECT_EQ(queue.waiting, 10) << "nothing is answered before the timer";
    std::vector<int> runs;
    // The limit of ten ticks ends the loop even if the pacer stalls, so a fault fails the
    // expectation instead of hanging. Ten commands go through in batches of 3, 3, 3 and 1.
    while (queue.waiting > 0 && runs.size() < 10)
        runs.push_back(queue.tick());
    EXPECT_EQ(runs, (std::vector<int>{3, 3, 3, 1}));
    // With the queue empty, executeQueue returns at once, so a further tick has nothing to run.
    EXPECT_EQ(queue.tick(), 0);
}

TEST(VirtualPacer, QuickVirtualAnswersOneCommandPerPostedStep) {
    PacedQueue queue(3, true);
    queue.executeQueue();
    // In quick mode each run posts exactly one step. Handling it answers one command and posts the
    // next. After the last command the early return posts nothing more, which leaves posted at
    // zero.
    for (int left = 2; left >= 0; --left) {
        ASSERT_EQ(queue.posted, 1);
        queue.handlePosted();
        EXPECT_EQ(queue.waiting, left);
    }
    EXPECT_EQ(queue.posted, 0);
}

TEST(VirtualPacer, TickWaitsForModeStepAndTrendGap) {
    struct Case {
        VirtualPacer::TickInput input;
        int runs;
    };
    // Fields are given by position. With the first flag false nothing runs even after a huge gap.
    // With both flags set, a third value of 0.05 still waits and 0.1 releases a batch of three.
    // With the second flag clear the gap has no effect.
    const Case cases[] = {{{false, false, 1e9}, 0},
                          {{true, true, 0.05}, 0},
                          {{true, true, 0.1}, 3},
                          {{true, false, 0.0}, 3}};
    for (const Case& c : cases) {
        PacedQueue queue(5, false);
        // A tick before the queue has armed the pacer runs nothing, whatever its input.
        EXPECT_EQ(queue.tick(c.input), 0) << "no step pending yet";
        queue.executeQueue();
        EXPECT_EQ(queue.tick(c.input), c.runs);
    }
}

class VirtualInstrumentTest : public ::testing::Test {
protected:
    VirtualInstrumentTest()
        : clock(toDays(QDateTime(QDate(2026, 3, 5), QTime(15, 4, 5)))) {
        Clock::install(&clock);
        // Two peaks, at mass 18 (2e-12) and mass 28 (1e-12). The full scale is 2e-12 and comes
        // from mass 18. virtual.xml is not written here, so READ FILE finds it missing until a
        // test writes it.
        dir.write(QStringLiteral("virtualscan.csv"), "18,2e-12\n28,1e-12\n");
    }
    // Removes this fixture's ManualClock from Clock before the clock member is destroyed.
    ~VirtualInstrumentTest() override { Clock::install(nullptr); }

    // The fixed random value makes noise and chance-based answers repeatable. At the default 0.5 a
    // reading has no noise offset.
    VirtualInstrument instrument(double random = 0.5) const {
        return VirtualInstrument(
            {dir.file(QStringLiteral("virtualscan.csv")), dir.file(QStringLiteral("virtual.xml"))},
            [random] { return random; });
    }
    // The first word is the verb. For READ, SET and WRITE the second word is the name, and the
    // rest are params. For example, "SET TGD 2 2 2000" gives name TGD and three params, while
    // "ASCAN 1 50 0" gives three params and no name. "SET MASS" gives an empty params list.
    static VirtualCommand command(const QString& line) {
        QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        VirtualCommand c;
        c.verb = words.takeFirst();
        if (QStringList{"READ", "SET", "WRITE"}.contains(c.verb)) c.name = words.takeFirst();
        c.params = words;
        return c;
    }
    // An internal step carries no verb or name, only its kind.
    static VirtualCommand step(VirtualStep kind) {
        VirtualCommand c;
        c.step = kind;
        return c;
    }
    // This instrument never calls loadPeakTable. Readings taken through this helper therefore see
    // an empty peak table, while state carries over between calls.
    VirtualAnswer answer(const QString& line) {
        return instrument().answerFor(command(line), state);
    }

    ManualClock clock;
    TempDataDir dir;
    VirtualState state;
};

struct FixedAnswer {
    const char* line;
    const char* text;
    VirtualEffect effect;
};

// Labels each parameterised case in test output by its command line.
void PrintTo(const FixedAnswer& c, std::ostream* out) {
    *out << c.line;
}

class VirtualFixedAnswers : public VirtualInstrumentTest,
                            public ::testing::WithParamInterface<FixedAnswer> {};

TEST_P(VirtualFixedAnswers, AnswerWithTheirText) {
    const VirtualAnswer a = answer(QString::fromLatin1(GetParam().line));
    EXPECT_EQ(a.text, QString::fromLatin1(GetParam().text));
    EXPECT_FALSE(a.failed);
    EXPECT_EQ(a.effect, GetParam().effect);
}

// Both spellings of EMISSION are accepted. DATE and TIME come from the installed clock's fixed
// moment.
INSTANTIATE_TEST_SUITE_P(
    Rows, VirtualFixedAnswers,
    ::testing::Values(FixedAnswer{"READ ID", "VIRTUAL", VirtualEffect::None},
                      FixedAnswer{"READ TEMP", "23.456", VirtualEffect::None},
                      FixedAnswer{"READ FILAMENT", "0", VirtualEffect::None},
                      FixedAnswer{"READ INTERLOCK", "1", VirtualEffect::None},
                      FixedAnswer{"READ EMISSION", "OFF 0 0", VirtualEffect::None},
                      FixedAnswer{"READ EMMISSION", "OFF 0 0", VirtualEffect::None},
                      FixedAnswer{"READ DATE", "3/5/2026", VirtualEffect::None},
                      FixedAnswer{"READ TIME", "3:04:05 PM", VirtualEffect::None},
                      FixedAnswer{"READ DIR", "settings.xml", VirtualEffect::None},
                      FixedAnswer{"READ FAT", "OK", VirtualEffect::LoadOneEntryFat},
                      FixedAnswer{"READ FLOORS", "OK", VirtualEffect::AsWithHead},
                      FixedAnswer{"READ RF_ID", "OK", VirtualEffect::None},
                      FixedAnswer{"SET AMP_BANDWIDTH 2", "OK", VirtualEffect::SettlingChanged},
                      FixedAnswer{"SET TGD 2 2 2000", "OK", VirtualEffect::ApplyTgd},
                      FixedAnswer{"SET UNITS pressure", "OK", VirtualEffect::AsWithHead},
                      FixedAnswer{"SET DAC_ALIGNMENT x", "OK", VirtualEffect::AsWithHead},
                      FixedAnswer{"WRITE GAIN_ALIGNMENT 1 0", "OK", VirtualEffect::AsWithHead},
                      FixedAnswer{"SET FOCUS -90", "OK", VirtualEffect::None},
                      FixedAnswer{"ASCAN 1 50 0", "OK, starting scan", VirtualEffect::ScanStarted},
                      FixedAnswer{"STOP", "OK", VirtualEffect::None}));

TEST_F(VirtualInstrumentTest, SoftwareVersionHasFourNumbersThenVirtualMode) {
    // The answer is two lines joined by CRLF: a dotted version of four parts, then the
    // virtual-mode marker.
    const QStringList lines =
        answer(QStringLiteral("READ SOFTVER")).text.split(QStringLiteral("\r\n"));
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0].split(QLatin1Char('.')).size(), 4);
    EXPECT_EQ(lines[1], QStringLiteral("(Virtual Mode)"));
}

TEST_F(VirtualInstrumentTest, InternalSteps) {
    VirtualInstrument virt = instrument();
    // Internal steps are answered by their kind alone: a scan end finishes, a FAT load reuses the
    // one-entry FAT, and scan data gets the same effect as with a real head.
    EXPECT_EQ(virt.answerFor(step(VirtualStep::ScanEnd), state).text, QStringLiteral("Finished"));
    EXPECT_EQ(virt.answerFor(step(VirtualStep::FatLoad), state).effect,
              VirtualEffect::LoadOneEntryFat);
    EXPECT_EQ(virt.answerFor(step(VirtualStep::ScanData), state).effect, VirtualEffect::AsWithHead);
}

TEST_F(VirtualInstrumentTest, UnrecognisedCommandFails) {
    VirtualCommand c = command(QStringLiteral("SET MASS_MULT 1"));
    // Marking the command unrecognised makes it fail with the fixed text, even though the verb and
    // name would otherwise be valid.
    c.recognised = false;
    const VirtualAnswer a = instrument().answerFor(c, state);
    EXPECT_TRUE(a.failed);
    EXPECT_EQ(a.text, QStringLiteral("Unrecognized command"));
}

TEST_F(VirtualInstrumentTest, EmissionFollowsTheLastSetEmission) {
    struct Case {
        const char* set;
        const char* read;
    };
    // The cases run in order against the same state, so each one also checks the switch from the
    // previous case. Emission turns on only when both parameters are non-zero, and the first
    // parameter comes back as the last field. OFF is accepted in any case.
    const Case cases[] = {{"SET EMISSION 2 1", "ON 1.36533333333333 2"},
                          {"SET EMISSION OFF", "OFF 0 0"},
                          {"SET EMMISSION 1 5", "ON 1.36533333333333 1"},
                          {"SET EMISSION 0 1", "OFF 0 0"},
                          {"SET EMISSION 1 0", "OFF 0 0"},
                          {"SET EMISSION off", "OFF 0 0"}};
    for (const Case& c : cases) {
        EXPECT_EQ(answer(QString::fromLatin1(c.set)).text, QStringLiteral("OK"));
        EXPECT_EQ(answer(QStringLiteral("READ EMISSION")).text, QString::fromLatin1(c.read))
            << c.set;
    }
}

TEST_F(VirtualInstrumentTest, FilamentMonitorFollowsEmission) {
    for (const bool on : {false, true})
        for (const bool alwaysOn : {false, true}) {
            state.emissionOn = on;
            state.emissionAlwaysOn = alwaysOn;
            // Either flag alone is enough to give the high filament reading.
            EXPECT_EQ(answer(QStringLiteral("READ FIL_MONITOR")).text,
                      on || alwaysOn ? QStringLiteral("1.555") : QStringLiteral("0.001"));
        }
}

TEST_F(VirtualInstrumentTest, FilamentTestFailsOneTimeInFive) {
    const VirtualCommand test = command(QStringLiteral("READ FILAMENT_TEST 0"));
    // The check is against 0.2: a draw of 0.19 fails and a draw of exactly 0.2 passes, so one draw
    // in five fails.
    EXPECT_EQ(instrument(0.19).answerFor(test, state).text, QStringLiteral("failed"));
    EXPECT_EQ(instrument(0.2).answerFor(test, state).text, QStringLiteral("OK"));
}

TEST_F(VirtualInstrumentTest, SetCommandsChangeTheirState) {
    answer(QStringLiteral("SET MASS 28.25"));
    EXPECT_EQ(state.currentMass, 28.25);
    // SET MASS also records when it happened, taken from the installed clock.
    EXPECT_EQ(state.massSetTime, clock.now());

    const VirtualAnswer gain = answer(QStringLiteral("SET AMP_GAIN 1g"));
    EXPECT_EQ(gain.effect, VirtualEffect::GainChanged);
    EXPECT_EQ(state.gainIndex, 2);

    answer(QStringLiteral("SET ADC_INPUT 2"));
    EXPECT_EQ(state.adcInput, 2);

    for (const auto& [word, on] : {std::pair{"ON", true}, {"on", true}, {"OFF", false}}) {
        answer(QStringLiteral("SET HT ") + QLatin1String(word));
        EXPECT_EQ(state.htOn, on) << word;
    }
    // RF gain is low only for LOW or 0. HIGH in either case, and 1, give the high setting.
    for (const auto& [word, low] :
         {std::pair{"HIGH", false}, {"high", false}, {"1", false}, {"LOW", true}, {"0", true}}) {
        answer(QStringLiteral("SET RF_GAIN ") + QLatin1String(word));
        EXPECT_EQ(state.lowRfGain, low) << word;
    }
}

TEST_F(VirtualInstrumentTest, BadParametersFailWithoutChangingState) {
    // A non-default gain index is set first, so a rejected parameter that still wrote to the state
    // would show.
    state.gainIndex = 3;
    for (const char* line : {"SET AMP_GAIN 5G", "SET MASS abc", "SET MASS", "SET ADC_INPUT x"})
        EXPECT_TRUE(answer(QString::fromLatin1(line)).failed) << line;
    EXPECT_EQ(state.gainIndex, 3);
    EXPECT_EQ(state.currentMass, 0);
}

TEST_F(VirtualInstrumentTest, DetailedDirCarriesTheDayNumber) {
    // The listing is name, size and the current day number in general format, separated by
    // semicolons.
    EXPECT_EQ(answer(QStringLiteral("READ DETAILED_DIR")).text,
              QStringLiteral("settings.xml;1234;") + formatGeneral(clock.now()));
}

TEST_F(VirtualInstrumentTest, OneEntryFat) {
    const VirtualFatEntry entry = VirtualInstrument::oneEntryFat(46000.5);
    EXPECT_EQ(entry.name, QStringLiteral("settings\\settings.xml"));
    EXPECT_EQ(entry.firstSector, 0);
    EXPECT_EQ(entry.size, 1);
    EXPECT_TRUE(entry.onHead);
    EXPECT_EQ(entry.date, 46000.5);
}

TEST_F(VirtualInstrumentTest, ElectrometerReadsInUnitsAndFormat) {
    VirtualInstrument virt = instrument();
    // Loading the table gives the instrument mass 18 at 2e-12 as its full scale. At gain index 3
    // the reading is 2e-12 times 1, exactly full scale, so it is 100 percent and the top raw count
    // of 16777215. In amps it is 2e-9. The precision in the format counts significant digits, so
    // "%0.4e" gives 2.000E-009 with a three-digit exponent.
    virt.loadPeakTable();
    state.currentMass = 18;
    state.gainIndex = 3;
    struct Case {
        const char* line;
        ReadingUnits units;
        const char* format;
        QString text;
    };
    const Case cases[] = {
        {"READ ELECTROMETER", ReadingUnits::Percentage, "%0.16e", "1.000000000000000E+002"},
        {"READ ELECTROMETER", ReadingUnits::Raw, "%0.1f", "16777215.0"},
        {"READ ELECTROMETER", ReadingUnits::Amps, "%0.4e", "2.000E-009"},
        {"READ ELECTROMETER_RAW", ReadingUnits::Percentage, "%0.4e", "2.000E-012"},
        {"READ ELECTROMETER_VOLTAGE", ReadingUnits::Raw, "%0.4e",
         formatExponent(2e-12 / 16777215 * 20, 4)}};
    for (const Case& c : cases) {
        state.units = c.units;
        state.resultFormat = QString::fromLatin1(c.format);
        const VirtualAnswer a = virt.answerFor(command(QString::fromLatin1(c.line)), state);
        EXPECT_FALSE(a.failed);
        EXPECT_EQ(a.text, c.text) << c.line << " " << c.format;
    }
}

TEST_F(VirtualInstrumentTest, ElectrometerWithoutPeaksAnswersOnlyAbsoluteUnits) {
    state.units = ReadingUnits::Percentage;
    // With no peaks loaded there is no full scale, so relative units fail. Amps still answer the
    // floor reading 1e-14 times 1000, which is 1e-11.
    const VirtualAnswer relative = answer(QStringLiteral("READ ELECTROMETER"));
    EXPECT_TRUE(relative.failed);
    EXPECT_TRUE(relative.text.contains(QStringLiteral("full scale")));
    state.units = ReadingUnits::Amps;
    state.resultFormat = QStringLiteral("%0.4e");
    EXPECT_EQ(answer(QStringLiteral("READ ELECTROMETER")).text, QStringLiteral("1.000E-011"));
}

TEST_F(VirtualInstrumentTest, ReadingStepsAddOneSimulatedReading) {
    VirtualInstrument virt = instrument();
    virt.loadPeakTable();
    state.currentMass = 28;
    state.gainIndex = 0;
    for (const VirtualCommand& c :
         {step(VirtualStep::ReadAdc), command(QStringLiteral("READ ADC_SET_DACS 0 0 0 0"))}) {
        const VirtualAnswer a = virt.answerFor(c, state);
        EXPECT_EQ(a.text, QStringLiteral("OK"));
        EXPECT_EQ(a.effect, VirtualEffect::AddReading);
        // Mass 28 at gain index 0 is 1e-12 times 1000, which is 1e-9, and the 0.5 draw adds no
        // noise.
        EXPECT_DOUBLE_EQ(a.reading, 1e-9);
    }
}

TEST_F(VirtualInstrumentTest, ReadFileAnswersTheStoredSettings) {
    // A missing file gives empty text rather than a failure.
    EXPECT_EQ(answer(QStringLiteral("READ FILE")).text, QString()) << "missing file";

    // CRLF, a tab and the high byte 0xE5 must all come back unchanged byte for byte through
    // Latin-1. The path parameter is not needed, since READ FILE without it reads the same file.
    const QByteArray xml = "<?xml version=\"1.0\"?>\r\n<settings>\t<a>\xE5</a></settings>\n";
    dir.write(QStringLiteral("virtual.xml"), xml);
    const VirtualAnswer a = answer(QStringLiteral("READ FILE settings\\settings.xml"));
    EXPECT_FALSE(a.failed);
    EXPECT_EQ(a.text.toLatin1(), xml);
}

TEST_F(VirtualInstrumentTest, ReadFileRefusesWhatNoReplyCanCarry) {
    struct Case {
        QByteArray content;
        const char* message;
    };
    // A control byte and a NUL both count as not text. One byte over maxStoredFileBytes is refused
    // with the limit in the message.
    const Case cases[] = {{QByteArray("<a>\x03</a>"), "virtual.xml is not a text file"},
                          {QByteArray("<a>\0</a>", 8), "virtual.xml is not a text file"},
                          {QByteArray(VirtualInstrument::maxStoredFileBytes + 1, ' '),
                           "virtual.xml is larger than 1048576 bytes"}};
    for (const Case& c : cases) {
        dir.write(QStringLiteral("virtual.xml"), c.content);
        const VirtualAnswer a = answer(QStringLiteral("READ FILE"));
        EXPECT_TRUE(a.failed);
        EXPECT_EQ(a.text, QString::fromLatin1(c.message));
    }
}

TEST_F(VirtualInstrumentTest, ShippedFilesServeTheVirtualHead) {
    VirtualInstrument virt({QStringLiteral(TARN_SOURCE_DATA "/virtualscan.csv"),
                            QStringLiteral(TARN_SOURCE_DATA "/virtual.xml")},
                           [] { return 0.5; });
    virt.loadPeakTable();
    QFile xml(QStringLiteral(TARN_SOURCE_DATA "/virtual.xml"));
    ASSERT_TRUE(xml.open(QIODevice::ReadOnly));
    const VirtualAnswer file = virt.answerFor(command(QStringLiteral("READ FILE")), state);
    EXPECT_EQ(file.text.toLatin1(), xml.readAll());
    EXPECT_TRUE(file.text.contains(QStringLiteral("<settings>")));

    state.units = ReadingUnits::Percentage;
    state.gainIndex = 3;
    state.currentMass = 18;
    state.resultFormat = QStringLiteral("%0.1f");
    // At gain index 3, mass 18 reads as 100 percent, which confirms that the shipped table's full
    // scale is its mass-18 peak.
    EXPECT_EQ(virt.answerFor(command(QStringLiteral("READ ELECTROMETER")), state).text,
              QStringLiteral("100.0"));
}

} // namespace
