// Text as a gain alignment (SET GAIN_DSP_ALIGNMENT): the entries it holds, the table they fill,
// lookups in that table and its memo.
#include "FuzzSupport.h"
#include "measure/GainAlignment.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace {

// When the parse is refused, the vector stays empty and these checks pass at once.
void checkEntries(const std::vector<GainAlignmentEntry>& entries) {
    for (const GainAlignmentEntry& entry : entries) {
        FUZZ_EXPECT(entry.gain <= 3);
        FUZZ_EXPECT(entry.dspGain <= 4);
        FUZZ_EXPECT(std::isfinite(entry.multiplier) && std::isfinite(entry.offset));
    }
}

void fillTable(const QString& text, const std::vector<GainAlignmentEntry>& entries, bool read) {
    TGainAlignment table;
    // An entry set before loading shows whether load clears old state: after a refusal the count
    // must be zero, so this entry must be gone too.
    table.setEntry({500, 2, 3, 2, 0});
    const bool loaded = refusedOrDone([&] { table.load(text); });
    // Loading into the table and parsing the text alone must agree on whether the text is refused.
    FUZZ_EXPECT(loaded == read);
    // A refused text leaves nothing of itself.
    if (!loaded) FUZZ_EXPECT(table.count() == 0);
    // The table may hold fewer entries than were parsed but never more, so the entry set before
    // loading must not survive.
    FUZZ_EXPECT(table.count() <= int(entries.size()));
    for (const GainAlignmentEntry& entry : entries) {
        // Every parsed entry must be found again by its own setting.
        FUZZ_EXPECT(table.findAlignment(entry.setting()) != nullptr);
        table.alignValue(entry.setting(), 1000);
        // A sem shifted by 7 and a negative value make lookups that need not hit any entry.
        table.alignValue({entry.sem + 7, entry.gain, entry.dspGain}, -1);
    }
    // A default setting, which no entry need match.
    table.alignValue({}, 5);
    table.memoText();
    // Five columns for each row.
    for (int i = 0; i < table.count(); ++i)
        for (int column = 0; column < 5; ++column)
            table.columnText(i, column);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromLatin1(reinterpret_cast<const char*>(data), qsizetype(size));
    std::vector<GainAlignmentEntry> entries;
    // On refusal the assignment never happens, so entries stays empty.
    const bool read = refusedOrDone([&] { entries = parseGainAlignmentText(text); });
    checkEntries(entries);
    fillTable(text, entries, read);
    return 0;
}
