#pragma once

#include <QObject>
#include <QTimer>

// The seconds left before a dialog answers by itself, read from the process clock so that tests
// can run the time out by hand. It reports each new whole number of seconds left, and once when
// none is left.
class Countdown : public QObject {
    Q_OBJECT
public:
    explicit Countdown(int seconds, QObject* parent = nullptr);

    int secondsLeft() const;
    void stop() { poll.stop(); }

signals:
    void secondsLeftChanged(int seconds);
    void expired();

private:
    void check();

    double deadline; // in days, as the clock counts
    int shown;
    QTimer poll;
};
