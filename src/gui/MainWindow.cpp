/*
 * Builds the main window around the instrument list, with commands shared by menu items and
 * buttons. It adds the Instruments, Tools, Language and Help menus, an optional tray icon and a
 * two-second timer that refreshes the list rows. It reacts to TformMain's signals for a loaded
 * configuration, a request to show, the start of shutdown and the final close. It keeps one
 * InstrumentWindow per server in a map, made on first use. Closing the window only hides or
 * minimises it; the window really closes only through closeProgram, which sets the closing flag
 * first.
 */
#include "gui/MainWindow.h"

#include "app/TformMain.h"
#include "base/Operator.h"
#include "gui/AppIcon.h"
#include "gui/InstrumentListView.h"
#include "gui/InstrumentWindow.h"
#include "gui/MailDialog.h"
#include "gui/PlacementKeeper.h"
#include "gui/TrayIcon.h"
#include "server/TServerForms.h"
#include "server/TformServer.h"

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {
constexpr int statusRefreshMs = 2000;

QAction* addItem(QMenu* menu, const QString& caption, const char* name) {
    QAction* action = menu->addAction(caption);
    action->setObjectName(QLatin1String(name));
    return action;
}
} // namespace

MainWindow::MainWindow(TformMain& main, QWidget* parent)
    : QMainWindow(parent)
    , main(main)
    , list(new InstrumentListView(main.servers(), this)) {
    setObjectName(QStringLiteral("formMain"));
    setWindowIcon(appIcon());
    // Without a system tray there is no tray object, and hiding falls back to minimising
    // throughout.
    if (TrayIcon::isAvailable()) {
        tray = std::make_unique<TrayIcon>(appIcon());
        connect(tray.get(), &TrayIcon::configureRequested, this, &MainWindow::bringBack);
        // Shutdown from the tray goes straight to the core with its own trigger, not through
        // shutdownFromButton, so the Shutdown button and the cursor are left as they are.
        connect(tray.get(), &TrayIcon::shutdownRequested, this,
                [this] { this->main.shutdown(TformMain::ShutdownTrigger::Tray); });
        tray->show();
    }
    auto* central = new QWidget(this);
    auto* layout = new QHBoxLayout(central);
    layout->addWidget(list, 1);
    buildCommands();
    buildMenus();
    layout->addWidget(buildButtons());
    setCentralWidget(central);
    resize(800, 300);
    // Keeps the window's placement in main.mainPlacement and writes whether the window is showing
    // into mainWindowVisible; no field holds this object.
    new PlacementKeeper(*this, main.mainPlacement,
                        [this](bool showing) { this->main.mainWindowVisible = showing; });

    // A change of selection re-enables the commands that need a selected instrument.
    connect(list, &QTreeWidget::itemSelectionChanged, this, &MainWindow::updateEnabling);
    connect(list, &InstrumentListView::activated, this, &MainWindow::showInstrumentWindow);
    connect(list, &InstrumentListView::nameEdited, this, &MainWindow::renameInstrument);
    // The list has its new titles by then: it was made before this window.
    connect(&Messages::notifier(), &MessagesNotifier::languageChanged, this, [this] {
        updateCaption();
        list->updateTitles();
    });
    connect(&main, &TformMain::configurationLoaded, this, &MainWindow::applyStoredLayout);
    connect(&main, &TformMain::showMainWindowRequested, this, &MainWindow::bringBack);
    connect(&main, &TformMain::shutdownStarted, this, &MainWindow::closeInstrumentWindows);
    connect(&main, &TformMain::closeRequested, this, &MainWindow::closeProgram);

    statusTimer.setObjectName(QStringLiteral("timStatus"));
    statusTimer.setInterval(statusRefreshMs);
    connect(&statusTimer, &QTimer::timeout, this, &MainWindow::refreshStatus);
    // The timer is a member started here, so the refresh runs every two seconds for the window's
    // whole life.
    statusTimer.start();

    list->updateRows();
    updateEnabling();
    updateCaption();
}

MainWindow::~MainWindow() = default;

