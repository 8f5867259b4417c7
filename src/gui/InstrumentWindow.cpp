/*
 * Shows one instrument in a main window with Log, Status and Settings tabs, its menus, a Debug
 * menu and four status-bar panels. Edits from the settings page, the bound menu entries and the
 * debug switches are collected by object name into copies of the instrument's records and handed
 * to the server. Server signals come back through statusDue, which folds bursts into one
 * updateStatus per pass of the event loop. updateStatus refreshes the caption, panels, enabling
 * and, unless the operator is editing, the displayed records. Geometry is copied into the server's
 * placement record on every move, resize and state change, once the stored placement has been
 * applied at show.
 */
#include "gui/InstrumentWindow.h"

#include "engine/LinkState.h"
#include "gui/DebugMenu.h"
#include "gui/InstrumentMenus.h"
#include "gui/LogPage.h"
#include "gui/RecordBinding.h"
#include "gui/SettingsPage.h"
#include "gui/StatusPage.h"
#include "server/TformServer.h"
#include "texts/Messages.h"

#include <QAction>
#include <QHideEvent>
#include <QHostInfo>
#include <QLabel>
#include <QMenuBar>
#include <QScrollArea>
#include <QShortcut>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>

InstrumentWindow::InstrumentWindow(TformServer& server, QWidget* parent)
    : QMainWindow(parent)
    , server(server)
    , pages(new QTabWidget)
    , log(new LogPage(server))
    , status(new StatusPage(server))
    , settings(new SettingsPage) {
    setObjectName(QStringLiteral("TformServer"));
    auto* scroll = new QScrollArea;
    // The settings page sits in a resizable scroll area, so the tab scrolls when the window is
    // smaller than the page.
    scroll->setWidget(settings);
    scroll->setWidgetResizable(true);
    pages->addTab(log, QStringLiteral("Log"));
    pages->addTab(status, QStringLiteral("Status"));
    pages->addTab(scroll, QStringLiteral("Settings"));
    setCentralWidget(pages);
    // The menus must exist before wireControls, which finds miDetailedLog and miCheckNoiseFloors
    // by name.
    menus = new InstrumentMenus(server, *this);
    debugMenu = new DebugMenu(this);
    menuBar()->addMenu(debugMenu);
    // The separator and Simulate one error are appended after the switch entries, so they are
    // hidden with the Debug menu outside service mode.
    debugMenu->addSeparator();
    QAction* oneError = debugMenu->addAction(QStringLiteral("Simulate one error"));
    oneError->setObjectName(QStringLiteral("miSimulateOneError"));
    connect(oneError, &QAction::triggered, this, [&server] { server.simulateOneError(); });
    buildStatusBar();
    resize(720, 520);

    // The records are displayed before wireControls connects the edit signals, so filling the
    // controls here cannot fire collectSettings back into the server.
    displaySettings();
    // Until service mode, the Status page is there only when asked for.
    setServiceMode(server.serviceMode());
    pages->setCurrentIndex(int(Page::Log));

    wireControls();
    wireInstrument();
    lookUpServerAddress();
}

InstrumentWindow::~InstrumentWindow() = default;

void InstrumentWindow::wireControls() {
    connect(settings, &SettingsPage::edited, this, &InstrumentWindow::collectSettings);
    // Both actions are built by InstrumentMenus before this runs. Toggling either one collects the
    // whole settings record, not just that field.
    for (const char* bound : {"miDetailedLog", "miCheckNoiseFloors"})
        connect(findChild<QAction*>(QString::fromLatin1(bound)), &QAction::toggled, this,
                &InstrumentWindow::collectSettings);
    connect(debugMenu, &DebugMenu::switched, this, &InstrumentWindow::collectDebugSettings);
    connect(menus, &InstrumentMenus::acted, this, &InstrumentWindow::updateStatus);
    connect(pages, &QTabWidget::currentChanged, this, [this](int index) {
        // The command stack is reloaded only when the Status tab is brought forward, not on every
        // status change.
        if (index == int(Page::Status)) status->refreshCommandStack();
    });
    auto* serviceKey = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+F12")), this);
    // The flag lives in the server: the shortcut reads it there, and setServiceMode writes the new
    // value back before updating the window.
    connect(serviceKey, &QShortcut::activated, this,
            [this] { setServiceMode(!this->server.serviceMode()); });
}

