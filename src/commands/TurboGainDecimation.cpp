#include "commands/TurboGainDecimation.h"

#include "formats/TextFormat.h"

double adcSampleRate(double turboFactor, int decimation) {
    // A decimation of -1 never comes from a record; it would only divide by zero.
    const double divisor = 512.0 * (double(decimation) + 1.0);
    return divisor == 0 ? 0 : turboFactor * 10000000.0 / divisor;
}

double TTurboGainDecimation::sampleRate() const {
    return adcSampleRate(turboFactor(), Decimation);
}

QString TTurboGainDecimation::text() const {
    return formatText(
        QStringLiteral("x%d x%d %d (%0.1fHz)"),
        {qint64(turboFactor()), qint64(gainFactor()), qint64(Decimation), sampleRate()});
}
