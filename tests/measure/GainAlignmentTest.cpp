// The gain alignment table: lookups and the alignment text of SET GAIN_DSP_ALIGNMENT.
#include "measure/GainAlignment.h"
#include "base/TarnError.h"

#include <gtest/gtest.h>

namespace {
// The index of the 10G gain in AmpGain's order.
constexpr int g10G = 1;

TEST(GainAlignment, NearestAlignmentPrefersTheClosestSemAndTheFirstOnATie) {
    TGainAlignment list;
    list.setEntry({1000, g10G, 4, 2.0, 0});
    list.setEntry({2000, g10G, 4, 3.0, 0});
    list.setEntry({1400, 2, 4, 9.0, 0}); // another gain: never considered
    // Only entries with the same gain and DSP gain compete, and the one with the smallest SEM
    // distance wins. At 1500, both entries lie 500 away, so 1000 is picked as the first one set.
    // 5000 falls back to the farthest entry, 2000.
    const struct {
        int sem;
        int gain;
        int dsp;
        int expectedSem; // -1: none
    } cases[] = {
        {1400, g10G, 4, 1000}, {1600, g10G, 4, 2000}, {1500, g10G, 4, 1000},
        {2000, g10G, 4, 2000}, {0, g10G, 4, -1}, // the reference setting is never looked up
        {1400, g10G, 3, -1},                     // no entry with that DSP gain
        {5000, g10G, 4, 2000}, {1400, 2, 4, 1400},
    };
    for (const auto& c : cases) {
        const TGainAlignmentItem* found = list.nearestAlignment({c.sem, c.gain, c.dsp});
        const int sem = found ? found->data.sem : -1;
        EXPECT_EQ(sem, c.expectedSem) << c.sem << " " << c.gain << " " << c.dsp;
    }
}

TEST(GainAlignment, ReadsTheSemWordGainDspGainMultiplierAndOffset) {
    const struct {
        const char* text;
        GainAlignmentEntry expected;
    } cases[] = {
        {"T 10G 4 2 0.5", {1000, 1, 4, 2, 0.5}},
        {"T1500 1G 3 1.25 -3", {1500, 2, 3, 1.25, -3}},
        {"F 100M 1 4e2 0", {0, 3, 1, 400, 0}},
        {"T1499.5 100G 0 1 0", {1500, 0, 0, 1, 0}}, // volts are rounded, halves to even
        {"\tT\t100M\t2\t1.5\t7   ", {1000, 3, 2, 1.5, 7}},
    };
    for (const auto& c : cases) {
        const std::vector<GainAlignmentEntry> entries = parseGainAlignmentText(c.text);
        ASSERT_EQ(entries.size(), 1u) << c.text;
        EXPECT_EQ(entries.front(), c.expected) << c.text;
    }
}

TEST(GainAlignment, ALaterLineForTheSameSettingReplacesTheEarlierEntryInPlace) {
    TGainAlignment list;
    // Blank lines are skipped, and CR, LF or CRLF each end a line. T1000 10G 4 repeats the first
    // line's setting, so it overwrites entry 0 instead of adding a third entry.
    list.load(QStringLiteral("T 10G 4 2 0\r\n\r\nF 1G 3 5 1\rT1000 10G 4 7 1\n"));
    ASSERT_EQ(list.count(), 2);
    EXPECT_EQ(list.entryAt(0)->data, (GainAlignmentEntry{1000, 1, 4, 7, 1}));
    EXPECT_EQ(list.entryAt(1)->data, (GainAlignmentEntry{0, 2, 3, 5, 1}));
}

// Each text is refused with a TarnError whose message contains the part shown, and the entry set
// beforehand is gone afterwards. A failed load therefore leaves an empty list, and the message
// names the line when it is not the first.
TEST(GainAlignment, RefusesTextsItCannotReadAndKeepsNothingOfThem) {
    const struct {
        const char* text;
        const char* messagePart;
    } cases[] = {
        {"# comment", "must begin with F or T"},
        {"t 10G 4 1 0", "must begin with F or T"},
        {"T 10G 4 1", "needs five words"},
        {"T 10g 4 1 0", "unknown amplifier gain \"10g\""},
        {"T 10G 5 1 0", "DSP gain \"5\""},
        {"T 10G -1 1 0", "DSP gain \"-1\""},
        {"T 10G 4 1,5 0", "multiplier \"1,5\" is not a number"},
        {"T 10G 4 1 x", "offset \"x\" is not a number"},
        {"T70000 10G 4 1 0", "SEM voltage \"T70000\""},
        {"T-3 10G 4 1 0", "SEM voltage \"T-3\""},
        {"TX 10G 4 1 0", "SEM voltage \"TX\" is not a number"},
        {"T 10G 4 1 0\nF 1G 3 1e999 0", "line 2: multiplier"},
    };
    for (const auto& c : cases) {
        TGainAlignment list;
        list.setEntry({500, 2, 3, 2, 0});
        try {
            list.load(QString::fromLatin1(c.text));
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const TarnError& error) {
            EXPECT_TRUE(error.message().contains(QLatin1String(c.messagePart)))
                << c.text << " -> " << error.message().toStdString();
        }
        EXPECT_EQ(list.count(), 0) << c.text;
    }
}

TEST(GainAlignment, AnEmptyTextEmptiesTheList) {
    TGainAlignment list;
    list.setEntry({500, 2, 3, 2, 0});
    // Text of whitespace alone empties the list without an error.
    list.load(QStringLiteral("  \r\n "));
    EXPECT_EQ(list.count(), 0);
}

TEST(GainAlignment, MemoListsEntriesThatChangeAValueAndTheReference) {
    TGainAlignment list;
    list.load(QStringLiteral("F 10G 4 1 0\nT1500 1G 3 2.5 -1e-3\nT 100M 2 1 5\n"));
    // The memo holds the reference line and the T1500 line but not the 100M line with multiplier
    // 1. Values appear in seven-decimal exponent form, with a tab before the offset and CRLF line
    // endings.
    EXPECT_EQ(list.memoText(), QStringLiteral("F 10G 4 1.0000000E+000\t0.0000000E+000\r\n"
                                              "T1500 1G 3 2.5000000E+000\t-1.0000000E-003\r\n"));
}

TEST(GainAlignment, AlignValueUsesTheNearestEntryAndForgetsRemovedOnes) {
    TGainAlignment list;
    list.setEntry({1000, 2, 3, 2, 10});
    // The entry at 1000 V is the nearest for 1200, so 5 becomes 2 x 5 + 10 = 20.
    EXPECT_EQ(list.alignValue({1200, 2, 3}, 5).value, 20);
    EXPECT_TRUE(list.alignValue({1000, 2, 3}, 5).found);
    list.setEntry({1200, 2, 3, 3, 0});
    // The exact entry at 1200 now wins, and 3 x 5 + 0 = 15.
    EXPECT_EQ(list.alignValue({1200, 2, 3}, 5).value, 15);
    list.clearEntries();
    const GainAlignedValue none = list.alignValue({1200, 2, 3}, 5);
    EXPECT_FALSE(none.found);
    EXPECT_EQ(none.value, 5);
}

TEST(GainAlignment, TheReferenceSettingStaysOnTheCommonScale) {
    TGainAlignment list;
    list.setEntry({0, g10G, 4, 2, 1});
    // Found for a nearby SEM, the reference's entry must not then apply to the reference itself.
    EXPECT_TRUE(list.alignValue({100, g10G, 4}, 5).found);
    // At SEM 0 itself no entry is looked up, so 5 comes back unchanged rather than 2 x 5 + 1 = 11.
    const GainAlignedValue reference = list.alignValue({0, g10G, 4}, 5);
    EXPECT_FALSE(reference.found);
    EXPECT_EQ(reference.value, 5);
}
} // namespace
