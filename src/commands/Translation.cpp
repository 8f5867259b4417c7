/*
 * Turns a queued command into what it will be sent with: its kind, head operation code and data
 * bytes, or a server kind that needs no head exchange. translateCommand takes one of two paths.
 * Commands the server inserted with no text go through translateKind. Text commands are cut,
 * reported through notifySet when they are SETs, and dispatched by verb. READ and SET names are
 * looked up in two static rule tables. Rules only set fields on the command and may insert helper
 * commands into the same queue before or after it. Any TarnError raised while reading parameters
 * becomes a failed translation. Protocol level, degas and autorange flags and the scan state are
 * read from the queue, and file checks from the context.
 */
#include "commands/Translation.h"

#include "base/Clock.h"
#include "base/TarnError.h"
#include "commands/HeadOperations.h"
#include "commands/TarnCommands.h"
#include "formats/NumberFormat.h"
#include "texts/Messages.h"

#include <QDate>
#include <QHash>
#include <QTime>
#include <cmath>

namespace {

// Bundles queue, command and context so every rule takes one argument; protocol() reads the
// queue's ProtocolLevel.
struct Job {
    TTarnCommands& queue;
    TTarnCommand& command;
    const TranslationContext& context;
    int protocol() const { return queue.ProtocolLevel; }
};

using Rule = std::function<void(Job&)>;

// For head exchanges Kind equals the opcode, which is why translateKind treats kinds 0..255 as
// opcodes to send as they are.
void head(TTarnCommand& command, int opcode, const QByteArray& data = {}) {
    command.Kind = opcode;
    command.Opcode = opcode;
    command.Data = data;
}

// An Opcode of -1 marks a command with no head exchange, and it is Done at once.
void server(TTarnCommand& command, int kind) {
    command.Kind = kind;
    command.Opcode = -1;
    command.Data.clear();
    command.State = CommandState::Done;
}

// Keeps the kind but needs no head exchange: old heads without the operation.
void answeredLocally(TTarnCommand& command) {
    command.Opcode = -1;
    command.Data.clear();
    command.State = CommandState::Done;
}

// Big-endian: 4095 is appended as 0x0F then 0xFF.
void appendWord(QByteArray& data, quint16 value) {
    data.append(char(value >> 8));
    data.append(char(value & 0xFF));
}

// Packs two decimal digits into one byte, e.g. 59 becomes 0x59; only meaningful for 0..99.
char bcd(int value) {
    return char((value / 10) * 16 + value % 10);
}

Rule headRule(int opcode) {
    return [opcode](Job& job) { head(job.command, opcode); };
}

Rule serverRule(int kind) {
    return [kind](Job& job) { server(job.command, kind); };
}

// The single data byte comes from paramByte(0), which raises the parameter error for a value that
// does not fit a byte.
Rule byteRule(int opcode) {
    return [opcode](Job& job) {
        head(job.command, opcode, QByteArray(1, char(job.command.paramByte(0))));
    };
}

// Joins only the first ParamCount parameters with single spaces and uppercases them, so "28
// autocenter" becomes "28 AUTOCENTER".
QString upperParams(const TTarnCommand& command) {
    return command.Params.mid(0, command.ParamCount).join(QLatin1Char(' ')).toUpper();
}

// With parameters, a SET MASS carrying the same uppercased parameters is queued ahead, so the mass
// is set before the reading; with none, nothing is inserted.
Rule electrometerRule(int kind) {
    return [kind](Job& job) {
        server(job.command, kind);
        if (job.command.ParamCount == 0) return;
        job.command.Autocenter = job.command.hasParam(QStringLiteral("AUTOCENTER"));
        job.queue.insertBefore(QStringLiteral("SET MASS ") + upperParams(job.command),
                               &job.command);
    };
}

// An empty name skips both checks. Otherwise the FAT must be loaded first, and a context without
// fileOnHead counts as the file not being found.
void readFile(Job& job) {
    server(job.command, CommandKind::ReadFile);
    const QString name = job.command.paramString(0, false);
    if (name.isEmpty()) return;
    if (!job.context.fatLoaded) throw TarnError(QStringLiteral("FAT not loaded"));
    if (!job.context.fileOnHead || !job.context.fileOnHead(name))
        throw TarnError(QStringLiteral("File \"") + name + QStringLiteral("\" not found"));
}

// The reading goes to the head with data byte 0x03, and from protocol 1 on a READ FILAMENT is
// queued ahead of it.
void readEmission(Job& job) {
    head(job.command, HeadOp::ReadEmission, QByteArray(1, 0x03));
    if (job.protocol() > 0) job.queue.insertBefore(QStringLiteral("READ FILAMENT"), &job.command);
}

// Built once on first use. "EMMISSION" maps to the same rule as "EMISSION". A name not in the
// table leaves Kind Unknown, and translateText then answers the command locally.
const QHash<QString, Rule>& readRules() {
    using namespace CommandKind;
    static const QHash<QString, Rule> rules{
        {"SOFTVER",
         [](Job& job) {
             head(job.command, HeadOp::ReadVersion);
             job.command.Retries = 1;
         }},
        {"ID", headRule(HeadOp::ReadID)},
        {"TEMP", headRule(HeadOp::ReadTemp)},
        {"ELECTROMETER", electrometerRule(ReadElectrometer)},
        {"ELECTROMETER_VOLTAGE", electrometerRule(ReadElectrometerVoltage)},
        {"ELECTROMETER_RAW", electrometerRule(ReadElectrometerRaw)},
        {"FLOORS", serverRule(ReadFloors)},
        {"FILAMENT", headRule(HeadOp::ReadFilament)},
        {"EMISSION", readEmission},
        {"EMMISSION", readEmission},
        {"INTERLOCK", headRule(HeadOp::ReadInterlock)},
        {"DATE", headRule(HeadOp::ReadDate)},
        {"TIME", headRule(HeadOp::ReadTime)},
        {"DACS",
         [](Job& job) {
             server(job.command, ReadDacs);
             // Unlike electrometerRule, only the first parameter is passed on, and it is not
             // uppercased.
             if (job.command.ParamCount > 0)
                 job.queue.insertBefore(QStringLiteral("SET MASS ") + job.command.Params[0],
                                        &job.command);
         }},
        {"FILE", readFile},
        {"DIR", serverRule(ReadDir)},
        {"DETAILED_DIR", serverRule(ReadDetailedDir)},
        {"FAT", serverRule(ReadFat)},
        {"SECTOR_HEADER",
         [](Job& job) {
             server(job.command, ReadSectorHeader);
             // -1 stands for no sector number given.
             job.command.Arg1 = job.command.ParamCount > 0 ? job.command.paramInt(0) : -1;
         }},
        {"FILAMENT_TEST", byteRule(HeadOp::FilamentTest)},
        {"REGISTER", byteRule(HeadOp::ReadRegister)},
        {"ADC_INPUT", headRule(HeadOp::GetADCInput)},
        {"FIL_MONITOR",
         [](Job& job) {
             // Below protocol 7 the monitor is served by the server kind instead of the head
             // operation; the time-out of 30 is set in both cases.
             if (job.protocol() < 7)
                 server(job.command, ReadFilMonitorAdc);
             else
                 head(job.command, HeadOp::ReadFilMonitor);
             job.command.Timeout = 30;
         }},
        {"DEGAS", headRule(HeadOp::ReadDegas)},
        {"ADC_SET_DACS", headRule(HeadOp::ReadSetDacs)},
        {"ADC_SET_MASS",
         [](Job& job) {
             job.command.Mass = job.command.paramFloat(0);
             // head() overwrites Kind with the opcode, so the specific kind must be assigned after
             // it.
             head(job.command, HeadOp::ReadSetDacs);
             job.command.Kind = ReadAdcSetMass;
             job.command.AutorangeAllowed = job.queue.AutorangeAllowed;
         }},
        {"3REGISTERS", byteRule(HeadOp::Read3Registers)},
        {"RF_ID", headRule(HeadOp::ReadRFID)},
        {"RF_TEMP",
         [](Job& job) {
             head(job.command, HeadOp::ReadRFTemp);
             // The kind stays the head operation, but heads below protocol 7 are not asked.
             if (job.protocol() < 7) answeredLocally(job.command);
         }},
        {"RF_SOFTVER", headRule(HeadOp::ReadRFSoftVer)},
        {"PING",
         [](Job& job) {
             head(job.command, HeadOp::Ping);
             job.command.OkReply = true;
         }},
        {"RF_TEST", serverRule(ReadRfTest)},
        {"STREAMS_PUMPS",
         [](Job& job) {
             head(job.command, HeadOp::ReadStreamsPumps);
             if (job.protocol() < 8) answeredLocally(job.command);
         }},
        {"TP", serverRule(ReadTestPattern)},
    };
    return rules;
}

// The lens voltages go to a 12-bit DAC of board 1 (code 4095 for 10 V after the divisor).
Rule lensRule(int channel, double low, double high, double divisor) {
    return [=](Job& job) {
        // The value is clamped before scaling. For example, FOCUS -50 divided by 250/17 gives
        // -3.4, times 409.5 gives -1392.3, and its absolute value gives code 1392. SOURCE_CURRENT
        // 5 gives 2047.5, which half-even rounds to 2048.
        const double value = std::clamp(job.command.paramFloat(0), low, high);
        const auto code = quint16(roundHalfEven(std::abs(value / divisor * 409.5)));
        QByteArray data;
        data.append(char(1));
        data.append(char(channel));
        appendWord(data, code);
        head(job.command, HeadOp::Set12BitDAC, data);
    };
}

void setAmpGain(Job& job) {
    static const QStringList gains{"100G", "10G", "1G", "100M"};
    // Matched case-insensitively. Index 0..3 is sent as byte 1..4, so "1g" gives index 2 and byte
    // 3, and an unknown gain raises the message text.
    const qsizetype index = gains.indexOf(job.command.paramString(0).toUpper());
    if (index < 0) throw TarnError(Messages::text("strtc_SetAmpGainBadParam"));
    job.command.GainIndex = int(index);
    head(job.command, HeadOp::SetGain, QByteArray(1, char(index + 1)));
    // A negative delay would only be a wait of nothing.
    job.command.PostDelay = std::max(0, job.command.paramInt(1, false));
}

void setAmpBandwidth(Job& job) {
    static const QList<int> hertz{1000, 500, 250, 100, 60, 50, 20, 10};
    const int requested = job.command.paramInt(0);
    // A rate not in the table sends code 8, one past the last entry; 250 sends 2.
    // RequestedBandwidth keeps the number as asked.
    const qsizetype code = hertz.indexOf(requested);
    job.command.RequestedBandwidth = requested;
    head(job.command, HeadOp::SetBandwidth, QByteArray(1, char(code < 0 ? 8 : code)));
}

void setRfFrequency(Job& job) {
    const QString text = job.command.paramString(0);
    // The frequency is scaled so that 25 maps to 2^32-1. For example, 12.5 gives 2147483647.5,
    // which half-even rounds to 2147483648, sent as words 0x8000 and 0x0000. Values outside 0..25
    // raise the error.
    const qint64 code = roundHalfEven(job.command.paramFloat(0) * 4294967295.0 / 25.0);
    if (code < 0 || code > 4294967295LL)
        throw TarnError(QStringLiteral("Parameter value \"") + text +
                        QStringLiteral("\" is out of range!"));
    QByteArray data;
    appendWord(data, quint16(code >> 16));
    appendWord(data, quint16(code & 0xFFFF));
    head(job.command, HeadOp::SetRFFreq, data);
}

void setEmission(Job& job) {
    TTarnCommand& command = job.command;
    // "OFF" is case-insensitive and replaces all parameters with two zeros.
    if (command.ParamCount >= 1 && command.Params[0].toUpper() == "OFF") {
        // The rules that run later read the two numbers.
        command.Params = QStringList{"0", "0"};
        command.ParamCount = 2;
    }
    const quint8 emission = command.paramByte(0);
    const quint8 filament = command.paramByte(1);
    head(command, HeadOp::SetEmission, QByteArray{} + char(emission) + char(filament));
    command.Timeout = 70;
    QStringList before;
    // Both values must be non-zero to count as switching on, which queues READ INTERLOCK (above
    // protocol 1) and READ TEMP ahead. Any zero counts as off and queues the DACs and SEM voltage
    // to zero first.
    if (emission != 0 && filament != 0) {
        if (job.protocol() > 1) before << QStringLiteral("READ INTERLOCK");
        before << QStringLiteral("READ TEMP");
    } else {
        before << QStringLiteral("SET DACS 0 2000") << QStringLiteral("SET SEM_VOLTAGE 0");
    }
    job.queue.insertListBefore(before, &command);
}

void setSemVoltage(Job& job) {
    // Board 2, channel 3. Volts are clamped to 0..2500 and scaled to 12 bits, so 1250 V gives
    // 2047.5, rounded to 2048.
    const int volts = std::clamp(job.command.paramInt(0), 0, 2500);
    QByteArray data;
    data.append(char(2));
    data.append(char(3));
    appendWord(data, quint16(roundHalfEven(volts * 4095.0 / 2500.0)));
    head(job.command, HeadOp::Set12BitDAC, data);
}

// Every pair after the first becomes its own command right after this one, so later pairs run
// first.
void setOutput(Job& job) {
    TTarnCommand& command = job.command;
    // The data is taken from the first pair before the loop removes the later pairs. For example,
    // "1 1 2 0 3 1" sends 1 1 itself, then queues "3 1" and after it "2 0". With an odd count, the
    // last channel gets an empty value.
    const QByteArray data = QByteArray{} + char(command.paramByte(0)) + char(command.paramByte(1));
    while (command.ParamCount > 2) {
        const QString channel = command.Params.value(2);
        const QString value = command.ParamCount > 3 ? command.Params.value(3) : QString();
        job.queue.insertAfter(QStringLiteral("SET OUTPUT ") + channel + QStringLiteral(" ") + value,
                              &command);
        command.removeParams(2, 2);
    }
    head(command, HeadOp::SetOutput, data);
}

void setDateTime(Job& job) {
    const TTarnCommand& command = job.command;
    const int year = command.paramWord(0);
    const int month = command.paramByte(1);
    const int day = command.paramByte(2);
    const int hour = command.paramByte(3);
    const int minute = command.paramByte(4);
    const int second = command.paramByte(5);
    const QDate date(year, month, day);
    // The head keeps the year as two BCD digits after 2000.
    if (!date.isValid() || year < 2000 || year > 2099)
        throw TarnError(QStringLiteral("Invalid argument to date encode"));
    if (!QTime::isValid(hour, minute, second))
        throw TarnError(QStringLiteral("Invalid argument to time encode"));
    QByteArray data;
    // Bytes are hour, minute, second, then year, month and day, each in BCD; 23:05:09 is sent as
    // 0x23 0x05 0x09.
    data.append(bcd(hour)).append(bcd(minute)).append(bcd(second));
    data.append(bcd(year - 2000)).append(bcd(month)).append(bcd(day));
    // Qt numbers Monday 1 to Sunday 7, so %7+1 gives Sunday 1, Monday 2 and Saturday 7.
    data.append(char(date.dayOfWeek() % 7 + 1)); // 1 = Sunday
    head(job.command, HeadOp::SetTime, data);
}

void setDacs(Job& job) {
    // Only checks that every parameter fits a word; no data bytes are passed here.
    for (int i = 0; i < job.command.ParamCount; ++i)
        job.command.paramWord(i);
    job.command.paramWord(1); // the shortest form is RF and DC
    head(job.command, HeadOp::SetAllDacs);
}

void setRfGain(Job& job) {
    const QString value = job.command.paramString(0).toUpper();
    // "1" or "HIGH" in any case sends 0; every other value sends 1.
    const bool high = value == "1" || value == "HIGH";
    head(job.command, HeadOp::SetRFGain, QByteArray(1, char(high ? 0 : 1)));
}

void setDegas(Job& job) {
    if (!job.queue.DegasEnabled) throw TarnError(QStringLiteral("Degas disabled, sorry"));
    head(job.command, HeadOp::SetDegas, QByteArray(1, char(job.command.paramByte(0))));
}

void setRegisters(Job& job) {
    // Each "address=value" becomes a SET REGISTER placed right after this command, so the
    // registers end up in reverse order. A parameter without "=" gives an empty value.
    server(job.command, CommandKind::SetRegisters);
    for (int i = 0; i < job.command.ParamCount; ++i) {
        const QString parameter = job.command.Params[i];
        const qsizetype equals = parameter.indexOf(QLatin1Char('='));
        const QString address = equals < 0 ? parameter : parameter.left(equals);
        const QString value = equals < 0 ? QString() : parameter.mid(equals + 1);
        job.queue.insertAfter(
            QStringLiteral("SET REGISTER ") + address + QStringLiteral(" ") + value, &job.command);
    }
}

void setDac(Job& job) {
    const TTarnCommand& command = job.command;
    const quint8 address = command.paramByte(0);
    quint16 value = 0;
    // A percentage is scaled against 65535 and must land in 0..65535; otherwise the second
    // parameter must be a plain word.
    if (command.paramIsPercent(1)) {
        const qint64 scaled = command.paramPercentOf(1, 65535);
        if (scaled < 0 || scaled > 65535)
            throw TarnError(QStringLiteral("Parameter value \"") + command.paramString(1) +
                            QStringLiteral("\" is not a valid 2-byte number!"));
        value = quint16(scaled);
    } else {
        value = command.paramWord(1);
    }
    QByteArray data(1, char(address));
    appendWord(data, value);
    head(job.command, HeadOp::SetDac, data);
}

void setRfTemp(Job& job) {
    // One byte followed by four words, nine data bytes in all.
    QByteArray data(1, char(job.command.paramByte(0)));
    for (int i = 1; i <= 4; ++i)
        appendWord(data, job.command.paramWord(i));
    head(job.command, HeadOp::SetRFTemp, data);
    if (job.protocol() < 7) answeredLocally(job.command);
}

// A negative index has no meaning for the ADC and would wrap in the request bytes.
int nonNegative(const TTarnCommand& command, int index) {
    const int value = command.paramInt(index);
    // paramByte is called only to raise its error for a negative value; values above 255 are
    // returned unchanged.
    if (value < 0) command.paramByte(index); // raises the range error
    return value;
}

void setTgd(Job& job) {
    TTarnCommand& command = job.command;
    // Turbo and gain are capped at 4 and decimation is clamped to 19..8000. Turbo is then lowered
    // until turbo plus gain is at most 4, so 3 and 3 become turbo 1 and gain 3.
    int turbo = std::min(nonNegative(command, 0), 4);
    const int gain = std::min(nonNegative(command, 1), 4);
    const int decimation = std::clamp(command.paramInt(2), 19, 8000);
    while (turbo + gain > 4)
        --turbo;
    command.Tgd = TTurboGainDecimation{quint8(turbo), quint8(gain), quint16(decimation)};
    command.Timeout = 20;
    QByteArray data;
    if (job.protocol() <= 6) {
        // Old heads take the ADC's command registers 2, 1 and 0 directly.
        data.append(char(0x05));
        data.append(char(gain * 4 + 0x20));
        // For example, turbo 1 with decimation 8000 gives 32 + 31 = 63 here and 8000 % 256 = 64 in
        // the next byte.
        data.append(char(turbo * 32 + decimation / 256));
        data.append(char(decimation % 256));
        head(command, HeadOp::Write3Registers, data);
        // The step queued after the write reads the ADC three times as a settling read.
        TTarnCommand* settle = job.queue.insertKindAfter(CommandKind::ReadingStep, &command);
        settle->SettleRead = true;
        settle->RepeatCount = 3;
        return;
    }
    data.append(char(turbo));
    data.append(char(gain));
    appendWord(data, quint16(decimation));
    head(command, HeadOp::SetTGD, data);
}

void setCustom(Job& job) {
    // The first parameter is both the opcode and the first data byte, since the loop starts at
    // index 0.
    const int opcode = job.command.paramByte(0);
    QByteArray data;
    for (int i = 0; i < job.command.ParamCount; ++i)
        data.append(char(job.command.paramByte(i)));
    head(job.command, opcode, data);
    job.command.Timeout = 100;
}

void setStreamsPumps(Job& job) {
    const TTarnCommand& command = job.command;
    const int streams = command.paramInt(0);
    const int pumps = nonNegative(command, 1);
    // Streams take the high nibble and pumps the low nibble modulo 16. For example, 3 and 5 give
    // 0x35, pumps 17 act as 1, and 16 streams exceed 255 and raise the error.
    const int combined = streams * 16 + pumps % 16;
    if (streams < 0 || combined > 255) // 16 streams and above would not fit the nibble
        throw TarnError(QStringLiteral("Parameter value \"") + command.paramString(0) +
                        QStringLiteral("\" is not a valid 1-byte number!"));
    QByteArray data(1, char(combined));
    // The third parameter is optional and defaults to 0.
    data.append(char(command.ParamCount > 2 ? command.paramByte(2) : 0));
    head(job.command, HeadOp::SetStreamsPumps, data);
    if (job.protocol() < 8) answeredLocally(job.command);
}

void setSerialBusSpeed(Job& job) {
    // Speeds above 2 are sent as 2.
    const int speed = std::min(nonNegative(job.command, 0), 2);
    head(job.command, HeadOp::SetSerialBusSpeed, QByteArray(1, char(speed)));
    if (job.protocol() < 8) answeredLocally(job.command);
}

void setUserDac(Job& job) {
    const int channel = job.command.paramInt(0);
    if (channel < 0 || channel > 2) throw TarnError(QStringLiteral("Channel must be 0, 1 or 2!"));
    QByteArray data;
    data.append(char(2));
    data.append(char(channel));
    appendWord(data, job.command.paramWord(1));
    head(job.command, HeadOp::Set12BitDAC, data);
    // The chosen channel is kept on the command as well as in the data bytes.
    job.command.AddressByte = quint8(channel);
}

// The check runs first, so a parameter error is thrown before server() marks the command Done.
Rule checked(std::function<void(const TTarnCommand&)> check, int kind) {
    return [check, kind](Job& job) {
        check(job.command);
        server(job.command, kind);
    };
}

void allNumbers(const TTarnCommand& command) {
    for (int i = 0; i < command.ParamCount; ++i)
        command.paramFloat(i);
}

const QHash<QString, Rule>& setRules() {
    using namespace CommandKind;
    static const QHash<QString, Rule> rules{
        {"SOURCE_CURRENT", lensRule(0, 0.1, 5, 1)},
        {"SOURCE_VOLTAGE", lensRule(1, 0, 10, 1)},
        {"FOCUS", lensRule(2, -120, -20, 250.0 / 17.0)},
        {"EENERGY", lensRule(3, -120, -20, 250.0 / 17.0)},
        {"HT",
         [](Job& job) {
             // checkOnOff validates the parameter. ON sends a 0x01 byte, while OFF sends the
             // operation with no data.
             job.command.checkOnOff();
             const bool on = job.command.Params[0].toUpper() == "ON";
             head(job.command, HeadOp::SetHT, on ? QByteArray(1, 0x01) : QByteArray());
         }},
        {"MASS",
         [](Job& job) {
             // Kind must be set after head(), which would otherwise leave the SetAllDacs opcode as
             // the kind.
             job.command.Mass = job.command.paramFloat(0);
             job.command.Autocenter = job.command.hasParam(QStringLiteral("AUTOCENTER"));
             head(job.command, HeadOp::SetAllDacs);
             job.command.Kind = SetMass;
         }},
        {"AMP_GAIN", setAmpGain},
        {"AMP_BANDWIDTH", setAmpBandwidth},
        {"FORCE_CONTROL_SHUTDOWN",
         [](Job& job) {
             server(job.command, ForceControlShutdown);
             job.command.DisconnectAfterReply = true;
         }},
        {"AUTORANGE", serverRule(SetAutorange)},
        {"RF_FREQ", setRfFrequency},
        {"EMISSION", setEmission},
        {"EMMISSION", setEmission},
        {"SETTLING_TIME", checked(
                              [](const TTarnCommand& c) {
                                  c.paramInt(0);
                                  c.paramFloat(1);
                              },
                              SetSettlingTime)},
        {"UNITS", serverRule(SetUnits)},
        {"STREAM", byteRule(HeadOp::SetStreams)},
        {"PUMPS", byteRule(HeadOp::SetPumps)},
        {"VACUUM_PUMP", byteRule(HeadOp::SetVacuumPump)},
        {"ECU_RESOLUTION", checked(
                               [](const TTarnCommand& c) {
                                   // Eight numbers are read normally and the ninth with the false
                                   // flag.
                                   for (int i = 0; i < 8; ++i)
                                       c.paramFloat(i);
                                   c.paramFloat(8, false);
                               },
                               SetEcuResolution)},
        {"SEM_VOLTAGE", setSemVoltage},
        {"AVERAGING", checked([](const TTarnCommand& c) { c.paramInt(0); }, SetAveraging)},
        {"FLOORS_TYPE", serverRule(SetFloorsType)},
        {"OUTPUT", setOutput},
        {"DATETIME", setDateTime},
        {"GAIN_ALIGNMENT", serverRule(SetGainAlignment)},
        {"PRECISION", serverRule(SetPrecision)},
        {"DACMODE", serverRule(SetDacMode)},
        {"PRESSURE_ALIGNMENT", checked(allNumbers, SetPressureAlignment)},
        {"DACS", setDacs},
        {"DAC_ALIGNMENT", serverRule(SetDacAlignment)},
        {"ADC_INPUT",
         [](Job& job) {
             head(job.command, HeadOp::SetADCInput, QByteArray(1, char(job.command.paramByte(0))));
             job.command.Timeout = 10;
         }},
        {"RF_GAIN", setRfGain},
        {"REGISTER",
         [](Job& job) {
             const TTarnCommand& c = job.command;
             head(job.command, HeadOp::WriteRegister,
                  QByteArray{} + char(c.paramByte(0)) + char(c.paramByte(1)));
         }},
        {"FILE", checked([](const TTarnCommand& c) { c.paramString(0); }, SetFile)},
        {"CLIENT_TYPE", serverRule(SetClientType)},
        {"DC_ALIGNMENT", serverRule(SetDcAlignment)},
        {"SECTOR", checked([](const TTarnCommand& c) { c.paramString(0); }, SetSector)},
        {"SECTOR_SEGMENT", checked(
                               [](const TTarnCommand& c) {
                                   c.paramInt(0);
                                   c.paramString(1);
                               },
                               SetSectorSegment)},
        {"DEGAS", setDegas},
        {"SCRIPT_START", serverRule(ScriptStart)},
        {"SCRIPT_END", serverRule(ScriptEnd)},
        {"REGISTERS", setRegisters},
        {"3REGISTERS",
         [](Job& job) {
             QByteArray data;
             for (int i = 0; i < 4; ++i)
                 data.append(char(job.command.paramByte(i)));
             head(job.command, HeadOp::Write3Registers, data);
         }},
        {"RF_ONLY", checked([](const TTarnCommand& c) { c.paramInt(0); }, SetRfOnly)},
        {"DAC", setDac},
        {"TEMP_AUTO_SETTLING", serverRule(SetTempAutoSettling)},
        {"RF_TEMP", setRfTemp},
        {"TGD", setTgd},
        {"CUSTOM", setCustom},
        {"GAIN_DSP_ALIGNMENT", serverRule(SetGainDspAlignment)},
        {"STREAMS_PUMPS", setStreamsPumps},
        {"SERIAL_BUS_SPEED", setSerialBusSpeed},
        {"USER_DAC", setUserDac},
    };
    return rules;
}

// The step is taken in the direction from start to end whatever its sign, so the count of
// points always reaches zero.
void ascan(Job& job) {
    TTarnCommand& command = job.command;
    const double start = command.paramFloat(0);
    const double end = command.paramFloat(1);
    const double size = std::abs(command.paramFloat(2));
    const int pointsPerBlock = command.paramInt(3, false);
    ScanState& scan = job.queue.Scan;
    scan.StartTime = Clock::current().now();
    scan.FirstMassSet = false;
    scan.Finished = false;
    scan.StartMass = start;
    scan.EndMass = end;
    // The step's sign follows the direction from start to end.
    scan.Step = start > end ? -size : size;
    // For example, start 1, end 10 and step 0.5 give (9 + 0.0005) / 0.5 = 18.001, rounded to 18,
    // plus one, which is 19 points. The extra thousandth of a step makes an exact 18.5 round to 19
    // rather than the half-even 18. A step of 0 leaves Remaining as the last scan left it.
    if (size != 0) scan.Remaining = roundHalfEven((std::abs(end - start) + size / 1000) / size) + 1;
    scan.CurrentMass = start;
    scan.PointsPerBlock = pointsPerBlock;
    server(command, CommandKind::Ascan);
    // The scan step replies to the same client under the same tag as the ASCAN.
    TTarnCommand* step = job.queue.insertKindAfter(CommandKind::ScanStep, &command);
    step->Client = command.Client;
    step->ReplyTag = command.ReplyTag;
}

void clear(Job& job) {
    // CLEAR FILE requires a name; any other CLEAR clears the floors.
    if (job.command.Name == "FILE") {
        job.command.paramString(0);
        server(job.command, CommandKind::ClearFile);
    } else {
        server(job.command, CommandKind::ClearFloors);
    }
    job.command.OkReply = true;
}

void translateVerb(Job& job) {
    TTarnCommand& command = job.command;
    const QString& verb = command.Verb;
    if (verb == "READ") {
        if (const auto rule = readRules().find(command.Name); rule != readRules().end())
            (*rule)(job);
    } else if (command.isSet()) {
        // The OK mark is set before the rule runs, so it is already on a SET whose rule then
        // throws.
        command.OkReply = true;
        if (const auto rule = setRules().find(command.Name); rule != setRules().end()) (*rule)(job);
    } else if (verb == "ASCAN") {
        ascan(job);
    } else if (verb == "STOP") {
        server(command, CommandKind::Stop);
        command.OkReply = true;
        // abortForStop drops the commands ahead of the STOP and marks the scan aborted.
        job.queue.abortForStop(&command);
    } else if (verb == "CLEAR") {
        clear(job);
    } else if (verb == "RESET") {
        head(command, HeadOp::Reset);
        command.Timeout = 30;
        command.Retries = 1;
        command.OkReply = true;
    } else if (verb == "DISCONNECT") {
        server(command, CommandKind::Disconnect);
    } else if (verb == "PROMPT") {
        server(command, CommandKind::Prompt);
    } else if (verb == "LOG") {
        server(command, CommandKind::Log);
    }
}

// Commands the server inserts by kind carry no text.
void translateKind(TTarnCommand& command) {
    // Kinds 0..255 are head opcodes sent as they are. Reading and scan-read steps use ReadADC, and
    // any other inserted kind is answered locally.
    if (command.Kind >= 0 && command.Kind <= 255)
        command.Opcode = command.Kind;
    else if (command.Kind == CommandKind::ReadingStep || command.Kind == CommandKind::ScanReadStep)
        command.Opcode = HeadOp::ReadADC;
    else
        answeredLocally(command);
}

void translateText(Job& job) {
    TTarnCommand& command = job.command;
    // cut() runs before anything else, since every check below reads the command's fields.
    command.cut();
    if (command.isRawAdapterLine()) {
        // Returns without verb dispatch, but buildPayload still runs in translateCommand.
        command.Kind = CommandKind::HalLine;
        return;
    }
    // Runs before the rule, so a SET is reported even if its parameters then fail.
    if (command.isSet()) job.queue.notifySet(command.Name, command.ParamText);
    translateVerb(job);
    // Unknown verbs and names reach here with Kind still Unknown and need no head exchange.
    if (command.Kind == CommandKind::Unknown) answeredLocally(command);
}

} // namespace

void translateCommand(TTarnCommands& queue, TTarnCommand& command,
                      const TranslationContext& context) {
    if (command.Translated) return;
    // Marked before the work, so a command whose translation failed is not translated again.
    command.Translated = true;
    Job job{queue, command, context};
    try {
        // Only a command with no text and a known kind takes the kind path; empty text with an
        // Unknown kind still goes through translateText.
        if (command.Text.isEmpty() && command.Kind != CommandKind::Unknown)
            translateKind(command);
        else
            translateText(job);
        // Runs only after every field has been set, and is skipped when a rule throws.
        command.buildPayload();
    } catch (const TarnError& error) {
        command.failTranslation(error.message());
    }
}
