#pragma once

#include <QTabWidget>

class TformServer;
class LogGrid;

// The "Log" tab: the "General" grid of every line and the "Problems" grid of the errors.
class LogPage : public QTabWidget {
    Q_OBJECT
public:
    explicit LogPage(TformServer& server, QWidget* parent = nullptr);
    LogGrid& general() { return *generalGrid; }
    LogGrid& problems() { return *problemsGrid; }

private:
    LogGrid* generalGrid;
    LogGrid* problemsGrid;
};
