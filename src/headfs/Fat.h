#pragma once

#include "config/AdvancedList.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// One file of the head's file system as the FAT lists it.
class TFatEntry : public ListItem {
public:
    QString Name; // with path, "\" as separator, as stored
    int FirstSector = 0;
    int Size = 0;        // bytes of the stored (compressed) form
    double Date = 0;     // days since 30 December 1899
    bool OnHead = false; // false between adding the entry and finishing its write
};

// The header of the sector read last.
struct TSector {
    bool Valid = false;
    quint16 Number = 0;
    quint16 Next = 0;
    QByteArray Data; // the sector's bytes after the next pointer, collected so far
};

// The head's file system as the server keeps it: the geometry, the free chain's head and the
// directory. The head stores nothing but bytes; this model owns their layout: 128-byte sectors
// whose first two bytes point to the next sector, and the directory image ("TFT2", or the older
// "TFAT") in its own chain of sectors at FatAddress.
class TFat : public TAdvancedList {
    Q_OBJECT
public:
    static constexpr int DefaultFatAddress = 0x7000;
    static constexpr int DefaultMaxSector = 256;
    static constexpr int WrittenFormatVersion = 2;

    explicit TFat(QObject* parent = nullptr);

    TFatEntry* entryAt(int index) const { return static_cast<TFatEntry*>(itemAt(index)); }

    // Entries gone, geometry and state back to the defaults; FatAddress and MaxSector stay.
    void Clear();
    TFatEntry* Find(const QString& name, bool onHeadOnly) const;
    void MarkOnHead(const QString& name);
    TFatEntry* AddEntry(const QString& name, int size);
    void RemoveEntry(TFatEntry* entry);
    // The virtual instrument's directory: this one entry, present on the head, loaded.
    void LoadSingleEntry(const QString& name, int firstSector, int size, double date);

    int SectorsFor(int size) const;
    int FreeSectors() const;
    int FreeBytes() const { return FreeSectors() * SectorSize; }
    int FatSector() const { return FatAddress / SectorSize; }

    // The first segment of the FAT area, next pointer first. False for a memory that holds no
    // FAT; a header whose figures cannot describe this memory raises TarnError.
    bool ParseHeader(const QByteArray& segment);
    // The whole image (without sector pointers). False for an empty image (Loaded = 2); an
    // image that is cut short or lists files outside the data area raises TarnError and leaves
    // the directory empty and not loaded.
    bool ParseImage(const QByteArray& image);
    QByteArray BuildImage() const; // always "TFT2"
    static QByteArray PointerBytes(int sector);

    QString ListTable(const QString& folder) const;
    QString ListNames(const QString& folder) const;
    QString ListDetailed(const QString& folder) const;

    QString columnText(int index, int column) const override;

    int SectorSize = 128;
    int SegmentSize = 16;
    int PayloadSize = 126;
    int SegmentsPerSector = 8;
    int SectorCount = 208;
    int FirstFree = 0;
    int SavedFirstFree = 0;
    quint8 Loaded = 0; // 0 not loaded, 1 loaded, 2 the image was empty
    int FormatVersion = 0;
    TSector Sector;
    QString WriteName;
    int WriteSize = 0;
    int ReadSize = 0;
    QByteArray FileBuffer;
    int FatAddress = DefaultFatAddress;
    int MaxSector = DefaultMaxSector;

private:
    void checkGeometry() const;
    void checkEntry(const TFatEntry& entry) const;
};
