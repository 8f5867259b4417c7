/*
 * Loads a spectrum of "mass,intensity" lines from a size-capped file and turns a requested mass
 * into a simulated electrometer reading. loadIfEmpty reads the bytes, parse splits them into
 * peaks, and setPeaks sorts them by mass and records the largest intensity, which fullScale later
 * hands to virtualReadingInUnits. simulatedReading takes the nearest peak within the tolerance,
 * scales it by the gain range, adds noise, applies a floor and, while a trend runs, a slow
 * periodic modulation. All randomness comes through a RandomSource, so the noise can be replaced.
 */
#include "link/VirtualPeakTable.h"

#include "base/Folders.h"
#include "base/TarnError.h"
#include "formats/NumberFormat.h"
#include "formats/TextFormat.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

RandomSource systemRandomSource() {
    // QRandomGenerator::generateDouble gives values in [0, 1), which is the range RandomSource
    // promises.
    return [] { return QRandomGenerator::global()->generateDouble(); };
}

namespace {

// A field quoted in an error message: short and printable, whatever the file held.
QString quotedField(const QString& field) {
    constexpr int maxShown = 40;
    QString shown = field.left(maxShown);
    for (QChar& c : shown)
        if (!c.isPrint()) c = QLatin1Char('?');
    // A 50-character field shows its first 40 characters followed by "...".
    return field.size() > maxShown ? shown + QStringLiteral("...") : shown;
}

double parseField(const QString& field, int lineNumber, const QString& fileName) {
    const std::optional<double> value = parseFloat(field);
    if (value) return *value;
    // The message carries the quoted field, a blank line and the 1-based line number counted by
    // parse.
    throw TarnError(QStringLiteral("LocalStrToFloat failed for ") + quotedField(field) +
                    QStringLiteral("\r\n\r\n") +
                    formatText(QStringLiteral("Line %d of %s: not a valid number"),
                               {qint64(lineNumber), fileName}));
}

QByteArray readCapped(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw TarnError(QStringLiteral("Unable to read %1: %2").arg(name, file.errorString()));
    // Reading one byte past the limit tells a too large file also where size() cannot.
    QByteArray bytes = file.read(VirtualPeakTable::maxFileBytes + 1);
    // A file of exactly maxFileBytes still passes; one more byte is refused.
    if (bytes.size() > VirtualPeakTable::maxFileBytes)
        throw TarnError(formatText(QStringLiteral("%s is larger than %d bytes"),
                                   {name, qint64(VirtualPeakTable::maxFileBytes)}));
    return bytes;
}

double gainScale(int gainIndex) {
    static constexpr std::array<double, 4> scales{1000, 100, 10, 1};
    // Index 0 scales by 1000 and index 3 by 1; indexes out of range are clamped, so -1 acts as 0
    // and 7 acts as 3.
    return scales[std::clamp(gainIndex, 0, int(scales.size()) - 1)];
}

double withNoise(double value, const RandomSource& random) {
    // The factor lies in [0.99, 1.01); a random value of 0.5 leaves the value unchanged.
    return value * (0.99 + 0.02 * random());
}

double trendFactor(double nowDays) {
    // Days become whole milliseconds so that the phase repeats every 20000 ms.
    const auto wholeMs = qint64(std::floor(nowDays * 86400000.0));
    const double t = double(wholeMs % 20000);
    // The factor swings between 0.7 and 1.1; t = 5000 is near a quarter period, giving about 1.1.
    return 0.9 + 0.2 * std::sin(t * 2 * std::numbers::pi / 19999);
}

} // namespace

QString VirtualPeakTable::defaultPath() {
    return Folders::programFile(QStringLiteral("virtualscan.csv"));
}

void VirtualPeakTable::loadIfEmpty(const QString& path) {
    // A table already filled, by a load or by setPeaks, is kept as it is and the file is not read.
    if (!isEmpty()) return;
    const QString name = QFileInfo(path).fileName();
    if (!QFileInfo::exists(path)) throw TarnError(QStringLiteral("Unable to locate ") + name);
    // parse throws before setPeaks runs, so a bad file leaves the table empty.
    setPeaks(parse(readCapped(path), name));
}

