#pragma once

#include <QString>
#include <QtGlobal>

// Turbo index, DSP gain index and decimation ratio of the head's ADC, as a SET TGD asks for them
// and as the instrument last set them. A turbo of 0 in the instrument's record means nothing is
// known, so the next SET TGD is always sent.
struct TTurboGainDecimation {
    quint8 Turbo = 1;
    quint8 Gain = 3;
    quint16 Decimation = 2000;

    friend bool operator==(const TTurboGainDecimation&, const TTurboGainDecimation&) = default;

    // Gain and decimation stay: an autorange DSP change reuses the decimation.
    void clear() { Turbo = 0; }
    void initialise() { *this = TTurboGainDecimation{}; }
    bool isKnown() const { return Turbo != 0; }

    int turboFactor() const { return 1 << Turbo; }
    int gainFactor() const { return 1 << Gain; }
    double sampleRate() const;
    // "x2 x8 2000 (19.5Hz)"
    QString text() const;
};

// The ADC's data rate in Hz for a turbo factor and decimation ratio.
double adcSampleRate(double turboFactor, int decimation);
