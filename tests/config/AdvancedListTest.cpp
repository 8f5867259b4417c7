/*
 * Exercises TAdvancedList through NamedList, which supplies two text columns and reads or writes
 * one XML element per item. Items are ListItem objects that several lists may share: an owning
 * list frees the items it deletes, clears or outlives, a non-owning one only drops its pointers,
 * and a global registry of live items lets a list detect a pointer whose item is gone and throw a
 * TarnError. The cases cover the membership flags, bad indexes, ownership and double frees, range
 * deletion, copying, multi-column sorting, text search, field titles, and saving and loading under
 * configurable element names.
 */
#include "config/AdvancedList.h"
#include "base/TarnError.h"
#include "config/XmlDocument.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

// Exact texts of the TarnErrors the list throws; failures are compared with them verbatim.
const QString globalListMessage =
    QStringLiteral("List contains an element not found in the global list!");
const QString disposeTwiceMessage =
    QStringLiteral("AdvList: you are trying to dispose the same item twice!");

class NamedItem : public ListItem {
public:
    // The optional counter lets a case count destructor calls without touching freed memory.
    NamedItem(QString first, QString second, int* destructions = nullptr)
        : first(std::move(first))
        , second(std::move(second))
        , destructions(destructions) {}
    ~NamedItem() override {
        if (destructions) ++*destructions;
    }

    QString first;
    QString second;

private:
    int* destructions;
};

// Two columns from the item's fields; one element per item whose value is the first field.
class NamedList : public TAdvancedList {
public:
    // owns tells the base list whether it frees its items.
    explicit NamedList(bool owns)
        : TAdvancedList(owns) {}

    // The cast relies on every item the cases add being a NamedItem.
    NamedItem* named(int index) const { return static_cast<NamedItem*>(itemAt(index)); }

    QStringList firstColumn() const {
        QStringList texts;
        for (int index = 0; index < count(); ++index)
            texts.append(columnText(index, 0));
        return texts;
    }

    // Column 0 is the first field; any other column gives the second.
    QString columnText(int index, int column) const override {
        const NamedItem* item = named(index);
        return column == 0 ? item->first : item->second;
    }

protected:
    // One item per element, taking the element's value as its first field and leaving the second
    // empty; writeItem saves only the first field.
    void readItem(TxmlNode& element) override { addItem(new NamedItem(element.value, QString())); }
    void writeItem(TxmlNode& element, int index) const override {
        element.value = named(index)->first;
    }
};

// Returns the message of a TarnError thrown by the action, or an empty string if it returns
// normally; other exceptions propagate.
QString failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const TarnError& error) {
        return error.message();
    }
    return QString();
}

TEST(AdvancedList, AddingTheSameItemTwiceKeepsOneEntry) {
    NamedList list(true);
    auto* item = new NamedItem("a", "x");
    EXPECT_TRUE(list.addItem(item));
    // With duplicates off, both addItem and insert refuse an item already listed and return false.
    EXPECT_FALSE(list.addItem(item));
    EXPECT_FALSE(list.insert(0, item));
    EXPECT_EQ(list.count(), 1);
}

struct MembershipCase {
    bool allowEmpty;
    bool allowDuplicates;
    // Expected result of addItem(nullptr).
    bool nullAccepted;
    bool secondCopyAccepted;
};

void PrintTo(const MembershipCase& c, std::ostream* out) {
    *out << "empty=" << c.allowEmpty << " duplicates=" << c.allowDuplicates;
}

class AdvancedListMembership : public ::testing::TestWithParam<MembershipCase> {};

TEST_P(AdvancedListMembership, RefusesWhatTheFlagsForbidSilently) {
    const MembershipCase c = GetParam();
    NamedList list(false);
    list.allowEmpty = c.allowEmpty;
    list.allowDuplicates = c.allowDuplicates;
    NamedItem item("a", "x");
    // Each accepted addition emits changed once and refused ones emit nothing, so the signal count
    // must equal the entry count.
    QSignalSpy changes(&list, &TAdvancedList::changed);

    EXPECT_EQ(list.addItem(nullptr), c.nullAccepted);
    EXPECT_TRUE(list.addItem(&item));
    EXPECT_EQ(list.addItem(&item), c.secondCopyAccepted);

    // E.g. allowEmpty on and duplicates off: null and the item are accepted, the second copy is
    // refused, giving 2 entries and 2 signals.
    const int expected = 1 + int(c.nullAccepted) + int(c.secondCopyAccepted);
    EXPECT_EQ(list.count(), expected);
    EXPECT_EQ(changes.count(), expected);
}

