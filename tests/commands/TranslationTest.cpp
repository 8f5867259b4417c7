/*
 * Checks translateCommand, which turns a queued text line into a command's kind, operation code,
 * data bytes, timeout, reply mark and state, and may queue helper commands around it. Most cases
 * go through Translated, which sets the queue's protocol level and degas switch, queues one line
 * with addInternal and translates it in place. Parameterized tables compare each name's fields
 * with expected values, each bad line with its error reply, and each helper-producing line with
 * the queue's texts in running order. Other cases first set queue-wide state (scan fields, the
 * autorange flag, an installed ManualClock, a TranslationContext) to show what translation reads
 * from the queue, writes back to it and which signals it emits.
 */
#include "commands/Translation.h"
#include "base/Clock.h"
#include "commands/HeadOperations.h"
#include "commands/TarnCommands.h"
#include "formats/HexForm.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

namespace K = CommandKind;

// Walks the queue from front to back, so helpers inserted by translation appear in the order they
// will run; helpers queued by kind alone carry empty text.
QStringList texts(const TTarnCommands& queue) {
    QStringList result;
    for (int i = 0; i < queue.count(); ++i)
        result << queue.commandAt(i)->Text;
    return result;
}

// Queues the line alone and translates it, as the pump does with the command at the front.
struct Translated {
    // Protocol 999 is above every level the cases compare (0 to 8), so the newest form of each
    // name is chosen unless a case passes a lower level; degas defaults to enabled so SET DEGAS
    // translates, while the error table passes false.
    explicit Translated(const QString& line, int protocol = 999, bool degas = true) {
        queue.ProtocolLevel = protocol;
        queue.DegasEnabled = degas;
        // Translation works on this command in place and inserts any helpers into the same queue,
        // which is why the queue is kept as a member for texts() to read afterwards.
        command = queue.addInternal(line);
        translateCommand(queue, *command);
    }
    TTarnCommands queue;
    TTarnCommand* command = nullptr;
};

// ---- every name: kind, operation code and data bytes ----

struct NameCase {
    const char* line;
    // Expected Kind: usually equal to the operation code for commands sent to the head, but READ
    // ADC_SET_MASS and SET MASS get their own CommandKind while still sending opcodes 75 and 67.
    int kind;
    // -1 means nothing is sent: the command is handled locally and should end Done with an empty
    // payload.
    int opcode;
    const char* data; // hex form of the bytes after the operation code
    // Default timeout is 5; EMISSION (70), TGD (20), CUSTOM (100), ADC_INPUT (10), RESET and
    // FIL_MONITOR (30) override it.
    int timeout = 5;
    // Several names translate differently below a level: READ FIL_MONITOR sends opcode 9 at level
    // 7 but becomes the local ReadFilMonitorAdc at level 6.
    int protocol = 999;
};

// Printing the protocol as well as the line tells apart the cases that share a line and differ
// only in level.
void PrintTo(const NameCase& c, std::ostream* out) {
    *out << c.line << " @" << c.protocol;
}

class TranslationNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(TranslationNames, GiveKindOperationCodeDataAndTimeout) {
    const NameCase& c = GetParam();
    Translated t(c.line, c.protocol);
    const TTarnCommand& command = *t.command;
    // ASSERT stops this case on an unexpected error and prints the error answer, since the field
    // checks below would only add noise.
    ASSERT_NE(command.State, CommandState::Error) << command.Answer.toStdString();
    EXPECT_TRUE(command.Translated);
    EXPECT_EQ(command.Kind, c.kind);
    EXPECT_EQ(command.Opcode, c.opcode);
    EXPECT_EQ(hexForm(command.Data), c.data);
    EXPECT_EQ(command.Timeout, c.timeout);
    // A negative opcode leaves nothing to send, so translation finishes the command as Done;
    // otherwise it stays New until the pump sends it.
    EXPECT_EQ(command.State, c.opcode < 0 ? CommandState::Done : CommandState::New);
    if (c.opcode >= 0) {
        // The frame is the address byte, a zero byte, the opcode, then the data; with address byte
        // 1, READ REGISTER 10 would give 01 00 03 0A.
        const QByteArray head = QByteArray(1, char(command.AddressByte)) + '\0' + char(c.opcode);
        EXPECT_EQ(command.Payload, head + command.Data);
    } else {
        EXPECT_TRUE(command.Payload.isEmpty());
    }
}

