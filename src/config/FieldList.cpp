/*
 * Parses field lists into type letters and names, works out a record's layout size, and copies a
 * record's fields to and from child elements of an XML node through its variant pointers. Both
 * storeRecord and restoreRecord first run checkedEntries, which checks letters, count, pointer
 * types and the optional size before any field is read or written. Then each field is visited and
 * converted: bools as "true"/"false", doubles through formatGeneral, and quint8 right-justified to
 * three characters.
 */
#include "config/FieldList.h"

#include "base/TarnError.h"
#include "config/XmlDocument.h"
#include "formats/NumberFormat.h"

#include <optional>

namespace {

// Merges several lambdas into one overload set for std::visit, with the deduction guide below.
template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

bool isSeparator(QChar c) {
    return c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r') ||
           c == QLatin1Char(' ') || c == QLatin1Char(',') || c == QLatin1Char(';');
}

// Only ASCII letters, digits and underscores continue a name. Any other character that is not a
// separator starts a new entry as its type letter: "sA-b" gives S "A", then "-" with name "b",
// which is reported as unrecognized.
bool isNameCharacter(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
}

QChar asciiUpper(QChar c) {
    const char16_t u = c.unicode();
    // Only ASCII letters are raised, so a non-ASCII type letter stays as it is and is later
    // rejected.
    return u >= 'a' && u <= 'z' ? QChar(char16_t(u - 32)) : c;
}

// A size of 0 marks an unknown letter; checkedEntries refuses it, and fieldListRecordSize adds
// nothing for it.
int slotSize(QChar type) {
    switch (type.unicode()) {
    case 'S':
    case 'I':
        return 4;
    case 'D':
        return 8;
    case 'L':
    case 'B':
        return 1;
    case 'W':
        return 2;
    default:
        return 0;
    }
}

bool kindMatches(QChar type, const FieldPtr& field) {
    // A null pointer fails every letter, so a record cannot hand over a missing field.
    const bool notNull = std::visit([](auto* pointer) { return pointer != nullptr; }, field);
    switch (type.unicode()) {
    case 'S':
        return notNull && std::holds_alternative<QString*>(field);
    case 'I':
        return notNull && std::holds_alternative<qint32*>(field);
    case 'D':
        return notNull && std::holds_alternative<double*>(field);
    case 'L':
        return notNull && std::holds_alternative<bool*>(field);
    case 'B':
        return notNull && std::holds_alternative<quint8*>(field);
    case 'W':
        return notNull && std::holds_alternative<quint16*>(field);
    default:
        return false;
    }
}

// Checks the whole list before any field is touched, so a faulty list changes nothing.
std::vector<FieldEntry> checkedEntries(const RecordFields& record, const QString& operation,
                                       int recordSize) {
    std::vector<FieldEntry> entries = parseFieldList(record.fieldList);
    for (const FieldEntry& entry : entries)
        if (slotSize(entry.type) == 0)
            throw TarnError(QStringLiteral("Unrecognized %1 format: ").arg(operation) + entry.name);
    // The count is compared only after all letters are known to be valid, so a bad letter is
    // reported before a count mismatch.
    if (entries.size() != record.fields.size())
        throw TarnError(QStringLiteral("TxmlNode.%1 error: the field list names %2 fields but "
                                       "the record hands over %3")
                            .arg(operation)
                            .arg(entries.size())
                            .arg(record.fields.size()));
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (!kindMatches(entries[i].type, record.fields[i]))
            throw TarnError(
                QStringLiteral("TxmlNode.%1 error: the record's field for %2 is not of type %3")
                    .arg(operation, entries[i].name, entries[i].type));
    const int end = fieldListRecordSize(record.fieldList, record.packed);
    // The size check runs only when a positive recordSize is passed.
    if (recordSize > 0 && end != recordSize)
        throw TarnError(QStringLiteral("TxmlNode.%1 error: offset %2 <> record size %3")
                            .arg(operation)
                            .arg(end)
                            .arg(recordSize));
    return entries;
}

// With skipZero set, an empty string, a zero or false gives no text, so storeRecord writes no
// element and any element already there keeps its old value. Example: a quint8 of 7 is stored as "
// 7".
std::optional<QString> storedText(const FieldPtr& field, bool skipZero) {
    return std::visit(Overloaded{
                          [&](QString* text) -> std::optional<QString> {
                              if (skipZero && text->isEmpty()) return std::nullopt;
                              return *text;
                          },
                          [&](qint32* number) -> std::optional<QString> {
                              if (skipZero && *number == 0) return std::nullopt;
                              return QString::number(*number);
                          },
                          [&](double* number) -> std::optional<QString> {
                              if (skipZero && *number == 0.0) return std::nullopt;
                              return formatGeneral(*number);
                          },
                          [&](bool* flag) -> std::optional<QString> {
                              if (skipZero && !*flag) return std::nullopt;
                              return *flag ? QStringLiteral("true") : QStringLiteral("false");
                          },
                          [&](quint8* number) -> std::optional<QString> {
                              if (skipZero && *number == 0) return std::nullopt;
                              return QString::number(*number).rightJustified(3, QLatin1Char(' '));
                          },
                          [&](quint16* number) -> std::optional<QString> {
                              if (skipZero && *number == 0) return std::nullopt;
                              return QString::number(*number);
                          },
                      },
                      field);
}

// Any bool text other than "true" (in any case) reads as false. Narrowing keeps the low bits, so
// an integer of 300 becomes the quint8 44.
void restoreField(const FieldPtr& field, const TxmlNode& element) {
    std::visit(Overloaded{
                   [&](QString* text) { *text = element.value; },
                   [&](qint32* number) { *number = element.asInteger(); },
                   [&](double* number) { *number = element.asFloat(); },
                   [&](bool* flag) {
                       *flag = element.value.compare(QLatin1StringView("true"),
                                                     Qt::CaseInsensitive) == 0;
                   },
                   [&](quint8* number) { *number = quint8(element.asInteger()); },
                   [&](quint16* number) { *number = quint16(element.asInteger()); },
               },
               field);
}

// The generic lambda covers the four numeric types; the bool lambda is preferred for bool* because
// it is not a template.
void clearField(const FieldPtr& field) {
    std::visit(Overloaded{
                   [](QString* text) { text->clear(); },
                   [](bool* flag) { *flag = false; },
                   [](auto* number) { *number = 0; },
               },
               field);
}

} // namespace

