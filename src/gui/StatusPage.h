#pragma once

#include <QTabWidget>

class TformServer;
class LogGrid;
class QListWidget;
class QTableWidget;

// The "Status" tab: the "TCP Log" of client traffic, the "Command stack" of the queue and the
// "Latest SET" of every SET name. The queue's list follows it only while it is in view.
class StatusPage : public QTabWidget {
    Q_OBJECT
public:
    enum Tab { TcpLog, CommandStack, LatestSet };
    explicit StatusPage(TformServer& server, QWidget* parent = nullptr);

    void refreshCommandStack();
    void refreshLatestSet();

private:
    bool shows(Tab tab) const;

    TformServer& server;
    LogGrid* tcpGrid;
    QListWidget* commandStack;
    QTableWidget* latestSet;
};