// The misspelt EMMISSION translates exactly like EMISSION, READ REGISTER 10 carries 0A as its data
// byte, and an unknown name such as NOSUCHNAME becomes K::Unknown rather than an error. RF_TEMP
// and STREAMS_PUMPS are sent only from levels 7 and 8 respectively.
INSTANTIATE_TEST_SUITE_P(
    Read, TranslationNames,
    ::testing::Values(
        NameCase{"READ SOFTVER", HeadOp::ReadVersion, 0, ""}, NameCase{"READ ID", 96, 96, ""},
        NameCase{"READ TEMP", 97, 97, ""},
        NameCase{"READ ELECTROMETER", K::ReadElectrometer, -1, ""},
        NameCase{"READ FLOORS", K::ReadFloors, -1, ""}, NameCase{"READ FILAMENT", 17, 17, ""},
        NameCase{"READ EMISSION", 6, 6, "03"}, NameCase{"READ EMMISSION", 6, 6, "03"},
        NameCase{"READ INTERLOCK", 25, 25, ""}, NameCase{"READ DATE", 160, 160, ""},
        NameCase{"READ TIME", 162, 162, ""}, NameCase{"READ DACS", K::ReadDacs, -1, ""},
        NameCase{"READ ELECTROMETER_VOLTAGE", K::ReadElectrometerVoltage, -1, ""},
        NameCase{"READ ELECTROMETER_RAW", K::ReadElectrometerRaw, -1, ""},
        NameCase{"READ FILE", K::ReadFile, -1, ""}, NameCase{"READ DIR", K::ReadDir, -1, ""},
        NameCase{"READ FILAMENT_TEST 3", 23, 23, "03"}, NameCase{"READ REGISTER 10", 3, 3, "0A"},
        NameCase{"READ ADC_INPUT", 193, 193, ""}, NameCase{"READ FIL_MONITOR", 9, 9, "", 30, 7},
        NameCase{"READ FIL_MONITOR", K::ReadFilMonitorAdc, -1, "", 30, 6},
        NameCase{"READ SECTOR_HEADER 4", K::ReadSectorHeader, -1, ""},
        NameCase{"READ FAT", K::ReadFat, -1, ""}, NameCase{"READ DEGAS", 35, 35, ""},
        NameCase{"READ DETAILED_DIR", K::ReadDetailedDir, -1, ""},
        NameCase{"READ ADC_SET_DACS 200 200 0 100", 75, 75, ""},
        NameCase{"READ ADC_SET_MASS 28", K::ReadAdcSetMass, 75, ""},
        NameCase{"READ 3REGISTERS 4", 36, 36, "04"}, NameCase{"READ RF_ID", 112, 112, ""},
        NameCase{"READ RF_TEMP", 113, 113, "", 5, 7}, NameCase{"READ RF_TEMP", 113, -1, "", 5, 6},
        NameCase{"READ RF_SOFTVER", 114, 114, ""}, NameCase{"READ PING", 119, 119, ""},
        NameCase{"READ RF_TEST", K::ReadRfTest, -1, ""},
        NameCase{"READ STREAMS_PUMPS", 104, 104, "", 5, 8},
        NameCase{"READ STREAMS_PUMPS", 104, -1, "", 5, 7},
        NameCase{"READ TP 28", K::ReadTestPattern, -1, ""},
        NameCase{"READ NOSUCHNAME", K::Unknown, -1, ""}));

