#pragma once

#include "config/ConfigRecords.h"
#include "config/Placement.h"
#include "config/XmlDocument.h"
#include "shell/NetworkSettings.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <memory>
#include <vector>

class TformServer;
class TServerForms;
class DiscoveryResponder;
class BugReporter;
class AddressMail;

// The program's spine: the configuration document, the instruments, the one-second
// housekeeping tick and the two-stage shutdown. The GUI's main window shows this object.
class TformMain : public QObject {
    Q_OBJECT
public:
    enum class ShutdownTrigger { Button, Tray, SessionEnd };

    explicit TformMain(QObject* parent = nullptr);
    ~TformMain() override;

    // Creates the log folder, seeds the configuration file and loads it; starts the tick.
    void create();

    void loadConfiguration();
    void saveConfiguration();
    void shutdown(ShutdownTrigger trigger);
    void tick();
    // Some instrument may have work for the tick again: it runs until none has.
    void wakeHousekeeping();
    // A second start asked this one to show itself.
    void wake(const QString& argument);

    TServerForms& servers() { return *serverForms; }
    TformServer* addInstrument(); // the "Add new" command: not started, first free port
    // The "Remove" command: out of the list (no longer saved) and shut down; its head link is
    // left as it is until the program ends.
    void removeInstrument(TformServer* server);
    // The main window's caption: the application title with the version, in the active language.
    static QString caption();
    // The help file beside the program; empty when there is none.
    static QString helpFile();
    QString configurationPath() const { return configPath; }
    bool isShutdownPending() const { return shutdownPending; }
    QTimer& housekeepingTimer() { return timer; }

    TMainSettings mainSettings;
    TMailConfig mailConfig;
    TBugReportChoices bugReportChoices;
    FormPlacement mainPlacement;
    ListViewPlacement instrumentListPlacement;
    bool mainWindowVisible = false;
    TNetworkSettings networkSettings;
    // Settings given on the command line (element of "settings/network", value): they win over
    // the file.
    QList<QPair<QString, QString>> networkOverrides;

    // The "Mail IP Address" command once its dialog said OK: mails this computer's address
    // with the mail settings; a failure is only logged.
    void mailAddress(const QString& password);
    DiscoveryResponder& discoveryResponder() { return *discovery; }
    BugReporter& bugReporter() { return *reporter; }
    AddressMail& addressMail() { return *mail; }

signals:
    void showMainWindowRequested();
    void woken(const QString& argument);
    void closeRequested();
    // The configuration has been read (also when there was none): records hold what it said.
    void configurationLoaded();
    // Stage one of a shutdown has run: the instruments' windows go away.
    void shutdownStarted();
    void instrumentLogLine(TformServer* server, const QString& line, int kind);
    // What the parts around the instruments (discovery, mail, bug reports) have to say.
    void notice(const QString& line);

private:
    void seedConfigurationFile();
    void loadSequence();
    TformServer* createInstrument();
    void loadInstrument(TxmlNode& node);
    void checkSettingsWereRead();
    QString keepCopyOfFile() const; // the copy's path, empty when it could not be made
    void keepCorruptFile(const QString& failure);
    void startAround();
    // What a fatal signal's report says of the instruments at work, kept up to date by the tick.
    void refreshFatalReport();

    TxmlDocument config;
    QString configPath;
    std::unique_ptr<TServerForms> serverForms;
    std::vector<std::unique_ptr<TformServer>> instruments; // owned for the life of the program
    std::unique_ptr<DiscoveryResponder> discovery;
    std::unique_ptr<BugReporter> reporter;
    std::unique_ptr<AddressMail> mail;
    QString fatalReportProgram; // the program's part of that report
    QTimer timer;
    QElapsedTimer tickPhase;
    bool tickRunning = false;
    double tickStart = 0;
    bool shutdownPending = false;
    bool purgeDone = false;
};
