/*
 * Keeps the last known byte of each of the sixteen head ADC registers, with the text the grid
 * shows now and what it showed before, and formats names, values and the turbo, gain and
 * decimation decoded from the command registers. store and markFailed both move the shown text to
 * the previous column first, so previousDiffers compares the last two displays. DataRatePanel
 * holds the data-rate page's choices, clamps them, and builds the sample-rate text and the SET TGD
 * command.
 */
#include "measure/AdcRegisters.h"

#include "commands/TurboGainDecimation.h"
#include "formats/TextFormat.h"

#include <QStringList>
#include <algorithm>

namespace {
// Writes the bits from most significant down, adding two spaces after each digit count listed, so
// 0x24 with {3, 6} gives "001  001  00".
QString binaryDigits(quint8 value, std::initializer_list<int> splitsAfter) {
    QString digits;
    for (int bit = 7; bit >= 0; --bit) {
        digits += (value >> bit) & 1 ? QLatin1Char('1') : QLatin1Char('0');
        const int written = 8 - bit;
        if (std::find(splitsAfter.begin(), splitsAfter.end(), written) != splitsAfter.end())
            digits += QStringLiteral("  ");
    }
    return digits;
}
} // namespace

QString TAdcRegisters::name(int reg) {
    static const QStringList names{"0: Data Output 2 (MSB)",
                                   "1: Data Output 1",
                                   "2: Data Output 0 (LSB)",
                                   "3: unused",
                                   "4: Com byte 3",
                                   "5: Com Byte 2 (AAA GGG 00)",
                                   "6: Com Byte 1 (TTT DDDDD)",
                                   "7: Com Byte 0 (decimation LSB)",
                                   "8: Offset Cal 2",
                                   "9: Offset Cal 1",
                                   "A: Offset Cal 0",
                                   "B: unused ",
                                   "C: FS Cal Byte 2",
                                   "D: FS Cal Byte 1",
                                   "E: FS Cal Byte 0",
                                   "F: unused"};
    // Any register outside 0..15 gets an empty name.
    return inRange(reg) ? names.at(reg) : QString();
}

bool TAdcRegisters::isReadable(int reg) {
    // Registers 3, 11 and 15 are the ones the names list as unused.
    return inRange(reg) && reg != 3 && reg != 11 && reg != 15;
}

QString TAdcRegisters::valueText(int reg, quint8 value) {
    const QString hex = formatText(QStringLiteral("%02X"), {qint64(value)});
    // Register 6 splits after three bits, register 5 after three and six; others are shown
    // unsplit.
    if (reg == 6) return hex + QStringLiteral("   ") + binaryDigits(value, {3});
    if (reg == 5) return hex + QStringLiteral("   ") + binaryDigits(value, {3, 6});
    return hex + QStringLiteral("   ") + binaryDigits(value, {});
}

quint8 TAdcRegisters::value(int reg) const {
    return inRange(reg) ? values[std::size_t(reg)] : 0;
}

void TAdcRegisters::store(int reg, quint8 value) {
    if (!inRange(reg)) return;
    const auto i = std::size_t(reg);
    values[i] = value;
    // The old shown text moves to the previous column before the new text replaces it.
    previous[i] = shown[i];
    shown[i] = valueText(reg, value);
}

void TAdcRegisters::markFailed(int reg, const QString& failedText) {
    if (!inRange(reg)) return;
    // The stored byte is left unchanged; only the displayed text changes.
    previous[std::size_t(reg)] = shown[std::size_t(reg)];
    shown[std::size_t(reg)] = failedText;
}

QString TAdcRegisters::shownText(int reg) const {
    return inRange(reg) ? shown[std::size_t(reg)] : QString();
}

QString TAdcRegisters::previousText(int reg) const {
    return inRange(reg) ? previous[std::size_t(reg)] : QString();
}

bool TAdcRegisters::previousDiffers(int reg) const {
    return shownText(reg) != previousText(reg);
}

QString TAdcRegisters::tgdText() const {
    // The top three bits of register 6 give the turbo exponent: 0x80 gives 4, so turbo 16.
    const int turbo = 1 << (values[6] >> 5);
    // Bits 2 to 4 of register 5 give the gain exponent: 0x24 gives 1, so gain 2.
    const int gain = 1 << ((values[5] >> 2) & 0x07);
    // Thirteen bits: the low five of register 6 above the eight of register 7, so 0x83 and 0xE8
    // give 1000.
    const int decimation = (values[6] & 0x1F) * 256 + values[7];
    return formatText(QStringLiteral("Turbo = %dx\r\rGain = %dx\r\rDecimation = %d"),
                      {qint64(turbo), qint64(gain), qint64(decimation)});
}

void DataRatePanel::setTurboIndex(int index) {
    turboIndex = std::clamp(index, 0, 4);
    // The gain index is moved so the two add to 4: turbo 4 sets gain 0, turbo 1 sets gain 3.
    gainIndex = 4 - turboIndex;
}

void DataRatePanel::setGainIndex(int index) {
    gainIndex = std::clamp(index, 0, 4);
}

void DataRatePanel::setDecimation(int value) {
    decimation = std::clamp(value, 19, 8000);
}

QString DataRatePanel::sampleRateText() const {
    // The turbo factor is 2 to the index, so index 4 passes 16.
    return formatText(QStringLiteral("%0.2fHz"), {adcSampleRate(1 << turboIndex, decimation)});
}

QString DataRatePanel::commandText() const {
    // The command carries the indexes, not the turbo and gain factors.
    return formatText(QStringLiteral("SET TGD %d %d %d"),
                      {qint64(turboIndex), qint64(gainIndex), qint64(decimation)});
}
