#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <vector>

class TxmlNode;

// Base of every item kept in a TAdvancedList; the registry of live items tracks these.
class ListItem {
public:
    ListItem() = default;
    ListItem(const ListItem&) = default;
    ListItem& operator=(const ListItem&) = default;
    // Leaves the registry, so that a stale reference is caught even when the item was freed
    // outside any list.
    virtual ~ListItem();
};

// The common base of the program's own lists (instruments, command queue, noise floors, FAT,
// gain alignment): ownership, membership rules, the registry of live items, display columns,
// sorting by columns and XML persistence hooks. A view binds to `changed()` and `columnText()`.
class TAdvancedList : public QObject {
    Q_OBJECT
public:
    explicit TAdvancedList(bool ownsItems, QObject* parent = nullptr);
    ~TAdvancedList() override;

    bool ownsItems;
    bool trackItems = true;
    bool allowEmpty = false;
    bool allowDuplicates = false;
    QString documentRootName = QStringLiteral("AdvancedList_XML_DOCUMENT");
    QString listElementName = QStringLiteral("Scans");
    QString itemElementName = QStringLiteral("Scan");

    bool addItem(ListItem* item);
    bool insert(int index, ListItem* item);
    int remove(ListItem* item);
    void deleteAt(int index);
    void deleteRange(int first, int last);
    ListItem* extract(int index);
    void clear();
    void exchange(int i, int j);
    ListItem* itemAt(int index) const; // checks the index and the registry
    int count() const { return int(items.size()); }
    bool contains(const ListItem* item) const;
    int indexOf(const ListItem* item) const;
    void copyFrom(const TAdvancedList& other, int count = -1);

    void setFieldTitles(const QString& commaText);
    const QStringList& fieldTitles() const { return titles; }
    int columnCount() const { return columns; }

    virtual QString columnText(int index, int column) const;
    virtual int compareItems(int a, int b, int column) const;
    ListItem* findByColumnText(const QString& text, int column, bool caseSensitive) const;
    void setSortOrder(const QList<int>& oneBasedColumns);
    const QList<int>& sortOrder() const { return order; }

    void saveToNode(TxmlNode& element);
    void loadFromNode(TxmlNode* element);

    bool isChanged() const { return changedFlag; }
    void clearChanged() { changedFlag = false; }

    // Whether the program-wide registry still knows this item (it is dropped when freed).
    static bool isRegistered(const ListItem* item);

signals:
    void changed();

protected:
    virtual void freeItem(int index);
    virtual void readItem(TxmlNode& element);
    virtual void writeItem(TxmlNode& element, int index) const;
    virtual void beforeLoad() {}
    virtual void afterLoad() {}
    virtual void beforeSave() {}
    virtual void afterSave() {}
    void signalChange();
    // The stored reference without the registry check, for freeItem overrides.
    ListItem* rawItem(int index) const { return items.at(std::size_t(index)); }

private:
    void sort();
    void checkIndex(int index, int limit) const;
    void releaseAll(bool strict);

    std::vector<ListItem*> items;
    QStringList titles;
    int columns = 1;
    QList<int> order;
    bool changedFlag = false;
};
