/*
 * Parses one client line into a verb, a name and parameters, turns parameter text into
 * range-checked numbers, and builds the byte payload for the head. Each command enters a
 * process-wide map under its serial number when it is constructed and leaves it when it is
 * destroyed, so CommandRef can look it up and read null once it is freed. cut has to run before
 * any parameter reader, because the readers only see Params up to ParamCount. Errors are thrown as
 * TarnError, and failTranslation turns one into an error answer that ends the command.
 */
#include "commands/TarnCommand.h"

#include "base/TarnError.h"
#include "commands/HeadOperations.h"
#include "formats/NumberFormat.h"
#include "formats/TextFormat.h"
#include "texts/Messages.h"

#include <QHash>
#include <cmath>
#include <limits>

namespace {

// The map is heap-allocated and never freed, so it still exists when a command's destructor runs
// late in process exit.
QHash<quint64, TTarnCommand*>& liveCommands() {
    static auto* live = new QHash<quint64, TTarnCommand*>;
    return *live;
}

// Serials start at 1, so 0 never names a live command; CommandRef uses 0 as its null.
quint64 nextSerial() {
    static quint64 counter = 0;
    return ++counter;
}

// Every code unit at or below the space counts, so tabs, CR, LF and any other control character
// are trimmed alike.
bool isBlank(QChar c) {
    return c.unicode() <= ' ';
}

// Trims blanks and control characters at both ends, as a line from a client may carry any.
QString trimControls(const QString& text) {
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && isBlank(text[first]))
        ++first;
    while (last > first && isBlank(text[last - 1]))
        --last;
    return text.mid(first, last - first);
}

// Splits at the first space: the word before it and the trimmed rest.
std::pair<QString, QString> firstWord(const QString& text) {
    const qsizetype space = text.indexOf(QLatin1Char(' '));
    if (space < 0) return {text, QString()};
    // Only a space splits, so a tab inside the first word stays part of that word; only the rest
    // is trimmed.
    return {text.left(space), trimControls(text.mid(space + 1))};
}

// A parameter ends at the first space, tab, CR or LF; other control characters stay inside it.
qsizetype parameterEnd(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return i;
    }
    return text.size();
}

bool takesName(const QString& verb) {
    return verb == "READ" || verb == "SET" || verb == "WRITE" || verb == "CLEAR";
}

TarnError notNumber(const QString& parameter) {
    return TarnError(formatText(Messages::text("strtc_ParamNotNumber"), {parameter}));
}

std::optional<qint32> toInt32(qint64 value) {
    if (value < std::numeric_limits<qint32>::min() || value > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return qint32(value);
}

int hexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    return -1;
}

// Reads the digits after the leading '$': "$1A" gives 1*16+10 = 26, and "$" alone is rejected. The
// bound is checked after every digit, so "$80000000" fails before the qint64 can grow further.
qint32 hexValue(const QString& parameter) {
    const QString digits = parameter.mid(1);
    if (digits.isEmpty()) throw notNumber(parameter);
    qint64 value = 0;
    for (qsizetype i = 0; i < digits.size(); ++i) {
        const int digit = hexDigit(digits[i]);
        // The message quotes the text from the first bad digit onward, so "$1G2" reports "G2".
        if (digit < 0)
            throw TarnError(formatText(
                QStringLiteral("String %s is not a valid hexadecimal number"), {digits.mid(i)}));
        value = value * 16 + digit;
        if (value > std::numeric_limits<qint32>::max()) throw notNumber(parameter);
    }
    return qint32(value);
}

// A parse failure and a rounded value outside qint32 both report the original parameter, including
// any '%' it had.
qint32 roundedInt(const QString& number, const QString& parameter) {
    const std::optional<double> value = parseFloat(number);
    if (!value) throw notNumber(parameter);
    const std::optional<qint32> rounded = toInt32(roundHalfEven(*value));
    if (!rounded) throw notNumber(parameter);
    return *rounded;
}

} // namespace

