/*
 * Decides whether one electrometer value should move the instrument to another amplifier gain or
 * DSP gain. decideAutorange checks that the reading qualifies. It then derives overload and weak
 * triggers from the value and from a prediction of the next value. lessSensitive or moreSensitive
 * then pick the nearest setting that the gain alignment table holds an exact entry for. The
 * resulting AutorangeDecision carries either a new amplifier gain index or a new DSP gain, and
 * commandText turns it into the head command.
 */
#include "measure/Autorange.h"

#include "formats/TextFormat.h"
#include "measure/AmpGain.h"
#include "measure/GainAlignment.h"

#include <cmath>

namespace {
constexpr double fullScale = 16777215.0;
constexpr int mostSensitiveGain = 1; // 10G: autorange never chooses 100G
constexpr int leastSensitiveGain = 3;
constexpr int lowestDspGain = 1;
constexpr int highestDspGain = 4;

struct Triggers {
    bool overload = false;
    bool predictedOverload = false;
    bool weak = false;
    bool predictedWeak = false;
};

bool applies(const TAutoRange& settings, const AutorangeReading& r) {
    // Only the first value in the buffer qualifies, or a later value sitting at ADC full scale;
    // settle reads and ADC inputs other than 0 are never ranged.
    return r.commandAllowed && settings.on && r.adcInput == 0 && r.count >= 1 &&
           (r.count == 1 || r.lastValue == fullScale) && !r.settleRead;
}

Triggers triggersOf(const TAutoRange& settings, const AutorangeReading& r) {
    const double a = r.lastValue;
    // Linear extrapolation from the reset average L through the last value A: with L = 1000 and A
    // = 3000 the next value is predicted at 5000.
    const double predicted = 2 * a - r.resetAverage;
    // Prediction is used only when the last mass step was at most 0.2 amu either way.
    const bool predicting = settings.predictive && std::abs(r.lastMassStep) <= 0.2;
    const double floor = r.referenceFloorMinimum;
    // With a floor of 1,000,000 and lowThreshold 10, weakLimit is 15,777,215 × 0.1 = 1,577,721.5,
    // so a value below 2,577,721.5 counts as weak.
    const double weakLimit = (fullScale - floor) * settings.lowThreshold / 100;
    // Overload needs exact equality with highThreshold; the predicted test accepts anything at or
    // above it.
    return {a == settings.highThreshold, predicting && predicted >= settings.highThreshold,
            weakLimit > a - floor, predicting && weakLimit > predicted - floor};
}

bool hasEntry(const TGainAlignment& alignment, int sem, int gain, int dspGain) {
    return alignment.findAlignment({sem, gain, dspGain}) != nullptr;
}

AutorangeDecision dspChange(int dspGain, bool rerun) {
    return {AutorangeDecision::Change::Dsp, -1, dspGain, rerun};
}

AutorangeDecision amplifierChange(int gainIndex, bool rerun) {
    return {AutorangeDecision::Change::Amplifier, gainIndex, -1, rerun};
}

AutorangeDecision lessSensitive(const TAutoRange& settings, const AutorangeSetting& s,
                                const TGainAlignment& alignment, bool rerun) {
    // DSP gains are tried first, stepping down to 1, then amplifier indexes up to 3, each with the
    // other gain and the SEM kept; an empty decision means no aligned setting exists.
    if (settings.dspSwitching)
        for (int g = s.dspGain - 1; g >= lowestDspGain; --g)
            if (hasEntry(alignment, s.sem, s.gainIndex, g)) return dspChange(g, rerun);
    if (settings.amplifierSwitching)
        for (int i = s.gainIndex + 1; i <= leastSensitiveGain; ++i)
            if (hasEntry(alignment, s.sem, i, s.dspGain)) return amplifierChange(i, rerun);
    return {};
}

AutorangeDecision moreSensitive(const TAutoRange& settings, const AutorangeSetting& s,
                                const TGainAlignment& alignment, bool rerun) {
    // The order mirrors lessSensitive: amplifier indexes first, stopping at 1, then DSP gains up
    // to 4.
    if (settings.amplifierSwitching)
        for (int i = s.gainIndex - 1; i >= mostSensitiveGain; --i)
            if (hasEntry(alignment, s.sem, i, s.dspGain)) return amplifierChange(i, rerun);
    if (settings.dspSwitching)
        for (int g = s.dspGain + 1; g <= highestDspGain; ++g)
            if (hasEntry(alignment, s.sem, s.gainIndex, g)) return dspChange(g, rerun);
    return {};
}
} // namespace

QString AutorangeDecision::commandText(int decimation) const {
    switch (change) {
    case Change::Amplifier:
        return QStringLiteral("SET AMP_GAIN ") + AmpGain::name(gainIndex);
    // With dspGain 1 and decimation 2000 this gives "SET TGD 3 1 2000 ", trailing blank included.
    case Change::Dsp:
        // Turbo and DSP gain always add up to 4.
        return formatText(QStringLiteral("SET TGD %d %d %d "),
                          {qint64(4 - dspGain), qint64(dspGain), qint64(decimation)});
    case Change::None:
        break;
    }
    return {};
}

AutorangeDecision decideAutorange(const TAutoRange& settings, const AutorangeReading& reading,
                                  const AutorangeSetting& setting,
                                  const TGainAlignment& alignment) {
    if (!applies(settings, reading)) return {};
    const Triggers t = triggersOf(settings, reading);
    if (t.overload || t.predictedOverload) {
        // rerun is true only for an actual overload; for a predicted one the change follows the
        // reading.
        const AutorangeDecision decision = lessSensitive(settings, setting, alignment, t.overload);
        if (decision.change != AutorangeDecision::Change::None) return decision;
    }
    // With the initial thresholds a value of 0 is both overloaded and below the floor; more
    // sensitivity would only make an overload worse.
    if (t.overload) return {};
    // A predicted overload that found no less sensitive setting falls through to here, so the weak
    // tests can still raise sensitivity.
    if (t.weak || t.predictedWeak) return moreSensitive(settings, setting, alignment, t.weak);
    return {};
}
