#pragma once

#include <vector>

class TTarnCommand;

// A peak centre found by an autocentre scan.
struct TAutoCenteredMass {
    double nominal = 0; // amu
    double centre = 0;  // amu
    double time = 0;    // days
};

// Centres found so far, sorted by nominal mass. The list is bounded: past MaxRecords the oldest
// centre gives way, so clients centring on ever new masses cannot grow it for ever.
class TAutoCenteredMasses {
public:
    static constexpr int MaxRecords = 1000;
    static constexpr double Tolerance = 1e-4; // amu

    TAutoCenteredMasses();
    const TAutoCenteredMass* find(double nominal) const;
    void store(const TAutoCenteredMass& record);
    void clear() { records.clear(); }
    int count() const { return int(records.size()); }
    const std::vector<TAutoCenteredMass>& all() const { return records; }

private:
    std::vector<TAutoCenteredMass>::const_iterator lowerBound(double nominal) const;
    void dropOldest();

    std::vector<TAutoCenteredMass> records;
};

// The walk of an autocentre scan: down from the nominal mass while the reading grows, then up,
// never further than a quarter amu either way.
struct AutocenterScan {
    static constexpr double Reach = 0.25;     // amu either side of the nominal mass
    static constexpr double ProbeStep = 0.05; // amu
    static constexpr double Same = 9e-5;      // amu: masses this close are the same point

    bool active = false;
    int nominal = 0;
    double lowProbe = 0;
    double highProbe = 0;
    double lowLimit = 0;
    double highLimit = 0;
    double bestMass = 0;
    double valueAtNominal = 0;
    double bestValue = 0;

    void start(double currentMass);
    // What a complete reading at the current mass asks for next.
    struct Step {
        bool addTableRow = false;
        bool probe = false; // read again at probeMass
        double probeMass = 0;
    };
    Step take(double currentMass, double average);
};
