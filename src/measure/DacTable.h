#pragma once

#include <QString>
#include <optional>
#include <vector>

// One calibration point: the RF and DC codes that put the head on that mass.
struct DacRow {
    double mass = 0; // amu
    double rf = 0;
    double dc = 0;
};

// The linear mass calibration: codes = multiplier x mass + offset, with a second set of
// coefficients below the changeover mass.
struct DacCoefficients {
    double MassMult = 300;
    double MassOffset = 0;
    double LowMassMult = 2500;
    double LowMassOffset = 0;
    double LowMassChangeover = 0;
    double DCMult = 200;
    double DCOffset = 0;
    double LowDCMult = 200;
    double LowDCOffset = 0;
    double PoleBias = 0; // volts
};

// A calibration table in ascending mass order, with the rows added above its last point.
struct TDacTable {
    static constexpr int MaxRows = 40;
    std::vector<DacRow> rows;
    int count() const { return int(rows.size()); }
};

enum class DacTableRange { Low, High };

struct LineFit {
    double slope = 0;
    double intercept = 0;
};

// Ordinary least squares of y on x; none when the x values do not spread or the result is not
// a finite number.
std::optional<LineFit> fitLine(const std::vector<double>& x, const std::vector<double>& y);

// Reads "mass rf dc" triples separated by blanks, tabs or line ends, fits the range's linear
// coefficients, extends the table up to 300 amu and returns it. A text that cannot be read, or
// whose table would hold more than MaxRows rows, is refused with TarnError; the coefficients are
// then left as they were.
TDacTable ParseDacTable(const QString& text, DacTableRange range, DacCoefficients& coefficients);
