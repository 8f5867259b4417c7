#pragma once

#include <QObject>
#include <functional>

class QAction;
class QMainWindow;
class QMenu;
class TformServer;
struct InstrumentEnabling;

// The instrument window's "Instrument" and "Log" menus. Every entry calls an operation of the
// instrument; the entries bound to settings ("miDetailedLog", "miCheckNoiseFloors") are
// checkable and carry the field's name.
class InstrumentMenus : public QObject {
    Q_OBJECT
public:
    InstrumentMenus(TformServer& server, QMainWindow& window);
    void applyEnabling(const InstrumentEnabling& on);

signals:
    // An entry ran: what the window shows may have changed.
    void acted();

private:
    void buildInstrumentMenu(QMenu& menu);
    void buildLogMenu(QMenu& menu);
    QAction* add(QMenu& menu, const char* name, const QString& caption,
                 const std::function<void()>& work);
    void askForCommand();

    TformServer& server;
    QMainWindow& window;
};
