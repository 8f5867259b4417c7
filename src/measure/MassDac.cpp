/*
 * Turns a requested mass into RF and DC DAC codes by one of three mass rules (table interpolation,
 * server coefficients, or the instrument formula) and builds the DAC payload from them after the
 * debug switches, DC alignment, pole bias and RF-only rule. TMassDacEngine::preExecute runs before
 * a command is framed: a SET MASS may be skipped, moved to a cached autocentre, or preceded by an
 * RF range switch, and explicit DAC commands are parsed into a request. complete then takes the
 * reached mass, the applied codes and the settings from finished commands. The autocentre scan
 * queues probe masses and reads after a reading step, and stores centres in a cache that loading a
 * DAC table or ECU resolution clears.
 */
#include "measure/MassDac.h"

#include "base/TarnError.h"
#include "commands/HeadOperations.h"
#include "commands/TarnCommands.h"
#include "config/ConfigRecords.h"
#include "formats/DateTimeFormat.h"
#include "formats/NumberFormat.h"
#include "formats/TextFormat.h"
#include "texts/Messages.h"

#include <QRegularExpression>
#include <cmath>

namespace {

constexpr double kSameMass = 5e-5;       // amu: a SET MASS this close sends nothing
constexpr double kLowestTableMass = 0.8; // amu
constexpr double kLowestDcMass = 0.75;   // amu
// Converts pole bias volts to DAC codes, 65535 codes over 120 V: a 1.2 V bias is 655.35 codes,
// taken from DAC1 and added to DAC2.
constexpr double kCodesPerVolt = 65535.0 / 120.0;
constexpr quint16 kRfOnlyDc = 8192;
// A cached autocentre at least this old, in the day units of context.now(), is not used.
constexpr double kCentreLifetime = 10 * kMinuteInDays;
// Taken off the ECU's changeover: a reported changeover of 10 becomes 9.99999, so a mass of
// exactly 10 counts as above it and uses the high range.
constexpr double kChangeoverMargin = 1e-5;

// High byte first: 0x2000 appends 0x20 then 0x00.
void appendWord(QByteArray& bytes, quint16 value) {
    bytes.append(char(value >> 8));
    bytes.append(char(value & 0xFF));
}

// Opcode -1 and an empty payload are also how executeSetMass ends a SET MASS that sends nothing;
// here ErrorText carries the reason.
void completeWithError(TTarnCommand& command, const QString& error) {
    command.ErrorText = error;
    command.State = CommandState::Done;
    command.Opcode = -1;
    command.Payload.clear();
}

// The DAC2 base code that the DC alignment derives from the DAC1 base code; none when the
// arithmetic breaks down.
std::optional<double> alignedB2(double b1, const DcAlignment& a, QString& error) {
    // The direct form is chosen only by d != 1, so a "dc0to1" alignment with D = 1 falls through
    // to the two-line form. Example: b1 30000, d 1.01, e -100 gives 30200; this result is rounded
    // but not clamped here.
    if (a.d != 1) {
        const double value = b1 * a.d + a.e;
        if (std::isfinite(value)) return double(roundHalfEven(value));
        error = QStringLiteral("Floating point overflow");
        return std::nullopt;
    }
    if (a.m1 == 0) {
        error = QStringLiteral("Floating point division by zero");
        return std::nullopt;
    }
    // Solves m0*b1 + o0 = m1*b2 + o1 for b2: with m0 1, o0 0, m1 2, o1 0 and b1 30000, b2 is
    // 15000.
    const double value = (b1 * a.m0 + a.o0 - a.o1) / a.m1;
    if (!std::isfinite(value)) {
        error = QStringLiteral("Floating point overflow");
        return std::nullopt;
    }
    return double(dacCode(value));
}

// Checks the kind and the command's words together, so other commands built on the same head
// operations are not treated as explicit DAC settings.
bool isExplicitDacs(const TTarnCommand& command) {
    return (command.Kind == HeadOp::SetAllDacs && command.isSet() && command.Name == "DACS") ||
           (command.Kind == HeadOp::ReadSetDacs && command.Verb == "READ" &&
            command.Name == "ADC_SET_DACS");
}

// Only a first parameter equal to 1 turns RF-only on; an unreadable parameter turns it off instead
// of failing the command.
bool rfOnlyParam(const TTarnCommand& command) {
    try {
        return command.paramInt(0, false) == 1;
    } catch (const TarnError&) {
        return false;
    }
}

QString integerText(qint64 value) {
    return formatText(QStringLiteral("%d"), {value});
}

} // namespace

