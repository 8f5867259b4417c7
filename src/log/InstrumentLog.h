#pragma once

#include <QFile>
#include <QObject>
#include <QString>
#include <deque>
#include <functional>

// The kinds of instrument log lines.
enum LogKind : int {
    LogInfo = 0,
    LogError = 1,
    LogRawOut = 2,
    LogRawIn = 3,
    LogClientCommand = 4,
    LogReply = 5,
    LogDetail = 6,
};

struct LogRow {
    QString time; // "hh:mm:ss"
    QString text; // cut for display in the general rows, whole in the problems rows
    int kind = LogInfo;
};

// The running record of one instrument: a file in the log folder, held open and locked against a
// second writer, and the general and problems rows that a window shows.
class InstrumentLog : public QObject {
    Q_OBJECT
public:
    static constexpr int maxRows = 1500;
    static constexpr int rowsTrimmed = 500;

    // The switches are read at every line, so the log always follows the instrument's settings.
    InstrumentLog(std::function<bool()> detailedLog, std::function<bool()> logRawCommands,
                  QObject* parent = nullptr);
    ~InstrumentLog() override;

    void log(const QString& text, int kind = LogInfo);
    void logError(const QString& text) { log(text, LogError); }
    void logDetail(const QString& text, int kind = LogDetail);

    // Opens "<log folder>/<base name><yyyy-mm-dd>.tslog" for the instrument's name.
    void openLogFile(const QString& instrumentName);
    static QString baseName(const QString& instrumentName);
    QString filePath() const { return path; }
    bool isFileOpen() const { return file.isOpen(); }
    bool saveCopyTo(const QString& target) const;

    const std::deque<LogRow>& generalRows() const { return general; }
    const std::deque<LogRow>& problemRows() const { return problems; }
    void clearRows();

    // Adds a row and keeps at most maxRows by dropping rowsTrimmed rows after the first.
    static void addRow(std::deque<LogRow>& rows, const LogRow& row);

    // Tests move the process-wide last logged day to cross midnight.
    static void resetLastLoggedDay();

signals:
    void lineLogged(const QString& line, int kind); // "hh:mm:ss text", as in the file
    void rowsChanged();

private:
    void writeLine(QString text, int kind);
    bool tryOpen(const QString& filePath);

    std::function<bool()> detailed;
    std::function<bool()> raw;
    QFile file;
    QString path;
    QString openFailure;
    std::deque<LogRow> general;
    std::deque<LogRow> problems;
};