// WRITE is accepted in place of SET. SEM_VOLTAGE 3000 and -5 end in 0F FF and 00 00, so
// out-of-range voltages are clamped, whereas RF_FREQ 30 is rejected; SET DAC 50% scales to 80 00.
// CUSTOM 119 uses its first parameter both as the opcode and as the first data byte 77. RF_GAIN
// HIGH and 1 give 00, LOW and 0 give 01. SET HT off sends no data byte. At level 6, SET TGD goes
// out as opcode 8, the same opcode SET 3REGISTERS uses.
INSTANTIATE_TEST_SUITE_P(
    Set, TranslationNames,
    ::testing::Values(
        NameCase{"SET FOCUS -200", 80, 80, "01 02 0D 0E"},
        NameCase{"SET FOCUS 0", 80, 80, "01 02 02 2D"},
        NameCase{"SET SOURCE_VOLTAGE 5", 80, 80, "01 01 08 00"},
        NameCase{"SET SOURCE_VOLTAGE 11", 80, 80, "01 01 0F FF"},
        NameCase{"SET EENERGY -70", 80, 80, "01 03 07 9D"},
        NameCase{"SET SOURCE_CURRENT 0", 80, 80, "01 00 00 29"},
        NameCase{"SET HT ON", 33, 33, "01"}, NameCase{"SET HT off", 33, 33, ""},
        NameCase{"SET MASS 28", K::SetMass, 67, ""}, NameCase{"SET AMP_GAIN 10G", 5, 5, "02"},
        NameCase{"SET AMP_GAIN 100m", 5, 5, "04"}, NameCase{"SET AMP_BANDWIDTH 250", 4, 4, "02"},
        NameCase{"SET AMP_BANDWIDTH 30", 4, 4, "08"},
        NameCase{"SET MASS_MULT 1", K::Unknown, -1, ""},
        NameCase{"SET MASS_OFFSET 0", K::Unknown, -1, ""},
        NameCase{"SET FORCE_CONTROL_SHUTDOWN", K::ForceControlShutdown, -1, ""},
        NameCase{"SET AUTORANGE ON", K::SetAutorange, -1, ""},
        NameCase{"SET RF_FREQ 2.1288", 65, 65, "15 CC 85 7F"},
        NameCase{"SET RF_FREQ 25", 65, 65, "FF FF FF FF"},
        NameCase{"SET UNUSED", K::Unknown, -1, ""},
        NameCase{"SET EMISSION 1 2", 16, 16, "01 02", 70},
        NameCase{"SET EMMISSION off", 16, 16, "00 00", 70},
        NameCase{"SET SETTLING_TIME 100 0.5", K::SetSettlingTime, -1, ""},
        NameCase{"SET UNITS pressure", K::SetUnits, -1, ""}, NameCase{"SET STREAM 1", 98, 98, "01"},
        NameCase{"SET PUMPS 3", 99, 99, "03"}, NameCase{"SET VACUUM_PUMP 1", 100, 100, "01"},
        NameCase{"SET ECU_RESOLUTION 300 0 2500 0 0 200 0 0", K::SetEcuResolution, -1, ""},
        NameCase{"SET SEM_VOLTAGE 800", 80, 80, "02 03 05 1E"},
        NameCase{"SET SEM_VOLTAGE 3000", 80, 80, "02 03 0F FF"},
        NameCase{"SET SEM_VOLTAGE -5", 80, 80, "02 03 00 00"},
        NameCase{"SET AVERAGING 5", K::SetAveraging, -1, ""},
        NameCase{"SET FLOORS_TYPE MAX", K::SetFloorsType, -1, ""},
        NameCase{"SET OUTPUT 3 1", 102, 102, "03 01"},
        NameCase{"SET DATETIME 2008 12 31 23 59 59", 163, 163, "23 59 59 08 12 31 04"},
        NameCase{"SET DATETIME 2024 3 3 7 5 9", 163, 163, "07 05 09 24 03 03 01"},
        NameCase{"SET GAIN_ALIGNMENT 1 0", K::SetGainAlignment, -1, ""},
        NameCase{"SET PRECISION 4", K::SetPrecision, -1, ""},
        NameCase{"SET DACMODE TABLE", K::SetDacMode, -1, ""},
        NameCase{"SET PRESSURE_ALIGNMENT 1e-9 2 3", K::SetPressureAlignment, -1, ""},
        NameCase{"SET DACS 100 200", 67, 67, ""}, NameCase{"SET DACS $4000 $2000", 67, 67, ""},
        NameCase{"SET DAC_ALIGNMENT 1 0", K::SetDacAlignment, -1, ""},
        NameCase{"SET ADC_INPUT 1", 7, 7, "01", 10}, NameCase{"SET RF_GAIN HIGH", 66, 66, "00"},
        NameCase{"SET RF_GAIN 1", 66, 66, "00"}, NameCase{"SET RF_GAIN LOW", 66, 66, "01"},
        NameCase{"SET RF_GAIN 0", 66, 66, "01"}, NameCase{"SET REGISTER 10 180", 2, 2, "0A B4"},
        NameCase{"SET FILE test\\test.txt hello", K::SetFile, -1, ""},
        NameCase{"SET CLIENT_TYPE 2", K::SetClientType, -1, ""},
        NameCase{"SET DC_ALIGNMENT 1 0 1 0", K::SetDcAlignment, -1, ""},
        NameCase{"SET SECTOR QUJD", K::SetSector, -1, ""},
        NameCase{"SET SECTOR_SEGMENT 16 QUJD", K::SetSectorSegment, -1, ""},
        NameCase{"SET DEGAS 1", 34, 34, "01"}, NameCase{"SET SCRIPT_START", K::ScriptStart, -1, ""},
        NameCase{"SET SCRIPT_END", K::ScriptEnd, -1, ""},
        NameCase{"SET REGISTERS 10=180", K::SetRegisters, -1, ""},
        NameCase{"SET 3REGISTERS 4 1 2 3", 8, 8, "04 01 02 03"},
        NameCase{"SET RF_ONLY 1", K::SetRfOnly, -1, ""},
        NameCase{"SET DAC 2 50%", 64, 64, "02 80 00"},
        NameCase{"SET DAC 1 $1234", 64, 64, "01 12 34"},
        NameCase{"SET TEMP_AUTO_SETTLING 1", K::SetTempAutoSettling, -1, ""},
        NameCase{"SET RF_TEMP 35 1 2 3 4", 84, 84, "23 00 01 00 02 00 03 00 04", 5, 7},
        NameCase{"SET RF_TEMP 35 1 2 3 4", 84, -1, "", 5, 6},
        NameCase{"SET TGD 4 4 5", 37, 37, "00 04 00 13", 20},
        NameCase{"SET TGD 2 2 2000", 37, 37, "02 02 07 D0", 20, 7},
        NameCase{"SET TGD 2 2 2000", 8, 8, "05 28 47 D0", 20, 6},
        NameCase{"SET TGD 1 3 9000", 37, 37, "01 03 1F 40", 20},
        NameCase{"SET CUSTOM 119 1 2", 119, 119, "77 01 02", 100},
        NameCase{"SET GAIN_DSP_ALIGNMENT 0 1 4 1 0", K::SetGainDspAlignment, -1, ""},
        NameCase{"SET STREAMS_PUMPS 1 1 0", 103, 103, "11 00", 5, 8},
        NameCase{"SET STREAMS_PUMPS 2 17", 103, 103, "21 00", 5, 8},
        NameCase{"SET STREAMS_PUMPS 1 1 5", 103, -1, "", 5, 7},
        NameCase{"SET SERIAL_BUS_SPEED 5", 164, 164, "02", 5, 8},
        NameCase{"SET SERIAL_BUS_SPEED 1", 164, -1, "", 5, 7},
        NameCase{"SET USER_DAC 1 1000", 80, 80, "02 01 03 E8"},
        NameCase{"WRITE MASS 28", K::SetMass, 67, ""},
        NameCase{"SET NOSUCHNAME 1", K::Unknown, -1, ""}));

