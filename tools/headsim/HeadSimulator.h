#pragma once

#include "SimOptions.h"
#include "headsim/SoftwareHead.h"
#include "headsim/SoftwareHeadFaults.h"

#include <QObject>
#include <functional>

class HalConsole;
class SoftwareHeadPty;
class SoftwareHeadServer;
class SoftwareHeadSession;

// The program: one software head, its faults, the front the command line chose, and the
// control lines that change them at run time.
class HeadSimulator : public QObject {
    Q_OBJECT
public:
    explicit HeadSimulator(const SimOptions& options, QObject* parent = nullptr);

    // Opens the front and returns the line that tells where the head is ("device: /dev/pts/3"),
    // or an empty text with the reason in error.
    QString start(QString& error);
    // Carries out one control line and returns the answer for the operator.
    QString control(const QString& line);

signals:
    void quitRequested();

private:
    bool loadSpectrum(QString& error);
    QString startPty(QString& error);
    QString startTcp(QString& error);
    QString startHal(QString& error);
    void watch(SoftwareHeadSession& session);
    void forEachSession(const std::function<void(SoftwareHeadSession&)>& action);
    QString countedFault(const QString& word, int count);
    QString setValue(const QString& word, const QString& value);
    QString announceReset();
    QString closeConnections();

    SimOptions options;
    SoftwareHead head;
    SoftwareHeadFaults faults;
    SoftwareHeadPty* pty = nullptr;
    SoftwareHeadServer* binary = nullptr;
    HalConsole* console = nullptr;
};
