#pragma once

#include <QWidget>

class QStackedWidget;
class QGroupBox;
struct InstrumentEnabling;

// The instrument's settings. Each control is named after the field it shows ("eName" shows
// Name), so the window binds them to the records by name; the page only says when the operator
// changed one.
class SettingsPage : public QWidget {
    Q_OBJECT
public:
    explicit SettingsPage(QWidget* parent = nullptr);
    // The connection page that belongs to the connection type, and what may be edited now.
    void showConnectionType(int type);
    void applyEnabling(const InstrumentEnabling& on);

signals:
    void edited();

private:
    QWidget* serverGroup();
    QWidget* connectionGroup();
    QWidget* instrumentGroup();
    QWidget* noiseFloorGroup();
    void watch(QWidget* control);
    void chooseComPort();

    QStackedWidget* connectionPages = nullptr;
    QGroupBox* instrumentSettings = nullptr;
    QGroupBox* noiseFloorSettings = nullptr;
};
