#pragma once

#include <QMainWindow>

class TformServer;
class QTabWidget;

// The window of one instrument: its log, status and settings pages.
class InstrumentWindow : public QMainWindow {
    Q_OBJECT
public:
    enum class Page { Log, Status, Settings };

    explicit InstrumentWindow(TformServer& server, QWidget* parent = nullptr);
    void showPage(Page page);

private:
    TformServer& server;
    QTabWidget* pages;
};
