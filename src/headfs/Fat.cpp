/*
 * Holds a file allocation table as a list of entries that the list owns. ParseHeader reads the
 * geometry from a header segment and must come before ParseImage, which appends the entry table
 * and depends on the FormatVersion the header set. BuildImage writes the table back in the current
 * form, with dates. A malformed figure throws TarnError with the table emptied. The listing
 * methods render the entries as a tab-separated table, as bare names, or as name;size;time lines.
 */
#include "headfs/Fat.h"

#include "base/Clock.h"
#include "base/TarnError.h"
#include "formats/DateTimeFormat.h"
#include "formats/TextFormat.h"

#include <QtEndian>
#include <cstring>
#include <memory>

namespace {
const QByteArray currentMagic = QByteArrayLiteral("TFT2");
const QByteArray olderMagic = QByteArrayLiteral("TFAT");
const QString backslash = QStringLiteral("\\");

// Reads the image front to back; running past its end is the image's fault, not a crash.
class ImageReader {
public:
    ImageReader(const QByteArray& bytes, int start, const char* what)
        : data(bytes)
        , pos(start)
        , shortText(QStringLiteral("%1 is cut short").arg(QLatin1String(what))) {}
    // Throws when fewer than count bytes remain: need(8) with 5 bytes left fails.
    void need(int count) const {
        if (pos + qsizetype(count) > data.size()) throw TarnError(shortText);
    }
    int byte() {
        need(1);
        return quint8(data[pos++]);
    }
    // Two bytes, high byte first: 0x01 0x02 gives 258, the order appendWord writes.
    int word() {
        const int high = byte();
        return high * 256 + byte();
    }
    QString name() {
        // A name runs up to its NUL byte; a name with no NUL before the end counts as a cut-short
        // image.
        const qsizetype end = data.indexOf('\0', pos);
        if (end < 0) throw TarnError(shortText);
        const QString text = QString::fromLatin1(data.mid(pos, end - pos));
        pos = end + 1;
        return text;
    }
    double date() {
        need(8);
        const auto bits = qFromLittleEndian<quint64>(data.constData() + pos);
        pos += 8;
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

private:
    // A reference to the caller's bytes, so the reader must not outlive them.
    const QByteArray& data;
    qsizetype pos;
    QString shortText;
};

void appendWord(QByteArray& bytes, int value) {
    bytes.append(char((value >> 8) & 0xFF));
    bytes.append(char(value & 0xFF));
}

void appendDate(QByteArray& bytes, double date) {
    quint64 bits = 0;
    std::memcpy(&bits, &date, sizeof bits);
    char raw[8];
    qToLittleEndian(bits, raw);
    bytes.append(raw, 8);
}

QString withTrailingSeparator(const QString& folder) {
    // An empty folder means the root: "" gives "\", and "logs" gives "logs\".
    if (folder.isEmpty()) return backslash;
    return folder.endsWith(backslash) ? folder : folder + backslash;
}

// The folder of ListNames and ListDetailed: rooted as well, so that it compares with "\" + name.
QString rootedFolder(const QString& folder) {
    QString result = withTrailingSeparator(folder);
    // "logs" becomes "\logs\", while the root "\" is kept as it is.
    if (!result.startsWith(backslash) && result.size() > 1) result.prepend(backslash);
    return result;
}

QString folderOf(const QString& name) {
    // Everything up to and including the last backslash: "\logs\a.txt" gives "\logs\", and a name
    // without a backslash gives "".
    return name.left(name.lastIndexOf(backslash) + 1);
}

bool sameText(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

QString dateTimeText(double days) {
    const QDateTime at = fromDays(days);
    return shortDate(at.date()) + QLatin1Char(' ') + longTime(at.time());
}
} // namespace

TFat::TFat(QObject* parent)
    : TAdvancedList(true, parent) {
    setFieldTitles(QStringLiteral("File name,File size,First sector"));
}

void TFat::Clear() {
    clear();
    SectorSize = 128;
    SegmentSize = 16;
    PayloadSize = SectorSize - 2;
    SegmentsPerSector = SectorSize / SegmentSize;
    // With 128-byte sectors and 16-byte segments, this gives a payload of 126 bytes, 8 segments
    // per sector and 208 sectors.
    SectorCount = 26624 / SectorSize;
    FirstFree = 0;
    Loaded = 0;
    Sector = {};
    WriteName.clear();
    ReadSize = 0;
    FileBuffer.clear();
}

// Names compare case-insensitively and the first match in list order wins. With onHeadOnly,
// entries not marked OnHead are skipped.
TFatEntry* TFat::Find(const QString& name, bool onHeadOnly) const {
    for (int i = 0; i < count(); ++i) {
        TFatEntry* entry = entryAt(i);
        if ((entry->OnHead || !onHeadOnly) && sameText(entry->Name, name)) return entry;
    }
    return nullptr;
}

void TFat::MarkOnHead(const QString& name) {
    if (TFatEntry* entry = Find(name, false)) entry->OnHead = true;
}

TFatEntry* TFat::AddEntry(const QString& name, int size) {
    auto* entry = new TFatEntry;
    entry->Name = name;
    // The entry starts at the current first free sector; FirstFree itself is not moved here.
    entry->FirstSector = FirstFree;
    entry->Size = size;
    entry->Date = Clock::current().now();
    addItem(entry); // the list owns it from here
    return entry;
}

void TFat::RemoveEntry(TFatEntry* entry) {
    if (const int index = indexOf(entry); index >= 0) deleteAt(index);
}

void TFat::LoadSingleEntry(const QString& name, int firstSector, int size, double date) {
    Clear();
    TFatEntry* entry = AddEntry(name, size);
    entry->FirstSector = firstSector;
    entry->Date = date;
    entry->OnHead = true;
    Loaded = 1;
}

int TFat::SectorsFor(int size) const {
    // Rounds up to whole sectors: with 126 payload bytes, 300 bytes take (300 + 125) / 126 = 3
    // sectors. A size of zero or less takes none.
    return (std::max(0, size) + PayloadSize - 1) / PayloadSize;
}

int TFat::FreeSectors() const {
    int used = 0;
    for (int i = 0; i < count(); ++i)
        used += SectorsFor(entryAt(i)->Size);
    // Goes below zero when the entries claim more than SectorCount, which ParseImage rejects.
    return SectorCount - used;
}

// Figures that no memory of this kind can hold would make every later address wrong.
void TFat::checkGeometry() const {
    // A SectorSize above 2 keeps PayloadSize positive for the division in SectorsFor, and a
    // nonzero SegmentSize keeps SegmentsPerSector defined.
    const bool sound = SegmentSize > 2 && SectorSize > 2 && SectorSize % SegmentSize == 0 &&
                       FatAddress % SectorSize == 0 && SectorCount > 0 &&
                       SectorCount * SectorSize <= FatAddress;
    if (!sound)
        throw TarnError(formatText(
            QStringLiteral("Invalid FAT geometry: segment size %d, sector size %d, %d sectors"),
            {qint64(SegmentSize), qint64(SectorSize), qint64(SectorCount)}));
}

bool TFat::ParseHeader(const QByteArray& segment) {
    Clear();
    // The magic sits at bytes 2 to 5. An unknown magic returns false with the table reset to its
    // defaults.
    const QByteArray magic = segment.mid(2, 4);
    if (magic != currentMagic && magic != olderMagic) return false;
    try {
        ImageReader header(segment, 6, "FAT header");
        // Segment size and sector size take one byte each. Sector count, first free sector and, in
        // the current form only, the format version follow as two-byte words.
        SegmentSize = header.byte();
        SectorSize = header.byte();
        SectorCount = header.word();
        const int firstFree = header.word();
        FormatVersion = magic == olderMagic ? 0 : header.word();
        checkGeometry();
        PayloadSize = SectorSize - 2;
        SegmentsPerSector = SectorSize / SegmentSize;
        // FirstFree must lie between 0 and SectorCount - 1.
        if (firstFree >= SectorCount) throw TarnError(QStringLiteral("Invalid first free sector"));
        FirstFree = firstFree;
    } catch (const TarnError&) {
        Clear(); // hostile figures must not reach any later address
        throw;
    }
    return true;
}

void TFat::checkEntry(const TFatEntry& entry) const {
    if (entry.FirstSector >= SectorCount)
        throw TarnError(
            formatText(QStringLiteral("FAT entry %s starts outside the data area"), {entry.Name}));
    if (SectorsFor(entry.Size) > SectorCount)
        throw TarnError(formatText(QStringLiteral("FAT entry %s claims more sectors than exist"),
                                   {entry.Name}));
}

bool TFat::ParseImage(const QByteArray& image) {
    if (image.isEmpty()) {
        // An empty image sets Loaded to 2 and returns false, leaving the entries as they were.
        Loaded = 2;
        return false;
    }
    try {
        // Entries start after the header figures as BuildImage lays them out: at offset 12 with a
        // format version, at 10 without.
        ImageReader reader(image, FormatVersion != 0 ? 12 : 10, "FAT image");
        const int entries = reader.word();
        for (int i = 0; i < entries; ++i) {
            // Held by unique_ptr until checkEntry passes, so a rejected entry is freed before the
            // list ever takes it.
            auto entry = std::make_unique<TFatEntry>();
            entry->FirstSector = reader.word();
            entry->Size = reader.word();
            entry->Name = reader.name();
            // The older form has no dates; its files show when they were loaded.
            entry->Date = FormatVersion != 0 ? reader.date() : Clock::current().now();
            entry->OnHead = true;
            checkEntry(*entry);
            addItem(entry.release());
        }
        if (FreeSectors() < 0)
            throw TarnError(QStringLiteral("FAT entries claim more sectors than exist"));
    } catch (const TarnError&) {
        // Entries from this image and any earlier ones are dropped.
        clear();
        Loaded = 0;
        throw;
    }
    Loaded = 1;
    return true;
}

QByteArray TFat::BuildImage() const {
    QByteArray image = currentMagic;
    image.append(char(SegmentSize));
    image.append(char(SectorSize));
    appendWord(image, SectorCount);
    appendWord(image, FirstFree);
    // Always the current magic and dates, so an image read in the older form is written back in
    // the current one.
    appendWord(image, WrittenFormatVersion);
    appendWord(image, count());
    for (int i = 0; i < count(); ++i) {
        const TFatEntry* entry = entryAt(i);
        appendWord(image, entry->FirstSector);
        appendWord(image, entry->Size);
        image.append(entry->Name.toLatin1());
        image.append('\0');
        appendDate(image, entry->Date);
    }
    image.append('\0');
    return image;
}

QByteArray TFat::PointerBytes(int sector) {
    QByteArray bytes;
    appendWord(bytes, sector);
    return bytes;
}

QString TFat::ListTable(const QString& folder) const {
    const QString wanted = withTrailingSeparator(folder);
    QString text = QStringLiteral("File name\tFile size\tFirst sector\r\n");
    for (int i = 0; i < count(); ++i) {
        const TFatEntry* entry = entryAt(i);
        // Only the root, given as "" or "\", lists every entry. Otherwise the entry's unrooted
        // folder must match, so "logs" lists "logs\a.txt" but not "logs\old\b.txt".
        if (wanted != backslash && !sameText(folderOf(entry->Name), wanted)) continue;
        text += formatText(QStringLiteral("%s\t%d\t%d\r\n"),
                           {entry->Name, qint64(entry->Size), qint64(entry->FirstSector)});
    }
    text += QStringLiteral("-------------\r\n");
    text += formatText(QStringLiteral("%d bytes in %d sectors free, first free sector %d"),
                       {qint64(FreeBytes()), qint64(FreeSectors()), qint64(FirstFree)});
    return text.trimmed();
}

QString TFat::ListNames(const QString& folder) const {
    const QString wanted = rootedFolder(folder);
    QString text;
    for (int i = 0; i < count(); ++i) {
        const QString rooted = backslash + entryAt(i)->Name;
        // Only direct children are listed: the root shows "a.txt" but not "logs\b.txt", which is
        // shown as "b.txt" under "logs".
        if (!sameText(folderOf(rooted), wanted)) continue;
        text += rooted.mid(wanted.size()) + QStringLiteral("\r\n");
    }
    return text.trimmed();
}

QString TFat::ListDetailed(const QString& folder) const {
    const QString wanted = rootedFolder(folder);
    // Unlike ListNames, the root lists every entry by its full name; any other folder lists only
    // its direct children.
    const bool everything = wanted == backslash;
    QString text;
    for (int i = 0; i < count(); ++i) {
        const TFatEntry* entry = entryAt(i);
        const QString rooted = backslash + entry->Name;
        if (!everything && !sameText(folderOf(rooted), wanted)) continue;
        const QString shown = everything ? entry->Name : rooted.mid(wanted.size());
        text += formatText(QStringLiteral("%s;%d;%s\r\n"),
                           {shown, qint64(entry->Size), dateTimeText(entry->Date)});
    }
    return text.trimmed();
}

// The columns follow the titles set in the constructor; any other column gives an empty text.
QString TFat::columnText(int index, int column) const {
    const TFatEntry* entry = entryAt(index);
    switch (column) {
    case 0:
        return entry->Name;
    case 1:
        return QString::number(entry->Size);
    case 2:
        return QString::number(entry->FirstSector);
    default:
        return {};
    }
}
