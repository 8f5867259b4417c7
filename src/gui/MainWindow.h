#pragma once

#include "texts/Messages.h"

#include <QMainWindow>
#include <QTimer>
#include <map>
#include <memory>

class TformMain;
class TformServer;
class InstrumentListView;
class InstrumentWindow;
class TrayIcon;
class QAction;
class QPushButton;

// The main window (formMain): the instrument list with its commands, the menus and the tray.
// It shows TformMain and calls its operations; the instruments' windows are opened from here.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(TformMain& main, QWidget* parent = nullptr);
    ~MainWindow() override;

    // The commands of the window, as its buttons, menu items and keys give them.
    void addNew();
    void renameSelected();
    void removeSelected();
    void configureSelected();
    void minimizeToTray();
    void mailAddress(); // "Mail IP Address"
    void saveSettings();
    void shutdownFromButton();
    void setLanguage(Language language);
    // Back from the tray (or from a minimised state) and to the front.
    void bringBack();

    // The two-second status refresh (timStatus).
    void refreshStatus();
    void showInstrumentWindow(TformServer* server);
    InstrumentWindow* instrumentWindow(TformServer* server) const;
    InstrumentListView& instrumentList() const { return *list; }
    bool hasTray() const { return tray != nullptr; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildCommands();
    void buildMenus();
    QWidget* buildButtons();
    void updateEnabling();
    void updateCaption();
    void displaySettings();
    void applyStoredLayout();
    void recordColumnWidths();
    void renameInstrument(TformServer* server, const QString& name);
    void watchInstrument(TformServer* server);
    void closeInstrumentWindows();
    void closeProgram();

    TformMain& main;
    InstrumentListView* list;
    std::unique_ptr<TrayIcon> tray;
    std::map<TformServer*, std::unique_ptr<InstrumentWindow>> windows;
    QTimer statusTimer;
    bool closing = false;
    // Commands whose state the window sets.
    QAction* miRename = nullptr;
    QAction* miRemove = nullptr;
    QAction* miConfigure = nullptr;
    QAction* miAutoPurgeLogFiles = nullptr;
    QAction* miStartInTray = nullptr;
    QAction* miContents = nullptr;
    QPushButton* bRename = nullptr;
    QPushButton* bConfigure = nullptr;
    QPushButton* bShutdown = nullptr;
    QList<QAction*> languageItems;
};