DacMode dacModeFromWord(const QString& word) {
    const QString upper = word.toUpper();
    if (upper == "INSTRUMENT") return DacMode::Instrument;
    if (upper == "SERVER") return DacMode::Server;
    if (upper == "TABLE") return DacMode::Table;
    return DacMode::None;
}

// Examples: 2.5 gives 2, 3.5 gives 4, -3.2 gives 0 and 70000 gives 65535.
quint16 dacCode(double value) {
    const qint64 rounded = roundHalfEven(value);
    return quint16(std::clamp<qint64>(rounded, 0, 65535));
}

// RF is the mass in hundredths and DC 0.35 of it: 28.01 gives RF 2801 and DC round(980.35) = 980.
DacPair instrumentDacs(double mass) {
    const qint64 rf = roundHalfEven(mass * 100);
    return {dacCode(double(rf)), dacCode(double(rf) * 0.35)};
}

// The low-mass coefficients apply below the changeover only when LowMassMult is non-zero. Only the
// DC term floors the mass at 0.75: for a mass of 0.5 the RF uses 0.5, the DC 0.75.
DacPair serverDacs(double mass, const DacCoefficients& c) {
    const double dcMass = std::max(mass, kLowestDcMass);
    if (mass < c.LowMassChangeover && c.LowMassMult != 0)
        return {dacCode(mass * c.LowMassMult + c.LowMassOffset),
                dacCode(dcMass * c.LowDCMult + c.LowDCOffset)};
    return {dacCode(mass * c.MassMult + c.MassOffset), dacCode(dcMass * c.DCMult + c.DCOffset)};
}

// Picks the segment ending at the first row whose mass reaches the request, searching rows 0..n-2
// and so assuming ascending masses; beyond them the last segment extrapolates. Rows at 1, 2, 4:
// mass 3 uses rows 2-4 with t = 0.5, mass 2 uses rows 1-2 with t = 1, mass 0.5 uses rows 1-2 from
// the 0.8 floor.
DacPair tableDacs(double mass, const TDacTable& table, QString* calcText) {
    const std::vector<DacRow>& rows = table.rows;
    const int n = table.count();
    if (n < 2) return {};
    int i = n - 1;
    for (int k = 0; k <= n - 2; ++k) {
        if (rows[k].mass >= mass) {
            i = k;
            break;
        }
    }
    if (i == 0) i = 1;
    const double x = mass < kLowestTableMass ? kLowestTableMass : mass;
    const DacRow& a = rows[i - 1];
    const DacRow& b = rows[i];
    // Two rows at one mass give no slope; the lower row's codes stand for that mass.
    const double t = b.mass != a.mass ? (x - a.mass) / (b.mass - a.mass) : 0;
    const double rf = a.rf + (b.rf - a.rf) * t;
    const double dc = a.dc + (b.dc - a.dc) * t;
    // The shown RF is rounded but not clamped, so it can differ from the returned code when the
    // interpolation leaves 0..65535.
    if (calcText)
        *calcText =
            formatText(QStringLiteral("%0.2f -> %0.2f = %d"), {a.rf, b.rf, roundHalfEven(rf)});
    return {dacCode(rf), dacCode(dc)};
}

bool parseDcAlignment(const QString& text, DcAlignment& alignment) {
    alignment = DcAlignment{};
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    QStringList words = text.trimmed().split(blanks, Qt::SkipEmptyParts);
    const bool direct = !words.isEmpty() && words.first().toLower() == "dc0to1";
    if (direct) words.removeFirst();
    // One loop fills either form: the direct form reads only two words into d and e, the two-line
    // form four; words beyond those are ignored.
    double* targets[4] = {&alignment.m0, &alignment.o0, &alignment.m1, &alignment.o1};
    if (direct) {
        targets[0] = &alignment.d;
        targets[1] = &alignment.e;
    }
    const int wanted = direct ? 2 : 4;
    for (int i = 0; i < wanted; ++i) {
        const std::optional<double> value = parseFloat(words.value(i));
        if (!value) return false;
        *targets[i] = *value;
    }
    return true;
}

