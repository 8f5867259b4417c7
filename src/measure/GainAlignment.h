#pragma once

#include "config/AdvancedList.h"

#include <QString>
#include <QtGlobal>
#include <vector>

// A gain setting: SEM voltage, amplifier gain index and DSP gain index.
struct GainSetting {
    int sem = 0;
    int gain = 1;
    int dspGain = 4;

    friend bool operator==(const GainSetting&, const GainSetting&) = default;
    // SEM 0, 10G, DSP gain 4: the common scale every other setting is aligned to.
    bool isReference() const { return sem == 0 && gain == 1 && dspGain == 4; }
};

// One alignment: a raw value x taken at the setting becomes multiplier * x + offset.
struct GainAlignmentEntry {
    quint16 sem = 0;
    quint8 gain = 0;
    quint8 dspGain = 0;
    double multiplier = 1;
    double offset = 0;

    GainSetting setting() const { return {sem, gain, dspGain}; }
    friend bool operator==(const GainAlignmentEntry&, const GainAlignmentEntry&) = default;
};

class TGainAlignmentItem : public ListItem {
public:
    explicit TGainAlignmentItem(const GainAlignmentEntry& entry)
        : data(entry) {}
    GainAlignmentEntry data;
};

struct GainAlignedValue {
    double value = 0;
    bool found = false;
};

// The gain alignment table of one instrument: at most one entry per setting, filled by clients
// with SET GAIN_DSP_ALIGNMENT and not persisted.
class TGainAlignment : public TAdvancedList {
    Q_OBJECT
public:
    explicit TGainAlignment(QObject* parent = nullptr);

    const TGainAlignmentItem* entryAt(int index) const {
        return static_cast<const TGainAlignmentItem*>(itemAt(index));
    }
    const TGainAlignmentItem* findAlignment(const GainSetting& setting) const;
    // The entry of the same gain and DSP gain whose SEM is closest; the first listed on a tie;
    // none for the reference setting.
    const TGainAlignmentItem* nearestAlignment(const GainSetting& setting) const;
    GainAlignedValue alignValue(const GainSetting& setting, double raw) const;

    // Updates the entry of the same setting in place, or appends one.
    void setEntry(const GainAlignmentEntry& entry);
    void clearEntries();

    // SET GAIN_DSP_ALIGNMENT: the list is replaced by the text's entries. A text that cannot be
    // read raises TarnError naming the line and the word, and leaves the list empty.
    void load(const QString& text);
    // The memo "Gain/DSP Alignment": entries that change a value, and the reference entry.
    QString memoText() const;

    QString columnText(int index, int column) const override;

protected:
    void freeItem(int index) override;

private:
    mutable const TGainAlignmentItem* remembered = nullptr;
};

// The entries of an alignment text in their order, as SET GAIN_DSP_ALIGNMENT reads it; raises
// TarnError for a text it cannot read.
std::vector<GainAlignmentEntry> parseGainAlignmentText(const QString& text);
