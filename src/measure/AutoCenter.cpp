/*
 * Keeps found centres sorted by nominal mass, matching within Tolerance and, when full, removing
 * the one with the smallest time, and drives the walk that finds a centre. start must precede
 * take; each take says whether to add a table row and where to read next, and clears active once
 * the walk ends.
 */
#include "measure/AutoCenter.h"

#include "formats/NumberFormat.h"

#include <algorithm>
#include <cmath>
#include <limits>

TAutoCenteredMasses::TAutoCenteredMasses() {
    records.reserve(10);
}

std::vector<TAutoCenteredMass>::const_iterator
TAutoCenteredMasses::lowerBound(double nominal) const {
    return std::lower_bound(
        records.begin(), records.end(), nominal - Tolerance,
        [](const TAutoCenteredMass& record, double mass) { return record.nominal <= mass; });
}

const TAutoCenteredMass* TAutoCenteredMasses::find(double nominal) const {
    const auto it = lowerBound(nominal);
    // Masses exactly Tolerance apart do not match.
    if (it == records.end() || std::abs(it->nominal - nominal) >= Tolerance) return nullptr;
    return &*it;
}

void TAutoCenteredMasses::store(const TAutoCenteredMass& record) {
    const auto found = lowerBound(record.nominal);
    if (found != records.end() && std::abs(found->nominal - record.nominal) < Tolerance) {
        records[std::size_t(found - records.begin())] = record;
        return;
    }
    if (count() >= MaxRecords) dropOldest();
    // The search is repeated because dropOldest may have erased elements and moved the others.
    records.insert(records.begin() + (lowerBound(record.nominal) - records.cbegin()), record);
}

void TAutoCenteredMasses::dropOldest() {
    const auto oldest = std::min_element(
        records.begin(), records.end(),
        [](const TAutoCenteredMass& a, const TAutoCenteredMass& b) { return a.time < b.time; });
    records.erase(oldest);
}

void AutocenterScan::start(double currentMass) {
    active = true;
    // The nominal is currentMass rounded by roundHalfEven; the limits lie 0.25 either side of it.
    nominal = int(roundHalfEven(currentMass));
    lowProbe = highProbe = currentMass;
    lowLimit = nominal - Reach;
    highLimit = nominal + Reach;
    bestMass = currentMass;
    // The first reading of the walk is always the best so far, whatever its sign.
    bestValue = std::numeric_limits<double>::lowest();
    valueAtNominal = 0;
}

AutocenterScan::Step AutocenterScan::take(double currentMass, double average) {
    Step step;
    const bool atNominal = std::abs(currentMass - nominal) < Same;
    if (atNominal) valueAtNominal = average;
    // The reading at the nominal mass always becomes the best, even if lower.
    if (atNominal || average > bestValue) {
        bestMass = currentMass;
        bestValue = average;
        step.addTableRow = true;
    }
    if (std::abs(bestMass - lowProbe) < Same && lowProbe > lowLimit + Same) {
        lowProbe = currentMass - ProbeStep;
        // While the best is the lowest probe, steps down by 0.05: from 28.0 to 27.95, 27.90 and on
        // until the reading stops growing or the 27.75 limit is reached.
        return {true, true, lowProbe};
    }
    if (std::abs(bestMass - highProbe) < Same && highProbe < highLimit - Same) {
        // The upward walk starts no lower than the nominal mass, so from 28.0 the first probe is
        // 28.05.
        highProbe = std::max(double(nominal), currentMass) + ProbeStep;
        return {true, true, highProbe};
    }
    active = false;
    if (std::abs(bestMass - lowLimit) < Same || std::abs(bestMass - highLimit) < Same) {
        bestMass = nominal;
        // A best reading at either limit means no peak inside the range, so the nominal mass and
        // its reading are used.
        bestValue = valueAtNominal;
    }
    return step;
}