// Holds only the serial and not the pointer, so each get does a fresh lookup and gives null once
// the command has been destroyed.
CommandRef::CommandRef(const TTarnCommand* command)
    : id(command ? command->id() : 0) {}

TTarnCommand* CommandRef::get() const {
    return id ? TTarnCommand::find(id) : nullptr;
}

TTarnCommand::TTarnCommand(const QString& text, int kind)
    : Text(text)
    , Kind(kind)
    , serial(nextSerial()) {
    liveCommands().insert(serial, this);
}

TTarnCommand::~TTarnCommand() {
    liveCommands().remove(serial);
}

TTarnCommand* TTarnCommand::find(quint64 id) {
    return liveCommands().value(id, nullptr);
}

// Leading CR and LF are skipped before the verb. All parsed fields are reset first, so a second
// cut leaves nothing from the previous one.
void TTarnCommand::cut() {
    qsizetype start = 0;
    while (start < Text.size() && (Text[start] == '\r' || Text[start] == '\n'))
        ++start;
    auto [verb, rest] = firstWord(Text.mid(start));
    Verb = verb.toUpper();
    Name.clear();
    Params.clear();
    ParamCount = 0;
    ParamText = rest;
    // A "hal>" line keeps its whole rest in ParamText and gets no Params, so it can go out as
    // typed.
    if (isRawAdapterLine()) return;
    // Example: "set mass 32" gives Verb "SET", Name "MASS" and Params ["32"]. For other verbs the
    // first word after the verb is a parameter.
    if (takesName(Verb)) {
        auto [name, parameters] = firstWord(rest);
        Name = name.toUpper();
        ParamText = parameters;
    }
    QString remaining = ParamText;
    // Each pass takes the text up to the first blank and trims what follows. Example: "32  40"
    // gives ["32", "40"] with no empty entry in between.
    while (!remaining.isEmpty()) {
        const qsizetype end = parameterEnd(remaining);
        Params.append(remaining.left(end));
        remaining = trimControls(remaining.mid(end));
    }
    ParamCount = int(Params.size());
}

bool TTarnCommand::isSet() const {
    return Verb == "SET" || Verb == "WRITE";
}

// The comparison is on the lowered verb, so "HAL>" matches too, but only when it is the line's
// first word.
bool TTarnCommand::isRawAdapterLine() const {
    return Verb.toLower().startsWith(QStringLiteral("hal>"));
}

// Both bounds are checked because removeParams lowers ParamCount. A missing optional parameter
// reads as empty, which paramFloat and paramInt turn into 0.
QString TTarnCommand::param(int index, bool required) const {
    if (index >= 0 && index < ParamCount && index < Params.size()) return Params[index];
    if (required) throw TarnError(Messages::text("strtc_IncorrectParamNumber"));
    return {};
}

QString TTarnCommand::paramString(int index, bool required) const {
    return param(index, required);
}

bool TTarnCommand::paramIsPercent(int index, bool required) const {
    return param(index, required).endsWith(QLatin1Char('%'));
}

double TTarnCommand::paramFloat(int index, bool required) const {
    const QString text = param(index, required);
    return text.isEmpty() ? 0 : floatValue(text);
}

qint32 TTarnCommand::paramInt(int index, bool required) const {
    const QString text = param(index, required);
    return text.isEmpty() ? 0 : intValue(text);
}

double TTarnCommand::floatValue(const QString& parameter) {
    // A '$' parameter goes through the hex reader, so "$10" reads as 16.0.
    if (parameter.startsWith(QLatin1Char('$'))) return intValue(parameter);
    const std::optional<double> value = parseFloat(parameter);
    if (!value) throw notNumber(parameter);
    return *value;
}

qint32 TTarnCommand::intValue(const QString& parameter) {
    if (parameter.startsWith(QLatin1Char('$'))) return hexValue(parameter);
    // The percent sign is dropped and not applied: "50%" reads as 50.
    if (parameter.endsWith(QLatin1Char('%'))) return roundedInt(parameter.chopped(1), parameter);
    return roundedInt(parameter, parameter);
}

