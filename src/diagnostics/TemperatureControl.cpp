/*
 * Runs a timer-driven loop that reads an external voltmeter over GPIB, turns each reading into
 * degrees, averages and logs it, and drives heaters by queueing commands on the instrument. Each
 * tick first services the RF board's regulator. Then, while monitoring is on and no fetch is
 * pending, it fetches a reading whose asynchronous answer passes through takeMeasurement and
 * afterMeasurement; the latter also runs the external heater step and the PID loop. The check-box
 * setters change the flags that tick reads, and tickRunning keeps at most one fetch outstanding.
 * Clock times are in days, so differences are multiplied by 86400 to compare with seconds.
 */
#include "diagnostics/TemperatureControl.h"

#include "base/Clock.h"
#include "base/Folders.h"
#include "base/Operator.h"
#include "base/TarnError.h"
#include "commands/TarnCommands.h"
#include "diagnostics/DiagnosticsHost.h"
#include "formats/ControlEscape.h"
#include "formats/DateTimeFormat.h"
#include "formats/NumberFormat.h"
#include "formats/TextFormat.h"

#include <QRegularExpression>
#include <algorithm>
#include <numeric>

TTemperatureControl::TTemperatureControl(DiagnosticsHost& owner, QObject* parent)
    : QObject(parent)
    , host(owner) {
    // This is only the default period, since heaterClicked restarts the timer with the configured
    // interval, raised to at least 250 ms.
    timer.setInterval(500);
    connect(&timer, &QTimer::timeout, this, &TTemperatureControl::tick);
}

TTemperatureControl::~TTemperatureControl() = default;

void TTemperatureControl::setMonitorTemperature(bool on) {
    monitoring = on;
    writeLog(on ? QStringLiteral("Started monitoring temperature")
                : QStringLiteral("Finished monitoring temperature"));
}

void TTemperatureControl::setUseHeaterControl(bool on) {
    heaterControl = on;
    heaterClicked();
}

void TTemperatureControl::setInternalActive(bool on) {
    internalActive = on;
    heaterClicked();
}

void TTemperatureControl::setMonitorOnly(bool on) {
    settings.monitorOnly = on;
    heaterClicked();
}

// Any of the three control boxes starts the timer and sends the heater DAC again.
void TTemperatureControl::heaterClicked() {
    // heaterStep sends DAC 4 only when the setting differs from lastHeaterDac, so zeroing it makes
    // the next heater step resend the DAC.
    lastHeaterDac = 0;
    timer.start(std::max(250, settings.timerIntervalMs));
    writeLog(heaterControl ? QStringLiteral("Heater dac control started")
                           : QStringLiteral("Heater dac control finished"));
}

void TTemperatureControl::setUsePid(bool on) {
    usePid = on;
    // The PID step works on the measured temperature, so enabling PID also turns monitoring on.
    // Disabling it calls pid.restart().
    if (on && !monitoring) setMonitorTemperature(true);
    if (!on) pid.restart();
    writeLog(on ? QStringLiteral("Started using PID") : QStringLiteral("Stopped using PID"));
}

void TTemperatureControl::setIntegerPid(bool on) {
    settings.integerPid = on;
    writeLog(usePid ? QStringLiteral("Started using PID") : QStringLiteral("Stopped using PID"));
}

void TTemperatureControl::addressChanged() {
    // Closing the socket makes the next monitored tick see it closed, reapply the new host, port
    // and address, and send the setup commands again.
    gpib.close();
    if (monitoring) setMonitorTemperature(false);
    applyConnectionSettings();
}

void TTemperatureControl::applyConnectionSettings() {
    gpib.host = settings.host;
    gpib.port = settings.port;
    gpib.gpibAddress = settings.gpibAddress;
    gpib.delayMs = settings.delayMs;
}

void TTemperatureControl::clearChart() {
    startTime = Clock::current().now();
    ticks = 0;
    emit changed();
}

void TTemperatureControl::shutdown() {
    timer.stop();
    gpib.close();
    logFile.close();
}

