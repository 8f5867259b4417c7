#pragma once

#include <QObject>
#include <QString>

class TformMain;
class TformServer;

// "--script FILE --instrument NAME-or-PORT": runs a command script once against one configured
// instrument of a headless server, then shuts the server down. The script's replies and its
// summary reach standard output with the instrument's log lines; the exit code says whether
// the run completed without an error.
class HeadlessScript : public QObject {
    Q_OBJECT
public:
    HeadlessScript(TformMain& main, QString file, QString instrument, QObject* parent = nullptr);
    // Once the instruments are loaded.
    void start();
    // What the process returns: the event loop's code, or the script's when it failed.
    int exitCode(int loopCode) const { return loopCode != 0 ? loopCode : code; }

    // Files larger than this are refused rather than read into memory.
    static constexpr qint64 maxScriptBytes = 64LL * 1024 * 1024;

private:
    TformServer* findInstrument() const;
    void fail(const QString& text, int exitCode);
    void finish(bool complete, int errors);

    TformMain& main;
    QString file;
    QString instrument;
    int code = 0;
};
