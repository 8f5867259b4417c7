/*
 * Answers head commands without a head. VirtualInstrument maps a VirtualCommand to an answer text,
 * a failure flag and an effect for the pipeline, reading and updating the VirtualState the caller
 * passes in. Readings come from the peak table, current mass, gain and trend, the time from
 * Clock::current(), and random draws from the injected RandomSource. VirtualPacer decides when a
 * queued command may be answered: a gate() call with nothing pending only marks a step pending,
 * and the next call, from a timer tick or a posted step, answers it.
 */
#include "link/VirtualInstrument.h"

#include "base/Clock.h"
#include "base/Folders.h"
#include "base/TarnError.h"
#include "commands/TarnCommand.h"
#include "formats/DateTimeFormat.h"
#include "formats/NumberFormat.h"
#include "formats/TextFormat.h"
#include "texts/Messages.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>

// Alternates: with nothing pending the call sets pending and makes the caller wait; the next call
// clears it and answers. With Quick Virtual the caller also posts a step, so the answer need not
// wait for a timer tick.
VirtualPacer::Gate VirtualPacer::gate(bool quickVirtual) {
    if (pending) {
        pending = false;
        return Gate::Answer;
    }
    pending = true;
    return quickVirtual ? Gate::WaitAndPostStep : Gate::Wait;
}

// Does nothing outside virtual mode, with no step pending, or during a trend scan less than
// trendReplyGapSeconds after the last reply. Each executeQueue run answers the pending step
// through gate(); the loop goes on only while a run leaves a step pending again, up to
// maxRunsPerTick, so with four commands queued three are answered and the fourth waits for the
// next tick.
int VirtualPacer::tick(const TickInput& input, const std::function<void()>& executeQueue) {
    if (!input.virtualMode || !pending) return 0;
    if (input.trendScanRunning && input.secondsSinceLastReply < trendReplyGapSeconds) return 0;
    int runs = 0;
    do {
        executeQueue();
        ++runs;
    } while (pending && runs < maxRunsPerTick);
    return runs;
}

// Both files are looked up in the program folder: the peak table at its default path and the
// stored settings as virtual.xml.
VirtualFiles VirtualFiles::programFolder() {
    return {VirtualPeakTable::defaultPath(), Folders::programFile(QStringLiteral("virtual.xml"))};
}

namespace {

// ok() is the plain OK text, okWith adds an effect to it, and failure marks a text as the
// command's error.
VirtualAnswer ok() {
    return {Messages::text("strtc_OK")};
}

VirtualAnswer okWith(VirtualEffect effect) {
    return {Messages::text("strtc_OK"), false, effect};
}

VirtualAnswer failure(const QString& text) {
    return {text, true};
}

// The translator has read the parameters already; they are read here the same way ("$1A" too).
std::optional<qint64> integerParam(const QStringList& params, int index) {
    try {
        return index < params.size() ? std::optional<qint64>(TTarnCommand::intValue(params[index]))
                                     : std::nullopt;
    } catch (const TarnError&) {
        return std::nullopt;
    }
}

VirtualAnswer parameterError(const QString& message) {
    return failure(TTarnCommand::errorReply(message));
}

QString fourPartVersion() {
    QStringList parts = QStringLiteral(TARN_VERSION).split(QLatin1Char('.'));
    while (parts.size() < 4)
        parts.append(QStringLiteral("0"));
    return parts.mid(0, 4).join(QLatin1Char('.'));
}

// Index into the gain list, matched case-insensitively through toUpper: "10g" gives 1, an unknown
// word gives nothing.
std::optional<int> gainIndexOf(const QString& word) {
    static const QStringList names{QStringLiteral("100G"), QStringLiteral("10G"),
                                   QStringLiteral("1G"), QStringLiteral("100M")};
    const qsizetype index = names.indexOf(word.toUpper());
    return index < 0 ? std::nullopt : std::optional<int>(int(index));
}

// Text here means no control byte other than tab, CR and LF, and no DEL; bytes of 0x80 and above
// pass.
bool isText(const QByteArray& bytes) {
    return std::none_of(bytes.begin(), bytes.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t' && c != '\r' && c != '\n') || byte == 0x7F;
    });
}

bool isOneOf(const QString& name, std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(),
                       [&](const char* candidate) { return name == QLatin1String(candidate); });
}

} // namespace

VirtualInstrument::VirtualInstrument(VirtualFiles files, RandomSource random)
    : files(std::move(files))
    , random(std::move(random)) {}

