#include "measure/NoiseFloors.h"

#include "config/XmlDocument.h"

TNoiseFloors::TNoiseFloors(QObject* parent) : TAdvancedList(true, parent) {
    listElementName = QStringLiteral("Floors");
    itemElementName = QStringLiteral("Item");
}

void TNoiseFloors::add(const TNoiseFloorData& floor) { addItem(new NoiseFloorItem(floor)); }

void TNoiseFloors::loadFromServerNode(TxmlNode& server) {
    loadFromNode(&server);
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
