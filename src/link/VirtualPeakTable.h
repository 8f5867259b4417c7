#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

// A uniform random number in [0, 1); injected so that tests can fix the sequence.
using RandomSource = std::function<double()>;
RandomSource systemRandomSource();

// The result units of the readings; the numbers are those the configuration and clients use.
enum class ReadingUnits { Percentage = 0, Volts = 1, Pressure = 2, Raw = 3, Amps = 4 };

struct VirtualPeak {
    double mass = 0;
    double intensity = 0;
};

// The spectrum a virtual instrument "measures": peaks read once from virtualscan.csv.
class VirtualPeakTable {
public:
    static constexpr double tolerance = 0.1;                // amu
    static constexpr qint64 maxFileBytes = 4 * 1024 * 1024; // far above any real spectrum

    static QString defaultPath(); // virtualscan.csv in the program folder

    // Loads the file unless peaks are already held; throws TarnError. A failed load leaves the
    // table empty, so the next switch to virtual mode tries the file again.
    void loadIfEmpty(const QString& path);
    // Parses the text of a peak file; `fileName` only names it in messages.
    static std::vector<VirtualPeak> parse(const QByteArray& text, const QString& fileName);

    void setPeaks(std::vector<VirtualPeak> peaks);
    bool isEmpty() const { return table.empty(); }
    const std::vector<VirtualPeak>& peaks() const { return table; }
    // The largest intensity; none while the table is empty.
    std::optional<double> fullScale() const { return largest; }

    // The peak nearest to `mass`, if it lies within the tolerance.
    std::optional<VirtualPeak> nearestPeak(double mass) const;

private:
    std::vector<VirtualPeak> table; // ascending mass
    std::optional<double> largest;
};

struct ReadingConditions {
    double mass = 0;
    int gainIndex = 0;  // 0 = 100G ... 3 = 100M
    bool trend = false; // an ASCAN with step 0 is running
    double nowDays = 0; // date-time in days, for the trend's slow modulation
};

constexpr double kVirtualReadingFloor = 1e-14;
constexpr double kAdcFullScale = 16777215.0;

// One electrometer value for the current mass, with ±1 % noise.
double simulatedReading(const VirtualPeakTable& table, const ReadingConditions& conditions,
                        const RandomSource& random);

// The simulated reading in the client's units. PERCENTAGE, VOLTS and RAW are relative to the
// full scale; without one (no peaks loaded) there is no answer.
std::optional<double> virtualReadingInUnits(double reading, ReadingUnits units,
                                            std::optional<double> fullScale);
