// The FAT model: geometry, the two image forms, free space, the listings, and hostile images that
// must be refused rather than followed.
#include "headfs/Fat.h"
#include "base/Clock.h"
#include "base/TarnError.h"

#include <QtEndian>
#include <cstring>
#include <gtest/gtest.h>

namespace {
// Fixed clock value used as "now" in every test here; entries added or loaded without a date take
// it.
constexpr double kDay = 46000.25; // 12/9/2025 6:00:00 AM

// Installs a manual clock for each test so the model's timestamps are predictable, and removes it
// afterwards so later tests see the real clock.
class FatTest : public ::testing::Test {
protected:
    FatTest() { Clock::install(&clock); }
    ~FatTest() override { Clock::install(nullptr); }

    // Adds an entry marked as already on the head at a chosen first sector, leaving the free chain
    // aside.
    TFatEntry* add(const QString& name, int size, int firstSector) {
        TFatEntry* entry = fat.AddEntry(name, size);
        entry->FirstSector = firstSector;
        entry->OnHead = true;
        return entry;
    }

    ManualClock clock{kDay};
    TFat fat;
};

// A pointer in the byte form the model writes; the round-trip test shows it takes two bytes.
QByteArray word(int value) {
    return TFat::PointerBytes(value);
}

// A header segment: the next pointer, then the image's first bytes.
QByteArray header(const QByteArray& magic, int segment, int sector, int count, int firstFree,
                  int version = 2) {
    // The two-byte next pointer, then magic, segment size, sector size, sector count and first
    // free; only the current form adds a version.
    QByteArray bytes =
        word(225) + magic + char(segment) + char(sector) + word(count) + word(firstFree);
    if (magic == "TFT2") bytes += word(version);
    // Pads with zero bytes up to 16; leftJustified does not cut a longer value.
    return bytes.leftJustified(16, '\0');
}

// The date as the raw bits of an 8-byte double in little-endian order.
QByteArray dateBytes(double date) {
    quint64 bits = 0;
    std::memcpy(&bits, &date, 8);
    QByteArray bytes(8, '\0');
    qToLittleEndian(bits, bytes.data());
    return bytes;
}

// One entry: first sector and size words, the name with its closing zero byte, then the date
// unless the entry is of the older, undated form.
QByteArray entryBytes(int first, int size, const QByteArray& name, bool dated = true) {
    return word(first) + word(size) + name + '\0' + (dated ? dateBytes(kDay - 1) : QByteArray());
}

TEST_F(FatTest, ClearGivesTheDefaultGeometry) {
    fat.SectorSize = 64;
    fat.FatAddress = 0x6000;
    add("a.txt", 10, 3);
    // Clear empties the table and restores the default geometry but leaves the FAT address as it
    // was.
    fat.Clear();
    EXPECT_EQ(fat.count(), 0);
    EXPECT_EQ(fat.SectorSize, 128);
    EXPECT_EQ(fat.SegmentSize, 16);
    // 126 is the 128-byte sector less one 2-byte word, and 128 / 16 gives the 8 segments per
    // sector.
    EXPECT_EQ(fat.PayloadSize, 126);
    EXPECT_EQ(fat.SegmentsPerSector, 8);
    EXPECT_EQ(fat.SectorCount, 208);
    EXPECT_EQ(fat.Loaded, 0);
    EXPECT_EQ(fat.FatAddress, 0x6000) << "kept by Clear";
    EXPECT_EQ(fat.MaxSector, 256);
}

TEST_F(FatTest, FreeSpaceCountsWholeSectors) {
    add("settings\\settings.xml", 300, 0);
    // 300 bytes at 126 per sector need 3 of the 208 sectors, leaving 205; free bytes count whole
    // sectors at 128, so 205 × 128 = 26240.
    EXPECT_EQ(fat.FreeSectors(), 205);
    EXPECT_EQ(fat.FreeBytes(), 26240);
    add("b", 126, 3);
    add("c", 127, 4);
    // 126 bytes fill exactly one sector and 127 bytes need two, so three more are taken: 202 free.
    EXPECT_EQ(fat.FreeSectors(), 205 - 1 - 2);
}

// Find ignores case; its second argument skips entries not yet marked as on the head.
TEST_F(FatTest, FindIgnoresCaseAndCanSkipEntriesNotYetOnHead) {
    TFatEntry* written = fat.AddEntry("Test\\A.TXT", 5);
    EXPECT_EQ(fat.Find("test\\a.txt", false), written);
    EXPECT_EQ(fat.Find("test\\a.txt", true), nullptr);
    fat.MarkOnHead("TEST\\a.txt");
    EXPECT_EQ(fat.Find("test\\a.txt", true), written);
    EXPECT_EQ(fat.Find("other", false), nullptr);
}

// A new entry starts at the current first free sector, is not on the head, and is dated with the
// clock's now.
TEST_F(FatTest, AddEntryStartsAtTheFreeChainNow) {
    fat.FirstFree = 17;
    const TFatEntry* entry = fat.AddEntry("x", 40);
    EXPECT_EQ(entry->FirstSector, 17);
    EXPECT_EQ(entry->Size, 40);
    EXPECT_FALSE(entry->OnHead);
    EXPECT_DOUBLE_EQ(entry->Date, kDay);
}

TEST_F(FatTest, ListingsFollowTheFolder) {
    add("settings\\settings.xml", 300, 0);
    add("top.txt", 20, 3);
    add("settings\\deep\\x.txt", 20, 4);

    // The full table has tab-separated columns; its last line gives the free totals for 203
    // sectors (300 bytes take 3, each 20-byte file 1), 203 × 128 = 25984, with first free 0 since
    // it was never set.
    const QString all = fat.ListTable("");
    EXPECT_TRUE(
        all.startsWith("File name\tFile size\tFirst sector\r\nsettings\\settings.xml\t300\t0"));
    EXPECT_TRUE(all.contains("top.txt\t20\t3\r\n"));
    EXPECT_TRUE(
        all.endsWith("-------------\r\n25984 bytes in 203 sectors free, first free sector 0"));
    // A folder's table lists only entries directly in that folder, not those in subfolders or
    // outside it.
    const QString settings = fat.ListTable("settings");
    EXPECT_TRUE(settings.contains("settings\\settings.xml"));
    EXPECT_FALSE(settings.contains("top.txt"));
    EXPECT_FALSE(settings.contains("x.txt"));

    struct Case {
        QString folder;
        QString names;
    };
    // Names come back relative to the folder and only for direct children; case and leading or
    // trailing backslashes in the folder are ignored, and an unknown folder gives an empty text.
    for (const Case& c : {Case{"", "top.txt"}, Case{"\\", "top.txt"},
                          Case{"settings", "settings.xml"}, Case{"SETTINGS\\", "settings.xml"},
                          Case{"\\settings\\deep", "x.txt"}, Case{"none", ""}}) {
        SCOPED_TRACE(c.folder.toStdString());
        EXPECT_EQ(fat.ListNames(c.folder), c.names);
    }
    EXPECT_EQ(fat.ListDetailed("settings"), "settings.xml;300;12/9/2025 6:00:00 AM");
    // With no folder, the detailed listing gives every entry with its full path, three entries
    // separated by two line breaks.
    EXPECT_EQ(fat.ListDetailed("").count("\r\n"), 2) << "every entry, full names";
    EXPECT_TRUE(fat.ListDetailed("").contains("settings\\deep\\x.txt;20;"));
}

TEST_F(FatTest, CurrentImageRoundTrips) {
    TFatEntry* a = add("settings\\settings.xml", 300, 0);
    a->Date = kDay - 3.5;
    add("b.txt", 1, 3);
    fat.FirstFree = 4;
    const QByteArray image = fat.BuildImage();
    // The first 14 bytes are the magic, segment size 16, sector size 128, then four 2-byte words:
    // 208 sectors, first free 4, version 2 and 2 entries; the image ends with one zero byte.
    EXPECT_EQ(image.left(14),
              QByteArray("TFT2") + char(16) + char(128) + word(208) + word(4) + word(2) + word(2));
    EXPECT_EQ(image.right(1), QByteArray(1, '\0'));

    TFat loaded;
    // The header parser expects the leading pointer word before the image's first bytes.
    ASSERT_TRUE(loaded.ParseHeader(word(225) + image.left(14)));
    EXPECT_EQ(loaded.FormatVersion, 2);
    EXPECT_EQ(loaded.FirstFree, 4);
    ASSERT_TRUE(loaded.ParseImage(image));
    // A fully loaded image sets Loaded to 1, an empty one sets 2 and a refused one 0.
    EXPECT_EQ(loaded.Loaded, 1);
    ASSERT_EQ(loaded.count(), 2);
    EXPECT_EQ(loaded.entryAt(0)->Name, "settings\\settings.xml");
    EXPECT_EQ(loaded.entryAt(0)->Size, 300);
    EXPECT_DOUBLE_EQ(loaded.entryAt(0)->Date, kDay - 3.5);
    EXPECT_TRUE(loaded.entryAt(1)->OnHead);
    // Building again from the parsed table gives byte for byte the same image.
    EXPECT_EQ(loaded.BuildImage(), image);
}

TEST_F(FatTest, OlderImageHasNoDatesAndIsWrittenAgainInTheCurrentForm) {
    ASSERT_TRUE(fat.ParseHeader(header("TFAT", 16, 128, 208, 5)));
    EXPECT_EQ(fat.FormatVersion, 0);
    // Takes the older header from magic through first free, with no version, then the entry count,
    // two undated entries and the closing zero byte.
    const QByteArray image = header("TFAT", 16, 128, 208, 5).mid(2, 10) + word(2) +
                             entryBytes(0, 200, "one.txt", false) +
                             entryBytes(2, 10, "dir\\two.txt", false) + '\0';
    ASSERT_TRUE(fat.ParseImage(image));
    ASSERT_EQ(fat.count(), 2);
    EXPECT_EQ(fat.entryAt(1)->Name, "dir\\two.txt");
    // An undated entry takes the clock's time when it is loaded.
    EXPECT_DOUBLE_EQ(fat.entryAt(1)->Date, kDay) << "shown with the time it was loaded";
    const QByteArray rebuilt = fat.BuildImage();
    EXPECT_EQ(rebuilt.left(4), "TFT2");
    // From byte 14 each entry is written again with a date: 4 bytes of words plus "one.txt" and
    // its zero byte make 12, and the 11-character path plus its zero byte makes the 16.
    EXPECT_EQ(rebuilt.mid(14), entryBytes(0, 200, "one.txt").left(4 + 8) + dateBytes(kDay) +
                                   entryBytes(2, 10, "dir\\two.txt").left(4 + 12) +
                                   dateBytes(kDay) + '\0');
}

TEST_F(FatTest, EmptyImageMarksTheFatEmpty) {
    ASSERT_TRUE(fat.ParseHeader(header("TFT2", 16, 128, 208, 0)));
    // An empty image is refused and Loaded becomes 2, unlike the 0 of a broken image.
    EXPECT_FALSE(fat.ParseImage({}));
    EXPECT_EQ(fat.Loaded, 2);
}

TEST_F(FatTest, HeadersThatDescribeNoSuchMemoryAreRefused) {
    // Blank memory and empty input return false without throwing; every case in the list below
    // throws an error whose message starts with the given text.
    EXPECT_FALSE(fat.ParseHeader(QByteArray(16, '\xFF'))) << "blank memory";
    EXPECT_FALSE(fat.ParseHeader({}));
    struct Case {
        const char* what;
        QByteArray bytes;
        QString error;
    };
    const QString geometry = "Invalid FAT geometry";
    for (const Case& c : {
             // The first free sector must lie below the sector count, so 208 of 208 is already
             // outside.
             Case{"first free at the end", header("TFT2", 16, 128, 208, 208),
                  "Invalid first free sector"},
             Case{"first free past the end", header("TFAT", 16, 128, 208, 900),
                  "Invalid first free sector"},
             Case{"cut short", header("TFT2", 16, 128, 208, 0).left(12), "FAT header is cut short"},
             Case{"segment size 0", header("TFT2", 0, 128, 208, 0), geometry},
             Case{"sector size 0", header("TFT2", 16, 0, 208, 0), geometry},
             Case{"sector not whole segments", header("TFT2", 16, 100, 208, 0), geometry},
             Case{"more sectors than the data area", header("TFT2", 16, 128, 300, 0), geometry},
             Case{"no sectors", header("TFT2", 16, 128, 0, 0), geometry},
         }) {
        SCOPED_TRACE(c.what);
        try {
            fat.ParseHeader(c.bytes);
            ADD_FAILURE() << "accepted";
        } catch (const TarnError& error) {
            EXPECT_TRUE(error.message().startsWith(c.error)) << error.message().toStdString();
        }
        // After a refused header the geometry is still the default, so none of the refused figures
        // were kept.
        EXPECT_EQ(fat.SectorSize, 128) << "hostile figures are not kept";
        EXPECT_EQ(fat.SegmentSize, 16);
        EXPECT_EQ(fat.SectorCount, 208);
    }
}

TEST_F(FatTest, ImagesThatCannotBeTrueAreRefusedAndLeaveNothingLoaded) {
    // The header from the magic through the version, 12 bytes; each case adds an entry count and
    // the entries.
    const QByteArray head = header("TFT2", 16, 128, 208, 0).mid(2, 12);
    struct Case {
        const char* what;
        QByteArray image;
        QString error;
    };
    for (const Case& c : {
             // The count of 60000 promises far more entries than the bytes that follow hold.
             Case{"more entries than bytes", head + word(60000) + entryBytes(0, 1, "a"),
                  "FAT image is cut short"},
             Case{"name without its end", head + word(1) + word(0) + word(1) + "abc",
                  "FAT image is cut short"},
             Case{"date cut off", head + word(1) + entryBytes(0, 1, "a").left(9),
                  "FAT image is cut short"},
             Case{"starts outside the data area", head + word(1) + entryBytes(208, 1, "a"),
                  "FAT entry a starts outside the data area"},
             Case{"pointer far outside", head + word(1) + entryBytes(65535, 1, "a"),
                  "FAT entry a starts outside the data area"},
             Case{"more sectors than exist", head + word(1) + entryBytes(0, 65535, "big"),
                  "FAT entry big claims more sectors than exist"},
             Case{"together more sectors than exist",
                  head + word(2) + entryBytes(0, 20000, "a") + entryBytes(1, 20000, "b"),
                  "FAT entries claim more sectors than exist"},
         }) {
        SCOPED_TRACE(c.what);
        // The header is parsed again for each case so every case starts from the same valid
        // header.
        ASSERT_TRUE(fat.ParseHeader(header("TFT2", 16, 128, 208, 0)));
        try {
            fat.ParseImage(c.image);
            ADD_FAILURE() << "accepted";
        } catch (const TarnError& error) {
            EXPECT_EQ(error.message(), c.error);
        }
        // A refused image leaves no entries and Loaded at 0, so nothing half-read remains.
        EXPECT_EQ(fat.Loaded, 0);
        EXPECT_EQ(fat.count(), 0);
    }
}

TEST_F(FatTest, SingleEntryOfTheVirtualInstrument) {
    // Loads one entry directly, as for the virtual instrument; it counts as on the head and the
    // table as loaded.
    fat.LoadSingleEntry("settings\\settings.xml", 0, 1, kDay);
    EXPECT_EQ(fat.Loaded, 1);
    ASSERT_NE(fat.Find("SETTINGS\\SETTINGS.XML", true), nullptr);
    // The entry lies in the settings folder, so the root listing is empty and the folder listing
    // shows it.
    EXPECT_EQ(fat.ListNames(""), "");
    EXPECT_EQ(fat.ListNames("settings"), "settings.xml");
}
} // namespace
