#pragma once

#include "diagnostics/GpibSocket.h"
#include "diagnostics/HeaterPid.h"

#include <QFile>
#include <QObject>
#include <QString>
#include <QTimer>
#include <deque>
#include <optional>

class DiagnosticsHost;

// The fields of the "Temperature" service page that the tools read.
struct TemperatureSettings {
    // GPIB page.
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 1234;
    int gpibAddress = 16;
    int delayMs = 200;
    int movingAverageCount = 2;
    int timerIntervalMs = 1000; // at least 250
    double readingIntervalSeconds = 1;
    // Heater control page.
    int heaterDac = 60000; // 0 .. 70000
    double workingPercentage = 20;
    double base = 0;
    bool integerPid = false;
    double pidTarget = 40;
    double pidIntervalSeconds = 1;
    double integralStartError = 2;
    // Internal heater control page; P, I, D and new contribution are the external loop's too.
    bool monitorOnly = false;
    int internalTarget = 45;
    PidGains gains;
};

// The thermal tools of one instrument: an external voltmeter read every interval into a moving
// average and a log file, the external heater driven through DAC 4 and DAC 5 (fixed or by the
// PID loop), and the RF board's own regulator. Head commands go through the instrument's queue.
class TTemperatureControl : public QObject {
    Q_OBJECT
public:
    explicit TTemperatureControl(DiagnosticsHost& host, QObject* parent = nullptr);
    ~TTemperatureControl() override;

    TemperatureSettings settings;
    TGPIBSocket& voltmeter() { return gpib; }
    // "temperature.log" in the data folder unless set otherwise; taken at the first line.
    QString logPath;

    // The check boxes; each writes its line to the temperature log.
    void setMonitorTemperature(bool on);
    void setUseHeaterControl(bool on);
    void setInternalActive(bool on);
    void setMonitorOnly(bool on);
    void setUsePid(bool on);
    void setIntegerPid(bool on);
    bool isMonitoring() const { return monitoring; }
    bool usesHeaterControl() const { return heaterControl; }
    bool usesPid() const { return usePid; }
    bool isInternalActive() const { return internalActive; }
    // Host, port or address changed: the connection closes and monitoring stops.
    void addressChanged();
    // The target, P, I, D, new contribution or a forced temperature changed.
    void internalSettingsChanged() { internalSent = false; }
    void clearChart();
    void clearIntegral() { pid.clearIntegral(); }
    // The instrument shuts down: the timer stops and the connection closes.
    void shutdown();

    // One tick of the GPIB timer; public so that tests tick without waiting.
    void tick();
    bool isTickRunning() const { return tickRunning; }
    bool isTimerActive() const { return timer.isActive(); }

    // A voltmeter answer: its leading number in volts, converted to degrees and averaged.
    // False when the answer holds no number.
    bool takeMeasurement(const QString& answer);
    static std::optional<double> leadingNumber(const QString& text);
    static double degreesFromVolts(double volts) { return (volts - 0.75) / 0.01; }
    static int dutyCode(double workingPercentage);

    double measuredTemperature() const { return measured; }
    const std::deque<double>& readings() const { return readingList; }
    double lowest() const { return lowestMeasured; }
    double highest() const { return highestMeasured; }
    int tickCount() const { return ticks; }
    int lastHeaterDacSent() const { return lastHeaterDac; }
    const THeaterPid& heaterPid() const { return pid; }

signals:
    void measurement(double time, double temperature);
    void pidPoint(double time, double filtered, double integerPercentage);
    void changed();

private:
    void afterMeasurement();
    void heaterStep();
    void pidStep(double now);
    void internalHeaterStep();
    void applyConnectionSettings();
    void queueCommand(const QString& text);
    void writeLog(const QString& line);
    void heaterClicked();

    DiagnosticsHost& host;
    QTimer timer;
    THeaterPid pid;
    QFile logFile;
    bool monitoring = false;
    bool heaterControl = false;
    bool usePid = false;
    bool internalActive = false;
    bool tickRunning = false;
    bool internalSent = false;
    double measured = 0;
    std::deque<double> readingList;
    double lowestMeasured = 0;
    double highestMeasured = 0;
    double lastFetch = 0;
    double startTime = 0;
    double lastInternalRead = 0;
    int lastHeaterDac = 0;
    int ticks = 0;
    // Last: its pending answers refer to the fields above.
    TGPIBSocket gpib;
};
