/*
 * Presents an instrument's log rows as a two-column table. LogRowsModel keeps no copy of the rows;
 * it reads them through a callback each time the view asks. It refreshes by a full model reset,
 * which rowsChanged puts off until the event loop. LogGrid wraps the model in a read-only,
 * row-selecting view, and uses the reset's two signals to keep the bottom row in view when it was
 * there before.
 */
#include "gui/LogGrid.h"

#include <QHeaderView>
#include <QScrollBar>
#include <QTimer>

LogRowsModel::LogRowsModel(Rows rows, QObject* parent)
    : QAbstractTableModel(parent)
    , rows(std::move(rows)) {}

int LogRowsModel::rowCount(const QModelIndex& parent) const {
    // A flat table: only the invisible root has children.
    return parent.isValid() ? 0 : int(rows().size());
}

int LogRowsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 2;
}

QColor LogRowsModel::colourOfKind(int kind) {
    switch (kind) {
    case LogError:
        return QColor(0xE1, 0x39, 0x1C);
    case LogRawOut:
        return QColor(0x96, 0xBA, 0xF0);
    case LogRawIn:
        return QColor(0x86, 0xF0, 0xAA);
    case LogClientCommand:
        return QColor(0xFF, 0xB0, 0x00);
    default:
        return QColor(Qt::white);
    }
}

QVariant LogRowsModel::data(const QModelIndex& index, int role) const {
    const auto& all = rows();
    // A row past the end yields an empty value, as the view may ask between a change in the core
    // and the posted reset.
    if (!index.isValid() || index.row() >= int(all.size())) return {};
    const LogRow& row = all[std::size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        // Column 0 is the time and any other column the text; the tooltip shows the same text as
        // the cell.
        return index.column() == 0 ? row.time : row.text;
    case Qt::BackgroundRole:
        return colourOfKind(row.kind);
    case Qt::ForegroundRole:
        return QColor(Qt::black);
    default:
        return {};
    }
}

QVariant LogRowsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal) return {};
    return section == 0 ? QStringLiteral("Time") : QStringLiteral("Text");
}

void LogRowsModel::rowsChanged() {
    // Many changes within one event, for example 50 lines logged at once, queue a single
    // zero-delay refresh; the flag is cleared when it runs.
    if (refreshDue) return;
    refreshDue = true;
    QTimer::singleShot(0, this, &LogRowsModel::refreshNow);
}

void LogRowsModel::refreshNow() {
    refreshDue = false;
    // A reset with nothing in between: with no copy held, the view simply rereads the row count
    // and the cells.
    beginResetModel();
    endResetModel();
}

LogGrid::LogGrid(LogRowsModel::Rows rows, QWidget* parent)
    : QTableView(parent)
    , model(new LogRowsModel(std::move(rows), this)) {
    setModel(model);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setWordWrap(false);
    verticalHeader()->hide();
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    horizontalHeader()->setStretchLastSection(true);
    setColumnWidth(0, fontMetrics().horizontalAdvance(QStringLiteral("00:00:00")) + 16);
    // Whether the last row is in view is noted before new rows come, as the reset moves it.
    connect(model, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
        const QScrollBar* bar = verticalScrollBar();
        followLast = bar->value() >= bar->maximum();
    });
    connect(model, &QAbstractItemModel::modelReset, this, [this] {
        if (followLast) scrollToBottom();
    });
}
