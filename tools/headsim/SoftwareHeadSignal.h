#pragma once

#include "headsim/SoftwareHead.h"
#include "link/VirtualPeakTable.h"

#include <random>

// What a software head's electrometer sees: the ion current of a peak table at the mass the RF
// code selects, through the amplifier's gain range, with or without the SEM, plus noise. The
// head's readings then move with the DAC codes the server sends, as a real head's do.
//
// Zero current reads mid-scale. With the SEM on the code rises with the current; the Faraday
// amplifier without the SEM inverts, so the code falls, and the server turns it round again.
class SoftwareHeadSpectrum {
public:
    struct Settings {
        // RF codes per amu and the code of mass 0. 60 matches the alignment a server falls back
        // to without a DAC table of its own (RF 30000 at 500 amu).
        double rfCodesPerAmu = 60;
        double rfOffset = 0;
        double semGain = 1000;
        double relativeNoise = 0.01; // of the signal, either way
        int noiseCounts = 64;        // on every reading, either way
        unsigned seed = 20240611;
    };

    // Volts out of the amplifier per ampere, for gain ranges 100G, 10G, 1G and 100M.
    static double transimpedance(int gainIndex);
    static constexpr double AdcVolts = 10; // the electrometer's range either side of mid-scale

    SoftwareHeadSpectrum(VirtualPeakTable peaks, Settings settings);
    explicit SoftwareHeadSpectrum(VirtualPeakTable peaks)
        : SoftwareHeadSpectrum(std::move(peaks), Settings{}) {}

    double massFor(quint16 rfCode) const;
    // Amperes reaching the detector at the mass; 0 away from every peak.
    double currentAt(double mass) const;
    // The 24-bit code for the head's state; other ADC inputs than the electrometer read
    // mid-scale with noise.
    quint32 reading(const SoftwareHead::DacCodes& codes, int adcInput, int gainIndex, bool semOn);

    // Makes a spectrum the head's reading source. The source asks this head for its gain and
    // SEM at every reading, so a copy of the head needs a source of its own.
    static void install(SoftwareHead& head, VirtualPeakTable peaks, Settings settings);

private:
    double spread(double span);

    VirtualPeakTable table;
    Settings settings;
    std::minstd_rand noise;
};
