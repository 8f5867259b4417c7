#include "gui/InstrumentWindow.h"

#include "server/TformServer.h"

#include <QLineEdit>
#include <QTabWidget>

InstrumentWindow::InstrumentWindow(TformServer& server, QWidget* parent)
    : QMainWindow(parent)
    , server(server)
    , pages(new QTabWidget(this)) {
    setObjectName(QStringLiteral("formServer"));
    setWindowTitle(server.caption());
    pages->addTab(new QWidget(pages), QStringLiteral("Log"));
    pages->addTab(new QWidget(pages), QStringLiteral("Status"));
    auto* name = new QLineEdit(server.settings.Name, pages);
    name->setObjectName(QStringLiteral("eName"));
    pages->addTab(name, QStringLiteral("Settings"));
    setCentralWidget(pages);
    connect(&server, &TformServer::statusChanged, this,
            [this] { setWindowTitle(this->server.caption()); });
}

void InstrumentWindow::showPage(Page page) {
    pages->setCurrentIndex(int(page));
}