// Pipeline steps are answered by their step alone; a client command is dispatched on its verb, and
// a verb not handled here, like a name not handled below, simply answers OK.
VirtualAnswer VirtualInstrument::answerFor(const VirtualCommand& command, VirtualState& state) {
    if (!command.recognised) return failure(QStringLiteral("Unrecognized command"));
    switch (command.step) {
    case VirtualStep::ReadAdc:
        return {ok().text, false, VirtualEffect::AddReading, simulatedReading(state)};
    case VirtualStep::FatLoad:
        return okWith(VirtualEffect::LoadOneEntryFat);
    case VirtualStep::ScanEnd:
        return {Messages::text("strtc_ScanFinished")};
    case VirtualStep::ScanData:
        return okWith(VirtualEffect::AsWithHead);
    case VirtualStep::ClientCommand:
        break;
    }
    if (command.verb == QLatin1String("READ")) return answerRead(command, state);
    if (command.verb == QLatin1String("SET") || command.verb == QLatin1String("WRITE"))
        return answerSet(command, state);
    if (command.verb == QLatin1String("ASCAN"))
        return {Messages::text("strtc_StartingScan"), false, VirtualEffect::ScanStarted};
    return ok();
}

VirtualAnswer VirtualInstrument::answerRead(const VirtualCommand& command, VirtualState& state) {
    const QString& name = command.name;
    const double now = Clock::current().now();
    if (name == QLatin1String("SOFTVER"))
        return {fourPartVersion() + QStringLiteral("\r\n(Virtual Mode)")};
    if (name == QLatin1String("ID")) return {Messages::text("strtc_Virtual")};
    if (name == QLatin1String("TEMP")) return {QStringLiteral("23.456")};
    // Both spellings of the emission name are accepted, here and in answerSet.
    if (isOneOf(name, {"EMISSION", "EMMISSION"})) {
        if (!state.emissionOn) return {QStringLiteral("OFF 0 0")};
        // When on, the answer carries a fixed emission figure followed by the filament value last
        // set.
        return {QStringLiteral("ON ") + formatGeneral(4096.0 / 3000.0) + QLatin1Char(' ') +
                QString::number(state.filament)};
    }
    if (name == QLatin1String("FIL_MONITOR"))
        return {(state.emissionOn || state.emissionAlwaysOn) ? QStringLiteral("1.555")
                                                             : QStringLiteral("0.001")};
    if (name == QLatin1String("FILAMENT")) return {QStringLiteral("0")};
    // Fails whenever the random source draws below 0.2, so an injected source decides the outcome.
    if (name == QLatin1String("FILAMENT_TEST"))
        return random() < 0.2 ? VirtualAnswer{Messages::text("strtc_Failed")} : ok();
    if (name == QLatin1String("INTERLOCK")) return {QStringLiteral("1")};
    // The clock gives days; fromDays turns them into the date and time formatted here.
    if (name == QLatin1String("DATE")) return {shortDate(fromDays(now).date())};
    if (name == QLatin1String("TIME")) return {longTime(fromDays(now).time())};
    if (isOneOf(name, {"ELECTROMETER", "ELECTROMETER_VOLTAGE", "ELECTROMETER_RAW"}))
        return electrometerAnswer(name, state);
    if (name == QLatin1String("ADC_SET_DACS"))
        return {ok().text, false, VirtualEffect::AddReading, simulatedReading(state)};
    if (name == QLatin1String("FAT")) return okWith(VirtualEffect::LoadOneEntryFat);
    if (name == QLatin1String("DIR")) return {QStringLiteral("settings.xml")};
    if (name == QLatin1String("DETAILED_DIR"))
        return {QStringLiteral("settings.xml;1234;") + formatGeneral(now)};
    // A stored file that is too large or not text becomes a failed answer with the error text
    // instead of an exception; a missing file answers empty text.
    if (name == QLatin1String("FILE")) {
        try {
            return {storedFileContents()};
        } catch (const TarnError& error) {
            return failure(error.message());
        }
    }
    if (name == QLatin1String("FLOORS")) return okWith(VirtualEffect::AsWithHead);
    return ok();
}

VirtualAnswer VirtualInstrument::electrometerAnswer(const QString& name,
                                                    const VirtualState& state) const {
    // ELECTROMETER converts the reading to the state's units with the table's full scale,
    // ELECTROMETER_VOLTAGE scales it to 20 at kAdcFullScale, and ELECTROMETER_RAW returns it as
    // drawn; an empty converted value becomes a failed answer.
    const double reading = simulatedReading(state);
    std::optional<double> value = reading;
    if (name == QLatin1String("ELECTROMETER"))
        value = virtualReadingInUnits(reading, state.units, table.fullScale());
    else if (name == QLatin1String("ELECTROMETER_VOLTAGE"))
        value = reading / kAdcFullScale * 20;
    if (!value)
        return failure(QStringLiteral("No virtual peaks loaded: the reading has no full scale"));
    return {formatNumber(state.resultFormat, *value)};
}

