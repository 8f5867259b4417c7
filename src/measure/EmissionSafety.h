#pragma once

#include "measure/MeasureContext.h"

#include <QString>
#include <functional>

class TTarnCommand;

// The server's view of emission, high tension, filament and temperatures, and the rules that keep
// a head safe: emission only after HT and a passed RF test, never while hot, and off at once
// when a temperature check finds the head too hot.
class TEmissionSafety {
public:
    enum class RfLockMode { Normal, ForceUnlocked, ForceLocked };
    enum RfTestState { RfTestNotDone = 0, RfTestPassed = 1, RfTestFailed = 2 };

    RuleResult preExecute(TTarnCommand& command, MeasureContext& context);
    // Head answers of the safety commands; false for commands that are not this class's.
    bool complete(TTarnCommand& command, QString& answer, MeasureContext& context);
    void safetyCheck(MeasureContext& context);
    // A new connection: nothing is known about the RF test, the lock clock starts now.
    void connectionStarted(double now);
    QString statusText() const;

    bool emissionOn = false;
    bool emissionRequested = false;
    bool htOn = false;
    int filament = 0;
    double filamentCurrent = 0;
    bool degasOn = false;
    double ecuTemperature = 0;
    double ecuTemperatureTime = 0;
    double rfTemperature = 0;
    double rfTemperatureTime = 0;
    int rfTarget = 45;
    double targetCopy = 45;
    int rawRfTemperature = 0;
    bool rfLocked = false;
    double lastLockedTime = 0;
    bool temperatureLock = false;
    int rfTestState = RfTestNotDone;
    double rfTestTime = 0;
    double rfFrequency = 0;
    QString interlockText;
    bool forceTemperature = false;
    double forcedTemperature = 48;
    bool forceRfTemperature = false;
    double forcedRfTemperature = 45;
    RfLockMode lockMode = RfLockMode::Normal;
    int filamentMonitorSettling = 1;

    // The readings buffer's last average, for the RF test and the old filament monitor.
    std::function<double()> lastAverage = [] { return 0.0; };
    // The amplifier bandwidth (Hz, -1 unknown) and ADC input in force, for the old filament
    // monitor.
    std::function<int()> bandwidth = [] { return -1; };
    std::function<int()> adcInput = [] { return -1; };

private:
    RuleResult setEmission(TTarnCommand& command, MeasureContext& context);
    RuleResult rfTest(TTarnCommand& command, MeasureContext& context);
    RuleResult oldFilamentMonitor(TTarnCommand& command, MeasureContext& context);
    RuleResult refuseWhenHot(TTarnCommand& command) const;
    static bool htParamOn(const TTarnCommand& command);
    QString readEmission(const QByteArray& bytes, const TTarnCommand& command,
                         MeasureContext& context);
    QString readTemperature(const QByteArray& bytes, const TTarnCommand& command,
                            MeasureContext& context);
    QString readRfTemperature(TTarnCommand& command, MeasureContext& context);
    QString filamentMonitor(TTarnCommand& command, MeasureContext& context);
    void finishRfTest(TTarnCommand& command, MeasureContext& context);
    void completeSetEmission(TTarnCommand& command, QString& answer, MeasureContext& context);
};