// What the window shows follows its instrument.
void InstrumentWindow::wireInstrument() {
    connect(&server, &TformServer::statusChanged, this, &InstrumentWindow::statusDue);
    connect(&server, &TformServer::clientsChanged, this, &InstrumentWindow::statusDue);
    // The engine shows an instrument's window, or closes it, when a head turns out to be
    // another instrument. A window minimised by the operator stays where it is.
    connect(&server, &TformServer::windowShowingChanged, this, [this](bool showing) {
        if (showing && !isVisible()) show();
        if (!showing && isVisible() && !isMinimized()) hide();
    });
    connect(&server, &TformServer::windowForwardRequested, this, [this] {
        // A minimised window is restored to normal before it is shown, raised and given focus.
        if (isMinimized()) showNormal();
        show();
        raise();
        activateWindow();
    });
    connect(&Messages::notifier(), &MessagesNotifier::languageChanged, this,
            &InstrumentWindow::updateStatus);
}

void InstrumentWindow::buildStatusBar() {
    // The panels come in the order link, listener, address, serial ID, and each is at least 120
    // pixels wide.
    for (QLabel*& panel : panels) {
        panel = new QLabel;
        panel->setMinimumWidth(120);
        statusBar()->addWidget(panel);
    }
    panels[0]->setObjectName(QStringLiteral("spInstrument"));
    panels[1]->setObjectName(QStringLiteral("spServer"));
    panels[2]->setObjectName(QStringLiteral("spServerIP"));
    panels[3]->setObjectName(QStringLiteral("spID"));
}

QLabel& InstrumentWindow::statusPanel(int index) {
    // There is no bounds check; index must name a panel created in buildStatusBar.
    return *panels[index];
}

// The third panel names this computer's address for the clients; the lookup must not hold the
// window up.
void InstrumentWindow::lookUpServerAddress() {
    const QString label = Messages::text("strtc_TARNServerIP") + QStringLiteral(": ");
    panels[2]->setText(label);
    // The lookup runs asynchronously, and until it answers only the label is shown. If the name
    // resolves to no address, the label stays without one. Because the window is passed as
    // context, the callback is dropped if the window is destroyed first.
    QHostInfo::lookupHost(QHostInfo::localHostName(), this, [this, label](const QHostInfo& info) {
        if (!info.addresses().isEmpty())
            panels[2]->setText(label + info.addresses().first().toString());
    });
}

void InstrumentWindow::showPage(Page page) {
    // Asking for Status shows its tab even outside service mode, and setServiceMode keeps it
    // visible for as long as it is the current tab.
    if (page == Page::Status) pages->setTabVisible(int(Page::Status), true);
    pages->setCurrentIndex(int(page));
}

void InstrumentWindow::setServiceMode(bool on) {
    server.setServiceMode(on);
    debugMenu->menuAction()->setVisible(on);
    // Turning service mode off hides Status only when another tab is current, so the page in view
    // does not vanish.
    pages->setTabVisible(int(Page::Status), on || pages->currentIndex() == int(Page::Status));
    updateStatus();
}

void InstrumentWindow::displaySettings() {
    // Display works from copies of the records, so it leaves the server's own settings and debug
    // records untouched.
    TInstrumentConfig shown = server.settings;
    RecordBinding::display(shown.fields(), *this);
    TDebugSettings ticks = server.debug;
    RecordBinding::display(ticks.fields(), *this);
}

void InstrumentWindow::collectSettings() {
    // The edit starts from a copy of the current record, so fields without a control keep their
    // values, and applySettings gets the whole record.
    TInstrumentConfig edited = server.settings;
    RecordBinding::collect(edited.fields(), *this);
    server.applySettings(edited);
    updateStatus(); // a new name is in the caption at once
}

