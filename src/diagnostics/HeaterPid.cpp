#include "diagnostics/HeaterPid.h"

#include "base/TarnError.h"
#include "formats/DateTimeFormat.h"
#include "formats/NumberFormat.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
// The integer form keeps 16-bit values; they stop at their limits rather than wrap round to
// the other sign, which would turn the heater the wrong way.
qint16 saturated(qint64 value) {
    return qint16(std::clamp<qint64>(value, std::numeric_limits<qint16>::min(),
                                     std::numeric_limits<qint16>::max()));
}

// Hundredths of a degree, the measurement taken in 0.06 degree steps.
qint16 integerError(double target, double measured) {
    const qint64 quantised = roundHalfEven(roundHalfEven(measured / 0.06) * 0.06 * 100);
    return saturated(roundHalfEven(target * 100) - quantised);
}
} // namespace

std::optional<PidOutput> THeaterPid::step(const Step& input, const PidGains& gains) {
    const double e = input.target - input.measured;
    const qint16 E = integerError(input.target, input.measured);
    if (!initialised) {
        previousError = e;
        integral = 0;
        previousIntError = E;
        intIntegral = 0;
        integralActive = false;
        initialised = true;
        lastPidTime = input.now;
        return std::nullopt;
    }
    // A stalled timer must not make one step weigh more than a few seconds.
    lastPidTime = std::max(lastPidTime, input.now - maxStepSeconds * kSecondInDays);
    const double dt = (input.now - lastPidTime) * 86400.0;
    const qint64 dtMs = roundHalfEven(dt * 1000);
    if (dtMs <= 0) throw TarnError(QStringLiteral("PID time step of 0 ms"));
    lastDt = dt;
    if (!integralActive && std::abs(e) < input.integralStartError) integralActive = true;
    if (integralActive) {
        integral += e * dt;
        intIntegral = saturated(intIntegral + qint64(E) * dtMs / 1000);
    }
    derivative = (e - previousError) / dt;
    intDerivative = saturated((qint64(E) - previousIntError) * 1000 / dtMs);

    const double u = gains.P * e + gains.I * integral + gains.D * derivative;
    filtered = gains.newContribution * u / 100 + (100 - gains.newContribution) * filtered / 100;
    intOutput = roundHalfEven(gains.P) * E + roundHalfEven(gains.I * 10) * intIntegral / 10 +
                roundHalfEven(gains.D) * intDerivative;
    intOutput = std::clamp(intOutput, -integerOutputLimit, integerOutputLimit);

    PidOutput output;
    output.filtered = filtered;
    output.integerPercentage = double(roundHalfEven(double(intOutput) / 40)) * 0.4;
    output.workingPercentage = std::clamp(
        input.base + (input.integerForm ? output.integerPercentage : filtered), 0.0, 100.0);
    lastPidTime = input.now;
    previousError = e;
    previousIntError = E;
    return output;
}