INSTANTIATE_TEST_SUITE_P(Flags, AdvancedListMembership,
                         ::testing::Values(MembershipCase{false, false, false, false},
                                           MembershipCase{true, false, true, false},
                                           MembershipCase{false, true, false, true},
                                           MembershipCase{true, true, true, true}));

TEST(AdvancedList, ReadingAnItemFreedByAnOwningListFailsInAnotherTrackingList) {
    int destructions = 0;
    NamedList owner(true);
    NamedList viewer(false);
    auto* item = new NamedItem("a", "x", &destructions);
    owner.addItem(item);
    viewer.addItem(item);

    // The owning list frees the item: the counter rises, and the registry forgets it.
    owner.deleteAt(0);

    EXPECT_EQ(destructions, 1);
    EXPECT_FALSE(TAdvancedList::isRegistered(item));
    // The viewer still holds the pointer; itemAt checks the registry before returning it and
    // throws.
    EXPECT_EQ(failureOf([&] { viewer.itemAt(0); }), globalListMessage);
    // Dropping the stale reference from a list that does not own it touches nothing.
    EXPECT_EQ(viewer.remove(item), 0);
    EXPECT_EQ(viewer.count(), 0);
}

TEST(AdvancedList, AnItemDeletedOutsideAnyListIsCaughtAsStale) {
    NamedList viewer(false);
    auto* item = new NamedItem("a", "x");
    viewer.addItem(item);
    // A plain delete also takes the item out of the registry, so the same check catches it.
    delete item;
    EXPECT_EQ(failureOf([&] { viewer.itemAt(0); }), globalListMessage);
}

TEST(AdvancedList, FreeingAnItemTwiceFailsWithoutChangingTheList) {
    NamedList first(true);
    NamedList second(true);
    auto* item = new NamedItem("a", "x");
    first.addItem(item);
    second.addItem(item);
    first.deleteAt(0);

    // Both lists own the item; the second free is caught through the registry and thrown before
    // either call changes the list.
    EXPECT_EQ(failureOf([&] { second.deleteAt(0); }), disposeTwiceMessage);
    EXPECT_EQ(failureOf([&] { second.clear(); }), disposeTwiceMessage);
    EXPECT_EQ(second.count(), 1);
    second.extract(0); // leave nothing stale for the destructor
}

struct BadIndexCase {
    int index;
    QString message; // empty: any failure message
};

void PrintTo(const BadIndexCase& c, std::ostream* out) {
    *out << "index " << c.index;
}

class AdvancedListBadIndex : public ::testing::TestWithParam<BadIndexCase> {};

TEST_P(AdvancedListBadIndex, FailsInsteadOfReadingOutsideTheList) {
    NamedList list(true);
    list.addItem(new NamedItem("a", "x"));
    list.addItem(new NamedItem("b", "y"));
    const BadIndexCase c = GetParam();

    // Each accessor checks the index, including exchange for its second index.
    for (const auto& action : std::vector<std::function<void()>>{
             [&] { list.itemAt(c.index); }, [&] { list.deleteAt(c.index); },
             [&] { list.extract(c.index); }, [&] { list.exchange(0, c.index); }}) {
        const QString failure = failureOf(action);
        EXPECT_FALSE(failure.isEmpty());
        if (!c.message.isEmpty()) {
            EXPECT_EQ(failure, c.message);
        }
    }
    // None of the failing calls removed anything.
    EXPECT_EQ(list.count(), 2);
}

// -1 has a fixed message; 2 equals the count, one past the end.
INSTANTIATE_TEST_SUITE_P(Indexes, AdvancedListBadIndex,
                         ::testing::Values(BadIndexCase{-1, QStringLiteral("Adv List index<0")},
                                           BadIndexCase{2, QString()}));

TEST(AdvancedList, OwnershipDecidesWhoFreesTheItems) {
    int destructions = 0;
    std::vector<std::unique_ptr<NamedItem>> kept;
    {
        NamedList owner(true);
        NamedList viewer(false);
        for (const char* name : {"a", "b", "c", "d"}) {
            auto* item = new NamedItem(name, "x", &destructions);
            owner.addItem(item);
            viewer.addItem(item);
        }
        EXPECT_EQ(viewer.remove(viewer.named(1)), 1); // not owning: nothing freed
        EXPECT_EQ(destructions, 0);

        // extract hands the item out without freeing it, so it stays registered as alive; the
        // unique_ptr now owns it.
        kept.emplace_back(static_cast<NamedItem*>(owner.extract(0)));
        EXPECT_TRUE(TAdvancedList::isRegistered(kept.back().get()));
        EXPECT_EQ(destructions, 0);

        EXPECT_EQ(owner.remove(owner.named(0)), 0); // "b" is freed
        EXPECT_EQ(destructions, 1);

        NamedItem stranger("z", "z");
        // remove returns the index where the item was found, or -1 when the list does not hold it.
        EXPECT_EQ(owner.remove(&stranger), -1);
    }
    EXPECT_EQ(destructions, 3); // "c" and "d" go with the owning list; "a" was handed over
    // kept outlives the lists, so "a" is still alive here and is freed at the end of the case.
    EXPECT_EQ(kept.front()->first, "a");
}

