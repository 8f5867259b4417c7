/*
 * Mirrors the instrument collection in a flat, single-selection tree. updateRows grows or shrinks
 * the top-level items to match the collection's count and rewrites only the cell texts that
 * differ. The row index is the only link between an item and its instrument. Renaming goes through
 * a delegate on the name column, which flags the view while an editor is open and emits nameEdited
 * instead of writing the cell. Double click and Enter both emit activated for the row's
 * instrument.
 */
#include "gui/InstrumentListView.h"

#include "server/TServerForms.h"
#include "server/TformServer.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QStyledItemDelegate>

namespace {
constexpr int nameColumn = 0;
}

// Edits a name in place without writing the row: the instrument takes the new name and the row
// shows it at the next refresh.
class NameEditing : public QStyledItemDelegate {
public:
    // The delegate is parented to the view, so Qt deletes it along with the view.
    explicit NameEditing(InstrumentListView& view)
        : QStyledItemDelegate(&view)
        , view(view) {}

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override {
        // The flag is raised before the editor exists and lowered in destroyEditor, so
        // isEditingName covers the whole edit, whether it is committed or cancelled.
        view.setEditingName(true);
        return QStyledItemDelegate::createEditor(parent, option, index);
    }
    void destroyEditor(QWidget* editor, const QModelIndex& index) const override {
        view.setEditingName(false);
        QStyledItemDelegate::destroyEditor(editor, index);
    }
    // The model argument is ignored, so the cell keeps its old text. A row that no longer maps to
    // an instrument, or an editor that is not a line edit, drops the edit without any signal.
    void setModelData(QWidget* editor, QAbstractItemModel*,
                      const QModelIndex& index) const override {
        auto* edit = qobject_cast<QLineEdit*>(editor);
        TformServer* server = view.serverAt(index.row());
        if (edit && server) emit view.nameEdited(server, edit->text());
    }

private:
    InstrumentListView& view;
};

InstrumentListView::InstrumentListView(TServerForms& list, QWidget* parent)
    : QTreeWidget(parent)
    , list(list) {
    setObjectName(QStringLiteral("lvInstruments"));
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // No click or key opens the editor; only startRename does, through editItem.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setItemDelegateForColumn(nameColumn, new NameEditing(*this));
    header()->setStretchLastSection(true);
    updateTitles();
    connect(this, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        if (TformServer* server = serverAt(indexOfTopLevelItem(item))) emit activated(server);
    });
}

void InstrumentListView::updateTitles() {
    setColumnCount(list.columnCount());
    setHeaderLabels(list.fieldTitles());
}

void InstrumentListView::updateRows() {
    // Surplus rows are removed from the end, so the remaining rows still line up with instruments
    // by index. New rows are made editable so that editItem can open them.
    while (topLevelItemCount() > list.count())
        delete takeTopLevelItem(topLevelItemCount() - 1);
    while (topLevelItemCount() < list.count()) {
        auto* item = new QTreeWidgetItem(this);
        item->setFlags(item->flags() | Qt::ItemIsEditable);
    }
    for (int row = 0; row < list.count(); ++row) {
        QTreeWidgetItem* item = topLevelItem(row);
        for (int column = 0; column < list.columnCount(); ++column) {
            const QString text = list.columnText(row, column);
            // A text is set only when it differs, which spares an item-change notification and
            // repaint for each unchanged cell on every refresh.
            if (item->text(column) != text) item->setText(column, text);
        }
    }
}

TformServer* InstrumentListView::serverAt(int row) const {
    // The bounds are checked against the collection, not against the items. A row past the end, or
    // the -1 that indexOfTopLevelItem returns for an unknown item, gives null.
    return row >= 0 && row < list.count() ? list.server(row) : nullptr;
}

TformServer* InstrumentListView::selectedServer() const {
    const QList<QTreeWidgetItem*> selected = selectedItems();
    return selected.isEmpty() ? nullptr : serverAt(indexOfTopLevelItem(selected.first()));
}

void InstrumentListView::select(const TformServer* server) {
    const int row = list.indexOf(server);
    // An unknown server (index -1), or one whose row updateRows has not created yet, leaves the
    // selection unchanged.
    if (row < 0 || row >= topLevelItemCount()) return;
    setCurrentItem(topLevelItem(row));
}

void InstrumentListView::startRename() {
    const QList<QTreeWidgetItem*> selected = selectedItems();
    if (selected.isEmpty()) return;
    editItem(selected.first(), nameColumn);
}

void InstrumentListView::applyColumnWidths(QList<int> widths) {
    // The loop stops at the shorter of the stored list and the columns. A width of zero or below
    // keeps that column's current width; for example, {120, 0, 80} sets only columns 0 and 2.
    for (int column = 0; column < widths.size() && column < columnCount(); ++column)
        if (widths.at(column) > 0) setColumnWidth(column, widths.at(column));
}

void InstrumentListView::fitColumnsToTexts() {
    constexpr int padding = 16;
    // The last column takes what is left.
    for (int column = 0; column + 1 < columnCount(); ++column) {
        resizeColumnToContents(column);
        // Each column but the last becomes its content width plus 16 pixels: a column whose widest
        // text needs 84 pixels gets 100.
        setColumnWidth(column, columnWidth(column) + padding);
    }
}

QList<int> InstrumentListView::columnWidths() const {
    QList<int> widths;
    for (int column = 0; column < columnCount(); ++column)
        widths << columnWidth(column);
    return widths;
}

void InstrumentListView::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // While a name editor is open, Enter goes to the base class to commit the edit. Otherwise
    // Enter is consumed, even when nothing is selected.
    if (enter && state() != QAbstractItemView::EditingState) {
        if (TformServer* server = selectedServer()) emit activated(server);
        return;
    }
    QTreeWidget::keyPressEvent(event);
}
