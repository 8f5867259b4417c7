/*
 * Finds instrument logs older than a given number of days and deletes them once there are more
 * than ten. Deletion happens either at once or after the operator accepts. runLogPurge gets the
 * list from oldLogFiles and passes it to deleteFiles, which returns only the paths it removed.
 */
#include "shell/LogPurge.h"

#include "base/Clock.h"
#include "base/Operator.h"
#include "formats/DateTimeFormat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {
constexpr int countThreshold = 10;
constexpr int countdownSeconds = 15;

QStringList deleteFiles(const QStringList& files) {
    QStringList deleted;
    for (const QString& file : files)
        if (QFile::remove(file)) deleted << file; // a file in use is skipped silently
    return deleted;
}
} // namespace

QStringList oldLogFiles(const QString& folder, int ageDays) {
    QDir dir(folder);
    if (folder.isEmpty() || !dir.exists()) return {};
    // The clock counts in days. With ageDays 30 the limit lies 30 days before now; a file modified
    // at or before it counts as old, and so does one without a valid time.
    const QDateTime limit = fromDays(Clock::current().now() - ageDays);
    QStringList old;
    const QFileInfoList entries =
        dir.entryInfoList({QStringLiteral("*.tslog")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        const QDateTime modified = entry.lastModified();
        if (!modified.isValid() || modified <= limit) old << entry.absoluteFilePath();
    }
    old.sort();
    return old;
}

QStringList runLogPurge(const QString& folder, int ageDays, bool autoPurge) {
    const QStringList old = oldLogFiles(folder, ageDays);
    // Ten old files or fewer: nothing is deleted and nothing is asked.
    if (old.size() <= countThreshold) return {};
    if (autoPurge) return deleteFiles(old);
    const QString text = QStringLiteral(
        "Maintenance operation: the following temporary files will be deleted, if you accept.");
    const auto answer = Operator::current().confirmLogCleanup(text, old, countdownSeconds);
    return answer == Operator::Answer::Ok ? deleteFiles(old) : QStringList();
}