void MainWindow::buildCommands() {
    // F2 starts in-place editing of the selected row's name.
    miRename = new QAction(QStringLiteral("Rename"), this);
    miRename->setObjectName(QStringLiteral("miRename"));
    miRename->setShortcut(Qt::Key_F2);
    connect(miRename, &QAction::triggered, this, &MainWindow::renameSelected);
    miRemove = new QAction(QStringLiteral("Remove"), this);
    miRemove->setObjectName(QStringLiteral("miRemove"));
    connect(miRemove, &QAction::triggered, this, &MainWindow::removeSelected);
    miConfigure = new QAction(QStringLiteral("Configure"), this);
    miConfigure->setObjectName(QStringLiteral("miConfigure"));
    connect(miConfigure, &QAction::triggered, this, &MainWindow::configureSelected);
}

void MainWindow::buildMenus() {
    QMenu* instruments = menuBar()->addMenu(QStringLiteral("&Instruments"));
    connect(addItem(instruments, QStringLiteral("Add New"), "miAddNew"), &QAction::triggered, this,
            &MainWindow::addNew);
    instruments->addActions({miRename, miRemove, miConfigure});
    instruments->addSeparator();
    connect(addItem(instruments, QStringLiteral("Minimize to Tray"), "miMinimizeToTray"),
            &QAction::triggered, this, &MainWindow::minimizeToTray);
    connect(addItem(instruments, QStringLiteral("Shutdown"), "miShutdown"), &QAction::triggered,
            this, &MainWindow::shutdownFromButton);

    QMenu* tools = menuBar()->addMenu(QStringLiteral("&Tools"));
    connect(addItem(tools, QStringLiteral("Mail IP Address"), "miMailIPAddress"),
            &QAction::triggered, this, &MainWindow::mailAddress);
    // The relay's window comes with the relay; until then the item is there, unused.
    addItem(tools, QStringLiteral("Relay"), "miRelay")->setEnabled(false);
    tools->addSeparator();
    miAutoPurgeLogFiles =
        addItem(tools, QStringLiteral("Automatically Purge Old Logs"), "miAutoPurgeLogFiles");
    miAutoPurgeLogFiles->setCheckable(true);
    // The ticks write straight into mainSettings, with no save of their own.
    connect(miAutoPurgeLogFiles, &QAction::toggled, this,
            [this](bool on) { this->main.mainSettings.AutoPurgeLogFiles = on; });
    miStartInTray = addItem(tools, QStringLiteral("Start Application in Tray"), "miStartInTray");
    miStartInTray->setCheckable(true);
    connect(miStartInTray, &QAction::toggled, this,
            [this](bool on) { this->main.mainSettings.StartInTray = on; });

    QMenu* languages = menuBar()->addMenu(QStringLiteral("&Language"));
    auto* group = new QActionGroup(this);
    const QStringList names{QStringLiteral("English"), QStringLiteral("Swedish"),
                            QStringLiteral("Spanish")};
    // Menu item i stands for Language(i + 1), so English is 1, Swedish 2 and Spanish 3; the action
    // group keeps one item ticked.
    for (int i = 0; i < names.size(); ++i) {
        QAction* item = languages->addAction(names.at(i));
        item->setObjectName(QStringLiteral("mi") + names.at(i));
        item->setCheckable(true);
        item->setChecked(Language(i + 1) == Messages::language());
        group->addAction(item);
        connect(item, &QAction::triggered, this, [this, i] { setLanguage(Language(i + 1)); });
        languageItems << item;
    }

    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    miContents = addItem(help, QStringLiteral("Contents"), "miContents");
    connect(miContents, &QAction::triggered, this,
            [] { QDesktopServices::openUrl(QUrl::fromLocalFile(TformMain::helpFile())); });
    // The Help menu is hidden when there is no help file, so Contents is reachable only when a
    // file exists.
    help->menuAction()->setVisible(!TformMain::helpFile().isEmpty());
}