quint16 TTarnCommand::paramWord(int index, bool required) const {
    // The range is checked on the converted value, so "$10000" (65536) is rejected here even
    // though paramInt accepts it.
    const qint32 value = paramInt(index, required);
    if (value < 0 || value > 65535)
        throw TarnError(
            formatText(QStringLiteral("Parameter value \"%s\" is not a valid 2-byte number!"),
                       {param(index, required)}));
    return quint16(value);
}

quint8 TTarnCommand::paramByte(int index, bool required) const {
    const qint32 value = paramInt(index, required);
    if (value < 0 || value > 255)
        throw TarnError(
            formatText(QStringLiteral("Parameter value \"%s\" is not a valid 1-byte number!"),
                       {param(index, required)}));
    return quint8(value);
}

qint64 TTarnCommand::paramPercentOf(int index, qint64 full) const {
    const QString text = param(index, true);
    // The last character is always dropped, so the text is read without its trailing sign.
    // Example: "12.5%" with full 1000 gives 12.5*1000/100 = 125. A magnitude above 1e12 is
    // reported as not a number.
    const std::optional<double> percent = parseFloat(text.chopped(text.isEmpty() ? 0 : 1));
    if (!percent || std::abs(*percent) > 1e12) throw notNumber(text);
    return roundHalfEven(*percent * double(full) / 100.0);
}

void TTarnCommand::checkOnOff() const {
    // Needs exactly one parameter, ON or OFF in any case. A second parameter fails even if the
    // first one is valid.
    const QString value = ParamCount == 1 ? Params.value(0).toUpper() : QString();
    if (value != "ON" && value != "OFF") throw TarnError(Messages::text("strtc_ExpectedONOFF"));
}

bool TTarnCommand::hasParam(const QString& word) const {
    return Params.mid(0, ParamCount).contains(word, Qt::CaseInsensitive);
}

void TTarnCommand::removeParams(int index, int count) {
    // An index outside Params or a count of 0 or less does nothing. A count running past the end
    // is clamped, and ParamCount drops by the number actually removed, never below 0.
    if (index < 0 || index >= Params.size() || count <= 0) return;
    const int removed = int(std::min<qsizetype>(count, Params.size() - index));
    Params.remove(index, removed);
    ParamCount = std::max(0, ParamCount - removed);
}

QString TTarnCommand::errorReply(const QString& message) {
    return QStringLiteral("!") + Messages::text("strtc_ErrorFollows") + message +
           QStringLiteral(" ") + Messages::text("strtc_Failed");
}

// Setting Opcode to -1 and clearing Payload means buildPayload yields nothing for this command,
// and Translated is set along with the error state.
void TTarnCommand::failTranslation(const QString& message) {
    Answer = errorReply(message);
    AnswerBytes = Answer.toLatin1();
    State = CommandState::Error;
    Kind = CommandKind::Failed;
    Opcode = -1;
    Data.clear();
    Payload.clear();
    Translated = true;
}

// Example: address 1, Ping (119) and no Data give the bytes 1, 0, 119.
void TTarnCommand::buildPayload() {
    Payload.clear();
    if (Opcode < 0) return;
    Payload.append(char(AddressByte));
    Payload.append('\0');
    Payload.append(char(quint8(Opcode)));
    Payload.append(Data);
}

QString TTarnCommand::displayText() const {
    QString text = Text;
    // A command made internally has no text, so it shows its Kind and label. Kind equals the
    // opcode for head operations, but ReadingStep shows as "303/ReadADC".
    if (text.isEmpty() && Opcode >= 0)
        text = QString::number(Kind) + QStringLiteral("/") +
               (HeadOp::hasName(Opcode) ? HeadOp::name(Opcode) : QString());
    if (Attempts > 0) text += formatText(QStringLiteral("(attempt: #%d)"), {qint64(Attempts)});
    return text;
}
