/*
 * Adds the Instrument and Log menus to an instrument's main window. Through add, each command
 * entry is tied to one call on the TformServer and emits acted after that call so the window can
 * refresh. The two setting entries are plain checkable actions that the window connects by object
 * name. applyEnabling later switches entries on or off by searching the window for those same
 * names, so the names given here are what that lookup depends on.
 */
#include "gui/InstrumentMenus.h"

#include "gui/RecordBinding.h"
#include "server/TformServer.h"
#include "texts/Messages.h"

#include <QActionGroup>
#include <QInputDialog>
#include <QMainWindow>
#include <QMenuBar>

InstrumentMenus::InstrumentMenus(TformServer& server, QMainWindow& window)
    : QObject(&window)
    , server(server)
    , window(window) {
    buildInstrumentMenu(*window.menuBar()->addMenu(QStringLiteral("&Instrument")));
    buildLogMenu(*window.menuBar()->addMenu(QStringLiteral("&Log")));
}

QAction* InstrumentMenus::add(QMenu& menu, const char* name, const QString& caption,
                              const std::function<void()>& work) {
    QAction* action = menu.addAction(caption);
    action->setObjectName(QString::fromLatin1(name));
    // work is captured by value, copying the std::function, so the caller's temporary lambda may
    // go away. acted fires after work returns, including after any modal dialog that work opened.
    connect(action, &QAction::triggered, this, [this, work] {
        work();
        emit acted();
    });
    return action;
}

void InstrumentMenus::buildInstrumentMenu(QMenu& menu) {
    menu.setObjectName(QStringLiteral("miInstrument"));
    // s names the same instrument as the member server and is what the entry lambdas capture.
    TformServer& s = server;
    add(menu, "miConnect", QStringLiteral("Connect"), [&s] { s.operatorConnect(); });
    add(menu, "miDisconnect", QStringLiteral("Disconnect"), [&s] { s.operatorDisconnect(); });
    add(menu, "miForceDisconnect", QStringLiteral("Force Disconnect "),
        [&s] { s.forceDisconnect(); });
    menu.addSeparator();
    add(menu, "miAbort", QStringLiteral("Abort Command"), [&s] { s.abortCommand(); });
    add(menu, "miAbortAll", QStringLiteral("Abort All Commands"), [&s] { s.abortAllCommands(); });
    add(menu, "miReset", QStringLiteral("Reset"), [&s] { s.operatorReset(); });
    add(menu, "miEmissionOff", QStringLiteral("Emission OFF"), [&s] { s.emissionOff(); });
    add(menu, "miPark", QStringLiteral("Park"), [&s] { s.parkHead(); });
    add(menu, "miClearNoiseFloorCache", QStringLiteral("Clear Noise Floor Cache"),
        [&s] { s.clearNoiseFloorCache(); });
    add(menu, "miSetTime", QStringLiteral("Set Time"), [&s] { s.setHeadTime(); });
    add(menu, "miCommand", QStringLiteral("Command..."), [this] { askForCommand(); });
    add(menu, "miTest", QStringLiteral("Test RF board"), [&s] { s.testRfBoard(); });
    menu.addSeparator();
    add(menu, "miStartServer", QStringLiteral("Start Server"), [&s] { s.startServer(); });
    add(menu, "miStopServer", QStringLiteral("Stop Server"), [&s] { s.stopServer(); });
    add(menu, "miRestartServer", QStringLiteral("Restart Server"), [&s] { s.restartServer(); });
    menu.addSeparator();
    // This entry is not added through add, so toggling it calls no instrument operation here and
    // emits no acted. The window connects its toggled signal and collects the settings.
    QAction* floors = menu.addAction(QStringLiteral("Always Check Noise Floors"));
    floors->setObjectName(QStringLiteral("miCheckNoiseFloors"));
    floors->setCheckable(true);

    // One serial library is all there is; the menu shows it.
    QMenu* library = menu.addMenu(QStringLiteral("COM Port Library"));
    library->setObjectName(QStringLiteral("miCOMPortLibrary"));
    auto* choice = new QActionGroup(library);
    // The two entries share an exclusive action group. Only Async Pro starts checked, and each
    // entry is enabled only if it is checked, so ComPort cannot be picked.
    for (const QString& name : {QStringLiteral("Async Pro"), QStringLiteral("ComPort")}) {
        QAction* item = library->addAction(name);
        item->setCheckable(true);
        item->setChecked(name == QStringLiteral("Async Pro"));
        item->setEnabled(item->isChecked());
        choice->addAction(item);
    }
}

void InstrumentMenus::buildLogMenu(QMenu& menu) {
    menu.setObjectName(QStringLiteral("miLog"));
    QAction* detailed = menu.addAction(QStringLiteral("Detailed Log"));
    detailed->setObjectName(QStringLiteral("miDetailedLog"));
    detailed->setCheckable(true);
    TformServer& s = server;
    // Clear empties the instrument's log rows directly; Save To File runs the instrument's own
    // save.
    add(menu, "miClear", QStringLiteral("Clear"), [&s] { s.instrumentLog().clearRows(); });
    add(menu, "miSaveToFile", QStringLiteral("Save To File..."), [&s] { s.saveLogToFile(); });
}

void InstrumentMenus::askForCommand() {
    // The manual action is noted before the dialog opens, so it is recorded even when the operator
    // cancels.
    server.noteManualAction();
    bool ok = false;
    // The field starts with the last command sent, so repeating a command takes only OK. Cancel
    // leaves ok false and sends nothing.
    const QString text =
        QInputDialog::getText(&window, Messages::text("strtc_AppTitle"), QStringLiteral("Command"),
                              QLineEdit::Normal, server.lastOperatorCommand(), &ok);
    if (ok) server.operatorCommand(text);
}

void InstrumentMenus::applyEnabling(const InstrumentEnabling& on) {
    // Each entry is looked up by object name in the whole window rather than held as a pointer.
    // Entries not listed here, such as Abort or Park, keep whatever enabled state they had.
    const auto enable = [this](const char* name, bool enabled) {
        RecordBinding::enableByName(window, name, enabled);
    };
    enable("miConnect", on.connect);
    enable("miDisconnect", on.disconnect);
    enable("miEmissionOff", on.emissionOff);
    enable("miStartServer", on.startServer);
    enable("miStopServer", on.stopServer);
    enable("miRestartServer", on.restartServer);
    enable("miSetTime", on.setTime);
    enable("miCOMPortLibrary", on.comPortLibrary);
}