DacPayload buildDacPayload(const DacRequest& request, const DacOptions& options,
                           DcAlignment& alignment) {
    DacPayload payload;
    // The ignore switches zero the inputs before alignment, so with ignoreDc the aligned DAC2 base
    // is derived from 0.
    double rf = options.ignoreRf ? 0 : request.rf;
    double b1 = options.ignoreDc ? 0 : request.b1;
    double b2 = options.ignoreDc ? 0 : request.b2;
    // A negative mass codes as 0; only the low 16 bits are appended, so 700.00 amu (70000) is sent
    // as 4464.
    const qint64 massCode = request.mass >= 0 ? roundHalfEven(request.mass * 100) : 0;
    if (options.dcAlignment && !alignment.isIdentity()) {
        if (const std::optional<double> aligned = alignedB2(b1, alignment, payload.alignmentError))
            b2 = *aligned;
        // Resetting m0 and d alone makes isIdentity true, so later payloads skip alignment; the
        // other alignment fields stay as they were. This payload falls back to DAC2 = DAC1.
        if (!payload.alignmentError.isEmpty()) {
            alignment.m0 = 1;
            alignment.d = 1;
            b2 = b1;
        }
    }
    // Bias 1.2 V with both bases 30000: DAC1 round(29344.65) = 29345, DAC2 round(30655.35) =
    // 30655.
    const double h = request.bias * kCodesPerVolt;
    payload.dac1 = dacCode(b1 - h);
    payload.dac2 = dacCode(h + b2);
    // Overrides both DC codes after bias and alignment; the RF code is unaffected.
    if (options.rfOnly) payload.dac1 = payload.dac2 = kRfOnlyDc;
    payload.dac3 = request.dac3;
    payload.rf = dacCode(rf);
    appendWord(payload.bytes, payload.dac1);
    appendWord(payload.bytes, payload.dac2);
    appendWord(payload.bytes, payload.dac3);
    appendWord(payload.bytes, payload.rf);
    if (options.appendMass) appendWord(payload.bytes, quint16(massCode & 0xFFFF));
    return payload;
}

// Low and high tables joined by the "===" separator that loadDacAlignment splits on.
const QString TMassDacEngine::DefaultAlignment =
    QStringLiteral("0 0 2000 500 30000 30000===0 0 2000 500 30000 30000");

RuleResult TMassDacEngine::preExecute(TTarnCommand& command, MeasureContext& context) {
    if (command.Kind == CommandKind::SetMass || command.Kind == CommandKind::ReadAdcSetMass)
        return executeSetMass(command, context);
    if (isExplicitDacs(command)) return explicitDacs(command, context);
    return RuleResult::NotMine;
}

// `current` is -1 after a connection, a DAC table load or an ECU resolution, so the next SET MASS
// to any non-negative mass is not skipped.
RuleResult TMassDacEngine::executeSetMass(TTarnCommand& command, MeasureContext& context) {
    const double mass = massFromCache(command, context);
    const bool reads = command.Kind == CommandKind::ReadAdcSetMass;
    // A read-and-set still has its reading to take when the mass stays.
    if (!reads && std::abs(mass - current) < kSameMass) {
        command.State = CommandState::Done;
        command.Opcode = -1;
        command.Data.clear();
        command.Payload.clear();
        return RuleResult::Continue;
    }
    // Codes are computed before the range check so the SET DACS queued for a range switch carries
    // the new mass's codes; massX100 is recorded even when the switch defers the command.
    const DacPair codes = calcDacs(mass);
    massX100 = roundHalfEven(mass * 100);
    if (switchesRfRange(command, mass, codes, context)) return RuleResult::Handled;
    // Set by a completed SET RF_GAIN; taken by the first SET MASS that builds its payload
    // afterwards.
    if (resetSettlingOnNextMass) {
        if (resetSettling) resetSettling();
        resetSettlingOnNextMass = false;
    }
    // Both DC bases start from the one DC code; DC alignment may then replace DAC2's.
    buildPayload(command,
                 {double(codes.dc), double(codes.dc), coefficients.PoleBias, mass, double(codes.rf),
                  dac3Value},
                 context);
    return RuleResult::Continue;
}

// Only a SET MASS with autocentre uses the cache. The command's Mass is replaced by the centre, so
// completion records the centre as the current mass; cacheUsed then makes startAutocenter skip the
// scan and finishAutocenter report the current average. Every SET MASS and READ ADC_SET_MASS
// resets cacheUsed.
double TMassDacEngine::massFromCache(TTarnCommand& command, MeasureContext& context) {
    cacheUsed = false;
    if (command.Kind != CommandKind::SetMass || !command.Autocenter) return command.Mass;
    const TAutoCenteredMass* centre = cache.find(command.Mass);
    if (!centre || context.now() - centre->time >= kCentreLifetime) return command.Mass;
    command.Mass = centre->centre;
    scan.bestMass = centre->centre;
    cacheUsed = true;
    return command.Mass;
}