QWidget* MainWindow::buildButtons() {
    auto* panel = new QWidget(this);
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    // Each button is named, connected to a member command and appended to the column; the ones
    // kept in fields are those whose state changes later.
    auto button = [&](const QString& caption, const char* name, void (MainWindow::*command)()) {
        auto* b = new QPushButton(caption, panel);
        b->setObjectName(QLatin1String(name));
        connect(b, &QPushButton::clicked, this, command);
        column->addWidget(b);
        return b;
    };
    button(QStringLiteral("Add new"), "bAddNew", &MainWindow::addNew);
    bRename = button(QStringLiteral("Rename"), "bRename", &MainWindow::renameSelected);
    button(QStringLiteral("Remove"), "bRemove", &MainWindow::removeSelected);
    bConfigure = button(QStringLiteral("Configure"), "bConfigure", &MainWindow::configureSelected);
    // The stretch pushes Minimize, Save settings and Shutdown to the bottom of the column.
    column->addStretch(1);
    button(QStringLiteral("Minimize"), "bMinimize", &MainWindow::minimizeToTray);
    button(QStringLiteral("Save settings"), "bSaveSettings", &MainWindow::saveSettings);
    bShutdown = button(QStringLiteral("Shutdown"), "bShutdown", &MainWindow::shutdownFromButton);
    return panel;
}

void MainWindow::updateEnabling() {
    const bool selected = list->selectedServer() != nullptr;
    for (QAction* item : {miRemove, miConfigure})
        item->setEnabled(selected);
    for (QPushButton* button : {bRename, bConfigure})
        button->setEnabled(selected);
}

void MainWindow::updateCaption() {
    setWindowTitle(TformMain::caption());
}

// The ticks of the Tools menu show the main settings record as the configuration gave it.
void MainWindow::displaySettings() {
    miAutoPurgeLogFiles->setChecked(main.mainSettings.AutoPurgeLogFiles);
    miStartInTray->setChecked(main.mainSettings.StartInTray);
}

void MainWindow::applyStoredLayout() {
    // Runs once the configuration is loaded: the settings ticks first, then a watch on each loaded
    // server, then the rows and the column widths.
    displaySettings();
    for (int i = 0; i < main.servers().count(); ++i)
        watchInstrument(main.servers().server(i));
    list->updateRows();
    // Stored widths win; with none stored, for example on a first start, the columns fit their
    // texts.
    if (main.instrumentListPlacement.columnWidths.isEmpty())
        list->fitColumnsToTexts();
    else
        list->applyColumnWidths(main.instrumentListPlacement.columnWidths);
    // The record is written once now, so it holds widths even if the operator never drags a
    // column.
    recordColumnWidths();
    // From here on the record follows the operator's changes.
    connect(list->header(), &QHeaderView::sectionResized, this, &MainWindow::recordColumnWidths,
            Qt::UniqueConnection);
    // Without a tray a hidden window could not be reached: it waits minimised instead.
    if (!tray && !isVisible()) showMinimized();
}

void MainWindow::recordColumnWidths() {
    main.instrumentListPlacement.columnWidths = list->columnWidths();
}

void MainWindow::refreshStatus() {
    // Skipped during shutdown and while a row's name is being edited; the next tick, two seconds
    // later, tries again.
    if (main.isShutdownPending() || list->isEditingName()) return;
    list->updateRows();
}

void MainWindow::addNew() {
    // A new instrument gets the same window watch as loaded ones, and is selected and opened at
    // once for configuring.
    TformServer* server = main.addInstrument();
    watchInstrument(server);
    list->updateRows();
    list->select(server);
    showInstrumentWindow(server);
    Operator::current().showMessage(QStringLiteral(
        "Please note that the server for new instruments is disabled by default. Once the "
        "instrument is completely configured, use the menu options to enable the server."));
}

void MainWindow::renameSelected() {
    list->startRename();
}

void MainWindow::renameInstrument(TformServer* server, const QString& name) {
    // The edit may finish after the instrument was removed; a name for a server no longer in the
    // list is dropped.
    if (!main.servers().contains(server)) return;
    server->settings.Name = name;
    // The instrument's window follows at once; the list row at its next refresh.
    if (InstrumentWindow* window = instrumentWindow(server)) {
        // The window's name control is found by its name, eName; a window without one just gets
        // its new caption.
        if (auto* edit = window->findChild<QLineEdit*>(QStringLiteral("eName")))
            edit->setText(name);
        window->setWindowTitle(server->caption());
    }
}

