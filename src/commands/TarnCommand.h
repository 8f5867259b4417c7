#pragma once

#include "commands/TurboGainDecimation.h"
#include "config/AdvancedList.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <optional>

class TTarnCommand;
class TTarnCommands;

// The link state of a command.
namespace CommandState {
constexpr quint8 New = 0;
constexpr quint8 Sent = 1;
constexpr quint8 TimedOut = 2;
constexpr quint8 Failed = 3;
constexpr quint8 Error = 4;
constexpr quint8 Done = 5;
} // namespace CommandState

// What a command does. 0..255 are head operations and equal the operation code; the server's own
// operations are 256 and above.
namespace CommandKind {
constexpr int Failed = -2;  // translation raised an error
constexpr int Unknown = -1; // not yet translated, or not a command
constexpr int ReadElectrometer = 256;
constexpr int ReadElectrometerVoltage = 257;
constexpr int ReadElectrometerRaw = 258;
constexpr int ReadFloors = 259;
constexpr int ReadDacs = 260;
constexpr int ReadFile = 261;
constexpr int ReadDir = 262;
constexpr int ReadDetailedDir = 263;
constexpr int ReadFat = 264;
constexpr int ReadSectorHeader = 265;
constexpr int ReadFilMonitorAdc = 266; // old heads: the filament monitor read through the ADC
constexpr int ReadAdcSetMass = 267;    // sent as ReadSetDacs
constexpr int ReadRfTest = 268;
constexpr int ReadTestPattern = 269;
constexpr int SetMass = 270; // sent as SetAllDacs
constexpr int ForceControlShutdown = 271;
constexpr int SetAutorange = 272;
constexpr int SetSettlingTime = 273;
constexpr int SetUnits = 274;
constexpr int SetEcuResolution = 275;
constexpr int SetAveraging = 276;
constexpr int SetFloorsType = 277;
constexpr int SetGainAlignment = 278;
constexpr int SetGainDspAlignment = 279;
constexpr int SetPrecision = 280;
constexpr int SetDacMode = 281;
constexpr int SetPressureAlignment = 282;
constexpr int SetDacAlignment = 283;
constexpr int SetDcAlignment = 284;
constexpr int SetFile = 285;
constexpr int SetSector = 286;
constexpr int SetSectorSegment = 287;
constexpr int SetClientType = 288;
constexpr int SetRegisters = 289;
constexpr int SetRfOnly = 290;
constexpr int SetTempAutoSettling = 291;
constexpr int Ascan = 292;
constexpr int ScanStep = 293;
constexpr int ScanFlush = 294;
constexpr int ScanReadStep = 295;
constexpr int Stop = 296;
constexpr int ClearFile = 297;
constexpr int ClearFloors = 298;
constexpr int Disconnect = 299;
constexpr int Prompt = 300;
constexpr int Log = 301;
constexpr int HalLine = 302;     // a raw line for a "hal>" head, sent as it is
constexpr int ReadingStep = 303; // sent as ReadADC; a settle read is one with SettleRead set
constexpr int NoiseFloorMeasurement = 304;
// The steps of the head's file system (headfs); Arg1 is the sector, Arg2 the segment or pass.
constexpr int FatLoad = 305;
constexpr int FatReadHeader = 306;
constexpr int FatReadImage = 307;
constexpr int FatClearBuffer = 308;
constexpr int FatReadChain = 309;
constexpr int FatReadSegment = 310;
constexpr int FatWalkChain = 311;
constexpr int ScriptStart = 435;
constexpr int ScriptEnd = 436;
} // namespace CommandKind

// A reference to a command that reads as null once the command is freed, so a helper never
// reaches a parent that was deleted (STOP, a failed connection and the abort menu free commands
// whose helpers may still run).
class CommandRef {
public:
    CommandRef() = default;
    CommandRef(const TTarnCommand* command); // NOLINT: converts like a pointer
    TTarnCommand* get() const;
    TTarnCommand* operator->() const { return get(); }
    explicit operator bool() const { return get() != nullptr; }

private:
    quint64 id = 0;
};

