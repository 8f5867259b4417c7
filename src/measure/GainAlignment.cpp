/*
 * Reads gain alignment texts and keeps their entries in a list holding at most one entry per SEM,
 * gain and DSP gain setting. It maps a raw value at a setting through that entry's multiplier and
 * offset. parseGainAlignmentText splits the text into lines and each non-blank line into five
 * words, throwing TarnError with the line number on the first bad word. load empties the list
 * first and then sets each entry in turn, so a later line for the same setting replaces an earlier
 * one. alignValue caches the entry it last used in a mutable pointer, which clearEntries and
 * freeItem drop when that entry goes.
 */
#include "measure/GainAlignment.h"

#include "base/TarnError.h"
#include "formats/NumberFormat.h"
#include "formats/TextFormat.h"
#include "measure/AmpGain.h"

#include <QRegularExpression>
#include <cmath>
#include <cstdlib>

namespace {
// Highest DSP gain index accepted by dspGainOf.
constexpr int maxDspGain = 4;

// Prefixes "Gain alignment line N: " and fills the format's %s with the offending word or line.
TarnError lineError(int line, const QString& format, const QString& word) {
    return TarnError(
        formatText(QStringLiteral("Gain alignment line %d: ") + format, {qint64(line), word}));
}

// A word not starting with T gives SEM 0, as the memo's "F" does. A bare "T" gives 1000. Otherwise
// the volts are rounded half to even, so the range -0.5 to below 65535.5 keeps the result within
// quint16. For example, "T-0.4" gives 0 and "T1500" gives 1500.
quint16 semOf(const QString& word, int line) {
    if (!word.startsWith(QLatin1Char('T'))) return 0;
    const QString volts = word.mid(1);
    if (volts.isEmpty()) return 1000;
    const std::optional<double> value = parseFloat(volts);
    if (!value) throw lineError(line, QStringLiteral("SEM voltage \"%s\" is not a number"), word);
    if (*value < -0.5 || *value >= 65535.5)
        throw lineError(line, QStringLiteral("SEM voltage \"%s\" is not within 0 to 65535"), word);
    return quint16(roundHalfEven(*value));
}

// Only gain names known to AmpGain are accepted. Any other name throws with the list of valid
// names.
quint8 gainOf(const QString& word, int line) {
    const int index = AmpGain::indexOf(word);
    if (index == AmpGain::none)
        throw lineError(
            line, QStringLiteral("unknown amplifier gain \"%s\" (100G, 10G, 1G or 100M)"), word);
    return quint8(index);
}

// Accepts only whole numbers from 0 to maxDspGain, so a value such as "2.5" or "5" throws.
quint8 dspGainOf(const QString& word, int line) {
    const std::optional<qint64> value = parseInteger(word);
    if (!value || *value < 0 || *value > maxDspGain)
        throw lineError(line, QStringLiteral("DSP gain \"%s\" is not a whole number from 0 to 4"),
                        word);
    return quint8(*value);
}

// Infinite and NaN values are rejected along with text that is not a number.
double numberOf(const QString& word, int line, const char* what) {
    const std::optional<double> value = parseFloat(word);
    if (!value || !std::isfinite(*value))
        throw lineError(line, QLatin1String(what) + QStringLiteral(" \"%s\" is not a number"),
                        word);
    return *value;
}

// Words are separated by spaces or tabs. Words after the fifth are ignored, and fewer than five
// throws with the whole line.
GainAlignmentEntry entryOf(const QString& line, int number) {
    static const QRegularExpression blanks(QStringLiteral("[ \\t]+"));
    const QStringList words = line.split(blanks, Qt::SkipEmptyParts);
    if (words.size() < 5)
        throw lineError(number,
                        QStringLiteral("\"%s\" needs five words: SEM, gain, DSP gain, multiplier, "
                                       "offset"),
                        line);
    return {semOf(words[0], number), gainOf(words[1], number), dspGainOf(words[2], number),
            numberOf(words[3], number, "multiplier"), numberOf(words[4], number, "offset")};
}

// The reverse of semOf for the memo: SEM 0 becomes "F" and 1000 becomes "T1000".
QString semWord(quint16 sem) {
    return sem == 0 ? QStringLiteral("F") : formatText(QStringLiteral("T%d"), {qint64(sem)});
}
} // namespace

// Empty or all-blank text gives no entries. Because the text is trimmed first, line numbers count
// from its first non-blank line and include the blank lines after it.
std::vector<GainAlignmentEntry> parseGainAlignmentText(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return {};
    if (!trimmed.startsWith(QLatin1Char('F')) && !trimmed.startsWith(QLatin1Char('T')))
        throw TarnError(QStringLiteral("Gain alignment text must begin with F or T"));
    static const QRegularExpression lineBreak(QStringLiteral("\\r\\n|\\r|\\n"));
    const QStringList lines = trimmed.split(lineBreak);
    std::vector<GainAlignmentEntry> entries;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        if (!line.isEmpty()) entries.push_back(entryOf(line, int(i + 1)));
    }
    return entries;
}

