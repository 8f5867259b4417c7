#pragma once

#include "config/AdvancedList.h"
#include "config/ConfigRecords.h"

#include <QString>
#include <optional>

// One stored noise floor, identified by its gain index and sample rate.
class NoiseFloorItem : public ListItem {
public:
    explicit NoiseFloorItem(const TNoiseFloorData& floor)
        : data(floor) {}
    TNoiseFloorData data;
};

// Which value of a floor the readings are raised to; the numbers are those SET FLOORS_TYPE uses.
enum class FloorType { Maximum = 0, Average = 1, Minimum = 2, None = 3 };

// The noise-floor cache of one instrument, persisted as "Item" children of "floors", and the
// floor the readings currently use.
class TNoiseFloors : public TAdvancedList {
    Q_OBJECT
public:
    static constexpr int maxStoredFloors = 100;

    explicit TNoiseFloors(QObject* parent = nullptr);
    NoiseFloorItem* floorAt(int index) const { return static_cast<NoiseFloorItem*>(itemAt(index)); }
    void add(const TNoiseFloorData& floor);
    // Reads the floors below a Server element; a list longer than the limit is dropped whole.
    void loadFromServerNode(TxmlNode& server);

    std::optional<TNoiseFloorData> findFloor(int gainIndex, int rate) const;
    // Updates the record of that gain and rate or appends one; at most one record per pair.
    TNoiseFloorData storeFloor(const TNoiseFloorData& floor);
    void removeFloor(int gainIndex, int rate);
    void clearFloors();

    const std::optional<TNoiseFloorData>& floorInUse() const { return inUse; }
    // A floor used as reference also sets the minimum the PERCENTAGE unit measures from.
    void useFloor(const std::optional<TNoiseFloorData>& floor, bool asReference = true);
    void dropFloorInUse() { inUse.reset(); }

    FloorType floorType() const { return type; }
    void setFloorType(FloorType floorType) { type = floorType; }
    // "MAX", "AVG", "MIN", "NONE" in any case; false (and no change) for any other word.
    bool setFloorType(const QString& word);
    // The window's combo box lists the types the other way round: none, minimum, average, maximum.
    static int comboIndexOf(FloorType floorType) { return 3 - int(floorType); }
    static FloorType floorTypeOfComboIndex(int index);

    // The selected value of the floor in use; 0 without a floor or for the type none.
    double floorValue() const;
    static double valueOf(const TNoiseFloorData& floor, FloorType floorType);

    // The minimum of the floor last used; the PERCENTAGE unit measures from it.
    double referenceMinimum = 0;

protected:
    void readItem(TxmlNode& element) override;
    void writeItem(TxmlNode& element, int index) const override;

private:
    int indexOfFloor(int gainIndex, int rate) const;

    std::optional<TNoiseFloorData> inUse;
    FloorType type = FloorType::Minimum;
};