// A query that waits for the voltmeter holds only this tick: the next ticks pass by until it
// is done, and the instrument's queue goes on meanwhile.
void TTemperatureControl::tick() {
    // The internal regulator is serviced on every tick, even when monitoring is off or a fetch is
    // still pending.
    if (internalActive) internalHeaterStep();
    if (!monitoring || tickRunning) return;
    tickRunning = true;
    const double now = Clock::current().now();
    // startTime stays 0 until the first monitored tick, unless clearChart has already set it.
    if (startTime == 0) startTime = now;
    // A closed socket is reconfigured and the voltmeter switched to DC volts with an initial
    // :READ? before any :FETCH? goes out.
    if (!gpib.isOpen()) {
        applyConnectionSettings();
        gpib.send(QStringLiteral("sens:func 'volt:dc'"), false);
        gpib.query(QStringLiteral(":READ?"));
    }
    // When a tick comes too soon after the last fetch, it skips the query but still runs the
    // heater step and counts the tick. With readingIntervalSeconds 1, a tick 0.5 s after the last
    // fetch skips it.
    if ((now - lastFetch) * 86400.0 <= settings.readingIntervalSeconds) return afterMeasurement();
    lastFetch = now;
    // tickRunning stays true until this callback reaches afterMeasurement, so ticks in between
    // return early. The callback ends the tick whether or not the voltmeter answered.
    gpib.query(QStringLiteral(":FETCH?"), [this](bool answered, const QString& answer) {
        if (!answered)
            host.logError(QStringLiteral("Voltmeter: no answer to :FETCH?") +
                          (gpib.lastErrorText().isEmpty()
                               ? QString()
                               : QStringLiteral(" (") + gpib.lastErrorText() + ')'));
        else if (!takeMeasurement(answer))
            host.logError(QStringLiteral("Voltmeter: answer without a number: ") +
                          escapeControls(answer.left(80)));
        afterMeasurement();
    });
}

void TTemperatureControl::afterMeasurement() {
    if (heaterControl) heaterStep();
    ++ticks;
    tickRunning = false;
    emit changed();
}

std::optional<double> TTemperatureControl::leadingNumber(const QString& text) {
    // The pattern allows leading whitespace and an optional sign, then either digits with an
    // optional point and fraction or a point followed by digits, then an optional exponent. Only
    // the start of the text must match, so "1.25E-2 VDC" gives 0.0125 and "VDC 1" gives no value.
    static const QRegularExpression number(
        QStringLiteral("^\\s*[+-]?(\\d+\\.?\\d*|\\.\\d+)([eE][+-]?\\d+)?"));
    const QRegularExpressionMatch match = number.match(text);
    if (!match.hasMatch()) return std::nullopt;
    return parseFloat(match.captured().trimmed());
}

bool TTemperatureControl::takeMeasurement(const QString& answer) {
    const std::optional<double> volts = leadingNumber(answer);
    if (!volts) return false;
    readingList.push_back(degreesFromVolts(*volts));
    // Keeps only the newest movingAverageCount readings, at least one, in degrees. With a count of
    // 2 and readings 20, 22 and 24, the deque holds 22 and 24 and the average is 23.
    while (readingList.size() > std::size_t(std::max(1, settings.movingAverageCount)))
        readingList.pop_front();
    measured =
        std::accumulate(readingList.begin(), readingList.end(), 0.0) / double(readingList.size());
    // Zero stands for no extreme yet, so the first average sets both lowest and highest.
    if (lowestMeasured == 0 || lowestMeasured > measured) lowestMeasured = measured;
    if (highestMeasured == 0 || highestMeasured < measured) highestMeasured = measured;
    const double now = Clock::current().now();
    emit measurement(now, measured);
    const QDateTime at = fromDays(now);
    // writeLog throws when the log file cannot be opened. The error goes to the host log, and the
    // measurement still counts.
    try {
        writeLog(formatText(QStringLiteral("%s\t\t%0.2f\t%0.2f"),
                            {shortDate(at.date()) + ' ' + longTime(at.time()), measured,
                             settings.workingPercentage}));
    } catch (const TarnError& error) {
        host.logError(error.message());
    }
    return true;
}

