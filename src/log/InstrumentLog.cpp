/*
 * Records instrument messages in two bounded row lists for display and in a dated, locked file.
 * log drops detail lines unless enabled and keeps only the first line of the text; writeLine drops
 * raw traffic unless enabled, writes a separator when the day changes, escapes control characters,
 * then adds rows, appends to the file and emits both signals. Errors also go to the problems rows
 * and carry a marker in the file. openLogFile builds the name from the instrument name and today's
 * date, locks the file, and retries once after two seconds. lastLoggedDay is shared by every
 * instance in the process.
 */
#include "log/InstrumentLog.h"

#include "base/Clock.h"
#include "base/Folders.h"
#include "formats/ControlEscape.h"
#include "formats/DateTimeFormat.h"

#include <QThread>
#include <algorithm>
#include <sys/file.h>

namespace {
// Starts from the system date, not from Clock; resetLastLoggedDay moves it to Clock's day.
QDate lastLoggedDay = QDate::currentDate();

QString firstLine(const QString& text) {
    const auto end =
        std::find_if(text.begin(), text.end(), [](QChar c) { return c == '\r' || c == '\n'; });
    // "first\r\nsecond" becomes "first"; text starting with a line break yields an empty string.
    return end == text.end() ? text : text.left(end - text.begin());
}

QString cutForGrid(const QString& text) {
    // A 100-character text becomes 77 characters plus "...", 80 in all.
    return text.size() > 80 ? text.left(77) + QStringLiteral("...") : text;
}

QString dateStampedPath(const QString& base) {
    // The date comes from Clock at each call, so a later call can give another day's file.
    return Folders::logFolder() + base + isoDate(fromDays(Clock::current().now()).date()) +
           QStringLiteral(".tslog");
}
} // namespace

InstrumentLog::InstrumentLog(std::function<bool()> detailedLog,
                             std::function<bool()> logRawCommands, QObject* parent)
    : QObject(parent)
    , detailed(std::move(detailedLog))
    , raw(std::move(logRawCommands)) {}

InstrumentLog::~InstrumentLog() = default;

void InstrumentLog::resetLastLoggedDay() {
    lastLoggedDay = fromDays(Clock::current().now()).date();
}

void InstrumentLog::log(const QString& text, int kind) {
    if ((kind == LogDetail && !detailed()) || text.isEmpty()) return;
    writeLine(firstLine(text), kind);
}

void InstrumentLog::logDetail(const QString& text, int kind) {
    // The switch is checked whatever the kind, so even an error passed here is dropped while
    // detailed logging is off.
    if (detailed()) log(text, kind);
}

void InstrumentLog::writeLine(QString text, int kind) {
    // Text such as "\r\nx" reaches here empty; a client command is then dropped, other kinds are
    // written as a blank line.
    if (kind == LogClientCommand && text.isEmpty()) return;
    if ((kind == LogRawOut || kind == LogRawIn) && !raw()) return;

    const QDateTime now = fromDays(Clock::current().now());
    if (now.date() != lastLoggedDay) {
        // The day is updated before the recursive call, so the separator line does not trigger
        // another separator.
        lastLoggedDay = now.date();
        writeLine(QStringLiteral("--------------"), LogInfo);
    }
    text.replace(QChar(2), QLatin1Char('<')).replace(QChar(3), QLatin1Char('>'));
    // Client and head bytes must not reach a terminal or the file as control sequences.
    text = escapeControls(text);

    const QString time = timeOfDay(now.time());
    // General rows get the cut text; the problems row below keeps the whole line with its time.
    addRow(general, {time, cutForGrid(text), kind});
    QString line = time + QLatin1Char(' ') + text;
    if (kind == LogError) {
        addRow(problems, {time, line, kind});
        // The marker goes only into the file; lineLogged sends the unmarked text.
        line = QStringLiteral("###ERRROR### ") + line;
    }
    if (file.isOpen()) {
        // A failed write loses this line only; the next line tries again.
        file.write(
            (shortDate(now.date()) + QLatin1Char(' ') + line + QStringLiteral("\r\n")).toLatin1());
        // Flushing each line keeps the file current if the process ends.
        file.flush();
    }
    emit rowsChanged();
    emit lineLogged(time + QLatin1Char(' ') + text, kind);
}

void InstrumentLog::addRow(std::deque<LogRow>& rows, const LogRow& row) {
    rows.push_back(row);
    // At 1501 rows, rows 1 to 500 go, leaving 1001 with the first row kept.
    if (int(rows.size()) > maxRows) rows.erase(rows.begin() + 1, rows.begin() + 1 + rowsTrimmed);
}

void InstrumentLog::clearRows() {
    general.clear();
    problems.clear();
    emit rowsChanged();
}

QString InstrumentLog::baseName(const QString& instrumentName) {
    if (instrumentName.isEmpty()) return QStringLiteral("Unknown-");
    // "C:\inst\Head.cfg" keeps only "Head.cfg", the part after the last backslash or colon.
    QString name = instrumentName.mid(std::max(instrumentName.lastIndexOf(QLatin1Char('\\')),
                                               instrumentName.lastIndexOf(QLatin1Char(':'))) +
                                      1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Cuts at the first occurrence of the final extension's text: "Head.cfg" becomes "Head", and
    // "x.cfg.cfg" becomes "x".
    if (dot >= 0) name = name.left(name.indexOf(name.mid(dot)));
    name += QLatin1Char('-');
    for (const QChar bad :
         {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('\\'), QLatin1Char(':')})
        name.replace(bad, QLatin1Char('_'));
    return name;
}

bool InstrumentLog::tryOpen(const QString& filePath) {
    file.setFileName(filePath);
    if (!file.open(QIODevice::ReadWrite)) {
        openFailure = file.errorString();
        return false;
    }
    // A second process of the program must not write into the same file.
    if (flock(file.handle(), LOCK_EX | LOCK_NB) != 0) {
        file.close();
        openFailure = QStringLiteral("The file is in use by another process");
        return false;
    }
    // Writing starts at the end, so lines from earlier runs that day are kept.
    file.seek(file.size());
    return true;
}

void InstrumentLog::openLogFile(const QString& instrumentName) {
    const QString base = baseName(instrumentName);
    // Closing the previous file also releases its lock.
    if (file.isOpen()) file.close();
    path = dateStampedPath(base);
    if (tryOpen(path)) return;
    // The wait blocks the calling thread; the path is rebuilt afterwards in case the day changed.
    QThread::msleep(2000);
    path = dateStampedPath(base);
    if (tryOpen(path)) return;
    const QString reason = openFailure;
    // An empty path makes saveCopyTo return false.
    path.clear();
    log(QStringLiteral("Unable to create log file\r\n%1\r\n%2").arg(dateStampedPath(base), reason),
        LogError);
}

bool InstrumentLog::saveCopyTo(const QString& target) const {
    if (path.isEmpty()) return false;
    // QFile::copy will not overwrite, so an existing target is removed first.
    QFile::remove(target);
    return QFile::copy(path, target);
}