// The trailing space in "stop " is tolerated, a bare CLEAR means CLEAR FLOORS, and RESET is the
// only verb here sent to the head. An empty line becomes K::Unknown without an error.
INSTANTIATE_TEST_SUITE_P(
    Verbs, TranslationNames,
    ::testing::Values(
        NameCase{"ASCAN 1 10 1", K::Ascan, -1, ""}, NameCase{"stop ", K::Stop, -1, ""},
        NameCase{"CLEAR FLOORS", K::ClearFloors, -1, ""}, NameCase{"CLEAR", K::ClearFloors, -1, ""},
        NameCase{"CLEAR FILE a.txt", K::ClearFile, -1, ""}, NameCase{"RESET", 255, 255, "", 30},
        NameCase{"DISCONNECT", K::Disconnect, -1, ""},
        NameCase{"PROMPT Change the filament", K::Prompt, -1, ""},
        NameCase{"LOG hello", K::Log, -1, ""}, NameCase{"FROBNICATE 1", K::Unknown, -1, ""},
        NameCase{"", K::Unknown, -1, ""}));

// ---- the "OK" reply mark and retries ----

struct ReplyCase {
    const char* line;
    // Expected OkReply: set when the command's answer is a plain OK rather than returned data.
    bool ok;
};

void PrintTo(const ReplyCase& c, std::ostream* out) {
    *out << c.line;
}

class TranslationOkReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(TranslationOkReply, MarksCommandsWithoutDataReply) {
    Translated t(GetParam().line);
    EXPECT_EQ(t.command->OkReply, GetParam().ok);
}

// Every SET or WRITE, local commands such as STOP and CLEAR, and the READ PING and RESET head
// commands are marked; data reads and ASCAN are not.
INSTANTIATE_TEST_SUITE_P(
    Lines, TranslationOkReply,
    ::testing::Values(ReplyCase{"SET MASS 28", true}, ReplyCase{"WRITE STREAM 1", true},
                      ReplyCase{"SET PRECISION 4", true}, ReplyCase{"READ PING", true},
                      ReplyCase{"STOP ", true}, ReplyCase{"CLEAR", true}, ReplyCase{"RESET", true},
                      ReplyCase{"READ ID", false}, ReplyCase{"READ TEMP", false},
                      ReplyCase{"ASCAN 1 2 1", false}));

TEST(TranslationRetries, SoftverAndResetTryOnceOthersTakeTheDefault) {
    for (const auto& [line, retries] :
         {std::pair{"READ SOFTVER", 1}, {"RESET", 1}, {"READ ID", 4}}) {
        // A fresh queue per line lets the default of 4 be set before translation; SOFTVER and
        // RESET are held to one try regardless, while READ ID inherits the default.
        TTarnCommands queue;
        queue.setDefaultRetries(4);
        TTarnCommand* command = queue.addInternal(line);
        translateCommand(queue, *command);
        EXPECT_EQ(command->Retries, retries) << line;
    }
}

// ---- errors ----

struct ErrorCase {
    const char* line;
    const char* message;
    int protocol = 999;
};

void PrintTo(const ErrorCase& c, std::ostream* out) {
    *out << c.line;
}

class TranslationErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(TranslationErrors, EndInErrorStateWithTheErrorReply) {
    // Degas is disabled here so that SET DEGAS 1 fails with its own message.
    Translated t(GetParam().line, GetParam().protocol, false);
    const TTarnCommand& command = *t.command;
    EXPECT_EQ(command.State, CommandState::Error);
    EXPECT_EQ(command.Kind, K::Failed);
    EXPECT_EQ(command.Opcode, -1);
    EXPECT_TRUE(command.Payload.isEmpty());
    // The error reply wraps the message as "!Error: <message> failed", e.g. "!Error: Incorrect
    // number of parameters failed" for kCount.
    EXPECT_EQ(command.Answer, QString("!Error: ") + GetParam().message + " failed");
}

constexpr const char* kCount = "Incorrect number of parameters";