TEST(AdvancedList, ClearFreesAnItemListedTwiceOnlyOnce) {
    int destructions = 0;
    NamedList owner(true);
    owner.allowDuplicates = true;
    auto* item = new NamedItem("a", "x", &destructions);
    owner.addItem(item);
    owner.addItem(item);
    owner.addItem(new NamedItem("b", "y", &destructions));

    // clear frees each distinct item once: 2 destructions, not 3, for three entries.
    owner.clear();

    EXPECT_EQ(destructions, 2);
    EXPECT_EQ(owner.count(), 0);
}

TEST(AdvancedList, DeleteRangeRemovesTheInclusiveRange) {
    NamedList list(true);
    for (const char* name : {"a", "b", "c", "d", "e"})
        list.addItem(new NamedItem(name, ""));
    // Inclusive bounds: indexes 1 to 3 remove b, c and d.
    list.deleteRange(1, 3);
    EXPECT_EQ(list.firstColumn(), QStringList({"a", "e"}));
    // 0 to 2 reaches past the two remaining items; the call throws, and nothing is removed.
    EXPECT_FALSE(failureOf([&] { list.deleteRange(0, 2); }).isEmpty());
    EXPECT_EQ(list.count(), 2);
}

TEST(AdvancedList, CopyFromTakesTheFirstItemsOfTheOtherList) {
    NamedList source(true);
    for (const char* name : {"a", "b", "c"})
        source.addItem(new NamedItem(name, ""));
    NamedList copy(false);
    // The copy already holds "c", which copyFrom must discard rather than keep.
    copy.addItem(source.named(2));

    // Takes the first n items; without n, all of them. Copying from itself with 1 keeps only the
    // first.
    copy.copyFrom(source, 2);
    EXPECT_EQ(copy.firstColumn(), QStringList({"a", "b"}));
    copy.copyFrom(source);
    EXPECT_EQ(copy.firstColumn(), QStringList({"a", "b", "c"}));
    copy.copyFrom(copy, 1);
    EXPECT_EQ(copy.firstColumn(), QStringList({"a"}));
}

struct SortCase {
    QList<int> order;
    QStringList expectedFirstColumn;
};

void PrintTo(const SortCase& c, std::ostream* out) {
    *out << "order";
    for (const int column : c.order)
        *out << ' ' << column;
}

class AdvancedListSort : public ::testing::TestWithParam<SortCase> {};

TEST_P(AdvancedListSort, SortsByTheColumnsInTurn) {
    NamedList list(true);
    for (const auto& [first, second] :
         {std::pair{"b", "y"}, {"a", "x"}, {"d", "y"}, {"c", "x"}, {"e", "w"}})
        list.addItem(new NamedItem(first, second));

    // Column numbers are 1-based, a negative number sorts that column descending, and later
    // columns break ties in earlier ones.
    list.setSortOrder(GetParam().order);

    EXPECT_EQ(list.firstColumn(), GetParam().expectedFirstColumn);
    EXPECT_EQ(list.sortOrder(), GetParam().order);
}

// Worked order {2,-1}: the second column ascending gives w, x, x, y, y; ties by the first column
// descending put c before a and d before b, so e c a d b. An empty order keeps insertion order.
INSTANTIATE_TEST_SUITE_P(Orders, AdvancedListSort,
                         ::testing::Values(SortCase{{2, -1}, {"e", "c", "a", "d", "b"}},
                                           SortCase{{-2, 1}, {"b", "d", "a", "c", "e"}},
                                           SortCase{{1}, {"a", "b", "c", "d", "e"}},
                                           SortCase{{-1}, {"e", "d", "c", "b", "a"}},
                                           SortCase{{}, {"b", "a", "d", "c", "e"}}));

struct FindCase {
    QString text;
    int column;
    bool caseSensitive;
    QString expectedFirst; // empty: nothing found
};

void PrintTo(const FindCase& c, std::ostream* out) {
    *out << c.text.toStdString() << " column " << c.column << (c.caseSensitive ? " exact" : "");
}