std::vector<VirtualPeak> VirtualPeakTable::parse(const QByteArray& text, const QString& fileName) {
    QByteArrayView rest(text);
    // A leading UTF-8 byte order mark is skipped so the first mass still parses.
    if (rest.startsWith("\xEF\xBB\xBF")) rest = rest.sliced(3);
    std::vector<VirtualPeak> peaks;
    // Blank lines are counted too, so the numbers in messages match the file's lines.
    for (int lineNumber = 1; !rest.isEmpty(); ++lineNumber) {
        const qsizetype end = rest.indexOf('\n');
        // trimmed also strips the '\r' of CRLF line ends.
        const QString line = QString::fromLatin1(end < 0 ? rest : rest.first(end)).trimmed();
        // A last line without '\n' takes the rest of the text and ends the loop.
        rest = end < 0 ? QByteArrayView() : rest.sliced(end + 1);
        if (line.isEmpty()) continue;
        // Only the first comma splits the line; with no comma the intensity field is empty.
        const qsizetype comma = line.indexOf(QLatin1Char(','));
        const QString massField = comma < 0 ? line : line.left(comma);
        const QString intensityField = comma < 0 ? QString() : line.mid(comma + 1);
        peaks.push_back({parseField(massField, lineNumber, fileName),
                         parseField(intensityField, lineNumber, fileName)});
    }
    // A file holding only blank lines is refused as well.
    if (peaks.empty()) throw TarnError(fileName + QStringLiteral(" holds no peaks"));
    return peaks;
}

void VirtualPeakTable::setPeaks(std::vector<VirtualPeak> peaks) {
    // Being stable, the sort keeps file order among equal masses, so nearestPeak returns the first
    // listed of them.
    std::stable_sort(peaks.begin(), peaks.end(),
                     [](const VirtualPeak& a, const VirtualPeak& b) { return a.mass < b.mass; });
    table = std::move(peaks);
    largest.reset();
    for (const VirtualPeak& peak : table)
        largest = largest ? std::max(*largest, peak.intensity) : peak.intensity;
}

std::optional<VirtualPeak> VirtualPeakTable::nearestPeak(double mass) const {
    if (table.empty()) return std::nullopt;
    // above is the first peak whose mass is not below the request.
    const auto above = std::lower_bound(table.begin(), table.end(), mass,
                                        [](const VirtualPeak& p, double m) { return p.mass < m; });
    // When every peak lies below the request, the last one is the candidate.
    auto best = above == table.end() ? std::prev(above) : above;
    if (above != table.begin() &&
        std::abs(std::prev(above)->mass - mass) <= std::abs(best->mass - mass))
        best = std::prev(above);
    // A typed 28.1 lies 0.1000000000000014 from 28.0 in binary; it still counts as 0.1 away.
    constexpr double roundingSlack = 1e-9;
    if (std::abs(best->mass - mass) > tolerance + roundingSlack) return std::nullopt;
    return *best;
}

double simulatedReading(const VirtualPeakTable& table, const ReadingConditions& conditions,
                        const RandomSource& random) {
    const std::optional<VirtualPeak> peak = table.nearestPeak(conditions.mass);
    // With no peak in reach the value is 0, which noise leaves at 0 until the floor lifts it.
    double value = peak ? peak->intensity : 0.0;
    value = withNoise(value * gainScale(conditions.gainIndex), random);
    value = std::max(value, kVirtualReadingFloor);
    // Trend scaling and its second noise come after the floor.
    if (conditions.trend) value = withNoise(value * trendFactor(conditions.nowDays), random);
    return value;
}

std::optional<double> virtualReadingInUnits(double reading, ReadingUnits units,
                                            std::optional<double> fullScale) {
    // Readings of 1 or more are returned unchanged in every unit.
    if (reading >= 1) return reading;
    const bool relative = units == ReadingUnits::Percentage || units == ReadingUnits::Volts ||
                          units == ReadingUnits::Raw;
    // Percentage, volts and raw divide by the full scale, so they need a positive one.
    if (relative && (!fullScale || *fullScale <= 0)) return std::nullopt;
    switch (units) {
    case ReadingUnits::Percentage:
        // A reading equal to half the full scale gives 50.
        return reading * 100 / *fullScale;
    case ReadingUnits::Volts:
        // A reading equal to the full scale gives 20.
        return reading / *fullScale * 20;
    case ReadingUnits::Raw:
        // A reading of 0 gives 8388608; a reading equal to the full scale gives 16777216, clamped
        // to 16777215.
        return std::min(reading / *fullScale * 8388608 + 8388608, kAdcFullScale);
    case ReadingUnits::Amps:
        return reading * 1000;
    case ReadingUnits::Pressure:
        return reading;
    }
    // A value outside the enumerators returns the reading as it is.
    return reading;
}
