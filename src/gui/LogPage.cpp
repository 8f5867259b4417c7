/*
 * Builds the Log tab's two grids over the instrument log's general rows and problem rows. Each
 * change to the log is forwarded to both grids, and each grid folds it into one refresh.
 */
#include "gui/LogPage.h"

#include "gui/LogGrid.h"
#include "server/TformServer.h"

LogPage::LogPage(TformServer& server, QWidget* parent)
    : QTabWidget(parent) {
    InstrumentLog& log = server.instrumentLog();
    // The lambdas keep a reference to the log, so the log must outlive both grids.
    generalGrid = new LogGrid([&log]() -> const auto& { return log.generalRows(); });
    problemsGrid = new LogGrid([&log]() -> const auto& { return log.problemRows(); });
    generalGrid->setObjectName(QStringLiteral("sgGeneral"));
    problemsGrid->setObjectName(QStringLiteral("sgProblems"));
    addTab(generalGrid, QStringLiteral("General"));
    addTab(problemsGrid, QStringLiteral("Problems"));
    connect(&log, &InstrumentLog::rowsChanged, this, [this] {
        generalGrid->rowsModel().rowsChanged();
        problemsGrid->rowsModel().rowsChanged();
    });
}
