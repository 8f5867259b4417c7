#pragma once

#include <QMainWindow>

class TformServer;
class LogPage;
class StatusPage;
class SettingsPage;
class InstrumentMenus;
class DebugMenu;
class QLabel;
class QTabWidget;

// The window of one instrument: its log, its status (client traffic, the command queue, the
// latest SET of each name) and its settings, with the Instrument menu and, in service mode, the
// Debug menu. It shows its TformServer and calls its operations; the settings travel between
// the instrument's records and the controls named after their fields.
class InstrumentWindow : public QMainWindow {
    Q_OBJECT
public:
    enum class Page { Log, Status, Settings };

    explicit InstrumentWindow(TformServer& server, QWidget* parent = nullptr);
    ~InstrumentWindow() override;

    void showPage(Page page);
    // Refreshes the caption, the status panels and what may be used now; nothing while hidden.
    void updateStatus();
    // The Debug menu and every page; its key combination is Ctrl+Shift+F12.
    void setServiceMode(bool on);

    TformServer& instrument() { return server; }
    LogPage& logPage() { return *log; }
    StatusPage& statusPage() { return *status; }
    SettingsPage& settingsPage() { return *settings; }
    QLabel& statusPanel(int index);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void statusDue();
    void wireControls();
    void wireInstrument();
    void buildStatusBar();
    void displaySettings();
    void collectSettings();
    void collectDebugSettings();
    void applyStoredPlacement();
    void notePlacement();
    void lookUpServerAddress();

    TformServer& server;
    QTabWidget* pages;
    LogPage* log;
    StatusPage* status;
    SettingsPage* settings;
    InstrumentMenus* menus;
    DebugMenu* debugMenu;
    QLabel* panels[4] = {};
    bool placed = false;
    bool statusRefreshDue = false;
};
