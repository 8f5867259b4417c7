/*
 * Keeps an ordered list of item pointers that may own its items, refuses null or repeated entries
 * unless allowed, and checks a program-wide registry of live items so that a freed item is caught
 * when it is read or freed again. Mutations go through signalChange, which sets the changed flag
 * and emits changed(). Freeing goes through the virtual freeItem and is followed by leaving the
 * registry. Column text and comparison are virtual hooks on which searching and sorting by columns
 * are built. XML saving and loading walk item elements through the before/after hooks and
 * readItem/writeItem.
 */
#include "config/AdvancedList.h"

#include "base/TarnError.h"
#include "config/XmlDocument.h"

#include <algorithm>
#include <unordered_set>

namespace {

// Never destroyed: lists and items living in statics may still leave it during exit.
std::unordered_set<const ListItem*>& registry() {
    static auto* live = new std::unordered_set<const ListItem*>;
    return *live;
}

// A null item is never put in the registry, so isRegistered(nullptr) stays false.
void registerItem(const ListItem* item) {
    if (item) registry().insert(item);
}

void unregisterItem(const ListItem* item) {
    // Erasing a pointer that is not in the set does nothing, so unregistering twice, or
    // unregistering an item that was never registered, is harmless.
    registry().erase(item);
}

const QString indexBelowZero = QStringLiteral("Adv List index<0");
const QString disposedTwice =
    QStringLiteral("AdvList: you are trying to dispose the same item twice!");
const QString notInGlobalList =
    QStringLiteral("List contains an element not found in the global list!");

} // namespace

ListItem::~ListItem() {
    unregisterItem(this);
}

TAdvancedList::TAdvancedList(bool owns, QObject* parent)
    : QObject(parent)
    , ownsItems(owns) {}

TAdvancedList::~TAdvancedList() {
    releaseAll(false);
}

// A null item answers false without looking in the registry.
bool TAdvancedList::isRegistered(const ListItem* item) {
    return item && registry().contains(item);
}

// The limit is exclusive: with three items, deleteAt accepts 0 to 2, while insert passes count()+1
// and so accepts 0 to 3, where 3 appends.
void TAdvancedList::checkIndex(int index, int limit) const {
    if (index < 0) throw TarnError(indexBelowZero);
    if (index >= limit)
        throw TarnError(QStringLiteral("Adv List index out of bounds (%1)").arg(index));
}

bool TAdvancedList::addItem(ListItem* item) {
    return insert(count(), item);
}

// The index check throws before the null and duplicate rules are tried, and those only return
// false. With allowEmpty set but allowDuplicates clear, a second null is refused as a duplicate.
// Items enter the registry only when trackItems is set.
bool TAdvancedList::insert(int index, ListItem* item) {
    checkIndex(index, count() + 1);
    if (!item && !allowEmpty) return false;
    if (!allowDuplicates && contains(item)) return false;
    items.insert(items.begin() + index, item);
    if (trackItems) registerItem(item);
    signalChange();
    return true;
}

// Returns the index the item had before it was deleted, or -1 if it is absent. Only the first
// occurrence is removed.
int TAdvancedList::remove(ListItem* item) {
    const int index = indexOf(item);
    if (index >= 0) deleteAt(index);
    return index;
}

// A list that does not own its items only drops the pointer. Otherwise freeItem must run before
// the erase, since it reads items[index]. Afterwards, unregisterItem drops the pointer from the
// registry even when an override of freeItem does not destroy the item. The pointer is only used
// as a key there and is never dereferenced.
void TAdvancedList::deleteAt(int index) {
    checkIndex(index, count());
    const ListItem* item = items[std::size_t(index)];
    if (ownsItems && item) {
        if (trackItems && !isRegistered(item)) throw TarnError(disposedTwice);
        freeItem(index);
        unregisterItem(item);
    }
    items.erase(items.begin() + index);
    signalChange();
}

