#pragma once

#include "config/ConfigRecords.h"

#include <QByteArray>
#include <QString>
#include <utility>
#include <vector>

class TServerForms;

// One report of an error that escaped the program's own handling: its text, header fields and
// (from the GUI) a screenshot, and the request that carries it to the bug-report receiver.
struct BugReport {
    QString error;
    QString where; // what was being handled when it escaped
    QString time;  // when it happened, as the log writes dates
    std::vector<std::pair<QString, QString>> header;
    QByteArray screenshotPng; // empty: none
    QString subject;

    // With the program's own header fields: "executable", "version", "computer name",
    // "user name".
    static BugReport make(const QString& error, const QString& where);

    QString field(const QString& name) const;
    void addField(const QString& name, const QString& value);
    // The fields of every instrument that sent a request to its head in the last 5 minutes,
    // numbered by the instrument's place in the list.
    void addInstrumentFields(TServerForms& servers, double now);
    QString text() const;
    // The header fields alone, one "name: value" line each.
    QString fieldsText() const;
};

// A client command longer than 64 characters is reported as its first 61 and "...".
QString shortenedCommand(const QString& command);

// The request document (root "Request") as the receiver takes it; empty elements are left out.
QByteArray bugReportRequest(const BugReport& report, const TBugReportChoices& choices,
                            const QString& comment);
