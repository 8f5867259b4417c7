/*
 * Tests the simulated head at each layer it offers. SoftwareHead::answer turns one unframed
 * request, with its operation at index 2, into one reply, and keeps state between calls;
 * SoftwareHeadSpectrum::install makes its readings follow a peak table and the DAC codes.
 * SoftwareHeadFaults reshapes the framed reply of the next answers. SoftwareHeadSession joins
 * both: it finds frames in received bytes, answers them, and applies faults, delay, power and baud
 * pace before handing wire bytes to its writer. SoftwareHeadServer serves sessions over TCP, and
 * the tarn-headsim program serves them on a pty, taking control lines on standard input.
 */
#include "headsim/SoftwareHead.h"

#include "commands/HeadOperations.h"
#include "formats/HexForm.h"
#include "headsim/SoftwareHeadFaults.h"
#include "headsim/SoftwareHeadServer.h"
#include "headsim/SoftwareHeadSession.h"
#include "headsim/SoftwareHeadSignal.h"
#include "link/Framing.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <set>
#include <termios.h>
#include <unistd.h>

namespace {

// Converts hex text to bytes; spaces are removed first so the tables can group bytes.
QByteArray bytes(const char* hex) {
    return QByteArray::fromHex(QByteArray(hex).replace(' ', ""));
}

// Builds an acknowledged reply: FF, the operation byte, 00 06, then the data, so ack("60 01 23")
// gives FF 60 00 06 01 23. Refusals in the tables keep this shape, with 15 in the fourth byte and
// no data.
QByteArray ack(const char* opcodeAndData) {
    const QByteArray tail = bytes(opcodeAndData);
    return bytes("FF") + tail.left(1) + bytes("00 06") + tail.mid(1);
}

// Polls done every 5 ms through QTest::qWait, which runs the event loop so the timers and sockets
// of the code under test can act. Returns false once ms pass without done becoming true.
bool waitUntil(const std::function<bool()>& done, int ms = 5000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QTest::qWait(5);
    }
    return true;
}

// The decoded record of the first frame in wire bytes (noise before it is skipped).
std::optional<ProcessedPacket> firstFrame(const QByteArray& wire) {
    FrameReader reader;
    for (const auto& event : reader.feed(wire)) {
        // Noise and other reader events are passed over. Only the first frame is decoded, and a
        // failed decode gives nullopt.
        if (event.kind != FrameReader::Kind::Frame) continue;
        ProcessedPacket packet;
        packet.Raw = event.body;
        return Framing::decode(packet);
    }
    return std::nullopt;
}

// ---- single answers of a fresh head ----

struct AnswerCase {
    const char* name;
    const char* request;
    QByteArray reply;
};

// Makes gtest print the parameter by its case name rather than as a byte dump.
void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

class SoftwareHeadAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

// Each case uses a new head, so every answer shows the head's starting state.
TEST_P(SoftwareHeadAnswerTest, AnswersAFreshHead) {
    SoftwareHead head;
    EXPECT_EQ(hexForm(head.answer(bytes(GetParam().request))), hexForm(GetParam().reply));
}