// Comma decimals are rejected; 70000 exceeds two bytes, and 300, 256 and -1 each fail the 1-byte
// check. DATETIME validates the calendar (30 February, year 1999, hour 24). A $ prefix marks hex,
// so "$1G" fails. Without a context, READ FILE fails because no FAT is loaded.
INSTANTIATE_TEST_SUITE_P(
    Lines, TranslationErrors,
    ::testing::Values(
        ErrorCase{"SET MASS", kCount}, ErrorCase{"SET MASS 1,5", "\"1,5\" is not a valid number!"},
        ErrorCase{"SET DACS 70000", "Parameter value \"70000\" is not a valid 2-byte number!"},
        ErrorCase{"SET DACS 100", kCount}, ErrorCase{"SET HT", "Expected ON or OFF"},
        ErrorCase{"SET HT ON 1", "Expected ON or OFF"}, ErrorCase{"SET EMISSION 1", kCount},
        ErrorCase{"SET AMP_GAIN 5G", "SET AmpGain, unknown parameter"},
        ErrorCase{"SET AMP_GAIN", kCount}, ErrorCase{"SET DEGAS 1", "Degas disabled, sorry"},
        ErrorCase{"SET USER_DAC 3 100", "Channel must be 0, 1 or 2!"},
        ErrorCase{"SET USER_DAC -1 100", "Channel must be 0, 1 or 2!"},
        ErrorCase{"SET DAC 1 150%", "Parameter value \"150%\" is not a valid 2-byte number!"},
        ErrorCase{"SET REGISTER 300 1", "Parameter value \"300\" is not a valid 1-byte number!"},
        ErrorCase{"SET OUTPUT 1 -1", "Parameter value \"-1\" is not a valid 1-byte number!"},
        ErrorCase{"SET CUSTOM 256", "Parameter value \"256\" is not a valid 1-byte number!"},
        ErrorCase{"SET TGD -1 2 2000", "Parameter value \"-1\" is not a valid 1-byte number!"},
        ErrorCase{"SET TGD 1 2", kCount},
        ErrorCase{"SET STREAMS_PUMPS 16 0", "Parameter value \"16\" is not a valid 1-byte number!"},
        ErrorCase{"SET SERIAL_BUS_SPEED -1",
                  "Parameter value \"-1\" is not a valid 1-byte number!"},
        ErrorCase{"SET RF_FREQ 30", "Parameter value \"30\" is out of range!"},
        ErrorCase{"SET RF_FREQ -1", "Parameter value \"-1\" is out of range!"},
        ErrorCase{"SET DATETIME 2008 2 30 1 1 1", "Invalid argument to date encode"},
        ErrorCase{"SET DATETIME 1999 1 1 1 1 1", "Invalid argument to date encode"},
        ErrorCase{"SET DATETIME 2008 1 1 24 0 0", "Invalid argument to time encode"},
        ErrorCase{"SET DATETIME 70000 1 1 0 0 0",
                  "Parameter value \"70000\" is not a valid 2-byte number!"},
        ErrorCase{"SET SETTLING_TIME 1.5x 0.5", "\"1.5x\" is not a valid number!"},
        ErrorCase{"SET ECU_RESOLUTION 1 2 3 4 5 6 7", kCount},
        ErrorCase{"SET PRESSURE_ALIGNMENT 1 x", "\"x\" is not a valid number!"},
        ErrorCase{"SET FILE", kCount}, ErrorCase{"SET SECTOR_SEGMENT 1", kCount},
        ErrorCase{"READ REGISTER", kCount}, ErrorCase{"READ ADC_SET_MASS", kCount},
        ErrorCase{"READ SECTOR_HEADER x", "\"x\" is not a valid number!"},
        ErrorCase{"READ FILE a.txt", "FAT not loaded"}, ErrorCase{"ASCAN 1 2", kCount},
        ErrorCase{"CLEAR FILE", kCount},
        ErrorCase{"SET MASS $1G", "String G is not a valid hexadecimal number"}));

TEST(TranslationErrors, ReadFileNeedsTheFileOnTheHead) {
    TTarnCommands queue;
    // The context supplies the FAT state and a predicate telling whether a file is on the head;
    // translation consults both for READ FILE.
    TranslationContext context;
    context.fatLoaded = true;
    context.fileOnHead = [](const QString& name) { return name == "a.txt"; };
    TTarnCommand* found = queue.addInternal("READ FILE a.txt");
    TTarnCommand* missing = queue.addInternal("READ FILE b.txt");
    translateCommand(queue, *found, context);
    translateCommand(queue, *missing, context);
    // READ FILE is handled locally, so a file that is present ends Done, while the missing one
    // gets the not-found error.
    EXPECT_EQ(found->State, CommandState::Done);
    EXPECT_EQ(missing->Answer, "!Error: File \"b.txt\" not found failed");
}

// ---- helper commands ----

struct HelperCase {
    const char* line;
    int protocol;
    // Empty strings mark kind-only helpers, which carry no text.
    QStringList queue; // texts in running order after translation
};

void PrintTo(const HelperCase& c, std::ostream* out) {
    *out << c.line << " @" << c.protocol;
}

class TranslationHelpers : public ::testing::TestWithParam<HelperCase> {};

