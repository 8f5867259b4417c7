#pragma once

#include <QtGlobal>

// Turbo index, DSP gain index and decimation ratio of the head's ADC, as a SET TGD asks for them.
struct TTurboGainDecimation {
    quint8 Turbo = 1;
    quint8 Gain = 3;
    quint16 Decimation = 2000;

    friend bool operator==(const TTurboGainDecimation&, const TTurboGainDecimation&) = default;
};