// An empty range (first > last) returns before any index check. Deleting from the back keeps the
// earlier indexes valid, and each deletion signals a change on its own.
void TAdvancedList::deleteRange(int first, int last) {
    if (first > last) return;
    checkIndex(first, count());
    checkIndex(last, count());
    for (int index = last; index >= first; --index)
        deleteAt(index);
}

// The item is neither freed nor unregistered, so the caller takes it over.
ListItem* TAdvancedList::extract(int index) {
    checkIndex(index, count());
    ListItem* item = items[std::size_t(index)];
    items.erase(items.begin() + index);
    signalChange();
    return item;
}

// In strict mode releaseAll may throw before anything is freed; the items then stay in the list
// and no change is signalled.
void TAdvancedList::clear() {
    releaseAll(true);
    signalChange();
}

// Frees each distinct owned item once, so a list that allows duplicates cannot free twice.
// Strict mode refuses a stale item before anything is freed; the destructor must not throw,
// so it skips stale items instead.
void TAdvancedList::releaseAll(bool strict) {
    if (ownsItems) {
        std::unordered_set<const ListItem*> seen;
        std::vector<int> toFree;
        for (int index = 0; index < count(); ++index) {
            const ListItem* item = items[std::size_t(index)];
            // Nulls and repeated pointers are skipped, so [A, B, A] frees A once (at index 0) and
            // B once.
            if (!item || !seen.insert(item).second) continue;
            if (trackItems && !isRegistered(item)) {
                if (strict) throw TarnError(disposedTwice);
                continue;
            }
            toFree.push_back(index);
        }
        // Freeing waits until the whole list has been checked, so a strict throw leaves every item
        // in place.
        for (const int index : toFree) {
            const ListItem* item = items[std::size_t(index)];
            freeItem(index);
            unregisterItem(item);
        }
    }
    items.clear();
}

// Equal indexes are allowed; the swap does nothing but a change is still signalled.
void TAdvancedList::exchange(int i, int j) {
    checkIndex(i, count());
    checkIndex(j, count());
    std::swap(items[std::size_t(i)], items[std::size_t(j)]);
    signalChange();
}

ListItem* TAdvancedList::itemAt(int index) const {
    checkIndex(index, count());
    ListItem* item = items[std::size_t(index)];
    // Only lists with trackItems set check the registry; a null item is returned without a check.
    if (trackItems && item && !isRegistered(item)) throw TarnError(notInGlobalList);
    return item;
}

bool TAdvancedList::contains(const ListItem* item) const {
    return indexOf(item) >= 0;
}

// Matches by pointer identity and returns the first match.
int TAdvancedList::indexOf(const ListItem* item) const {
    const auto found = std::find(items.begin(), items.end(), item);
    return found == items.end() ? -1 : int(found - items.begin());
}

// A negative count copies everything, and a larger one is clipped. Copying a list onto itself only
// truncates it: with 5 items and count 3, items 3 and 4 are deleted.
void TAdvancedList::copyFrom(const TAdvancedList& other, int count) {
    const int wanted = count < 0 ? other.count() : std::min(count, other.count());
    if (&other == this) {
        if (wanted < this->count()) deleteRange(wanted, this->count() - 1);
        return;
    }
    // Every item is fetched through itemAt before clear, so a stale item in the other list throws
    // while this list is still unchanged. addItem may then refuse nulls or repeats, so the copy
    // can come out shorter.
    std::vector<ListItem*> copied;
    copied.reserve(std::size_t(wanted));
    for (int index = 0; index < wanted; ++index)
        copied.push_back(other.itemAt(index));
    clear();
    for (ListItem* item : copied)
        addItem(item);
}

// Blank text gives no titles and one column. "a, b" gives the titles "a" and "b" and two columns,
// and "a,,b" keeps an empty middle title.
void TAdvancedList::setFieldTitles(const QString& commaText) {
    titles.clear();
    if (!commaText.trimmed().isEmpty()) {
        for (const QString& title : commaText.split(QLatin1Char(',')))
            titles.append(title.trimmed());
    }
    columns = titles.isEmpty() ? 1 : int(titles.size());
}