// Helpers may go before the command (readings that must come first) or after it (the extra pairs
// of a multi-pair line).
TEST_P(TranslationHelpers, InsertCommandsBeforeOrAfter) {
    Translated t(GetParam().line, GetParam().protocol);
    EXPECT_EQ(texts(t.queue), GetParam().queue);
    EXPECT_NE(t.command->State, CommandState::Error) << t.command->Answer.toStdString();
}

// Later pairs run in reverse because each is inserted directly after the original: OUTPUT pairs 1
// 0 and 2 1 run as 2 1, then 1 0. A leftover odd value becomes a helper with a trailing space,
// "SET OUTPUT 7 ". The EMISSION prechecks depend on the level: both reads at 2, only READ TEMP at
// 1, and none for READ EMISSION at 0.
INSTANTIATE_TEST_SUITE_P(
    Lines, TranslationHelpers,
    ::testing::Values(
        HelperCase{"READ ELECTROMETER 28 autocenter",
                   999,
                   {"SET MASS 28 AUTOCENTER", "READ ELECTROMETER 28 autocenter"}},
        HelperCase{"READ ELECTROMETER_RAW 4.5", 999, {"SET MASS 4.5", "READ ELECTROMETER_RAW 4.5"}},
        HelperCase{
            "READ ELECTROMETER_VOLTAGE 4", 999, {"SET MASS 4", "READ ELECTROMETER_VOLTAGE 4"}},
        HelperCase{"READ ELECTROMETER", 999, {"READ ELECTROMETER"}},
        HelperCase{"READ DACS 40", 999, {"SET MASS 40", "READ DACS 40"}},
        HelperCase{"READ EMISSION", 1, {"READ FILAMENT", "READ EMISSION"}},
        HelperCase{"READ EMISSION", 0, {"READ EMISSION"}},
        HelperCase{"SET EMISSION 1 1", 2, {"READ INTERLOCK", "READ TEMP", "SET EMISSION 1 1"}},
        HelperCase{"SET EMISSION 1 1", 1, {"READ TEMP", "SET EMISSION 1 1"}},
        HelperCase{
            "SET EMISSION 0 1", 2, {"SET DACS 0 2000", "SET SEM_VOLTAGE 0", "SET EMISSION 0 1"}},
        HelperCase{
            "SET EMISSION OFF", 2, {"SET DACS 0 2000", "SET SEM_VOLTAGE 0", "SET EMISSION OFF"}},
        HelperCase{"SET OUTPUT 0 1 1 0 2 1",
                   999,
                   {"SET OUTPUT 0 1 1 0 2 1", "SET OUTPUT 2 1", "SET OUTPUT 1 0"}},
        HelperCase{"SET OUTPUT 0 1 7", 999, {"SET OUTPUT 0 1 7", "SET OUTPUT 7 "}},
        HelperCase{"SET REGISTERS 10=180 14=150 3",
                   999,
                   {"SET REGISTERS 10=180 14=150 3", "SET REGISTER 3 ", "SET REGISTER 14 150",
                    "SET REGISTER 10 180"}},
        HelperCase{"SET TGD 2 2 2000", 6, {"SET TGD 2 2 2000", ""}},
        HelperCase{"SET TGD 2 2 2000", 7, {"SET TGD 2 2 2000"}},
        HelperCase{"ASCAN 1 10 1", 999, {"ASCAN 1 10 1", ""}}));

TEST(TranslationHelpers, SetOutputKeepsTheFirstPairAndItsHelpersRunEachPair) {
    Translated t("SET OUTPUT 0 1 1 0 2 1");
    // The original keeps only the first pair as parameters and data; the remaining pairs live only
    // in the helpers' texts.
    EXPECT_EQ(t.command->ParamCount, 2);
    EXPECT_EQ(hexForm(t.command->Data), "00 01");
    // Each helper is translated here, as the pump does once it reaches the front, and only then
    // gets its pair's bytes.
    for (const auto& [index, data] : {std::pair{1, "02 01"}, {2, "01 00"}}) {
        TTarnCommand* helper = t.queue.commandAt(index);
        translateCommand(t.queue, *helper);
        EXPECT_EQ(hexForm(helper->Data), data);
    }
}

TEST(TranslationHelpers, RegisterWithoutValueFailsWhenItRuns) {
    // The helper "SET REGISTER 3 " has no value; translating the parent does not fail, and the
    // error appears only when the helper itself is translated.
    Translated t("SET REGISTERS 3");
    TTarnCommand* helper = t.queue.commandAt(1);
    translateCommand(t.queue, *helper);
    EXPECT_EQ(helper->Answer, "!Error: Incorrect number of parameters failed");
}

TEST(TranslationHelpers, AutocenterAndMassAreKept) {
    // The AUTOCENTER word is matched regardless of case.
    Translated reading("READ ELECTROMETER 28 AutoCenter");
    EXPECT_TRUE(reading.command->Autocenter);
    Translated mass("SET MASS 28.5 AUTOCENTER");
    EXPECT_TRUE(mass.command->Autocenter);
    EXPECT_DOUBLE_EQ(mass.command->Mass, 28.5);
    Translated plain("SET MASS 28.5");
    EXPECT_FALSE(plain.command->Autocenter);
}

