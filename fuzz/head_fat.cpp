// What a head's memory gives the file system: the FAT header segment, the FAT image and stored
// file bytes. Each is read or refused with a TarnError; a FAT that was read is sound enough to
// build again and to read back the same.
#include "FuzzSupport.h"
#include "headfs/Fat.h"
#include "headfs/StoredForm.h"

#include <cstddef>
#include <cstdint>

namespace {
void readFat(const QByteArray& bytes) {
    TFat fat;
    bool header = false;
    if (!refusedOrDone([&] { header = fat.ParseHeader(bytes.left(16)); })) {
        FUZZ_EXPECT(fat.SectorSize == 128 && fat.SegmentSize == 16 && fat.SectorCount == 208);
        return;
    }
    if (!header) return;
    FUZZ_EXPECT(fat.FirstFree >= 0 && fat.FirstFree < fat.SectorCount);
    FUZZ_EXPECT(fat.SectorCount * fat.SectorSize <= fat.FatAddress);
    const QByteArray image = bytes.mid(2);
    if (!refusedOrDone([&] { fat.ParseImage(image); })) {
        FUZZ_EXPECT(fat.count() == 0 && fat.Loaded == 0);
        return;
    }
    if (fat.Loaded != 1) return;
    FUZZ_EXPECT(fat.FreeSectors() >= 0);
    for (int i = 0; i < fat.count(); ++i)
        FUZZ_EXPECT(fat.entryAt(i)->FirstSector < fat.SectorCount);
    fat.ListTable(QString());
    fat.ListNames(QStringLiteral("a"));
    fat.ListDetailed(QString());
    // What is built from it reads back to the same image.
    const QByteArray built = fat.BuildImage();
    TFat again;
    FUZZ_EXPECT(again.ParseHeader(QByteArray(2, '\0') + built.left(14)));
    FUZZ_EXPECT(refusedOrDone([&] { again.ParseImage(built); }));
    FUZZ_EXPECT(again.BuildImage() == built);
}

void readStored(const QByteArray& bytes) {
    refusedOrDone([&] { StoredForm::decompress(bytes); });
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    readFat(bytes);
    readStored(bytes);
    return 0;
}
