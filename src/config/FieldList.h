#pragma once

#include <QString>
#include <QtGlobal>
#include <variant>
#include <vector>

class TxmlNode;

// A field list such as "sName, iIP_Port, dNoiseMass" names the fields of a record in order.
// Instead of walking raw memory, each record hands over pointers to its fields in that order;
// the element names, type letters, order, value forms and error texts follow the list.
using FieldPtr = std::variant<QString*, qint32*, double*, bool*, quint8*, quint16*>;

struct FieldEntry {
    QChar type; // upper-case type letter: S, I, D, L, B or W (others are kept to report them)
    QString name;
};

std::vector<FieldEntry> parseFieldList(const QString& fieldList);

// The end of the last slot: packed records have no gaps, unpacked ones align each slot to its size.
int fieldListRecordSize(const QString& fieldList, bool packed);

struct RecordFields {
    QString fieldList;
    std::vector<FieldPtr> fields; // one per entry, in list order
    bool packed = true;
};

// StoreRecord/RestoreRecord of the configuration file. recordSize > 0 turns on the size check.
void storeRecord(TxmlNode& node, const RecordFields& record, bool skipZero, int recordSize = 0);
void restoreRecord(TxmlNode& node, const RecordFields& record, bool clearMissing,
                   int recordSize = 0);
