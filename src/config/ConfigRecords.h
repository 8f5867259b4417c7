#pragma once

#include "config/FieldList.h"

#include <QString>
#include <QStringList>

// The persisted records of the configuration file. Each one names its fields once, in its field
// list, and hands them over in that order; the defaults are those of a newly added instrument.

struct TInstrumentConfig {
    QString Name = QStringLiteral("New instrument");
    QString Serial;
    QString COM_Port;
    QString BaudRate;
    QString DACAlignment;
    qint32 IP_Port = 2601;
    QString InstrumentHost;
    double NoiseMass = 5.7;
    qint32 NoiseType = 1;
    qint32 ClientTimeout = 5;
    qint32 EmissionTimeout = 120;
    qint32 NoiseReadings = 20;
    qint32 InstrumentPort = 10001;
    qint32 ConnectionType = 2;
    bool CheckNoiseFloors = false;
    bool Interlock = false;
    bool DetailedLog = false;
    bool TemperatureCompensation = false;
    qint32 Version = 0;
    qint32 DefaultRetries = 3;

    bool isSerial() const { return ConnectionType == 0; }
    bool isNetwork() const { return ConnectionType == 1; }
    bool isVirtual() const { return ConnectionType == 2; }
    // A head network adapter: its text console comes with the link.
    bool isHalHost() const {
        return isNetwork() && InstrumentHost.toLower().contains(QStringLiteral("hal>"));
    }

    static const QString fieldList;
    static const QStringList baudRates;
    static constexpr qint32 minIpPort = 1; // the range of the port's spin edit
    static constexpr qint32 maxIpPort = 99999;
    RecordFields fields();
    // Zero, empty or missing values read back from a file take these.
    void applyLoadDefaults();
    // What the instrument window's controls would make of the values (ranges, listed speeds).
    // An IP_Port outside the control's range is refused (TarnError) rather than changed.
    void applyControlLimits();
};

struct TDebugSettings {
    qint32 Version = 0;
    bool LogRawCommands = true;
    bool UseReadAndSet = true;
    bool SameMassSettle = true;
    bool SevereAutoSettling = true;
    bool IgnoreBandwidth = false;
    bool TableSettling = false;
    bool QuickVirtual = false;
    bool RemoveZeroSpikes = false;
    bool HighMassCompensation = false;
    bool IgnoreRF = false;
    bool EmissionAlwaysON = false;
    bool DirectRFDAC = false;
    bool IgnoreDC = false;
    bool SpikeCompensation = false;
    bool Handshake = true;
    bool UseRFTest = true;
    bool LogReadingsinTable = false;
    bool LogReadingsOnChart = false;
    bool LogReadingsInBenchmarks = false;
    bool DegasEnabled = false;
    bool MaskLowFaraday = true;
    bool RepeatRFToUserDac = false;
    bool SendResponses = true;
    bool AppendMass = false;
    bool InvertedFaradayReadings = false;
    bool DCAlignment = true;
    bool AutoResetCalRegisters = false;
    bool NoiseCompensation = false;
    bool RememberAllDebugSettings = false;
    bool InvertUserChannel1 = false;
    bool InvertUserChannel2 = false;
    bool InvertUserChannel3 = false;

    static const QString fieldList;
    RecordFields fields();
};

struct TMainSettings {
    bool StartInTray = false;
    bool AutoPurgeLogFiles = false;

    static const QString fieldList;
    RecordFields fields();
};

struct TMailConfig {
    QString FromAddress;
    QString ToAddress;
    QString SMTP_Host;
    QString SMTP_Username;

    static const QString fieldList;
    RecordFields fields();
};

struct TBugReportChoices {
    bool AllowReport = false;
    bool AllowScreenshot = false;

    static const QString fieldList;
    RecordFields fields();
};

struct TNoiseFloorData {
    double MaxNoise = 0;
    double AverageNoise = 0;
    double MinNoise = 0;
    quint8 Gain = 0;
    qint32 Rate = 0;
    qint32 RegisterC = 0;
    qint32 RegisterD = 0;

    static const QString fieldList;
    static constexpr int recordSize = 40;
    RecordFields fields();
};