std::vector<FieldEntry> parseFieldList(const QString& fieldList) {
    std::vector<FieldEntry> entries;
    qsizetype at = 0;
    while (at < fieldList.size()) {
        // The first character of each entry is always taken as its type, even when it is a name
        // character.
        const QChar type = fieldList[at++];
        if (isSeparator(type)) continue;
        const qsizetype start = at;
        while (at < fieldList.size() && isNameCharacter(fieldList[at]))
            ++at;
        QString name = fieldList.mid(start, at - start);
        // An entry without a name is called after its position: "s, i" gives Field_0 and Field_1.
        if (name.isEmpty()) name = QStringLiteral("Field_") + QString::number(entries.size());
        entries.push_back({asciiUpper(type), name});
    }
    return entries;
}

int fieldListRecordSize(const QString& fieldList, bool packed) {
    int offset = 0;
    for (const FieldEntry& entry : parseFieldList(fieldList)) {
        const int size = slotSize(entry.type);
        // Example "dA, bB, iC": unpacked, A takes 0 to 8, B 8 to 9, and C is aligned to 12 and
        // ends at 16; packed, the total is 8+1+4 = 13.
        if (!packed && size > 0) offset = (offset + size - 1) / size * size;
        offset += size;
    }
    return offset;
}

void storeRecord(TxmlNode& node, const RecordFields& record, bool skipZero, int recordSize) {
    const std::vector<FieldEntry> entries =
        checkedEntries(record, QStringLiteral("StoreRecord"), recordSize);
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (const auto text = storedText(record.fields[i], skipZero))
            node.findChild(entries[i].name, true)->value = *text;
}

void restoreRecord(TxmlNode& node, const RecordFields& record, bool clearMissing, int recordSize) {
    const std::vector<FieldEntry> entries =
        checkedEntries(record, QStringLiteral("RestoreRecord"), recordSize);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // A missing element clears its field only when clearMissing is set; otherwise the field
        // keeps its value.
        if (const TxmlNode* element = node.findChild(entries[i].name))
            restoreField(record.fields[i], *element);
        else if (clearMissing)
            clearField(record.fields[i]);
    }
}