// At level 6 the settle helper is a kind-only ReadingStep marked SettleRead and repeated 3 times,
// and the parsed triple is stored in Tgd.
TEST(TranslationHelpers, OldTgdIsFollowedByThreeSettleReads) {
    Translated t("SET TGD 2 2 2000", 6);
    const TTarnCommand* settle = t.queue.commandAt(1);
    EXPECT_EQ(settle->Kind, K::ReadingStep);
    EXPECT_TRUE(settle->SettleRead);
    EXPECT_EQ(settle->RepeatCount, 3);
    ASSERT_TRUE(t.command->Tgd.has_value());
    EXPECT_EQ(*t.command->Tgd, (TTurboGainDecimation{2, 2, 2000}));
}

TEST(TranslationHelpers, KindCommandsGetTheirOperationCode) {
    TTarnCommands queue;
    // A null anchor is accepted by insertKindAfter.
    TTarnCommand* reading = queue.insertKindAfter(K::ReadingStep, nullptr);
    TTarnCommand* temp = queue.insertKindAfter(HeadOp::ReadTemp, nullptr);
    TTarnCommand* step = queue.insertKindAfter(K::ScanStep, nullptr);
    for (TTarnCommand* command : {reading, temp, step})
        translateCommand(queue, *command);
    // Kind commands get a payload from their kind: ReadingStep sends opcode 1, and ReadTemp sends
    // 61, which is 97, the same as READ TEMP; ScanStep is local and ends Done.
    EXPECT_EQ(hexForm(reading->Payload), "01 00 01");
    EXPECT_EQ(hexForm(temp->Payload), "01 00 61");
    EXPECT_EQ(step->Kind, K::ScanStep);
    EXPECT_EQ(step->State, CommandState::Done);
}

// ---- particular fields ----

TEST(TranslationFields, UserDacPutsTheChannelInTheAddressByte) {
    Translated t("SET USER_DAC 2 $0FFF");
    EXPECT_EQ(t.command->AddressByte, 2);
    // Worked frame: 02 is the channel as address byte, then 00, then 50 (opcode 80), then data 02,
    // channel 02 and the value 0F FF.
    EXPECT_EQ(hexForm(t.command->Payload), "02 00 50 02 02 0F FF");
}

TEST(TranslationFields, AmpGainKeepsTheGainIndexAndPostDelay) {
    // A lowercase unit suffix is accepted, and the second number becomes PostDelay.
    Translated t("SET AMP_GAIN 1g 250");
    EXPECT_EQ(t.command->GainIndex, 2);
    EXPECT_EQ(t.command->PostDelay, 250);
    Translated bandwidth("SET AMP_BANDWIDTH 30");
    EXPECT_EQ(bandwidth.command->RequestedBandwidth, 30);
}

TEST(TranslationFields, EmissionOffReadsAsTwoZeros) {
    // OFF expands to two zero parameters, matching the data 00 00 in the name table.
    Translated t("SET EMISSION off");
    EXPECT_EQ(t.command->ParamCount, 2);
    EXPECT_EQ(t.command->paramInt(0), 0);
    EXPECT_EQ(t.command->paramInt(1), 0);
}

TEST(TranslationFields, ReadAdcSetMassCopiesTheQueuesAutorangeFlag) {
    TTarnCommands queue;
    TTarnCommand* command = queue.addInternal("READ ADC_SET_MASS 28");
    // The flag is set after queuing but before translation, so only translation can have copied it
    // onto the command.
    queue.AutorangeAllowed = true;
    translateCommand(queue, *command);
    EXPECT_TRUE(command->AutorangeAllowed);
    EXPECT_DOUBLE_EQ(command->Mass, 28);
}

TEST(TranslationFields, RawAdapterLineIsSentAsItIs) {
    // The hal> prefix skips parsing: no parameters, and the command stays New so the line is sent
    // unchanged.
    Translated t("hal>SET MASS_SPEC ON");
    EXPECT_EQ(t.command->Kind, K::HalLine);
    EXPECT_TRUE(t.command->isRawAdapterLine());
    EXPECT_EQ(t.command->State, CommandState::New);
    EXPECT_EQ(t.command->ParamCount, 0);
}

TEST(TranslationFields, TranslatingTwiceChangesNothing) {
    Translated t("READ ELECTROMETER 28");
    // The second call must not queue another SET MASS helper: 2 is that helper plus the original.
    translateCommand(t.queue, *t.command);
    EXPECT_EQ(t.queue.count(), 2);
}