// The base returns empty text, so all items compare equal and findByColumnText only matches empty
// text.
QString TAdvancedList::columnText(int, int) const {
    return {};
}

int TAdvancedList::compareItems(int a, int b, int column) const {
    return QString::localeAwareCompare(columnText(a, column), columnText(b, column));
}

// Returns the first match straight from storage, without the registry check that itemAt makes.
ListItem* TAdvancedList::findByColumnText(const QString& text, int column,
                                          bool caseSensitive) const {
    const Qt::CaseSensitivity sensitivity = caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive;
    for (int index = 0; index < count(); ++index) {
        if (columnText(index, column).compare(text, sensitivity) == 0)
            return items[std::size_t(index)];
    }
    return nullptr;
}

// Entries are one-based columns, where a negative entry sorts that column descending and a zero is
// skipped: {2, -1} sorts by column 1 ascending, then by column 0 descending.
void TAdvancedList::setSortOrder(const QList<int>& oneBasedColumns) {
    order = oneBasedColumns;
    sort();
    signalChange();
}

void TAdvancedList::sort() {
    if (order.isEmpty() || count() < 2) return;
    // Indexes are sorted instead of pointers because compareItems reads the current items by
    // index, so the stored order must not change until the sort has finished.
    std::vector<int> positions(items.size());
    for (std::size_t i = 0; i < positions.size(); ++i)
        positions[i] = int(i);
    const auto before = [this](int a, int b) {
        for (const int entry : order) {
            if (entry == 0) continue;
            const int result = compareItems(a, b, std::abs(entry) - 1);
            if (result != 0) return entry < 0 ? result > 0 : result < 0;
        }
        return false;
    };
    // The stable sort keeps items that compare equal in every listed column in their present
    // order.
    std::stable_sort(positions.begin(), positions.end(), before);
    std::vector<ListItem*> sorted;
    sorted.reserve(items.size());
    for (const int position : positions)
        sorted.push_back(items[std::size_t(position)]);
    items = std::move(sorted);
}

// Without an item element name nothing is written. A missing list element is created.
void TAdvancedList::saveToNode(TxmlNode& element) {
    if (itemElementName.isEmpty()) return;
    beforeSave();
    TxmlNode* listNode =
        listElementName.isEmpty() ? &element : element.findChild(listElementName, true);
    for (int index = 0; index < count(); ++index)
        writeItem(*listNode->addChild(itemElementName), index);
    afterSave();
}

void TAdvancedList::loadFromNode(TxmlNode* element) {
    // The list is emptied before the null check, so a null element leaves an empty list.
    clear();
    if (!element) return;
    beforeLoad();
    TxmlNode* listNode =
        listElementName.isEmpty() ? element : element->findChild(listElementName, false);
    // When the list element is missing, the load hooks still run. Children are matched to the item
    // name case-insensitively, and any others are ignored.
    if (listNode && !itemElementName.isEmpty()) {
        for (int index = 0; index < listNode->count(); ++index) {
            TxmlNode& child = *listNode->child(index);
            if (child.name.compare(itemElementName, Qt::CaseInsensitive) == 0) readItem(child);
        }
    }
    afterLoad();
    // Clearing the flag last makes a freshly loaded list read as unchanged despite the signals
    // sent during the load.
    clearChanged();
}

void TAdvancedList::freeItem(int index) {
    // The default deletes the item, and the ListItem destructor then takes it out of the registry.
    delete items[std::size_t(index)];
}

void TAdvancedList::readItem(TxmlNode&) {}

void TAdvancedList::writeItem(TxmlNode&, int) const {}

void TAdvancedList::signalChange() {
    changedFlag = true;
    emit changed();
}
