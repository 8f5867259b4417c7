/*
 * Defines the field lists and field pointer sets of the configuration records, together with the
 * instrument record's load defaults and control limits. The first letter of each list entry is its
 * type (s QString, i qint32, d double, l bool, b quint8), and the rest becomes the element name,
 * so "sCOM_Port" is stored as element COM_Port. Each fields() hands over pointers in the same
 * order as its list, and storeRecord/restoreRecord check the count and types before touching
 * anything.
 */
#include "config/ConfigRecords.h"

#include "base/TarnError.h"

#include <algorithm>

// Separators may be commas, spaces or both, so the missing spaces in "sInstrumentHost,dNoiseMass"
// and "iConnectionType,lCheckNoiseFloors" change nothing.
const QString TInstrumentConfig::fieldList = QStringLiteral(
    "sName, sSerial, sCOM_Port, sBaudRate, sDACAlignment, iIP_Port, sInstrumentHost,dNoiseMass, "
    "iNoiseType, iClientTimeout, iEmissionTimeout, iNoiseReadings, iInstrumentPort, "
    "iConnectionType,lCheckNoiseFloors, lInterlock, lDetailedLog, lTemperatureCompensation, "
    "iVersion, iDefaultRetries");

// Compared as exact text; any other value, an empty one included, becomes "38400" in
// applyControlLimits.
const QStringList TInstrumentConfig::baudRates = {"150",   "300",   "600",   "1200",
                                                  "2400",  "4800",  "9600",  "19200",
                                                  "38400", "57600", "76800", "115200"};

RecordFields TInstrumentConfig::fields() {
    // The pointer order must follow fieldList one for one. A swapped pair of different types is
    // refused by the type check, but two swapped fields of the same type would silently trade
    // values.
    return {fieldList, {&Name,           &Serial,          &COM_Port,
                        &BaudRate,       &DACAlignment,    &IP_Port,
                        &InstrumentHost, &NoiseMass,       &NoiseType,
                        &ClientTimeout,  &EmissionTimeout, &NoiseReadings,
                        &InstrumentPort, &ConnectionType,  &CheckNoiseFloors,
                        &Interlock,      &DetailedLog,     &TemperatureCompensation,
                        &Version,        &DefaultRetries}};
}

void TInstrumentConfig::applyLoadDefaults() {
    // Only zero values are replaced, and several of these values differ from the member
    // initialisers (NoiseMass 5.0 against 5.7, ClientTimeout 30 against 5, EmissionTimeout 60
    // against 120). Negative values pass through to applyControlLimits.
    if (DefaultRetries == 0) DefaultRetries = 3;
    if (IP_Port == 0) IP_Port = 2601;
    if (ClientTimeout == 0) ClientTimeout = 30;
    if (EmissionTimeout == 0) EmissionTimeout = 60;
    if (NoiseMass == 0.0) NoiseMass = 5.0;
    if (NoiseReadings == 0) NoiseReadings = 20;
}

void TInstrumentConfig::applyControlLimits() {
    // Pulled into range, a bad port would be saved as another instrument's port or as 1.
    if (IP_Port < minIpPort || IP_Port > maxIpPort)
        throw TarnError(QStringLiteral("IP_Port %1 is not a port number from %2 to %3")
                            .arg(IP_Port)
                            .arg(minIpPort)
                            .arg(maxIpPort));
    // The port check above throws before any field is changed, so a refused record keeps all its
    // values.
    if (!baudRates.contains(BaudRate)) BaudRate = QStringLiteral("38400");
    // Clamping examples: a NoiseMass of 0.5 becomes 1.0, and a ClientTimeout of 5000 becomes 1000.
    NoiseMass = std::clamp(NoiseMass, 1.0, 1000.0);
    ClientTimeout = std::clamp(ClientTimeout, 1, 1000);
    EmissionTimeout = std::clamp(EmissionTimeout, 1, 1000);
    NoiseReadings = std::clamp(NoiseReadings, 1, 1000);
    InstrumentPort = std::clamp(InstrumentPort, 1, 99999);
    DefaultRetries = std::clamp(DefaultRetries, 1, 20);
}

