/*
 * Produces a software head's ADC readings from a peak table. The RF code becomes a mass, and the
 * nearest peak's intensity becomes amperes. Those become volts through the gain range's
 * transimpedance, then counts around mid-scale, with relative and absolute noise from a seeded
 * generator. install() hands the head a reading source that owns the spectrum through a shared
 * pointer.
 */
#include "headsim/SoftwareHeadSignal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

SoftwareHeadSpectrum::SoftwareHeadSpectrum(VirtualPeakTable peaks, Settings settings)
    : table(std::move(peaks))
    , settings(settings)
    , noise(settings.seed) {}

double SoftwareHeadSpectrum::transimpedance(int gainIndex) {
    static constexpr std::array<double, 4> ohms{1e11, 1e10, 1e9, 1e8};
    // An out-of-range index clamps to the nearest end: -1 gives 1e11 ohms, 7 gives 1e8.
    return ohms[std::clamp(gainIndex, 0, int(ohms.size()) - 1)];
}

double SoftwareHeadSpectrum::massFor(quint16 rfCode) const {
    if (settings.rfCodesPerAmu <= 0) return 0;
    return (rfCode - settings.rfOffset) / settings.rfCodesPerAmu;
}

double SoftwareHeadSpectrum::currentAt(double mass) const {
    const std::optional<VirtualPeak> peak = table.nearestPeak(mass);
    return peak ? std::max(peak->intensity, 0.0) : 0.0;
}

// A uniform draw in [-span, span]; exactly 0 when there is no span, so tests can switch it off.
double SoftwareHeadSpectrum::spread(double span) {
    if (span <= 0) return 0;
    const double unit = double(noise() - noise.min()) / double(noise.max() - noise.min());
    return (2 * unit - 1) * span;
}

quint32 SoftwareHeadSpectrum::reading(const SoftwareHead::DacCodes& codes, int adcInput,
                                      int gainIndex, bool semOn) {
    constexpr double mid = SoftwareHead::MidScale;
    double counts = 0;
    if (adcInput == 0) {
        const double amps = currentAt(massFor(codes.rf)) * (semOn ? settings.semGain : 1);
        const double volts = amps * transimpedance(gainIndex);
        // Example: 1e-14 A with the SEM on at gain index 0 gives 1e-11 A and 1 V, which is a tenth
        // of mid-scale, so the code sits near 1.1 times mid-scale before noise.
        counts = volts / AdcVolts * mid;
        counts += counts * spread(settings.relativeNoise);
        if (!semOn) counts = -counts;
    }
    counts += spread(settings.noiseCounts);
    // Rounded and held between 0 and full scale, so a large current saturates the code.
    return quint32(std::clamp(std::round(mid + counts), 0.0, double(SoftwareHead::FullScale)));
}

void SoftwareHeadSpectrum::install(SoftwareHead& head, VirtualPeakTable peaks, Settings settings) {
    auto spectrum = std::make_shared<SoftwareHeadSpectrum>(std::move(peaks), settings);
    // The lambda holds the shared pointer, so the spectrum and its generator state last as long as
    // the source does.
    head.setReadingSource([spectrum, &head](const SoftwareHead::DacCodes& codes, int adcInput) {
        return spectrum->reading(codes, adcInput, head.gainIndex(), head.semOn());
    });
}
