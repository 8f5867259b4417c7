#pragma once

#include "log/InstrumentLog.h"

#include <QAbstractTableModel>
#include <QTableView>
#include <deque>
#include <functional>

// Rows of an instrument's log (time of day and text), coloured by their kind. The rows live in
// the core; the model reads them through `rows` and is told when they changed.
class LogRowsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using Rows = std::function<const std::deque<LogRow>&()>;
    explicit LogRowsModel(Rows rows, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // The rows changed; the view catches up once the current event is done, however many lines
    // came in it.
    void rowsChanged();
    void refreshNow();

    static QColor colourOfKind(int kind);

private:
    Rows rows;
    bool refreshDue = false;
};

// A two-column grid of log rows that follows its last row while the operator has it in view.
class LogGrid : public QTableView {
    Q_OBJECT
public:
    LogGrid(LogRowsModel::Rows rows, QWidget* parent = nullptr);
    LogRowsModel& rowsModel() { return *model; }

private:
    LogRowsModel* model;
    bool followLast = true;
};
