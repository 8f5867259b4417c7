#pragma once

#include <QtGlobal>
#include <optional>

// The gains of the heater loop: the internal heater page's P, I, D and new contribution (the
// share of a new output in the filtered one, in percent).
struct PidGains {
    double P = 125;
    double I = 2;
    double D = 2000;
    double newContribution = 100;
};

// What one PID step asks of the heater.
struct PidOutput {
    double filtered = 0;          // the floating form's filtered output
    double integerPercentage = 0; // the integer form's output in percent
    double workingPercentage = 0; // base plus the chosen form, limited to 0 .. 100
};

// The external heater's PID loop on the measured temperature, in a floating and an integer form
// side by side (the integer one works in hundredths of a degree, with the measurement quantised
// to 0.06 degree steps, as a head's own regulator would).
class THeaterPid {
public:
    struct Step {
        double now = 0; // days
        double target = 40;
        double measured = 0;
        double integralStartError = 2;
        double base = 0;
        bool integerForm = false;
    };
    // Nothing on the first step after a start, which only takes the errors as they are.
    // Raises TarnError for a time step that rounds to 0 ms.
    std::optional<PidOutput> step(const Step& input, const PidGains& gains);
    // "Use PID" unticked: the next step starts afresh.
    void restart() { initialised = false; }
    void clearIntegral() { integral = 0; }

    bool isInitialised() const { return initialised; }
    bool isIntegralActive() const { return integralActive; }
    double floatingIntegral() const { return integral; }
    double floatingDerivative() const { return derivative; }
    qint16 integerIntegral() const { return intIntegral; }
    qint16 integerDerivative() const { return intDerivative; }
    qint64 integerOutput() const { return intOutput; }
    double lastTime() const { return lastPidTime; }
    double lastStepSeconds() const { return lastDt; }

    static constexpr double maxStepSeconds = 3;
    static constexpr qint64 integerOutputLimit = 10000;

private:
    bool initialised = false;
    bool integralActive = false;
    double integral = 0;
    double derivative = 0;
    double previousError = 0;
    double filtered = 0;
    qint16 previousIntError = 0;
    qint16 intIntegral = 0;
    qint16 intDerivative = 0;
    qint64 intOutput = 0;
    double lastPidTime = 0;
    double lastDt = 0;
};