class AdvancedListFind : public ::testing::TestWithParam<FindCase> {};

TEST_P(AdvancedListFind, FindsTheFirstMatchingItem) {
    NamedList list(true);
    list.addItem(new NamedItem("Alpha", "one"));
    list.addItem(new NamedItem("Beta", "Two"));
    list.addItem(new NamedItem("beta", "two"));
    const FindCase c = GetParam();

    const auto* found =
        static_cast<const NamedItem*>(list.findByColumnText(c.text, c.column, c.caseSensitive));

    EXPECT_EQ(found ? found->first : QString(), c.expectedFirst);
}

// Case-insensitive BETA hits "Beta" before "beta"; exact "two" in column 1 skips "Two"; "one"
// exists only in column 1.
INSTANTIATE_TEST_SUITE_P(Texts, AdvancedListFind,
                         ::testing::Values(FindCase{"beta", 0, true, "beta"},
                                           FindCase{"BETA", 0, false, "Beta"},
                                           FindCase{"BETA", 0, true, ""},
                                           FindCase{"two", 1, true, "beta"},
                                           FindCase{"one", 0, false, ""}));

TEST(AdvancedList, FieldTitlesSetTheColumnCount) {
    NamedList list(false);
    // Titles are split on commas and trimmed of surrounding spaces.
    list.setFieldTitles("Name,Serial, Connection ,Emission,Port,Status");
    EXPECT_EQ(list.fieldTitles(),
              QStringList({"Name", "Serial", "Connection", "Emission", "Port", "Status"}));
    EXPECT_EQ(list.columnCount(), 6);
    // An empty string gives no titles, but the column count stays at 1.
    list.setFieldTitles("");
    EXPECT_TRUE(list.fieldTitles().isEmpty());
    EXPECT_EQ(list.columnCount(), 1);
}

TEST(AdvancedList, SavedItemsLoadBackAndLoadingClearsTheChangedFlag) {
    TxmlDocument document;
    TxmlNode& server = *document.root().addChild("Server");
    NamedList saved(true);
    saved.listElementName = "Floors";
    saved.itemElementName = "Item";
    saved.addItem(new NamedItem("first", ""));
    saved.addItem(new NamedItem("second", ""));
    // Writes a "Floors" child of server holding one "Item" element per entry.
    saved.saveToNode(server);
    TxmlNode& floors = *server.findChild("Floors");
    // Elements added after saving: a different name is ignored, while "ITEM" still loads, so item
    // names match regardless of case.
    floors.addChild("Other", "ignored");
    floors.addChild("ITEM", "third");

    NamedList loaded(true);
    loaded.listElementName = "Floors";
    loaded.itemElementName = "Item";
    // Loading replaces this item rather than appending to it.
    loaded.addItem(new NamedItem("stale", ""));
    loaded.loadFromNode(&server);

    EXPECT_EQ(loaded.firstColumn(), QStringList({"first", "second", "third"}));
    // Loading leaves the list unchanged even though it was edited before.
    EXPECT_FALSE(loaded.isChanged());
}

TEST(AdvancedList, LoadingAnElementWithoutTheListElementLeavesTheListEmpty) {
    TxmlDocument document;
    TxmlNode& server = *document.root().addChild("Server");
    // This child is not inside the list element, so it is not read as an item.
    server.addChild("Scan", "not inside a list element");
    NamedList list(true);
    list.addItem(new NamedItem("old", ""));

    // Loading from an element without the list element, or from null, empties the list.
    list.loadFromNode(&server);
    EXPECT_EQ(list.count(), 0);
    list.addItem(new NamedItem("old", ""));
    list.loadFromNode(nullptr);
    EXPECT_EQ(list.count(), 0);
}

TEST(AdvancedList, AnEmptyListElementNameUsesTheGivenElementBothWays) {
    TxmlDocument document;
    TxmlNode& server = *document.root().addChild("Server");
    NamedList saved(true);
    // With an empty list element name, items are written straight into the given element.
    saved.listElementName.clear();
    saved.addItem(new NamedItem("only", ""));
    saved.saveToNode(server);
    ASSERT_EQ(server.count(), 1);
    // The item element keeps its default name, "Scan", since itemElementName was not set.
    EXPECT_EQ(server.child(0)->name, "Scan");

    NamedList loaded(true);
    loaded.listElementName.clear();
    // Loading with the same empty name reads the items directly from the given element.
    loaded.loadFromNode(&server);
    EXPECT_EQ(loaded.firstColumn(), QStringList({"only"}));
}

} // namespace
