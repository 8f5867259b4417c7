/*
 * Parses a blank-separated mass, RF, DC calibration text into a table and fits straight lines of
 * RF code and DC code against mass by least squares. It then pads the table with rows up to 300
 * amu. readRows builds the rows, fitCoefficients stores the fits in the low or high coefficient
 * set, and extend appends an extrapolated row followed by rows computed from the coefficients.
 * Each growth step passes through refuseOverflow, so every failure surfaces as TarnError before
 * ParseDacTable writes the coefficients back.
 */
#include "measure/DacTable.h"

#include "base/TarnError.h"
#include "formats/NumberFormat.h"
#include "formats/TextFormat.h"

#include <QRegularExpression>
#include <cmath>

namespace {

constexpr double kExtendUpTo = 300;     // amu
constexpr double kExtensionStep = 20;   // amu
constexpr int kExtrapolationFactor = 4; // the extra row lies four steps past the last one

QStringList numberTexts(const QString& text) {
    static const QRegularExpression separators(QStringLiteral("[ \\t\\r\\n]+"));
    return text.split(separators, Qt::SkipEmptyParts);
}

double readNumber(const QString& text) {
    const std::optional<double> value = parseFloat(text);
    // Only the first 40 characters of the offending text go into the message.
    if (!value)
        throw TarnError(
            formatText(QStringLiteral("DAC table: \"%s\" is not a number"), {text.left(40)}));
    return *value;
}

void refuseOverflow(const TDacTable& table) {
    if (table.count() > TDacTable::MaxRows)
        throw TarnError(formatText(
            QStringLiteral("DAC table: more than %d rows, counting those added up to 300 amu"),
            {qint64(TDacTable::MaxRows)}));
}

TDacTable readRows(const QString& text) {
    const QStringList numbers = numberTexts(text);
    // The token count must be a multiple of three; a text holding only blanks gives an empty
    // table.
    if (numbers.size() % 3 != 0)
        throw TarnError(QStringLiteral("DAC table: the last row does not hold mass, RF and DC"));
    TDacTable table;
    for (qsizetype i = 0; i < numbers.size(); i += 3) {
        const DacRow row{readNumber(numbers[i]), readNumber(numbers[i + 1]),
                         readNumber(numbers[i + 2])};
        // A falling RF code is a typing slip in the calibration; the row is left out.
        if (!table.rows.empty() && row.rf < table.rows.back().rf) continue;
        // A skipped row is never compared again, so the next row is checked against the last row
        // actually kept.
        table.rows.push_back(row);
        refuseOverflow(table);
    }
    return table;
}

void fitCoefficients(const TDacTable& table, DacTableRange range, DacCoefficients& c) {
    std::vector<double> mass, rf, dc;
    for (const DacRow& row : table.rows) {
        mass.push_back(row.mass);
        rf.push_back(row.rf);
        dc.push_back(row.dc);
    }
    const std::optional<LineFit> rfFit = fitLine(mass, rf);
    const std::optional<LineFit> dcFit = fitLine(mass, dc);
    // With at least two rows this fails only when all masses are equal.
    if (!rfFit || !dcFit)
        throw TarnError(QStringLiteral("DAC table: the masses must not all be the same"));
    if (range == DacTableRange::Low) {
        c.LowMassMult = rfFit->slope;
        c.LowMassOffset = rfFit->intercept;
        c.LowDCMult = dcFit->slope;
        c.LowDCOffset = dcFit->intercept;
    } else {
        c.MassMult = rfFit->slope;
        c.MassOffset = rfFit->intercept;
        c.DCMult = dcFit->slope;
        c.DCOffset = dcFit->intercept;
    }
}

DacRow extrapolated(const DacRow& previous, const DacRow& last) {
    const double k = kExtrapolationFactor;
    // Each coordinate moves on by four times the last interval: a previous mass of 100 and a last
    // mass of 120 give an extra row at 200 amu.
    return {last.mass + k * (last.mass - previous.mass), last.rf + k * (last.rf - previous.rf),
            last.dc + k * (last.dc - previous.dc)};
}

DacRow fromCoefficients(double mass, const DacCoefficients& c) {
    // The high set applies at and above LowMassChangeover; with a changeover of 0, every
    // non-negative mass uses it.
    if (mass >= c.LowMassChangeover)
        return {mass, c.MassMult * mass + c.MassOffset, c.DCMult * mass + c.DCOffset};
    return {mass, c.LowMassMult * mass + c.LowMassOffset, c.LowDCMult * mass + c.LowDCOffset};
}

void extend(TDacTable& table, const DacCoefficients& c) {
    const int n = table.count();
    // The extrapolated row is added only for more than two rows. After it, rows follow in 20 amu
    // steps until one reaches 300, so a table ending at 200 gains rows at 220, 240, 260, 280 and
    // 300. An empty table stays empty.
    if (n > 2) table.rows.push_back(extrapolated(table.rows[n - 2], table.rows[n - 1]));
    refuseOverflow(table);
    while (!table.rows.empty() && table.rows.back().mass < kExtendUpTo) {
        table.rows.push_back(fromCoefficients(table.rows.back().mass + kExtensionStep, c));
        refuseOverflow(table);
    }
}

} // namespace

std::optional<LineFit> fitLine(const std::vector<double>& x, const std::vector<double>& y) {
    const std::size_t n = std::min(x.size(), y.size());
    if (n < 2) return std::nullopt;
    double meanX = 0, meanY = 0;
    for (std::size_t i = 0; i < n; ++i) {
        meanX += x[i];
        meanY += y[i];
    }
    meanX /= double(n);
    meanY /= double(n);
    double sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sxx += (x[i] - meanX) * (x[i] - meanX);
        sxy += (x[i] - meanX) * (y[i] - meanY);
    }
    if (sxx == 0) return std::nullopt;
    // The slope is Sxy/Sxx and the line passes through the means: the points (0,1) and (2,5) give
    // slope 2 and intercept 1.
    const LineFit fit{sxy / sxx, meanY - sxy / sxx * meanX};
    if (!std::isfinite(fit.slope) || !std::isfinite(fit.intercept)) return std::nullopt;
    return fit;
}

TDacTable ParseDacTable(const QString& text, DacTableRange range, DacCoefficients& coefficients) {
    TDacTable table = readRows(text);
    // Working on a copy means a TarnError from extending leaves the caller's coefficients
    // untouched; the extension already uses the newly fitted values.
    DacCoefficients fitted = coefficients;
    if (table.count() >= 2) fitCoefficients(table, range, fitted);
    extend(table, fitted);
    coefficients = fitted;
    return table;
}