// A request is 01 00, then the operation, then its parameters. Missing parameters, a memory range
// past the end, a memory count of zero, and a write shorter than its count are all refused. An
// unknown operation is still acknowledged with no data, and two bytes with no operation get no
// reply at all.
INSTANTIATE_TEST_SUITE_P(
    Table, SoftwareHeadAnswerTest,
    ::testing::Values(AnswerCase{"Version", "01 00 00", ack("00") + QByteArray("TARN HEAD v2.1:8")},
                      AnswerCase{"Id", "01 00 60", ack("60 01 23 45 67 89 AB")},
                      AnswerCase{"HeadTemperature40", "01 00 61", ack("61 80 02")},
                      AnswerCase{"RfTemperatureLockedAtTarget", "01 00 71",
                                 ack("71 00 00 80 00 80 07 00 80 07 01 98 3A 00 00 00 00 00")},
                      AnswerCase{"RfId", "01 00 70", ack("70 10 20 30 40 50 60")},
                      AnswerCase{"RfSoftwareVersion", "01 00 72", ack("72") + QByteArray("21")},
                      AnswerCase{"EmissionOff", "01 00 06 03", ack("06 00 08")},
                      AnswerCase{"Filament", "01 00 11", ack("11 01")},
                      AnswerCase{"FilamentMonitorWithoutCurrent", "01 00 09", ack("09 80 00 00")},
                      AnswerCase{"FilamentTest", "01 00 17 01", ack("17 01")},
                      AnswerCase{"Interlock", "01 00 19", ack("19 01")},
                      AnswerCase{"Degas", "01 00 23", ack("23 00")},
                      AnswerCase{"AdcInput", "01 00 C1", ack("C1 00")},
                      AnswerCase{"StreamsPumps", "01 00 68", ack("68 00 00")},
                      AnswerCase{"Ping", "01 00 77", ack("77")},
                      AnswerCase{"UserDacOnChannelTwo", "02 00 50 02 02 0F FF", ack("50")},
                      AnswerCase{"UnknownOperation", "01 00 99 01 02", ack("99")},
                      AnswerCase{"RegisterWithoutAddress", "01 00 03", bytes("FF 03 00 15")},
                      AnswerCase{"EmissionWithOneParameter", "01 00 10 01", bytes("FF 10 00 15")},
                      AnswerCase{"ReadSetDacsWithoutCodes", "01 00 4B 00 01", bytes("FF 4B 00 15")},
                      AnswerCase{"FreshMemoryHoldsAnEmptyFat", "01 00 B2 70 00 04", ack("B2 00 00 54 46")},
                      AnswerCase{"MemoryPastTheEnd", "01 00 B2 7F F8 10", bytes("FF B2 00 15")},
                      AnswerCase{"MemoryCountZero", "01 00 B2 00 00 00", bytes("FF B2 00 15")},
                      AnswerCase{"WriteShorterThanCount", "01 00 B3 00 00 04 01 02",
                                 bytes("FF B3 00 15")},
                      AnswerCase{"TooShortForAnOperation", "01 00", QByteArray()}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- identity and temperatures as configured ----

struct SettingCase {
    const char* name;
    std::function<void(SoftwareHead&)> set;
    const char* request;
    QByteArray reply;
};

void PrintTo(const SettingCase& c, std::ostream* os) {
    *os << c.name;
}

class SoftwareHeadSettingTest : public ::testing::TestWithParam<SettingCase> {};

TEST_P(SoftwareHeadSettingTest, AnswerFollowsTheSetting) {
    SoftwareHead head;
    GetParam().set(head);
    EXPECT_EQ(hexForm(head.answer(bytes(GetParam().request))), hexForm(GetParam().reply));
}

// Temperatures are 16 counts per degree, sent low byte first. 80.5 gives 1288 (0x0508, bytes 08
// 05), and the default 40 gives 640 (80 02). Below zero the magnitude gets the top bit set, so
// −2.5 gives 0x8028.
INSTANTIATE_TEST_SUITE_P(
    Table, SoftwareHeadSettingTest,
    ::testing::Values(
        SettingCase{"ProtocolSeven", [](SoftwareHead& h) { h.setProtocolLevel(7); }, "01 00 00",
                    ack("00") + QByteArray("TARN HEAD v2.1:7")},
        SettingCase{"OtherId", [](SoftwareHead& h) { h.setId(bytes("A1 B2 C3 D4 E5 F6")); },
                    "01 00 60", ack("60 A1 B2 C3 D4 E5 F6")},
        SettingCase{"HotHead", [](SoftwareHead& h) { h.setHeadTemperature(80.5); }, "01 00 61",
                    ack("61 08 05")},
        SettingCase{"FreezingHead", [](SoftwareHead& h) { h.setHeadTemperature(-2.5); }, "01 00 61",
                    ack("61 28 80")},
        SettingCase{"HotRfBoardUnlocked", [](SoftwareHead& h) { h.setRfTemperature(50); },
                    "01 00 71", ack("71 00 00 80 00 D0 07 00 80 07 00 00 00 00 00 00 00 00")}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- sequences that keep state ----

struct Step {
    const char* request;
    QByteArray reply;
};

struct SequenceCase {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const SequenceCase& c, std::ostream* os) {
    *os << c.name;
}

class SoftwareHeadSequenceTest : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(SoftwareHeadSequenceTest, KeepsState) {
    SoftwareHead head;
    // A fixed clock keeps answers that read the clock independent of when the test runs.
    head.setClock([] { return QDateTime(QDate(2020, 1, 1), QTime(0, 0, 0)); });
    for (const Step& step : GetParam().steps)
        EXPECT_EQ(hexForm(head.answer(bytes(step.request))), hexForm(step.reply))
            << "request " << step.request;
}

// The sixteen bytes that MemoryBlocks writes at 7010 and reads back.
const QByteArray Segment = bytes("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");

// In Registers, a block write that starts at FF wraps to address 00, so register 0 reads 08
// afterwards. In MemoryBlocks, untouched memory reads zero (the four bytes from 700E), the last
// address 7FFF takes a write, and 8000 is refused. ResetTurnsTheSourceOff shows that reset
// restores emission and the ADC input while register 1 keeps 42.
INSTANTIATE_TEST_SUITE_P(
    Table, SoftwareHeadSequenceTest,
    ::testing::Values(
        SequenceCase{"Registers",
                     {{"01 00 02 05 AA", ack("02")},
                      {"01 00 03 05", ack("03 AA")},
                      {"01 00 08 10 01 02 03", ack("08")},
                      {"01 00 24 10", ack("24 01 02 03")},
                      {"01 00 08 FF 07 08 09", ack("08")},
                      {"01 00 24 FF", ack("24 07 08 09")},
                      {"01 00 03 00", ack("03 08")}}},
        SequenceCase{
            "MemoryBlocks",
            {{"01 00 B3 70 10 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF", ack("B3")},
             {"01 00 B2 70 10 10", ack("B2") + Segment},
             {"01 00 B2 70 0E 04", ack("B2 00 00 00 11")},
             {"01 00 B0 70 1F", ack("B0 FF")},
             {"01 00 B1 7F FF 5A", ack("B1")},
             {"01 00 B2 7F FF 01", ack("B2 5A")},
             {"01 00 B1 80 00 5A", bytes("FF B1 00 15")}}},
        SequenceCase{"Emission",
                     {{"01 00 10 02 01", ack("10")},
                      {"01 00 06 03", ack("06 EE 0A")},
                      {"01 00 11", ack("11 02")},
                      {"01 00 09", ack("09 97 B7 B7")},
                      {"01 00 10 00 00", ack("10")},
                      {"01 00 06 03", ack("06 00 08")},
                      {"01 00 11", ack("11 02")}}},
        SequenceCase{"ClockSetAndRead",
                     {{"01 00 A3 13 45 30 24 06 11 03", ack("A3")},
                      {"01 00 A2", ack("A2 13 45 30")},
                      {"01 00 A0", ack("A0 24 06 11")},
                      {"01 00 A1 25 12 31", ack("A1")},
                      {"01 00 A0", ack("A0 25 12 31")},
                      {"01 00 A3 25 61 00 24 06 11 03", bytes("FF A3 00 15")}}},
        SequenceCase{"StreamsAndPumps",
                     {{"01 00 67 35 01", ack("67")},
                      {"01 00 68", ack("68 35 01")},
                      {"01 00 62 02", ack("62")},
                      {"01 00 63 0C", ack("63")},
                      {"01 00 68", ack("68 2C 01")}}},
        SequenceCase{"AdcInput", {{"01 00 07 05", ack("07")}, {"01 00 C1", ack("C1 05")}}},
        SequenceCase{"ResetTurnsTheSourceOff",
                     {{"01 00 21 01", ack("21")},
                      {"01 00 10 01 01", ack("10")},
                      {"01 00 07 03", ack("07")},
                      {"01 00 02 01 42", ack("02")},
                      {"01 00 FF", ack("FF")},
                      {"01 00 06 03", ack("06 00 08")},
                      {"01 00 C1", ack("C1 00")},
                      {"01 00 03 01", ack("03 42")}}}),
    [](const auto& info) { return std::string(info.param.name); });

// takeResetRequest is false until a reset request has been answered, true once after that, and
// then false again.
TEST(SoftwareHeadTest, ResetIsAnnouncedOnceAfterItsAnswer) {
    SoftwareHead head;
    EXPECT_FALSE(head.takeResetRequest());
    head.answer(bytes("01 00 FF"));
    EXPECT_TRUE(head.takeResetRequest());
    EXPECT_FALSE(head.takeResetRequest());
}

// Both request forms get seven-byte replies, with the 24-bit reading in bytes 4 to 6, high byte
// first. With no reading source installed, the reading stays within 64 counts of MidScale.
TEST(SoftwareHeadTest, ElectrometerReadsNearMidScaleInThreeBigEndianBytes) {
    SoftwareHead head;
    for (const char* request : {"01 00 01", "01 00 4B 00 00 00 00 80 00 00 00"}) {
        const QByteArray reply = head.answer(bytes(request));
        ASSERT_EQ(reply.size(), 7) << request;
        const int value = quint8(reply[4]) << 16 | quint8(reply[5]) << 8 | quint8(reply[6]);
        EXPECT_NEAR(value, int(SoftwareHead::MidScale), 64) << request;
    }
}

// The 4B read reports a reading made from the codes set before it. The 43 request set dac1 to
// 0102, so 4B answers 01 02 00, and the plain read after it sees 0A0B. dac1 comes from the first
// two code bytes, high byte first, and the 40 request with 03 sets rf from its last two bytes.
TEST(SoftwareHeadTest, ReadingSourceSeesTheCodesOfTheReadBeforeTheNewOnes) {
    SoftwareHead head;
    head.setReadingSource([](const SoftwareHead::DacCodes& codes, int adcInput) {
        return quint32(codes.dac1) << 8 | quint32(adcInput);
    });
    EXPECT_EQ(hexForm(head.answer(bytes("01 00 43 01 02 03 04 05 06 07 08"))), hexForm(ack("43")));
    EXPECT_EQ(hexForm(head.answer(bytes("01 00 4B 0A 0B 00 00 00 00 00 00"))),
              hexForm(ack("4B 01 02 00")));
    EXPECT_EQ(hexForm(head.answer(bytes("01 00 01"))), hexForm(ack("01 0A 0B 00")));
    EXPECT_EQ(hexForm(head.answer(bytes("01 00 40 03 12 34"))), hexForm(ack("40")));
    EXPECT_EQ(head.dacs().rf, 0x1234);
}

// ---- readings that follow the DAC codes ----

int readingOf(const QByteArray& reply) {
    if (reply.size() < 7) return -1;
    return quint8(reply[4]) << 16 | quint8(reply[5]) << 8 | quint8(reply[6]);
}

// Two peaks, no noise, 60 RF codes per amu: mass 28 is RF 0x0690, 44 is 0x0A50, 35 is 0x0834.
SoftwareHeadSpectrum::Settings quietSettings() {
    SoftwareHeadSpectrum::Settings settings;
    settings.relativeNoise = 0;
    settings.noiseCounts = 0;
    return settings;
}

VirtualPeakTable twoPeaks() {
    VirtualPeakTable table;
    table.setPeaks({{28.0, 1e-10}, {44.0, 2e-11}});
    return table;
}

struct SpectrumCase {
    const char* name;
    std::vector<const char*> setup; // requests before the read, each answered with ACK
    int expected;
    int tolerance;
};

void PrintTo(const SpectrumCase& c, std::ostream* os) {
    *os << c.name;
}

class SoftwareHeadSpectrumTest : public ::testing::TestWithParam<SpectrumCase> {};

// Each setup request must be acknowledged, with byte 3 equal to Ack, before the reading is taken;
// a refused setup stops the case.
TEST_P(SoftwareHeadSpectrumTest, ReadingFollowsMassGainAndSem) {
    SoftwareHead head;
    SoftwareHeadSpectrum::install(head, twoPeaks(), quietSettings());
    for (const char* request : GetParam().setup)
        ASSERT_EQ(quint8(head.answer(bytes(request)).at(3)), SoftwareHead::Ack) << request;
    EXPECT_NEAR(readingOf(head.answer(bytes("01 00 01"))), GetParam().expected,
                GetParam().tolerance);
}

// The last two bytes are the RF code, high byte first, at 60 codes per amu: 0690 is 1680 = 28 ×
// 60, 0A50 is 2640 = 44 × 60, and 0834 is 2100 = 35 × 60.
constexpr const char* Mass28 = "01 00 43 00 00 00 00 80 00 06 90";
constexpr const char* Mass44 = "01 00 43 00 00 00 00 80 00 0A 50";
constexpr const char* Mass35 = "01 00 43 00 00 00 00 80 00 08 34";
constexpr const char* Gain10G = "01 00 05 02";
constexpr const char* Gain1G = "01 00 05 03";
constexpr const char* Gain100M = "01 00 05 04";
constexpr const char* SemOn = "01 00 50 02 03 06 66";
constexpr const char* SemOff = "01 00 50 02 03 00 00";

// Amperes x ohms gives volts; 10 V is half the 24-bit range. Without the SEM the code falls.
INSTANTIATE_TEST_SUITE_P(
    Table, SoftwareHeadSpectrumTest,
    ::testing::Values(
        SpectrumCase{"PeakOnFaradayFallsBelowMidScale", {Gain10G, Mass28}, 7549747, 0},
        SpectrumCase{"SmallerPeakLowerGain", {Gain1G, Mass44}, 8371831, 0},
        SpectrumCase{"BetweenPeaksReadsMidScale", {Gain10G, Mass35}, 8388608, 0},
        SpectrumCase{"SemTurnsTheSignalUpAndMultipliesIt", {Gain100M, SemOn, Mass44}, 10066330, 0},
        SpectrumCase{"SemOverloadsAtHighGain", {Gain10G, SemOn, Mass28}, 16777215, 0},
        SpectrumCase{"SemOffAgainIsFaraday", {Gain10G, SemOn, SemOff, Mass28}, 7549747, 0},
        SpectrumCase{"ResetSwitchesTheSemOff", {Gain10G, SemOn, "01 00 FF", Mass28}, 7549747, 0},
        SpectrumCase{"OtherAdcInputIgnoresThePeak", {Gain10G, Mass28, "01 00 07 02"}, 8388608, 0},
        SpectrumCase{"RfTestInputPasses", {Gain10G, Mass28, "01 00 07 01"}, 10066329, 64},
        SpectrumCase{"UserDacOnAnotherBoardLeavesTheSemOff",
                     {Gain10G, "01 00 50 01 03 06 66", Mass28},
                     7549747,
                     0}),
    [](const auto& info) { return std::string(info.param.name); });

// The bound is 1 % of the 838861 codes of the 1 V signal, plus noiseCounts, plus one for rounding.
// Seeing more than one distinct value shows that noise is actually applied.
TEST(SoftwareHeadSpectrumTest, NoiseStaysWithinItsBounds) {
    SoftwareHead head;
    SoftwareHeadSpectrum::Settings settings;
    settings.relativeNoise = 0.01;
    settings.noiseCounts = 64;
    SoftwareHeadSpectrum::install(head, twoPeaks(), settings);
    head.answer(bytes(Gain10G));
    head.answer(bytes(Mass28));
    std::set<int> seen;
    for (int i = 0; i < 50; ++i) {
        const int value = readingOf(head.answer(bytes("01 00 01")));
        EXPECT_NEAR(value, 7549747, 838861 * 0.01 + 64 + 1);
        seen.insert(value);
    }
    EXPECT_GT(seen.size(), 1u);
}

TEST(SoftwareHeadSpectrumTest, RfTestInputFollowsTheRequestedOutcome) {
    for (const bool passing : {true, false}) {
        SCOPED_TRACE(passing);
        SoftwareHead head;
        head.setRfTestPassing(passing);
        // With input 01 selected and no spectrum installed, the reading's Faraday value falls
        // inside the accepted band only when passing is set.
        head.answer(bytes("01 00 07 01"));
        const int value = readingOf(head.answer(bytes("01 00 01")));
        // The RF test accepts a Faraday reading (full scale minus the code) of 1 to 90 % of
        // full scale.
        const int faraday = int(SoftwareHead::FullScale) - value;
        EXPECT_EQ(faraday > 0 && faraday <= 15099493, passing) << value;
    }
}

// ---- faults ----

struct FaultCase {
    const char* name;
    std::function<void(SoftwareHeadFaults&)> inject;
    int affected; // answers that carry the fault before a sound one comes
    std::function<void(const std::optional<QByteArray>&)> check;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

// The unframed reply a fresh head gives to the Id request; the fault tests shape it directly,
// without a head.
const QByteArray IdReply = SoftwareHead::ackReply(HeadOp::ReadID, bytes("01 23 45 67 89 AB"));

// A sound answer is exactly the plain framing of IdReply.
void expectSound(const std::optional<QByteArray>& wire) {
    ASSERT_TRUE(wire.has_value());
    EXPECT_EQ(hexForm(*wire), hexForm(Framing::encode(IdReply)));
}

class SoftwareHeadFaultTest : public ::testing::TestWithParam<FaultCase> {};

// check runs once for each affected answer, and then the next answer must be sound, which shows
// that each injected count gets used up. With affected 0 the null check is never called.
TEST_P(SoftwareHeadFaultTest, ShapesTheNextAnswersThenStops) {
    SoftwareHeadFaults faults;
    GetParam().inject(faults);
    for (int i = 0; i < GetParam().affected; ++i) {
        SCOPED_TRACE(i);
        GetParam().check(faults.shape(IdReply));
    }
    expectSound(faults.shape(IdReply));
}

// A NAK keeps a valid checksum and the operation but refuses the request and carries no data.
// Corruption keeps the data but causes a checksum mismatch. An incomplete packet decodes only as
// far as its first byte, FE, and is left waiting. One drop and one NAK are both spent over two
// answers, and the check accepts either a missing answer or a refused one at each.
INSTANTIATE_TEST_SUITE_P(
    Table, SoftwareHeadFaultTest,
    ::testing::Values(FaultCase{"None", [](SoftwareHeadFaults&) {}, 0, nullptr},
                      FaultCase{"DropTwo", [](SoftwareHeadFaults& f) { f.dropNext(2); }, 2,
                                [](const auto& wire) { EXPECT_FALSE(wire.has_value()); }},
                      FaultCase{"NakOne", [](SoftwareHeadFaults& f) { f.nakNext(1); }, 1,
                                [](const auto& wire) {
                                    const auto packet = firstFrame(wire.value_or(QByteArray()));
                                    ASSERT_TRUE(packet.has_value());
                                    EXPECT_TRUE(packet->checksumMatched());
                                    EXPECT_TRUE(packet->refused());
                                    EXPECT_EQ(packet->HeaderByte2, HeadOp::ReadID);
                                    EXPECT_TRUE(packet->Data.isEmpty());
                                }},
                      FaultCase{"CorruptTwo", [](SoftwareHeadFaults& f) { f.corruptNext(2); }, 2,
                                [](const auto& wire) {
                                    const auto packet = firstFrame(wire.value_or(QByteArray()));
                                    ASSERT_TRUE(packet.has_value());
                                    EXPECT_EQ(packet->ChecksumError, PacketChecksum::Mismatch);
                                    EXPECT_EQ(packet->Data, bytes("01 23 45 67 89 AB"));
                                }},
                      FaultCase{"IncompletePacket",
                                [](SoftwareHeadFaults& f) { f.incompleteNext(1); }, 1,
                                [](const auto& wire) {
                                    const auto packet = firstFrame(wire.value_or(QByteArray()));
                                    ASSERT_TRUE(packet.has_value());
                                    EXPECT_EQ(packet->FirstByte, 0xFE);
                                    EXPECT_EQ(packet->Complete, PacketComplete::Waiting);
                                }},
                      FaultCase{"NoiseBeforeTheFrame",
                                [](SoftwareHeadFaults& f) { f.noiseBeforeNext(1); }, 1,
                                [](const auto& wire) {
                                    ASSERT_TRUE(wire.has_value());
                                    EXPECT_TRUE(wire->startsWith(SoftwareHeadFaults::Noise));
                                    EXPECT_EQ(wire->mid(SoftwareHeadFaults::Noise.size()),
                                              Framing::encode(IdReply));
                                }},
                      FaultCase{"DropWinsOverNak",
                                [](SoftwareHeadFaults& f) {
                                    f.dropNext(1);
                                    f.nakNext(1);
                                },
                                2,
                                [](const auto& wire) {
                                    if (!wire) return;
                                    EXPECT_TRUE(firstFrame(*wire)->refused());
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

// The payload's 10 byte is doubled inside the frame, between the 10 02 and 10 03 markers, and 6F
// 73 is the bad checksum.
TEST(SoftwareHeadFaultsTest, BadChecksumFrameStuffsItsDles) {
    const QByteArray frame = SoftwareHeadFaults::frameWithBadChecksum(bytes("01 00 10"));
    EXPECT_EQ(hexForm(frame), "10 02 01 00 10 10 6F 73 10 03");
}

// ---- sessions: frames in, shaped frames out ----

struct SessionFixture {
    SoftwareHead head;
    SoftwareHeadFaults faults;
    QByteArray written;
    SoftwareHeadSession session{head, faults, [this](const QByteArray& b) { written += b; }};
};

// A leading 55 and a frame with a bad checksum bring no answer. A valid frame split after four
// bytes is answered only once the rest of it arrives.
TEST(SoftwareHeadSessionTest, AnswersFramesSplitAcrossReadsAndSkipsDamagedOnes) {
    SessionFixture f;
    const QByteArray softver = bytes("10 02 01 00 00 EF 63 10 03");
    f.session.receive(bytes("55 10 02 01 00 00 EF 64 10 03")); // checksum off by one
    f.session.receive(softver.left(4));
    EXPECT_TRUE(f.written.isEmpty());
    f.session.receive(softver.mid(4));
    EXPECT_EQ(hexForm(f.written),
              hexForm(Framing::encode(ack("00") + QByteArray("TARN HEAD v2.1:8"))));
}

// setDelayMs holds the answer back past receive(); waitUntil runs the event loop, which lets the
// held answer be written.
TEST(SoftwareHeadSessionTest, DelayHoldsTheAnswerBack) {
    SessionFixture f;
    f.faults.setDelayMs(30);
    f.session.receive(Framing::encode(bytes("01 00 77")));
    EXPECT_TRUE(f.written.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return !f.written.isEmpty(); }));
    EXPECT_EQ(hexForm(f.written), hexForm(Framing::encode(ack("77"))));
}

// The reset answer is written at once, and the RESET text follows it later from the event loop.
TEST(SoftwareHeadSessionTest, ResetAnswersThenAnnouncesReset) {
    SessionFixture f;
    f.session.receive(Framing::encode(bytes("01 00 FF")));
    const QByteArray answer = Framing::encode(ack("FF"));
    EXPECT_EQ(hexForm(f.written), hexForm(answer));
    ASSERT_TRUE(waitUntil([&] { return f.written.size() > answer.size(); }));
    EXPECT_EQ(f.written.mid(answer.size()), QByteArray("RESET"));
}

// Requests received while the head is unpowered are dropped, not kept, so once power returns only
// the second request's answer is written.
TEST(SoftwareHeadSessionTest, UnpoweredHeadLeavesRequestsUnanswered) {
    SessionFixture f;
    bool powered = false;
    f.session.setPowered([&] { return powered; });
    f.session.receive(Framing::encode(bytes("01 00 77")));
    EXPECT_TRUE(f.written.isEmpty());
    powered = true;
    f.session.receive(Framing::encode(bytes("01 00 77")));
    EXPECT_EQ(hexForm(f.written), hexForm(Framing::encode(ack("77"))));
}

// At 9600 baud a byte takes 1.04 ms on the line: the request is taken only once its last byte
// would have arrived, and the answer is whole only once its last byte would have left.
TEST(SoftwareHeadSessionTest, BaudRateHoldsRequestsAndAnswersToTheLinesPace) {
    SessionFixture f;
    f.session.setBaud(9600);
    int taken = 0;
    QObject::connect(&f.session, &SoftwareHeadSession::requestHandled,
                     [&](const QByteArray&, const QByteArray&) { ++taken; });
    QElapsedTimer clock;
    clock.start();
    const QByteArray request = Framing::encode(bytes("01 00 77"));
    f.session.receive(request);
    EXPECT_EQ(taken, 0);
    const QByteArray answer = Framing::encode(ack("77"));
    ASSERT_TRUE(waitUntil([&] { return f.written.size() == answer.size(); }));
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(hexForm(f.written), hexForm(answer));
    // Each byte takes ten bits on the line, so (request + answer bytes) × 10 × 1e9 / 9600 ns is
    // the least time the exchange may take.
    const qint64 lineNs = (request.size() + answer.size()) * 10 * 1'000'000'000LL / 9600;
    EXPECT_GE(clock.nsecsElapsed(), lineNs);

    // Back to no pace: the answer is written at once.
    f.session.setBaud(0);
    f.written.clear();
    f.session.receive(request);
    EXPECT_EQ(hexForm(f.written), hexForm(answer));
}

// Port 0 lets the system pick a free port, which port() then reports.
TEST(SoftwareHeadServerTest, ServesFramesOverTcpAndClosesFromTheHeadSide) {
    SoftwareHead head;
    SoftwareHeadFaults faults;
    SoftwareHeadServer server(head, faults);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.port());
    ASSERT_TRUE(client.waitForConnected(5000));
    // A framed Id request; it is answered as in the Id case above, framed.
    client.write(bytes("10 02 01 00 60 E9 00 10 03"));
    QByteArray frame;
    ASSERT_TRUE(waitUntil([&] {
        frame += client.readAll();
        return frame.endsWith(bytes("10 03"));
    }));
    EXPECT_EQ(hexForm(frame), hexForm(Framing::encode(ack("60 01 23 45 67 89 AB"))));

    // closeConnections ends the socket from the server side, and the client sees this as
    // UnconnectedState.
    server.closeConnections();
    EXPECT_TRUE(waitUntil([&] { return client.state() == QAbstractSocket::UnconnectedState; }));
}

// ---- the tarn-headsim program ----

class HeadsimProcess {
public:
    // Starts the program named by TARN_HEADSIM_BINARY without waiting for it, so every later read
    // waits for output.
    explicit HeadsimProcess(const QStringList& arguments) {
        process.setProgram(TARN_HEADSIM_BINARY);
        process.setArguments(arguments);
        process.start();
    }
    // A running program is first asked to quit on its control input. If it has not finished within
    // 5 s it is killed, then waited for again so it ends before the object goes.
    ~HeadsimProcess() {
        if (process.state() == QProcess::NotRunning) return;
        process.write("quit\n");
        if (!process.waitForFinished(5000)) process.kill();
        process.waitForFinished(5000);
    }
    // The next line of standard output, empty when none comes within the bound.
    QString readLine() {
        QDeadlineTimer deadline(10000);
        // Waits in 100 ms steps, up to 10 s, for a whole line before reading.
        while (!process.canReadLine() && !deadline.hasExpired())
            process.waitForReadyRead(100);
        return QString::fromLocal8Bit(process.readLine()).trimmed();
    }
    // Sends one control line and returns the program's one-line reply.
    QString control(const char* line) {
        process.write(line);
        process.write("\n");
        return readLine();
    }
    QProcess process;
};

// The test's end of the pty that the program announces. It is opened read-write, non-blocking and
// without becoming the controlling terminal, then switched to raw mode so frame bytes pass without
// echo or line editing.
class PtyEnd {
public:
    explicit PtyEnd(const QString& path)
        : fd(::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        // A failed open leaves fd negative; isOpen reports this and the destructor skips the
        // close.
        if (fd < 0) return;
        termios mode{};
        ::tcgetattr(fd, &mode);
        ::cfmakeraw(&mode);
        ::tcsetattr(fd, TCSANOW, &mode);
    }
    ~PtyEnd() {
        if (fd >= 0) ::close(fd);
    }
    bool isOpen() const { return fd >= 0; }
    // The whole buffer must go out in one write; a short write fails the test.
    void send(const QByteArray& bytes) {
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), bytes.size());
    }
    // The next frame body that arrives, empty when none comes within the bound.
    QByteArray nextFrame() {
        QDeadlineTimer deadline(5000);
        while (!deadline.hasExpired()) {
            // Each 50 ms poll feeds its bytes to the one reader kept as a member, so the reader's
            // state carries over from one read to the next.
            for (const auto& event : reader.feed(readSome(50)))
                if (event.kind == FrameReader::Kind::Frame) return event.body;
        }
        return {};
    }

private:
    // Waits up to ms for input. A timeout, a poll error or a failed read gives an empty array.
    QByteArray readSome(int ms) {
        pollfd poller{fd, POLLIN, 0};
        if (::poll(&poller, 1, ms) <= 0) return {};
        char buffer[512];
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        return count > 0 ? QByteArray(buffer, count) : QByteArray();
    }

    int fd;
    FrameReader reader;
};

// A body that does not decode becomes a default packet, so the checks that follow fail instead of
// reaching into an empty optional.
ProcessedPacket decoded(const QByteArray& body) {
    ProcessedPacket packet;
    packet.Raw = body;
    return Framing::decode(packet).value_or(ProcessedPacket());
}

// The program's first line names its pty. --protocol 7 shows up in the version text, nak 1 makes
// the next answer a refusal, and an unknown control line is answered with the list of commands.
TEST(SoftwareHeadProgramTest, AnswersReadSoftverOnItsPtyAndTakesControlLines) {
    HeadsimProcess sim({"--protocol", "7"});
    const QString line = sim.readLine();
    ASSERT_TRUE(line.startsWith("device: /dev/")) << line.toStdString();
    PtyEnd pty(line.mid(QString("device: ").size()));
    ASSERT_TRUE(pty.isOpen());

    const QByteArray softver = bytes("10 02 01 00 00 EF 63 10 03");
    pty.send(softver);
    const ProcessedPacket answer = decoded(pty.nextFrame());
    EXPECT_EQ(answer.ChecksumError, PacketChecksum::Matched);
    EXPECT_EQ(answer.Complete, PacketComplete::Decoded);
    EXPECT_EQ(answer.FirstByte, 0xFF);
    EXPECT_EQ(answer.HeaderByte2, HeadOp::ReadVersion);
    EXPECT_EQ(answer.Status, SoftwareHead::Ack);
    EXPECT_EQ(answer.Data, QByteArray("TARN HEAD v2.1:7"));

    EXPECT_EQ(sim.control("nak 1"), "ok");
    pty.send(softver);
    EXPECT_TRUE(decoded(pty.nextFrame()).refused());
    EXPECT_EQ(sim.control("bogus 1"), QString("error: unknown command; ") +
                                          "drop N | delay MS | corrupt N | nak N | fe [N] | "
                                          "noise [N] | reset | close | temp C | rftemp C | "
                                          "rftest pass|fail | massspec on|off | protocol N | quit");
}

// Eight reads of 128 bytes of file memory, written at once: 1 KiB of answer data alone needs
// 1.07 s on a 9600-baud line.
TEST(SoftwareHeadProgramTest, BaudOptionPacesAKibibyteOfAnswers) {
    HeadsimProcess sim({"--baud", "9600"});
    const QString line = sim.readLine();
    ASSERT_TRUE(line.startsWith("device: /dev/")) << line.toStdString();
    PtyEnd pty(line.mid(QString("device: ").size()));
    ASSERT_TRUE(pty.isOpen());
    QByteArray requests;
    for (int block = 0; block < 8; ++block)
        requests += Framing::encode(bytes("01 00 B2") + QByteArray(1, char(block / 2)) +
                                    QByteArray(1, char(block % 2 * 128)) + bytes("80"));
    QElapsedTimer clock;
    clock.start();
    pty.send(requests);
    qsizetype data = 0;
    for (int block = 0; block < 8; ++block) {
        const ProcessedPacket answer = decoded(pty.nextFrame());
        ASSERT_EQ(answer.Status, SoftwareHead::Ack) << "block " << block;
        data += answer.Data.size();
    }
    EXPECT_EQ(data, 1024);
    EXPECT_GE(clock.elapsed(), 1000);
}

// Each of these rates ends the program with a non-zero exit code and an error message that names
// --baud.
TEST(SoftwareHeadProgramTest, BaudOptionWantsAWholeRate) {
    for (const char* rate : {"0", "-9600", "fast", "9600.5", "99999999"}) {
        HeadsimProcess sim({"--baud", rate});
        ASSERT_TRUE(sim.process.waitForFinished(5000)) << rate;
        EXPECT_NE(sim.process.exitCode(), 0) << rate;
        EXPECT_TRUE(sim.process.readAllStandardError().contains("--baud")) << rate;
    }
}

// Each step: a control line (or none), then a request on the pty and a check of its answer.
struct ProgramStep {
    const char* control;
    const char* controlReply;
    const char* request;
    std::function<void(const ProcessedPacket&)> check;
};

// Returns the 24-bit reading from the first three data bytes, high byte first, or -1 when there
// are fewer than three.
int answerReading(const ProcessedPacket& answer) {
    if (answer.Data.size() < 3) return -1;
    return quint8(answer.Data[0]) << 16 | quint8(answer.Data[1]) << 8 | quint8(answer.Data[2]);
}

// All steps share one program, so each control line stays in force for the steps after it.
TEST(SoftwareHeadProgramTest, ControlLinesAndSpectrumShapeTheAnswers) {
    QTemporaryDir folder;
    const QString spectrum = folder.filePath("peaks.csv");
    QFile file(spectrum);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("28.0,1e-10\n44.0,2e-11\n");
    file.close();
    HeadsimProcess sim({"--spectrum", spectrum, "--rf-per-amu", "100", "--temp", "20"});
    const QString line = sim.readLine();
    ASSERT_TRUE(line.startsWith("device: /dev/")) << line.toStdString();
    PtyEnd pty(line.mid(QString("device: ").size()));
    ASSERT_TRUE(pty.isOpen());

    // Temperature answers are two bytes, low byte first, at 16 counts per degree: --temp 20 gives
    // 320 and temp 55.5 gives 888.
    const auto temperature = [](int counts) {
        return [counts](const ProcessedPacket& a) {
            ASSERT_EQ(a.Data.size(), 2);
            EXPECT_EQ(quint8(a.Data[0]) | quint8(a.Data[1]) << 8, counts);
        };
    };
    const auto reading = [](int low, int high) {
        return [low, high](const ProcessedPacket& a) {
            EXPECT_GE(answerReading(a), low);
            EXPECT_LE(answerReading(a), high);
        };
    };
    const auto acked = [](const ProcessedPacket& a) { EXPECT_EQ(a.Status, SoftwareHead::Ack); };
    // After rftest fail the test input reads 0. The bad value in rftest maybe is refused and
    // leaves the failing outcome in place, and rftest pass brings back the reading near 10066329.
    const std::vector<ProgramStep> steps = {
        {nullptr, nullptr, "01 00 61", temperature(20 * 16)},
        {"temp 55.5", "ok", "01 00 61", temperature(888)},
        {"rftemp 44", "ok", "01 00 71", acked},
        {nullptr, nullptr, "01 00 05 02", acked},
        // Mass 28 at 100 codes per amu: RF 2800 (0x0AF0); 1 V on the Faraday at 10G.
        {nullptr, nullptr, "01 00 43 00 00 00 00 80 00 0A F0", acked},
        {nullptr, nullptr, "01 00 01", reading(7549747 - 9000, 7549747 + 9000)},
        {nullptr, nullptr, "01 00 07 01", acked},
        {nullptr, nullptr, "01 00 01", reading(10066329 - 64, 10066329 + 64)},
        {"rftest fail", "ok", "01 00 01", reading(0, 0)},
        {"rftest maybe", "error: rftest pass|fail", "01 00 01", reading(0, 0)},
        {"rftest pass", "ok", "01 00 01", reading(10066329 - 64, 10066329 + 64)},
    };
    for (const ProgramStep& step : steps) {
        SCOPED_TRACE(std::string(step.control ? step.control : "") + " / " + step.request);
        if (step.control) EXPECT_EQ(sim.control(step.control), step.controlReply);
        pty.send(Framing::encode(bytes(step.request)));
        const ProcessedPacket answer = decoded(pty.nextFrame());
        // The answer must belong to the operation just sent, so a leftover frame is never checked
        // against the wrong step.
        ASSERT_EQ(answer.HeaderByte2, quint8(bytes(step.request).at(2)));
        step.check(answer);
    }
}

TEST(SoftwareHeadProgramTest, UnreadableSpectrumStopsTheStart) {
    QTemporaryDir folder;
    // A spectrum file that cannot be read ends the program with exit code 1 and a message on
    // standard error.
    HeadsimProcess sim({"--spectrum", folder.filePath("missing.csv")});
    ASSERT_TRUE(sim.process.waitForFinished(10000));
    EXPECT_EQ(sim.process.exitCode(), 1);
    EXPECT_TRUE(sim.process.readAllStandardError().contains("cannot read the spectrum"));
}

TEST(SoftwareHeadProgramTest, HalAdapterAnswersTextAndRelaysFrames) {
    // With both ports given as 0 the program chooses them, printing them as the fourth and sixth
    // of six words on its first line.
    HeadsimProcess sim({"--hal", "--relay-port", "0", "--text-port", "0"});
    const QStringList words = sim.readLine().split(' ');
    ASSERT_EQ(words.size(), 6) << words.join(' ').toStdString();
    const quint16 relayPort = words[3].toUShort();
    const quint16 textPort = words[5].toUShort();

    QTcpSocket text;
    text.connectToHost(QHostAddress::LocalHost, textPort);
    ASSERT_TRUE(text.waitForConnected(5000));
    // The HAL> prefix may be left out and case does not matter. Mass spec starts on, each SET
    // answers MASS_SPEC:OK, an unknown line gets !unknown, and every answer ends with a carriage
    // return.
    const struct {
        const char* line;
        const char* answer;
    } dialogue[] = {
        {"HAL>READ MASS_SPEC\r", "MASS_SPEC:ON\r"},
        {"SET MASS_SPEC OFF\r", "MASS_SPEC:OK\r"},
        {"hal>read mass_spec\r", "MASS_SPEC:OFF\r"},
        {"HAL>SET MASS_SPEC ON\r", "MASS_SPEC:OK\r"},
        {"HAL>FLY\r", "!unknown\r"},
    };
    for (const auto& step : dialogue) {
        text.write(step.line);
        QByteArray received;
        // The result of waitUntil is not checked here; a timeout shows up as a mismatch in the
        // comparison that follows.
        waitUntil([&] {
            received += text.readAll();
            return received.endsWith('\r');
        });
        EXPECT_EQ(received, QByteArray(step.answer)) << step.line;
    }

    QTcpSocket relay;
    relay.connectToHost(QHostAddress::LocalHost, relayPort);
    ASSERT_TRUE(relay.waitForConnected(5000));
    // The relay passes a framed Id request to the head and sends back the head's framed answer.
    relay.write(bytes("10 02 01 00 60 E9 00 10 03"));
    QByteArray frame;
    waitUntil([&] {
        frame += relay.readAll();
        return frame.endsWith(bytes("10 03"));
    });
    EXPECT_EQ(hexForm(frame), hexForm(Framing::encode(ack("60 01 23 45 67 89 AB"))));
}

} // namespace