void MainWindow::removeSelected() {
    TformServer* server = list->selectedServer();
    if (!server) return;
    const auto answer = Operator::current().ask(
        QStringLiteral("Are you sure you want to remove this instrument configuration?"),
        Operator::Buttons::YesNo);
    // The question waited in an event loop: the instrument may be gone already.
    if (answer != Operator::Answer::Yes || !main.servers().contains(server)) return;
    // The list's top-level rows follow the servers' order, so the server's index, taken while it
    // is still listed, is its row.
    const int row = main.servers().indexOf(server);
    main.removeInstrument(server);
    // Erasing the map entry destroys the instrument's window, if one was opened.
    windows.erase(server);
    // The row goes with its instrument, and the selection with it.
    delete list->takeTopLevelItem(row);
    list->clearSelection();
    list->updateRows();
    updateEnabling();
}

void MainWindow::configureSelected() {
    if (TformServer* server = list->selectedServer()) showInstrumentWindow(server);
}

void MainWindow::showInstrumentWindow(TformServer* server) {
    if (!server || !main.servers().contains(server)) return;
    // operator[] makes an empty entry on first use; the window is built then and reused on later
    // calls.
    auto& window = windows[server];
    if (!window) {
        window = std::make_unique<InstrumentWindow>(*server);
        window->setWindowIcon(appIcon());
    }
    window->show();
    // show alone leaves a minimised window minimised, so it is restored before being raised.
    if (window->isMinimized()) window->showNormal();
    window->raise();
    window->activateWindow();
}

// The core may ask for an instrument's window before the operator ever opened it (a head that
// turned out to belong to another instrument shows that one's window).
void MainWindow::watchInstrument(TformServer* server) {
    // Each call adds a connection for that server, which opens its window when the core asks, but
    // only if none exists yet.
    connect(server, &TformServer::windowShowingChanged, this, [this, server](bool showing) {
        if (showing && !instrumentWindow(server)) showInstrumentWindow(server);
    });
}

InstrumentWindow* MainWindow::instrumentWindow(TformServer* server) const {
    const auto found = windows.find(server);
    return found == windows.end() ? nullptr : found->second.get();
}

void MainWindow::minimizeToTray() {
    // Hidden only when the tray can bring it back; otherwise minimised.
    if (tray)
        hide();
    else
        showMinimized();
}

void MainWindow::mailAddress() {
    // The dialog edits mailConfig in place; only OK passes the typed password on to mailAddress.
    MailDialog dialog(main.mailConfig, this);
    if (dialog.exec() == QDialog::Accepted) main.mailAddress(dialog.password());
}

void MainWindow::saveSettings() {
    main.saveConfiguration();
}

void MainWindow::shutdownFromButton() {
    // The button stays disabled and the wait cursor stays until closeProgram restores the cursor.
    bShutdown->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    main.shutdown(TformMain::ShutdownTrigger::Button);
}

void MainWindow::setLanguage(Language language) {
    const int index = int(language) - 1;
    // The tick is also set when this is called from outside the menu; an index outside the three
    // items skips the tick but still sets the language.
    if (index >= 0 && index < languageItems.size()) languageItems.at(index)->setChecked(true);
    Messages::setLanguage(language);
}

void MainWindow::bringBack() {
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Closing the window is not closing the program: that is Shutdown.
    if (!closing) {
        event->ignore();
        minimizeToTray();
        return;
    }
    QMainWindow::closeEvent(event);
}

void MainWindow::closeInstrumentWindows() {
    for (auto& [server, window] : windows)
        window->hide();
}

void MainWindow::closeProgram() {
    // Set before close so that closeEvent lets this close through.
    closing = true;
    if (tray) tray->hide();
    closeInstrumentWindows();
    // Undoes the wait cursor set by shutdownFromButton.
    QApplication::restoreOverrideCursor();
    QMainWindow::close();
}