int TTemperatureControl::dutyCode(double workingPercentage) {
    // Maps 0 .. 100 percent onto 0 .. 255 with half-even rounding and clamping. For example, 20
    // gives 51, 50 gives 127.5, which rounds to 128, and 120 clamps to 255.
    return int(std::clamp<qint64>(roundHalfEven(workingPercentage * 255 / 100), 0, 255));
}

void TTemperatureControl::heaterStep() {
    // DAC 4 is sent only when its setting has changed since the last send.
    if (settings.heaterDac != lastHeaterDac) {
        queueCommand(formatText(QStringLiteral("SET DAC 4 %d"), {qint64(settings.heaterDac)}));
        lastHeaterDac = settings.heaterDac;
    }
    const double now = Clock::current().now();
    // The PID step and the DAC 5 command wait until pidIntervalSeconds have passed since the
    // controller's last time. Before the PID is initialised, they go out on every heater step.
    if (pid.isInitialised() && (now - pid.lastTime()) * 86400.0 < settings.pidIntervalSeconds)
        return;
    if (usePid) {
        try {
            pidStep(now);
        } catch (const TarnError& error) {
            Operator::current().showMessage(error.message());
        }
    }
    queueCommand(
        formatText(QStringLiteral("SET DAC 5 %d"), {qint64(dutyCode(settings.workingPercentage))}));
    host.noteManualAction();
}

void TTemperatureControl::pidStep(double now) {
    const std::optional<PidOutput> output =
        pid.step({now, settings.pidTarget, measured, settings.integralStartError, settings.base,
                  settings.integerPid},
                 settings.gains);
    // Without an output, workingPercentage keeps its value, so the following DAC 5 command repeats
    // the previous duty.
    if (!output) return;
    settings.workingPercentage = output->workingPercentage;
    emit pidPoint(now, output->filtered, output->integerPercentage);
}

void TTemperatureControl::internalHeaterStep() {
    // The regulator settings go out once, until internalSettingsChanged clears internalSent.
    // Monitor-only mode never sends them. The gains are rounded half-even to integers.
    if (!internalSent && !settings.monitorOnly) {
        internalSent = true;
        const PidGains& gains = settings.gains;
        queueCommand(formatText(QStringLiteral("set rf_temp %d %d %d %d %d"),
                                {qint64(settings.internalTarget), roundHalfEven(gains.P),
                                 roundHalfEven(gains.I), roundHalfEven(gains.D),
                                 roundHalfEven(gains.newContribution)}));
    }
    const double now = Clock::current().now();
    // The RF temperature is read at most about once a second, and only while the instrument queue
    // is empty, so these reads never wait behind other commands.
    if ((now - lastInternalRead) * 86400.0 > 1 && host.commandQueue().count() == 0) {
        lastInternalRead = now;
        queueCommand(QStringLiteral("read rf_temp"));
    }
}

void TTemperatureControl::queueCommand(const QString& text) {
    host.commandQueue().addInternal(text);
    host.executeQueue();
}

void TTemperatureControl::writeLog(const QString& line) {
    if (!logFile.isOpen()) {
        // The data folder, not the program's: that one is read-only once installed.
        if (logPath.isEmpty()) logPath = Folders::dataFile(QStringLiteral("temperature.log"));
        logFile.setFileName(logPath);
        if (!logFile.open(QIODevice::WriteOnly | QIODevice::Append))
            throw TarnError(QStringLiteral("Unable to open for append file ") + logPath +
                            QStringLiteral("\r\n\r\n") + logFile.errorString());
    }
    // Each line ends with CR LF and is stored as Latin-1. Flushing after every line keeps the file
    // current.
    logFile.write((line + QStringLiteral("\r\n")).toLatin1());
    logFile.flush();
}