TGainAlignment::TGainAlignment(QObject* parent)
    : TAdvancedList(true, parent) {
    // The titles follow columnText's columns 0 to 4.
    setFieldTitles(QStringLiteral("SEM,Gain,DSP Gain,Multiplier,Offset"));
}

// Exact match only; nearestAlignment does the SEM-tolerant search.
const TGainAlignmentItem* TGainAlignment::findAlignment(const GainSetting& setting) const {
    for (int i = 0; i < count(); ++i)
        if (entryAt(i)->data.setting() == setting) return entryAt(i);
    return nullptr;
}

const TGainAlignmentItem* TGainAlignment::nearestAlignment(const GainSetting& setting) const {
    if (setting.isReference()) return nullptr;
    const TGainAlignmentItem* candidate = nullptr;
    for (int i = 0; i < count(); ++i) {
        const TGainAlignmentItem* item = entryAt(i);
        if (item->data.gain != setting.gain || item->data.dspGain != setting.dspGain) continue;
        const int distance = std::abs(item->data.sem - setting.sem);
        // The strict comparison keeps the first entry on a tie. For SEMs 900 and 1100 asked at
        // 1000, the 900 entry wins.
        if (!candidate || distance < std::abs(candidate->data.sem - setting.sem)) candidate = item;
        // An exact SEM cannot be beaten, so the search stops there.
        if (candidate->data.sem == setting.sem) return candidate;
    }
    return candidate;
}

GainAlignedValue TGainAlignment::alignValue(const GainSetting& setting, double raw) const {
    // The remembered entry may be the reference's own, found for a nearby SEM; the reference
    // itself is never aligned.
    if (setting.isReference()) return {raw, false};
    // The cache is reused only when its setting equals the request exactly. After a nearest match
    // on another SEM, the search is repeated on every call.
    if (!remembered || remembered->data.setting() != setting)
        remembered = nearestAlignment(setting);
    if (!remembered) return {raw, false};
    // For example, multiplier 2, offset 0.5 and raw 10 give 20.5, with found set to true.
    return {remembered->data.multiplier * raw + remembered->data.offset, true};
}

// An update in place keeps the item's address, so a cached pointer to it stays valid, and it
// signals the change itself.
void TGainAlignment::setEntry(const GainAlignmentEntry& entry) {
    for (int i = 0; i < count(); ++i) {
        auto* item = static_cast<TGainAlignmentItem*>(itemAt(i));
        if (item->data.setting() != entry.setting()) continue;
        item->data = entry;
        signalChange();
        return;
    }
    addItem(new TGainAlignmentItem(entry));
}

void TGainAlignment::clearEntries() {
    clear();
    // The cache would otherwise point into the cleared list.
    remembered = nullptr;
}

void TGainAlignment::load(const QString& text) {
    clearEntries();
    for (const GainAlignmentEntry& entry : parseGainAlignmentText(text))
        setEntry(entry);
}

// One line per entry, with the offset after a tab and CRLF line ends. Entries whose multiplier is
// exactly 1 are left out, except the reference's.
QString TGainAlignment::memoText() const {
    QString memo;
    for (int i = 0; i < count(); ++i) {
        const GainAlignmentEntry& e = entryAt(i)->data;
        if (e.multiplier == 1 && !e.setting().isReference()) continue;
        memo += formatText(
            QStringLiteral("%s %s %d %0.8e\t%0.8e\r\n"),
            {semWord(e.sem), AmpGain::name(e.gain), qint64(e.dspGain), e.multiplier, e.offset});
    }
    return memo;
}

// Column 0 prints the SEM as a number, unlike the memo's F/T form.
QString TGainAlignment::columnText(int index, int column) const {
    const GainAlignmentEntry& e = entryAt(index)->data;
    switch (column) {
    case 0:
        return formatText(QStringLiteral("%d"), {qint64(e.sem)});
    case 1:
        return AmpGain::name(e.gain);
    case 2:
        return formatText(QStringLiteral("%d"), {qint64(e.dspGain)});
    case 3:
        return formatGeneral(e.multiplier);
    case 4:
        return formatGeneral(e.offset);
    default:
        return {};
    }
}

void TGainAlignment::freeItem(int index) {
    // The cache is dropped before the base class frees the item it may point to.
    if (rawItem(index) == remembered) remembered = nullptr;
    TAdvancedList::freeItem(index);
}