// A mass exactly at the changeover switches neither way. The queued SET DACS, range change (with a
// 500 PostDelay) and SET DACS go in front of the SET MASS in that order; the SET MASS stays queued
// and comes back here, where rangeSwitchedFor stops a second switch if rfLow has still not
// changed.
bool TMassDacEngine::switchesRfRange(TTarnCommand& command, double mass, DacPair codes,
                                     MeasureContext& context) {
    const double changeover = coefficients.LowMassChangeover;
    const bool toLow = mass < changeover && !rfLow;
    const bool toHigh = mass > changeover && rfLow;
    if (!toLow && !toHigh) return false;
    // Without this a head whose range never follows would switch for ever.
    if (rangeSwitchedFor == command.id()) {
        context.logError(QStringLiteral("The RF range did not follow SET RF_GAIN; the mass is "
                                        "set in the present range"));
        return false;
    }
    rangeSwitchedFor = command.id();
    TTarnCommands& queue = context.queue();
    queue.insertBefore(QStringLiteral("SET DACS $0000 $2000"), &command);
    TTarnCommand* gain = queue.insertBefore(
        toLow ? QStringLiteral("SET RF_GAIN LOW") : QStringLiteral("SET RF_GAIN HIGH"), &command);
    if (gain) gain->PostDelay = 500;
    queue.insertBefore(
        formatText(QStringLiteral("SET DACS %d %d 0 0"), {qint64(codes.rf), qint64(codes.dc)}),
        &command);
    context.executeQueue();
    return true;
}

// Two parameters: RF code, then one DC code for both rods at the current mass. Three: the third
// replaces the mass. Four or more: DAC1 base, DAC2 base, DAC3, RF. A bad parameter ends the
// command with its error.
RuleResult TMassDacEngine::explicitDacs(TTarnCommand& command, MeasureContext& context) {
    DacRequest request;
    try {
        const quint16 first = command.paramWord(0);
        const quint16 second = command.paramWord(1);
        request = {double(second), double(second), coefficients.PoleBias,
                   current,        double(first),  dac3Value};
        if (command.ParamCount == 3) {
            request.mass = command.paramFloat(2);
        } else if (command.ParamCount >= 4) {
            request.b1 = first;
            request.b2 = second;
            request.dac3 = command.paramWord(2);
            request.rf = command.paramWord(3);
        }
    } catch (const TarnError& error) {
        completeWithError(command, error.message());
        return RuleResult::Continue;
    }
    buildPayload(command, request, context);
    return RuleResult::Continue;
}

// codes and pending are set for every payload, applied only for SetAllDacs; READ ADC_SET_MASS and
// READ ADC_SET_DACS take applied from pending when they complete. The frame is cleared so it is
// rebuilt from the new data.
void TMassDacEngine::buildPayload(TTarnCommand& command, const DacRequest& request,
                                  MeasureContext& context) {
    const TDebugSettings& debug = context.debug();
    const DacOptions options{debug.IgnoreRF, debug.IgnoreDC, debug.DCAlignment, rfOnlyOn,
                             debug.AppendMass};
    const DacPayload payload = buildDacPayload(request, options, dc);
    if (!payload.alignmentError.isEmpty())
        context.logError(QStringLiteral("Error trying to apply DC alignment. DC alignment will "
                                        "be reset. Message: ") +
                         payload.alignmentError);
    codes[0] = payload.dac1;
    codes[1] = payload.dac2;
    codes[2] = payload.dac3;
    codes[3] = payload.rf;
    pending = {payload.rf, payload.dac1, request.mass};
    if (command.Opcode != HeadOp::ReadSetDacs) {
        command.Opcode = HeadOp::SetAllDacs;
        applied = pending;
    }
    command.Data = payload.bytes;
    command.buildPayload();
    command.Frame.clear();
    command.FrameBuilt = false;
    // userDacFor keeps a command that builds its payload twice, such as a SET MASS rerun after a
    // range switch, from queueing a second copy.
    if (debug.RepeatRFToUserDac && userDacFor != command.id()) {
        userDacFor = command.id();
        context.queue().insertAfter(QStringLiteral("set USER_DAC 0 ") + integerText(payload.rf),
                                    &command);
    }
}

