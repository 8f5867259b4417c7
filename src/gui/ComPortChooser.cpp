/*
 * Lets the operator pick one serial port from a list. The static choose builds the dialog over
 * availablePorts, runs it modally, and returns the current entry's text only when the dialog was
 * accepted. The constructor preselects the entry that matches the current port exactly, and OK
 * stays enabled only while some entry is current.
 */
#include "gui/ComPortChooser.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSerialPortInfo>
#include <QVBoxLayout>

ComPortChooser::ComPortChooser(const QStringList& ports, const QString& current, QWidget* parent)
    : QDialog(parent)
    , list(new QListWidget) {
    setObjectName(QStringLiteral("TformComPorts"));
    setWindowTitle(QStringLiteral("Select COM Port"));
    list->setObjectName(QStringLiteral("lbPorts"));
    list->addItems(ports);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    ok = buttons->button(QDialogButtonBox::Ok);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Available ports")));
    layout->addWidget(list);
    layout->addWidget(buttons);

    // Only an exact, non-empty match is preselected. Otherwise no entry is current and OK starts
    // disabled until the operator picks one.
    const QList<QListWidgetItem*> found = list->findItems(current, Qt::MatchExactly);
    if (!current.isEmpty() && !found.isEmpty()) list->setCurrentItem(found.first());
    // The same rule is kept afterwards by the currentItemChanged handler, which gets null when the
    // current entry goes away.
    ok->setEnabled(list->currentItem() != nullptr);
    connect(list, &QListWidget::currentItemChanged, this,
            [this](QListWidgetItem* item) { ok->setEnabled(item != nullptr); });
    connect(list, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

QString ComPortChooser::chosenPort() const {
    const QListWidgetItem* item = list->currentItem();
    return item ? item->text() : QString();
}

// Device paths: the instrument opens a name that begins with "/" as it is.
const QStringList& ComPortChooser::availablePorts() {
    // The lambda runs only on the first call, as a function-local static. The list is sorted by
    // system location, so the order shown does not depend on the enumeration order.
    static const QStringList ports = [] {
        QStringList found;
        for (const QSerialPortInfo& port : QSerialPortInfo::availablePorts())
            found << port.systemLocation();
        found.sort();
        return found;
    }();
    return ports;
}

QString ComPortChooser::choose(const QString& current, QWidget* parent) {
    ComPortChooser chooser(availablePorts(), current, parent);
    // Cancel, Escape or closing the window makes exec return Rejected, and the caller then gets an
    // empty string.
    return chooser.exec() == QDialog::Accepted ? chooser.chosenPort() : QString();
}