void InstrumentWindow::collectDebugSettings() {
    TDebugSettings edited = server.debug;
    RecordBinding::collect(edited.fields(), *this);
    // Unlike collectSettings, this triggers no status refresh.
    server.applyDebugSettings(edited);
}

// A busy head changes its state at every exchange; the window catches up once per pass of the
// event loop, however many changes came in it.
void InstrumentWindow::statusDue() {
    // The flag stays set until updateStatus clears it, so ten statusChanged signals in one pass
    // queue a single zero-time timer and one refresh.
    if (statusRefreshDue) return;
    statusRefreshDue = true;
    QTimer::singleShot(0, this, &InstrumentWindow::updateStatus);
}

void InstrumentWindow::updateStatus() {
    statusRefreshDue = false;
    // A hidden window skips the work; showEvent calls updateStatus again, so a change made while
    // hidden is shown at the next show.
    if (!isVisible()) return;
    setWindowTitle(server.caption());
    const QString link = server.linkStatusText();
    panels[0]->setText(link);
    const LinkState& state = server.linkState();
    // The link panel widens to 230 pixels once any packet error or timeout has been counted. For
    // example, 0 errors and 1 timeout give 230, and a total of zero gives 120.
    panels[0]->setMinimumWidth(state.packetErrors + state.packetTimeouts > 0 ? 230 : 120);
    panels[1]->setText(server.listenerStatusText());
    // The serial ID appears only for a connected, non-virtual instrument with a serial on record;
    // otherwise the panel is cleared.
    const bool identified = server.isConnected() && !server.isVirtual();
    panels[3]->setText(identified && !server.settings.Serial.isEmpty()
                           ? QStringLiteral("ID : ") + server.settings.Serial
                           : QString());
    const InstrumentEnabling on = server.enabling();
    menus->applyEnabling(on);
    settings->applyEnabling(on);
    settings->showConnectionType(server.settings.ConnectionType);
    // The operator's edit in progress stays as it is; everything else shows the records.
    if (!settings->isAncestorOf(focusWidget())) displaySettings();
}

void InstrumentWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Placement is applied at every show, but the stored placement is reset at first use, so later
    // shows only record the current geometry.
    applyStoredPlacement();
    server.setWindowShowing(true);
    updateStatus();
}

void InstrumentWindow::hideEvent(QHideEvent* event) {
    QMainWindow::hideEvent(event);
    if (event->spontaneous()) return; // minimised: still the instrument's open window
    // A hide by code, as from windowShowingChanged, tells the server the window is closed and
    // marks its placement as not showing.
    server.setWindowShowing(false);
    server.windowPlacement.showing = false;
}

void InstrumentWindow::applyStoredPlacement() {
    // notePlacement does nothing until this flag is set, so moves and resizes before the first
    // show are not recorded.
    placed = true;
    if (!server.storedPlacement) return notePlacement();
    const FormPlacement stored = *server.storedPlacement;
    server.storedPlacement.reset();
    // A stored size of zero or below keeps the current geometry. Maximised is applied on top of
    // the geometry, so the normal geometry stays the stored one.
    if (stored.width > 0 && stored.height > 0)
        setGeometry(stored.left, stored.top, stored.width, stored.height);
    if (stored.maximized) setWindowState(windowState() | Qt::WindowMaximized);
    notePlacement();
}

void InstrumentWindow::notePlacement() {
    if (!placed) return;
    FormPlacement& placement = server.windowPlacement;
    // A maximised window keeps the size it goes back to.
    const QRect normal = isMaximized() ? normalGeometry() : geometry();
    placement.left = normal.x();
    placement.top = normal.y();
    placement.width = normal.width();
    placement.height = normal.height();
    placement.maximized = isMaximized();
    placement.borderStyle = 2;
    // showing follows isVisible, which stays true for a minimised window.
    placement.showing = isVisible();
}

void InstrumentWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    notePlacement();
}

void InstrumentWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    notePlacement();
}

void InstrumentWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Of the change events, only window state changes (maximise, minimise, restore) update the
    // placement.
    if (event->type() == QEvent::WindowStateChange) notePlacement();
}
