// Gain, bandwidth and TGD commands, alignment commands and the ADC registers.
#include "measure/GainControl.h"
#include "GainTestContext.h"
#include "base/TarnError.h"
#include "commands/HeadOperations.h"
#include "measure/AmpGain.h"

#include <gtest/gtest.h>

namespace {

TEST(TgdRecord, SampleRateAndText) {
    const struct {
        TTurboGainDecimation tgd;
        const char* text;
    } cases[] = {
        {{1, 3, 2000}, "x2 x8 2000 (19.5Hz)"},  {{0, 4, 19}, "x1 x16 19 (976.6Hz)"},
        {{4, 0, 8000}, "x16 x1 8000 (39.1Hz)"}, {{2, 2, 1000}, "x4 x4 1000 (78.0Hz)"},
        {{3, 1, 19}, "x8 x2 19 (7812.5Hz)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.tgd.text(), QLatin1String(c.text));
    EXPECT_NEAR((TTurboGainDecimation{1, 3, 2000}.sampleRate()), 19.5215, 1e-4);
}

// Clearing sets only turbo to 0, which makes the record unknown, and initialise restores 1 3 2000.
TEST(TgdRecord, ClearForgetsOnlyTheTurbo) {
    TTurboGainDecimation tgd{2, 2, 1000};
    tgd.clear();
    EXPECT_EQ(tgd, (TTurboGainDecimation{0, 2, 1000}));
    EXPECT_FALSE(tgd.isKnown());
    tgd.initialise();
    EXPECT_EQ(tgd, (TTurboGainDecimation{1, 3, 2000}));
}

TEST(GainControlNames, AmplifierGainNamesAreExact) {
    const struct {
        const char* name;
        int index;
    } cases[] = {{"100G", 0}, {"10G", 1}, {"1G", 2}, {"100M", 3}, {"100m", 4}, {"", 4}, {"1g", 4}};
    for (const auto& c : cases)
        EXPECT_EQ(AmpGain::indexOf(QLatin1String(c.name)), c.index) << c.name;
    EXPECT_EQ(AmpGain::name(4), QString());
    // The head code of 100M is 4, although its index is 3.
    EXPECT_EQ(AmpGain::headCode(int(TAmpGain::ag100M)), 4);
}

class GainControlTest : public ::testing::Test {
protected:
    // Runs the command as the pump would: the rule, then (unless it was answered on the
    // server) a head answer, then the completion.
    QString run(const QString& text, const QByteArray& headAnswer = {}) {
        TTarnCommand& command = context.translated(text);
        lastResult = control.preExecute(command, context);
        // A command counts as sent to the head when the rule left it undone and it has an opcode.
        sentToHead = command.State != CommandState::Done && command.Opcode >= 0;
        command.AnswerBytes = headAnswer;
        // OK is assumed only for commands marked to reply OK. The completion may then set
        // ErrorText, which is returned with a leading '!'.
        QString answer = command.OkReply ? QStringLiteral("OK") : QString();
        control.complete(command, answer, context);
        if (!command.ErrorText.isEmpty()) answer = '!' + command.ErrorText;
        // Removing the command means each run starts from the queue as it was.
        context.commands.deleteAt(context.commands.indexOf(&command));
        return answer;
    }

    GainTestContext context;
    TGainControl control;
    RuleResult lastResult = RuleResult::NotMine;
    bool sentToHead = false;
};

// After connectionStarted the first SET TGD goes to the head. The identical second one is answered
// on the server with a detail line, and a different TGD is sent again.
TEST_F(GainControlTest, ASecondIdenticalSetTgdIsNotSent) {
    control.connectionStarted();
    EXPECT_EQ(run("SET TGD 1 3 2000"), "OK");
    EXPECT_TRUE(sentToHead);
    EXPECT_EQ(control.tgd, (TTurboGainDecimation{1, 3, 2000}));
    EXPECT_EQ(run("SET TGD 1 3 2000"), "OK");
    EXPECT_FALSE(sentToHead);
    EXPECT_EQ(context.detailLines, QStringList{"TGD already set"});
    EXPECT_EQ(run("SET TGD 2 2 2000"), "OK");
    EXPECT_TRUE(sentToHead);
}

// The handshake sets the bandwidth to 2 and keeps the TGD record, but once it is queued the same
// TGD no longer counts as already set.
TEST_F(GainControlTest, AfterAReconnectTheHandshakeTgdIsSentAgain) {
    control.tgd = {1, 3, 2000};
    control.connectionStarted();
    control.handshakeLinkUp();
    EXPECT_EQ(control.bandwidth, 2);
    EXPECT_EQ(control.tgd, (TTurboGainDecimation{1, 3, 2000}));
    control.handshakeQueued();
    run("SET TGD 1 3 2000");
    EXPECT_TRUE(sentToHead);
}

// With IgnoreBandwidth set, a SET TGD is answered OK on the server with a detail line, and the
// record is not touched.
TEST_F(GainControlTest, IgnoredSampleRateCommandsLeaveTheRecordAlone) {
    context.debugSettings.IgnoreBandwidth = true;
    control.tgd = {1, 3, 2000};
    EXPECT_EQ(run("SET TGD 2 2 1000"), "OK");
    EXPECT_FALSE(sentToHead);
    EXPECT_EQ(context.detailLines, QStringList{"TGD ignored"});
    EXPECT_EQ(control.tgd, (TTurboGainDecimation{1, 3, 2000}));
}

// At protocol level 6 the rule returns NotMine, so even an identical TGD is written to the head.
TEST_F(GainControlTest, OldHeadsAlwaysGetTheirRegisterWrite) {
    context.commands.ProtocolLevel = 6;
    control.tgd = {1, 3, 2000};
    run("SET TGD 1 3 2000");
    EXPECT_EQ(lastResult, RuleResult::NotMine);
    EXPECT_TRUE(sentToHead);
}

// SET and WRITE both store the bandwidth without sending it. bandwidthChanged is called on every
// command, even when the value was already set, so the count reaches three.
TEST_F(GainControlTest, SetAmpBandwidthNeverReachesTheHead) {
    control.bandwidth = 2;
    int drops = 0;
    control.bandwidthChanged = [&] { ++drops; };
    EXPECT_EQ(run("SET AMP_BANDWIDTH 10"), "OK");
    EXPECT_FALSE(sentToHead);
    EXPECT_EQ(control.bandwidth, 10);
    EXPECT_EQ(run("SET AMP_BANDWIDTH 10"), "OK");
    EXPECT_FALSE(sentToHead);
    EXPECT_EQ(run("WRITE AMP_BANDWIDTH 50"), "OK");
    EXPECT_FALSE(sentToHead);
    EXPECT_EQ(control.bandwidth, 50);
    EXPECT_EQ(context.detailLines,
              (QStringList{"Bandwidth ignored", "Bandwidth already set", "Bandwidth ignored"}));
    EXPECT_EQ(drops, 3);
}

TEST_F(GainControlTest, SetAmpGainSetsTheGainWithoutANoticeOfItsOwn) {
    int changes = 0;
    control.gainChanged = [&] { ++changes; };
    // The lower-case 1g is accepted here, unlike in AmpGain::indexOf, and gives index 2.
    EXPECT_EQ(run("SET AMP_GAIN 1g"), "OK");
    EXPECT_TRUE(sentToHead);
    EXPECT_EQ(control.gainIndex, 2);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(context.notices.isEmpty());
}

TEST_F(GainControlTest, GainNoticeNamesGainDspFactorDecimationAndSem) {
    control.gainIndex = 2;
    control.tgd = {2, 2, 1000};
    // The notice names gain 1G, the DSP factor x4 for gain 2, decimation 1000 and 1500 V.
    EXPECT_EQ(control.gainNoticeText(1500), QStringLiteral("G: 1G x4 1000d 1500V"));
}

TEST_F(GainControlTest, SetAutorangeReadsItsFirstWord) {
    const struct {
        const char* text;
        bool on;
    } cases[] = {{"SET AUTORANGE ON", true},
                 {"SET AUTORANGE on extra", true},
                 {"SET AUTORANGE OFF", false},
                 {"SET AUTORANGE", false},
                 {"SET AUTORANGE ONE", false}};
    for (const auto& c : cases) {
        control.autoRange.on = !c.on;
        EXPECT_EQ(run(c.text), "OK");
        EXPECT_EQ(control.autoRange.on, c.on) << c.text;
        EXPECT_FALSE(control.autoRange.amplifierSwitching);
    }
}

TEST_F(GainControlTest, GainDspAlignmentFillsTheListOrRefusesTheText) {
    // Accepted text fills the list and the memo. Refused text is answered with '!' and the
    // message, and leaves both empty.
    EXPECT_EQ(run("SET GAIN_DSP_ALIGNMENT T 1G 3 2 0"), "OK");
    EXPECT_EQ(control.alignment.count(), 1);
    EXPECT_EQ(control.alignmentMemo,
              QStringLiteral("T1000 1G 3 2.0000000E+000\t0.0000000E+000\r\n"));
    EXPECT_EQ(run("SET GAIN_DSP_ALIGNMENT # nothing"),
              "!Gain alignment text must begin with F or T");
    EXPECT_EQ(control.alignment.count(), 0);
    EXPECT_TRUE(control.alignmentMemo.isEmpty());
}

TEST_F(GainControlTest, SetGainAlignmentClearsOnlyWithoutText) {
    run("SET GAIN_DSP_ALIGNMENT F 1G 3 2 0");
    // With text, SET GAIN_ALIGNMENT leaves the list as it is. Without text, it clears the list and
    // the memo.
    EXPECT_EQ(run("SET GAIN_ALIGNMENT (1 0 2 0)"), "OK");
    EXPECT_EQ(control.alignment.count(), 1);
    EXPECT_EQ(run("SET GAIN_ALIGNMENT"), "OK");
    EXPECT_EQ(control.alignment.count(), 0);
    EXPECT_TRUE(control.alignmentMemo.isEmpty());
}

TEST_F(GainControlTest, RegisterReadsFillTheMirrorOrReportAShortAnswer) {
    // A single read of 0x24 answers 36, and a three-register read at 5 fills registers 5 to 7.
    EXPECT_EQ(run("READ REGISTER 5", QByteArray("\x24", 1)), "36");
    EXPECT_EQ(control.registers.value(5), 0x24);
    EXPECT_EQ(run("READ 3REGISTERS 5", QByteArray("\x25\x41\xd0", 3)), "37 65 208");
    EXPECT_EQ(control.registers.value(7), 0xd0);
    // A short answer is reported as an error and keeps the earlier 0x41 in register 6.
    EXPECT_EQ(run("READ 3REGISTERS 5", QByteArray("\x01\x02", 2)), "!Not enough data in respose!");
    EXPECT_EQ(run("READ REGISTER 6"), "!Not enough data in respose!");
    EXPECT_EQ(control.registers.value(6), 0x41);
    // Registers past the last one are answered but not kept.
    EXPECT_EQ(run("READ 3REGISTERS 14", QByteArray("\x01\x02\x03", 3)), "1 2 3");
    EXPECT_EQ(control.registers.value(15), 2);
}

TEST(GainControlRegisters, GridTextsShowHexAndTheRegistersFields) {
    // Each text is the value in upper-case hex followed by its bits grouped per register: 3-3-2
    // for register 5, 3-5 for register 6, and all 8 bits for register 10.
    EXPECT_EQ(TAdcRegisters::valueText(5, 0x24), QStringLiteral("24   001  001  00"));
    EXPECT_EQ(TAdcRegisters::valueText(6, 0x47), QStringLiteral("47   010  00111"));
    EXPECT_EQ(TAdcRegisters::valueText(10, 0xb4), QStringLiteral("B4   10110100"));
    TAdcRegisters registers;
    registers.store(5, 0x24);
    registers.store(5, 0x24);
    // Storing the same value twice leaves nothing to compare, while a new value keeps the old one
    // for previousText.
    EXPECT_FALSE(registers.previousDiffers(5));
    registers.store(5, 0x0c);
    EXPECT_TRUE(registers.previousDiffers(5));
    EXPECT_EQ(registers.previousText(5), QStringLiteral("24   001  001  00"));
}

TEST(GainControlRegisters, CalcTdgReadsTheCommandRegisters) {
    TAdcRegisters registers;
    registers.store(5, 0x2c);                        // gain bits 011: x8
    // Register 6 holds the turbo times 32 plus the decimation's high byte (32 + 7), and register 7
    // holds the low byte, so 7 x 256 + 208 = 2000.
    registers.store(6, quint8(1 * 32 + 2000 / 256)); // turbo 1: x2
    registers.store(7, quint8(2000 % 256));
    EXPECT_EQ(registers.tgdText(), QStringLiteral("Turbo = 2x\r\rGain = 8x\r\rDecimation = 2000"));
}

TEST(GainControlRegisters, DataRatePanel) {
    DataRatePanel panel;
    EXPECT_EQ(panel.sampleRateText(), QStringLiteral("312.19Hz"));
    panel.setTurboIndex(1);
    // Choosing turbo 1 sets the gain to 3, keeping turbo plus gain at four.
    EXPECT_EQ(panel.gainIndex, 3);
    panel.setDecimation(2000);
    EXPECT_EQ(panel.commandText(), QStringLiteral("SET TGD 1 3 2000"));
    EXPECT_EQ(panel.sampleRateText(), QStringLiteral("19.52Hz"));
}

TEST_F(GainControlTest, PanelsQueueTheirCommands) {
    control.readRegisters(context);
    QStringList reads = context.queuedTexts();
    // Thirteen reads are queued: register 3 is skipped and register 14 is included.
    EXPECT_EQ(reads.size(), 13);
    EXPECT_FALSE(reads.contains("READ REGISTER 3"));
    EXPECT_TRUE(reads.contains("READ REGISTER 14"));
    context.commands.clear();
    // The hex text b4 becomes 180.
    control.writeRegister(10, QStringLiteral("b4"), context);
    EXPECT_EQ(context.queuedTexts(), QStringList{"SET REGISTER 10 180"});
    // 1FF is too large, zz is not hex, and 16 is past the registers, so each write throws and
    // leaves the queue at one command.
    EXPECT_THROW(control.writeRegister(10, QStringLiteral("1FF"), context), TarnError);
    EXPECT_THROW(control.writeRegister(10, QStringLiteral("zz"), context), TarnError);
    EXPECT_THROW(control.writeRegister(16, QStringLiteral("01"), context), TarnError);
    EXPECT_EQ(context.commands.count(), 1);
}

TEST_F(GainControlTest, AutoResetCalRegistersFollowsASetTgd) {
    context.debugSettings.AutoResetCalRegisters = true;
    context.commands.addInternal(QStringLiteral("READ ID"));
    TTarnCommand& tgd = context.translated("SET TGD 2 2 1000");
    // The exchange puts the TGD in front, so its completion inserts the register writes and a
    // settle step between it and READ ID.
    context.commands.exchange(0, 1);
    QString answer = QStringLiteral("OK");
    ASSERT_TRUE(control.complete(tgd, answer, context));
    EXPECT_EQ(context.queuedTexts(), (QStringList{"SET TGD 2 2 1000", "SET REGISTER 10 180",
                                                  "SET REGISTER 14 150", "<settle>", "READ ID"}));
}
} // namespace
