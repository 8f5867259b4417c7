#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

// Turns SIGTERM, SIGINT and SIGHUP into Qt signals on the event loop (the handler only writes
// one byte into a pipe, which is all a signal handler may safely do).
class SignalBridge : public QObject {
    Q_OBJECT
public:
    explicit SignalBridge(QObject* parent = nullptr);
    ~SignalBridge() override;

signals:
    void sessionEnding();     // SIGTERM
    void shutdownRequested(); // SIGINT, SIGHUP

private:
    void readSignal();
    std::unique_ptr<QSocketNotifier> notifier;
};
