/*
 * Shows three read-only views of the server in tabs. The TCP log grid reads the server's rows
 * through a callback and is told when rows arrive. The command stack list is rebuilt from the
 * queue on each change while its tab is current and the page visible, and again on any tab switch.
 * The latest SET table is rebuilt on each change.
 */
#include "gui/StatusPage.h"

#include "commands/TarnCommands.h"
#include "formats/DateTimeFormat.h"
#include "gui/LogGrid.h"
#include "server/TformServer.h"

#include <QHeaderView>
#include <QListWidget>
#include <QTableWidget>

StatusPage::StatusPage(TformServer& server, QWidget* parent)
    : QTabWidget(parent)
    , server(server)
    , tcpGrid(new LogGrid([&server]() -> const auto& { return server.tcpLogRows(); }))
    , commandStack(new QListWidget)
    , latestSet(new QTableWidget(0, 3)) {
    tcpGrid->setObjectName(QStringLiteral("sgTcpLog"));
    commandStack->setObjectName(QStringLiteral("lbCommandStack"));
    latestSet->setObjectName(QStringLiteral("sgLatestSet"));
    latestSet->setHorizontalHeaderLabels(
        {QStringLiteral("Name"), QStringLiteral("Value"), QStringLiteral("Time")});
    latestSet->verticalHeader()->hide();
    latestSet->setEditTriggers(QAbstractItemView::NoEditTriggers);
    latestSet->setWordWrap(false);
    latestSet->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    latestSet->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    addTab(tcpGrid, QStringLiteral("TCP Log"));
    addTab(commandStack, QStringLiteral("Command stack"));
    addTab(latestSet, QStringLiteral("Latest SET"));

    connect(&server, &TformServer::tcpLogged, this, [this] { tcpGrid->rowsModel().rowsChanged(); });
    connect(&server, &TformServer::queueChanged, this, [this] {
        // Both the server's queue signal and the queue's own changed signal lead to a rebuild.
        // Changes made while the tab is out of view wait for the next tab switch.
        if (shows(CommandStack)) refreshCommandStack();
    });
    connect(&server.commandQueue(), &TAdvancedList::changed, this, [this] {
        if (shows(CommandStack)) refreshCommandStack();
    });
    connect(&server, &TformServer::latestSetChanged, this, &StatusPage::refreshLatestSet);
    connect(this, &QTabWidget::currentChanged, this, [this] { refreshCommandStack(); });
}

bool StatusPage::shows(Tab tab) const {
    // The Tab values equal the tab indices because the tabs are added in the enum's order.
    return currentIndex() == tab && isVisible();
}

void StatusPage::refreshCommandStack() {
    const TTarnCommands& queue = server.commandQueue();
    QStringList lines;
    for (int index = 0; index < queue.count(); ++index)
        lines << queue.commandAt(index)->displayText();
    commandStack->clear();
    commandStack->addItems(lines);
}

void StatusPage::refreshLatestSet() {
    const auto& rows = server.latestSets();
    // Setting the row count first lets setItem fill every cell. The table owns each new item and
    // deletes the one it replaces.
    latestSet->setRowCount(int(rows.size()));
    int row = 0;
    for (const auto& [name, entry] : rows) {
        const QDateTime at = fromDays(entry.time);
        const QStringList cells = {name, TformServer::latestSetText(entry.parameters),
                                   shortDate(at.date()) + QLatin1Char(' ') + longTime(at.time())};
        for (int column = 0; column < 3; ++column)
            latestSet->setItem(row, column, new QTableWidgetItem(cells[column]));
        ++row;
    }
}