const TDacTable& TMassDacEngine::tableFor(double mass) {
    const double changeover = coefficients.LowMassChangeover;
    // Exactly at the changeover the table of the present RF range is used.
    const bool useLow = mass < changeover || (mass == changeover && rfLow);
    return useLow ? low : high;
}

DacPair TMassDacEngine::calcDacs(double mass) {
    switch (mode) {
    case DacMode::Table: {
        // A missing table loads the default alignment, which also resets the current mass and the
        // centre cache; if that load is refused, tableDacs gives codes 0, 0.
        if (tableFor(mass).count() < 2) loadDacAlignment(DefaultAlignment);
        QString calcText;
        const DacPair pair = tableDacs(mass, tableFor(mass), &calcText);
        noteSet(QStringLiteral("calc_RF"), calcText);
        return pair;
    }
    case DacMode::Server:
        return serverDacs(mass, coefficients);
    case DacMode::Instrument:
    case DacMode::None:
        break;
    }
    return instrumentDacs(mass);
}

// Can load the default tables and set "calc_RF" as calcDacs does.
bool TMassDacEngine::sameDacCodes(double massA, double massB) {
    return massA > 0 && massB > 0 && calcDacs(massA) == calcDacs(massB);
}

// Without "===" the whole text is the low table and the high table is parsed from empty text. Both
// tables are emptied before parsing, so a refused high table leaves it empty while the new low
// table and TABLE mode stay, and loadedAlignment keeps the previous text.
bool TMassDacEngine::loadDacAlignment(const QString& text) {
    cache.clear();
    const qsizetype split = text.indexOf(QStringLiteral("==="));
    const QString lowText = split < 0 ? text : text.left(split);
    const QString highText = split < 0 ? QString() : text.mid(split + 3);
    try {
        low = {};
        low = ParseDacTable(lowText, DacTableRange::Low, coefficients);
        setDacMode(DacMode::Table);
        high = {};
        high = ParseDacTable(highText, DacTableRange::High, coefficients);
    } catch (const TarnError& error) {
        alignmentError = error.message();
        return false;
    }
    alignmentError.clear();
    loadedAlignment = text;
    massX100 = 0;
    current = -1;
    return true;
}

void TMassDacEngine::setEcuResolution(const std::array<double, 8>& p, std::optional<quint16> dac3) {
    cache.clear();
    coefficients.MassMult = p[0];
    coefficients.MassOffset = p[1];
    coefficients.LowMassMult = p[2];
    coefficients.LowMassOffset = p[3];
    // DCMult and DCOffset serve both ranges; an absent DAC3 keeps the present value.
    coefficients.LowMassChangeover = p[4] - kChangeoverMargin;
    coefficients.DCMult = coefficients.LowDCMult = p[5];
    coefficients.DCOffset = coefficients.LowDCOffset = p[6];
    coefficients.PoleBias = p[7];
    if (dac3) dac3Value = *dac3;
    current = -1;
}

void TMassDacEngine::setDacMode(DacMode value) {
    // Notes only real changes, as the enum number: SERVER shows "1".
    if (value == mode) return;
    mode = value;
    noteSet(QStringLiteral("prop_dac_mode"), integerText(int(value)));
}

void TMassDacEngine::noteSet(const QString& name, const QString& value) const {
    if (latestSet) latestSet(name, value);
}

QStringList TMassDacEngine::dacTexts() const {
    QStringList texts;
    for (const quint16 code : codes)
        texts << integerText(code);
    return texts;
}

QString TMassDacEngine::massText() const {
    return formatFixed(current, 4);
}

bool TMassDacEngine::complete(TTarnCommand& command, QString& answer, MeasureContext& context) {
    // A command with an error changes no state and is left to the pipeline.
    if (!command.ErrorText.isEmpty()) return false;
    switch (command.Kind) {
    case CommandKind::SetMass:
        massReached(command.Mass, context);
        return true;
    case CommandKind::ReadAdcSetMass:
        massReached(command.Mass, context);
        applied = pending;
        return false;
    case HeadOp::ReadSetDacs:
        if (isExplicitDacs(command)) applied = pending;
        return false;
    case HeadOp::SetRFGain:
        // A first data byte of 1 means the low range; empty data means high.
        rfLow = !command.Data.isEmpty() && command.Data.at(0) == 1;
        resetSettlingOnNextMass = true;
        return false;
    case HeadOp::SetDac:
        // A SET DAC whose first byte is 2 records DAC3 from the next two bytes, high byte first.
        if (command.Data.size() >= 3 && quint8(command.Data[0]) == 2)
            dac3Value = quint16((quint8(command.Data[1]) << 8) | quint8(command.Data[2]));
        return false;
    case CommandKind::ReadDacs:
        answer = dacTexts().join(QLatin1Char(' '));
        return true;
    default:
        return completeSetting(command, answer, context);
    }
}

