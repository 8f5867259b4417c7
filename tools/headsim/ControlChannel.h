#pragma once

#include <QObject>

class QSocketNotifier;

// Control lines from standard input. At the end of the input the channel falls silent and the
// program keeps serving, so a simulator started in the background with no input stays up.
class ControlChannel : public QObject {
    Q_OBJECT
public:
    explicit ControlChannel(QObject* parent = nullptr);

signals:
    void lineReceived(const QString& line);

private:
    void readAvailable();

    QSocketNotifier* notifier;
    QByteArray pending;
};