// One command from its text to its answer. The fields are the record the queue, the translator,
// the pipeline and the link share; the methods cut the line and read its parameters.
class TTarnCommand : public ListItem {
public:
    explicit TTarnCommand(const QString& text = {}, int kind = CommandKind::Unknown);
    ~TTarnCommand() override;
    TTarnCommand(const TTarnCommand&) = delete;
    TTarnCommand& operator=(const TTarnCommand&) = delete;

    // A number unique in the process for the command's life; CommandRef and group lines use it.
    quint64 id() const { return serial; }
    static TTarnCommand* find(quint64 id);

    // Cuts Text into Verb, Name, ParamText and Params (ParamCount follows).
    void cut();
    bool isSet() const; // SET or WRITE
    bool isRawAdapterLine() const;

    // Parameter access; index counts from 0. A missing parameter is an error when required,
    // otherwise it reads as 0 or empty. Errors are TarnError with the message text.
    QString paramString(int index, bool required = true) const;
    bool paramIsPercent(int index, bool required = true) const;
    double paramFloat(int index, bool required = true) const;
    qint32 paramInt(int index, bool required = true) const;
    quint16 paramWord(int index, bool required = true) const;
    quint8 paramByte(int index, bool required = true) const;
    qint64 paramPercentOf(int index, qint64 full) const;
    // One parameter's text read as paramFloat and paramInt read it ("$1A" is 26), for code that
    // holds only the text.
    static double floatValue(const QString& parameter);
    static qint32 intValue(const QString& parameter);
    void checkOnOff() const;
    bool hasParam(const QString& word) const; // ignores case
    void removeParams(int index, int count);

    // Ends a translation that raised `message`: the error answer, state error, kind failed.
    void failTranslation(const QString& message);
    static QString errorReply(const QString& message);

    // Address byte, 0x00, operation code and Data; nothing without an operation code.
    void buildPayload();
    // The command-stack line of the instrument window.
    QString displayText() const;

    QString Text;
    QString Verb;
    QString Name;
    QString ParamText;
    QStringList Params;
    int ParamCount = 0;
    int Kind = CommandKind::Unknown;
    int Opcode = -1;
    quint8 AddressByte = 1;
    QByteArray Data; // the parameter bytes that follow the operation code
    QByteArray Payload;
    QByteArray Frame;
    quint8 State = CommandState::New;
    QPointer<QObject> Client; // becomes null when the connection goes away
    int ReplyTag = 0;
    QString Answer;
    QByteArray AnswerBytes;
    QString ErrorText;
    QString StatusText;
    int Progress = 0;
    int Timeout = 5; // seconds
    int Attempts = 0;
    int Retries = 3;
    int RetryWait = 0; // ms
    int PostDelay = 0; // ms
    int RepeatCount = 1;
    int Executions = 0;
    CommandRef Parent;
    TTarnCommands* Queue = nullptr; // the owner while the command is queued
    int Arg1 = 0;
    int Arg2 = 0;
    double Mass = 0;
    std::optional<TTurboGainDecimation> Tgd;
    int GainIndex = -1;          // SET AMP_GAIN: 0..3 for 100G, 10G, 1G, 100M
    int RequestedBandwidth = -1; // SET AMP_BANDWIDTH, in Hz
    bool Translated = false;
    bool FrameBuilt = false;
    bool OkReply = false; // answers "OK" rather than the head's data
    bool NoReply = false;
    bool ShowInLog = false;
    bool StartsBenchmark = false; // dispatching it (re)starts the benchmark timing
    bool EndsBenchmark = false;
    bool DisconnectAfterReply = false;
    bool Silent = false;
    int StepKind = 0; // 1 park step, 2 RF test step
    bool GroupMember = false;
    bool GroupLast = false;
    quint64 GroupId = 0; // shared by the pieces of one line holding several commands
    bool Autocenter = false;
    bool AutorangeAllowed = false;
    bool SettleRead = false;

private:
    QString param(int index, bool required) const;
    quint64 serial;
};
