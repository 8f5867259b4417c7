#pragma once

#include "config/AdvancedList.h"
#include "config/ConfigRecords.h"

// One stored noise floor, identified by its gain index and sample rate.
class NoiseFloorItem : public ListItem {
public:
    explicit NoiseFloorItem(const TNoiseFloorData& floor) : data(floor) {}
    TNoiseFloorData data;
};

// The noise-floor cache of one instrument; persisted as "Item" children of "floors".
class TNoiseFloors : public TAdvancedList {
    Q_OBJECT
public:
    static constexpr int maxStoredFloors = 100;

    explicit TNoiseFloors(QObject* parent = nullptr);
    NoiseFloorItem* floorAt(int index) const { return static_cast<NoiseFloorItem*>(itemAt(index)); }
    void add(const TNoiseFloorData& floor);
    // Reads the floors below a Server element; a list longer than the limit is dropped whole.
    void loadFromServerNode(TxmlNode& server);

protected:
    void readItem(TxmlNode& element) override;
    void writeItem(TxmlNode& element, int index) const override;
};
