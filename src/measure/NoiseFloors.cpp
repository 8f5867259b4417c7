/*
 * Keeps the noise-floor records of one instrument, each keyed by gain index and rate, together
 * with the floor the readings currently apply and which of its values counts. TAdvancedList drives
 * loading and saving through the readItem and writeItem hooks, which copy each record's fields to
 * and from an element. Every lookup, update and removal goes through a linear search for the gain
 * and rate pair. useFloor selects the floor in use and can set the reference minimum, and
 * floorValue then reads the chosen value from it through valueOf.
 */
#include "measure/NoiseFloors.h"

#include "config/XmlDocument.h"

#include <QStringList>
#include <algorithm>

TNoiseFloors::TNoiseFloors(QObject* parent)
    : TAdvancedList(true, parent) {
    listElementName = QStringLiteral("Floors");
    itemElementName = QStringLiteral("Item");
}

void TNoiseFloors::add(const TNoiseFloorData& floor) {
    addItem(new NoiseFloorItem(floor));
}

void TNoiseFloors::loadFromServerNode(TxmlNode& server) {
    loadFromNode(&server);
    // clearChanged comes after the possible clear, so whether the loaded list is kept or dropped,
    // loading leaves it unmarked.
    if (count() > maxStoredFloors) clear();
    clearChanged();
}

void TNoiseFloors::readItem(TxmlNode& element) {
    TNoiseFloorData floor;
    restoreRecord(element, floor.fields(), true, TNoiseFloorData::recordSize);
    add(floor);
}

void TNoiseFloors::writeItem(TxmlNode& element, int index) const {
    TNoiseFloorData floor = floorAt(index)->data;
    storeRecord(element, floor.fields(), false, TNoiseFloorData::recordSize);
}

int TNoiseFloors::indexOfFloor(int gainIndex, int rate) const {
    for (int i = 0; i < count(); ++i) {
        const TNoiseFloorData& floor = floorAt(i)->data;
        // Gain is compared as an int, and the first record matching both gain and rate wins.
        if (int(floor.Gain) == gainIndex && floor.Rate == rate) return i;
    }
    return -1;
}

std::optional<TNoiseFloorData> TNoiseFloors::findFloor(int gainIndex, int rate) const {
    const int index = indexOfFloor(gainIndex, rate);
    if (index < 0) return std::nullopt;
    return floorAt(index)->data;
}

TNoiseFloorData TNoiseFloors::storeFloor(const TNoiseFloorData& floor) {
    const int index = indexOfFloor(floor.Gain, floor.Rate);
    if (index < 0) {
        add(floor);
    } else {
        // An in-place update does not go through addItem, so the change is signalled here.
        floorAt(index)->data = floor;
        signalChange();
    }
    return floor;
}

void TNoiseFloors::removeFloor(int gainIndex, int rate) {
    const int index = indexOfFloor(gainIndex, rate);
    if (index >= 0) deleteAt(index);
}

void TNoiseFloors::clearFloors() {
    clear();
    // Dropping the floor in use as well makes floorValue return 0 until a new floor is chosen.
    inUse.reset();
}

void TNoiseFloors::useFloor(const std::optional<TNoiseFloorData>& floor, bool asReference) {
    inUse = floor;
    // An empty floor clears the floor in use but leaves referenceMinimum as it was.
    if (inUse && asReference) referenceMinimum = inUse->MinNoise;
}

bool TNoiseFloors::setFloorType(const QString& word) {
    static const QStringList words = {QStringLiteral("MAX"), QStringLiteral("AVG"),
                                      QStringLiteral("MIN"), QStringLiteral("NONE")};
    // The word's position in the list is its FloorType value: "min" becomes "MIN", index 2, which
    // is Minimum.
    const qsizetype index = words.indexOf(word.toUpper());
    if (index < 0) return false;
    type = FloorType(index);
    return true;
}

FloorType TNoiseFloors::floorTypeOfComboIndex(int index) {
    // Combo 0 gives None and combo 3 gives Maximum; out-of-range indexes are clamped first, so 7
    // gives Maximum and -2 gives None.
    return FloorType(3 - std::clamp(index, 0, 3));
}

double TNoiseFloors::valueOf(const TNoiseFloorData& floor, FloorType floorType) {
    switch (floorType) {
    case FloorType::Maximum:
        return floor.MaxNoise;
    case FloorType::Average:
        return floor.AverageNoise;
    case FloorType::Minimum:
        return floor.MinNoise;
    case FloorType::None:
        return 0;
    }
    // Reached only for a value outside the enum's four cases.
    return 0;
}

double TNoiseFloors::floorValue() const {
    return inUse ? valueOf(*inUse, type) : 0;
}
