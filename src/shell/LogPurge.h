#pragma once

#include <QString>
#include <QStringList>

// The old instrument logs of a folder: "*.tslog" files at least `ageDays` old, sorted by path.
QStringList oldLogFiles(const QString& folder, int ageDays);

// Deletes old logs when there are more than ten of them: at once with autoPurge, otherwise only
// when the operator accepts before the countdown cancels. Returns the files deleted.
QStringList runLogPurge(const QString& folder, int ageDays, bool autoPurge);