bool TMassDacEngine::completeSetting(TTarnCommand& command, QString& answer,
                                     MeasureContext& context) {
    switch (command.Kind) {
    case CommandKind::SetDacMode:
        setDacMode(dacModeFromWord(command.Params.value(0)));
        return true;
    case CommandKind::SetDacAlignment:
        if (loadDacAlignment(command.ParamText)) {
            if (alignmentStored) alignmentStored(command.ParamText);
        } else {
            context.logError(QStringLiteral("SET DAC_ALIGNMENT refused: ") + alignmentError);
            answer = Messages::text("strtc_Failed");
        }
        return true;
    case CommandKind::SetDcAlignment:
        if (!setDcAlignment(command.ParamText)) answer = Messages::text("strtc_Failed");
        return true;
    case CommandKind::SetEcuResolution:
        return ecuResolution(command, answer);
    case CommandKind::SetRfOnly:
        rfOnlyOn = rfOnlyParam(command);
        return true;
    default:
        return false;
    }
}

// Every value is read before setEcuResolution runs, so a bad one leaves the coefficients unchanged
// and only the error reply is answered. The ninth parameter must lie in 0..65535 and rounds halves
// to even.
bool TMassDacEngine::ecuResolution(const TTarnCommand& command, QString& answer) {
    if (ignoreEcuResolution) return true;
    try {
        std::array<double, 8> p{};
        for (int i = 0; i < 8; ++i)
            p[std::size_t(i)] = command.paramFloat(i);
        std::optional<quint16> dac3;
        if (command.ParamCount > 8) {
            const double value = command.paramFloat(8);
            if (value < 0 || value > 65535)
                throw TarnError(formatText(
                    QStringLiteral("Parameter value \"%s\" is not a valid 2-byte number!"),
                    {command.Params.value(8)}));
            dac3 = quint16(roundHalfEven(value));
        }
        setEcuResolution(p, dac3);
    } catch (const TarnError& error) {
        answer = TTarnCommand::errorReply(error.message());
    }
    return true;
}

void TMassDacEngine::massReached(double mass, MeasureContext& context) {
    // After a reset `current` is -1, so the step is mass + 1.
    massStep = std::abs(mass - current);
    current = mass;
    setTime = context.now();
}

void TMassDacEngine::startAutocenter() {
    if (cacheUsed || scan.active) return;
    scan.start(current);
}

AutocenterScan::Step TMassDacEngine::autocenterStep(double average, TTarnCommand& step,
                                                    MeasureContext& context) {
    // A probe inserts the read step first and the set mass second after `step`, so the set mass
    // runs before the read.
    const AutocenterScan::Step next = scan.take(current, average);
    if (next.probe) {
        // "After" insertions run in reverse order: the mass goes first, then the read.
        context.queue().insertKindAfter(CommandKind::ReadingStep, &step);
        context.queue().insertAfter(QStringLiteral("set mass ") + formatFixed(next.probeMass, 2),
                                    &step);
    }
    return next;
}

TMassDacEngine::Centre TMassDacEngine::finishAutocenter(double currentAverage, double now) {
    // With a cached centre no scan ran, so the value is the present average and nothing is stored.
    if (cacheUsed)
        scan.bestValue = currentAverage;
    else
        cache.store({double(scan.nominal), scan.bestMass, now});
    return {scan.bestValue, scan.bestMass};
}

QString TMassDacEngine::autocenterLogHeading() {
    return QStringLiteral("Time    Temperature     Temp time       Mass    Center");
}

QString TMassDacEngine::autocenterLogLine(double now, double ecuTemperature,
                                          double ecuTemperatureTime) const {
    // The mass appears twice: rounded to an integer and with two decimals.
    return formatText(QStringLiteral("%s\t%0.2f\t%s\t%d\t%0.2f"),
                      {timeOfDay(fromDays(now).time()), ecuTemperature,
                       timeOfDay(fromDays(ecuTemperatureTime).time()), roundHalfEven(current),
                       current});
}