// Element names keep the list's exact spelling, such as LogReadingsinTable, so renaming an entry
// changes which element a saved file must have.
const QString TDebugSettings::fieldList = QStringLiteral(
    "iVersion, lLogRawCommands, lUseReadAndSet, lSameMassSettle, lSevereAutoSettling, "
    "lIgnoreBandwidth, lTableSettling, lQuickVirtual, lRemoveZeroSpikes, lHighMassCompensation, "
    "lIgnoreRF, lEmissionAlwaysON, lDirectRFDAC, lIgnoreDC, lSpikeCompensation, lHandshake, "
    "lUseRFTest, lLogReadingsinTable, lLogReadingsOnChart, lLogReadingsInBenchmarks, "
    "lDegasEnabled, lMaskLowFaraday, lRepeatRFToUserDac, lSendResponses, lAppendMass, "
    "lInvertedFaradayReadings, lDCAlignment, lAutoResetCalRegisters, lNoiseCompensation, "
    "lRememberAllDebugSettings, lInvertUserChannel1, lInvertUserChannel2, lInvertUserChannel3");

RecordFields TDebugSettings::fields() {
    return {fieldList,
            {&Version,
             &LogRawCommands,
             &UseReadAndSet,
             &SameMassSettle,
             &SevereAutoSettling,
             &IgnoreBandwidth,
             &TableSettling,
             &QuickVirtual,
             &RemoveZeroSpikes,
             &HighMassCompensation,
             &IgnoreRF,
             &EmissionAlwaysON,
             &DirectRFDAC,
             &IgnoreDC,
             &SpikeCompensation,
             &Handshake,
             &UseRFTest,
             &LogReadingsinTable,
             &LogReadingsOnChart,
             &LogReadingsInBenchmarks,
             &DegasEnabled,
             &MaskLowFaraday,
             &RepeatRFToUserDac,
             &SendResponses,
             &AppendMass,
             &InvertedFaradayReadings,
             &DCAlignment,
             &AutoResetCalRegisters,
             &NoiseCompensation,
             &RememberAllDebugSettings,
             &InvertUserChannel1,
             &InvertUserChannel2,
             &InvertUserChannel3}};
}

const QString TMainSettings::fieldList = QStringLiteral("lStartInTray, lAutoPurgeLogFiles");

RecordFields TMainSettings::fields() {
    return {fieldList, {&StartInTray, &AutoPurgeLogFiles}};
}

const QString TMailConfig::fieldList =
    QStringLiteral("sFromAddress, sToAddress, sSMTP_Host, sSMTP_Username");

RecordFields TMailConfig::fields() {
    return {fieldList, {&FromAddress, &ToAddress, &SMTP_Host, &SMTP_Username}};
}

const QString TBugReportChoices::fieldList = QStringLiteral("lAllowReport, lAllowScreenshot");

RecordFields TBugReportChoices::fields() {
    return {fieldList, {&AllowReport, &AllowScreenshot}};
}

// The record is unpacked, so slots are aligned to their size: the three doubles fill 0 to 24, Gain
// takes 24, Rate is aligned to 28, and the two registers end at 40. This matches recordSize, which
// a caller can pass to turn on the size check.
const QString TNoiseFloorData::fieldList =
    QStringLiteral("dMaxNoise,dAverageNoise,dMinNoise,bGain,iRate,iRegisterC,iRegisterD");

RecordFields TNoiseFloorData::fields() {
    // The trailing false selects the unpacked, aligned layout.
    return {fieldList,
            {&MaxNoise, &AverageNoise, &MinNoise, &Gain, &Rate, &RegisterC, &RegisterD},
            false};
}