VirtualAnswer VirtualInstrument::answerSet(const VirtualCommand& command, VirtualState& state) {
    const QString& name = command.name;
    const QStringList& params = command.params;
    // A missing or unparsable mass fails with the translator's error reply and leaves the mass
    // unchanged; a good one also stamps massSetTime with the current time.
    if (name == QLatin1String("MASS")) {
        if (params.isEmpty()) return parameterError(Messages::text("strtc_IncorrectParamNumber"));
        try {
            state.currentMass = TTarnCommand::floatValue(params.first());
        } catch (const TarnError& error) {
            return parameterError(error.message());
        }
        state.massSetTime = Clock::current().now();
        return ok();
    }
    // The gain changes only for a known word; otherwise the state keeps its index and the command
    // fails.
    if (name == QLatin1String("AMP_GAIN")) {
        const std::optional<int> gain =
            params.isEmpty() ? std::nullopt : gainIndexOf(params.first());
        if (!gain) return failure(QStringLiteral("SET AmpGain, unknown parameter"));
        state.gainIndex = *gain;
        return okWith(VirtualEffect::GainChanged);
    }
    if (name == QLatin1String("AMP_BANDWIDTH")) return okWith(VirtualEffect::SettlingChanged);
    if (name == QLatin1String("ADC_INPUT")) {
        const std::optional<qint64> input = integerParam(params, 0);
        if (!input)
            return parameterError(
                formatText(Messages::text("strtc_ParamNotNumber"), {params.value(0)}));
        state.adcInput = int(*input);
        return ok();
    }
    // A single "OFF" in any case turns emission off; otherwise missing or non-numeric parameters
    // count as 0, and emission is on only when both are positive. The first value is kept as the
    // filament either way: "5 0" leaves emission off with filament 5.
    if (isOneOf(name, {"EMISSION", "EMMISSION"})) {
        const bool off = params.size() == 1 &&
                         params.first().compare(QLatin1String("OFF"), Qt::CaseInsensitive) == 0;
        const qint64 first = off ? 0 : integerParam(params, 0).value_or(0);
        const qint64 second = off ? 0 : integerParam(params, 1).value_or(0);
        state.emissionOn = first > 0 && second > 0;
        state.filament = int(first);
        return ok();
    }
    // Only a first parameter of ON in any case turns HT on; no parameter turns it off.
    if (name == QLatin1String("HT")) {
        state.htOn = !params.isEmpty() &&
                     params.first().compare(QLatin1String("ON"), Qt::CaseInsensitive) == 0;
        return ok();
    }
    if (name == QLatin1String("TGD")) return okWith(VirtualEffect::ApplyTgd);
    // High gain is "1" or "HIGH" in any case; anything else, including no parameter, selects low
    // gain.
    if (name == QLatin1String("RF_GAIN")) {
        const QString word = params.isEmpty() ? QString() : params.first();
        state.lowRfGain = word != QLatin1String("1") &&
                          word.compare(QLatin1String("HIGH"), Qt::CaseInsensitive) != 0;
        return ok();
    }
    // These settings are completed by the pipeline as a head answer would be.
    if (isOneOf(name, {"GAIN_ALIGNMENT", "GAIN_DSP_ALIGNMENT", "PRESSURE_ALIGNMENT", "UNITS",
                       "AUTORANGE", "ECU_RESOLUTION", "SCRIPT_END", "DAC_ALIGNMENT"}))
        return okWith(VirtualEffect::AsWithHead);
    return ok();
}

// Hands the free function of the same name the peak table, mass, gain index, trend flag and
// current time.
double VirtualInstrument::simulatedReading(const VirtualState& state) const {
    return ::simulatedReading(
        table, {state.currentMass, state.gainIndex, state.trend, Clock::current().now()}, random);
}

// A single entry for the settings file: first sector 0, size 1, on the head, dated nowDays.
VirtualFatEntry VirtualInstrument::oneEntryFat(double nowDays) {
    return {QStringLiteral("settings\\settings.xml"), 0, 1, true, nowDays};
}

// A missing file gives empty text rather than an error.
QString VirtualInstrument::storedFileContents() const {
    const QString name = QFileInfo(files.storedSettings).fileName();
    QFile file(files.storedSettings);
    if (!file.exists()) return {};
    if (!file.open(QIODevice::ReadOnly))
        throw TarnError(QStringLiteral("Unable to read %1: %2").arg(name, file.errorString()));
    // Reading one byte past the limit tells an oversize file apart from one of exactly
    // maxStoredFileBytes without reading it whole.
    const QByteArray bytes = file.read(maxStoredFileBytes + 1);
    if (bytes.size() > maxStoredFileBytes)
        throw TarnError(formatText(QStringLiteral("%s is larger than %d bytes"),
                                   {name, qint64(maxStoredFileBytes)}));
    if (!isText(bytes)) throw TarnError(name + QStringLiteral(" is not a text file"));
    // Client sockets carry 8-bit text, so each byte of the file stays one character.
    return QString::fromLatin1(bytes);
}