// Names outside the SET table are not announced: the grid would keep them for good.
TEST(TranslationSetNotice, EverySetOrWriteIsAnnouncedWithNameParametersAndTime) {
    ManualClock clock(45000.5);
    // Clock::install swaps the global time source; it is reset to null before any ASSERT, so an
    // early return cannot leave a pointer to this local clock behind.
    Clock::install(&clock);
    TTarnCommands queue;
    QSignalSpy spy(&queue, &TTarnCommands::setCommand);
    // Three announcements are expected: SET MASS with parameters, the lowercase write line (name
    // uppercased, WRITE counted as SET), and the bare SET MASS, announced even though it then
    // fails on its count.
    for (const char* line :
         {"SET MASS 28 AUTOCENTER", "write units pressure", "SET NOSUCH 1", "READ ID", "SET MASS"})
        translateCommand(queue, *queue.addInternal(line));
    Clock::install(nullptr);
    ASSERT_EQ(spy.count(), 3);
    EXPECT_EQ(spy[0][0].toString(), "MASS");
    EXPECT_EQ(spy[0][1].toString(), "28 AUTOCENTER");
    EXPECT_DOUBLE_EQ(spy[0][2].toDouble(), 45000.5);
    EXPECT_EQ(spy[1][0].toString(), "UNITS");
    EXPECT_EQ(spy[2][0].toString(), "MASS");
    EXPECT_EQ(spy[2][1].toString(), "");
}

// ---- scan ----

struct ScanCase {
    const char* line;
    double step;
    qint64 remaining;
    int pointsPerBlock;
};

void PrintTo(const ScanCase& c, std::ostream* out) {
    *out << c.line;
}

class TranslationScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(TranslationScan, FillsTheScanStateAndQueuesTheScanStep) {
    ManualClock clock(45000.25);
    // Same pattern as above: install the manual clock and remove it before any ASSERT.
    Clock::install(&clock);
    TTarnCommands queue;
    // Both flags start true to show that translating ASCAN resets them.
    queue.Scan.FirstMassSet = true;
    queue.Scan.Finished = true;
    QObject client;
    // Queued with reply tag 9 and a client so the scan step it creates can be checked to inherit
    // both.
    TTarnCommand* ascan = queue.add(GetParam().line, 9, &client);
    translateCommand(queue, *ascan);
    Clock::install(nullptr);
    const ScanState& scan = queue.Scan;
    EXPECT_DOUBLE_EQ(scan.Step, GetParam().step);
    EXPECT_EQ(scan.Remaining, GetParam().remaining);
    EXPECT_EQ(scan.PointsPerBlock, GetParam().pointsPerBlock);
    EXPECT_DOUBLE_EQ(scan.CurrentMass, scan.StartMass);
    EXPECT_DOUBLE_EQ(scan.StartTime, 45000.25);
    EXPECT_FALSE(scan.FirstMassSet);
    EXPECT_FALSE(scan.Finished);
    ASSERT_EQ(queue.count(), 2);
    const TTarnCommand* step = queue.commandAt(1);
    EXPECT_EQ(step->Kind, K::ScanStep);
    EXPECT_EQ(step->Client, &client);
    EXPECT_EQ(step->ReplyTag, 9);
}

// Remaining counts points inclusively: 10 to 12 by 1 gives 3. A step pointing away from the end is
// flipped: 12 to 10 becomes -1, and 1 to 10 by -1 becomes 1 with 10 points. 1 to 2 by 0.1 gives
// 11. A fourth parameter sets PointsPerBlock, otherwise 0.
INSTANTIATE_TEST_SUITE_P(Lines, TranslationScan,
                         ::testing::Values(ScanCase{"ASCAN 10 12 1", 1, 3, 0},
                                           ScanCase{"ASCAN 12 10 1", -1, 3, 0},
                                           ScanCase{"ASCAN 10 12 1 2", 1, 3, 2},
                                           ScanCase{"ASCAN 1 10 -1", 1, 10, 0},
                                           ScanCase{"ASCAN 1 2 0.1", 0.1, 11, 0}));

TEST(TranslationScan, StepZeroLeavesTheCountAlone) {
    TTarnCommands queue;
    // The preset 42 shows that a zero step computes no count at all.
    queue.Scan.Remaining = 42;
    translateCommand(queue, *queue.addInternal("ASCAN 5 5 0"));
    EXPECT_EQ(queue.Scan.Remaining, 42);
    EXPECT_DOUBLE_EQ(queue.Scan.Step, 0);
}

// ---- STOP that waited its turn ----

TEST(TranslationStop, StopAtTheFrontAbortsButKeepsItsReplyAndLaterCommands) {
    TTarnCommands queue;
    QObject client;
    // STOP is queued with a client and READ ID behind it, as when it waited its turn.
    TTarnCommand* stop = queue.add("stop ", 1, &client);
    queue.add("READ ID", 2, &client);
    QSignalSpy stopped(&queue, &TTarnCommands::stopRequested);
    // Translating STOP sets the scan abort flag and emits stopRequested once; both commands stay
    // queued, and STOP keeps its client for the reply.
    translateCommand(queue, *stop);
    EXPECT_TRUE(queue.Scan.Abort);
    EXPECT_EQ(stopped.count(), 1);
    EXPECT_EQ(stop->Client, &client);
    EXPECT_EQ(queue.count(), 2);
}

} // namespace
