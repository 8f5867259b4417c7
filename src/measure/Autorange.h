#pragma once

#include <QString>

class TGainAlignment;

// Autorange settings of one instrument. No command sets the thresholds or the predictive
// switch; with their initial values the overload test is "value equals 0" and the weak test
// "value below the reference floor minimum".
struct TAutoRange {
    bool predictive = false;
    bool amplifierSwitching = false;
    bool dspSwitching = false;
    bool on = false;
    float lowThreshold = 0;   // percent of the range above the reference floor minimum
    double highThreshold = 0; // raw value that counts as overload
};

// What autorange looks at after a reading step took a value.
struct AutorangeReading {
    bool commandAllowed = false; // the step carries AutorangeAllowed
    bool settleRead = false;
    int adcInput = 0;
    int count = 0;           // values in the readings buffer
    double lastValue = 0;    // A
    double resetAverage = 0; // L: the average kept at the buffer's last reset
    double referenceFloorMinimum = 0;
    double lastMassStep = 0; // amu
};

// The setting the instrument runs at when the value was taken.
struct AutorangeSetting {
    int sem = 0;
    int gainIndex = 0;
    int dspGain = 3;
    int decimation = 2000;
};

struct AutorangeDecision {
    enum class Change { None, Amplifier, Dsp };
    Change change = Change::None;
    int gainIndex = -1; // the amplifier gain to switch to
    int dspGain = -1;   // the DSP gain to switch to
    // The value itself was out of range: the reading runs again after the change. Otherwise
    // only the predicted next value was, and the change follows the reading.
    bool rerun = false;

    // "SET AMP_GAIN 100M" or "SET TGD 3 1 2000 "; empty for no change.
    QString commandText(int decimation) const;
    friend bool operator==(const AutorangeDecision&, const AutorangeDecision&) = default;
};

// Which setting, if any, a value asks autorange to move to. Autorange moves only to settings
// the alignment table holds an exact entry for, never to 100G and never to DSP gain 0.
AutorangeDecision decideAutorange(const TAutoRange& settings, const AutorangeReading& reading,
                                  const AutorangeSetting& setting, const TGainAlignment& alignment);
