/*
 * Builds the settings form from four groups of named controls. Each object name is the name
 * RecordBinding looks up, and watch turns each control's change signal into the page's edited
 * signal; the page itself never reads or writes values. The connection group is a stacked widget
 * whose pages follow the order of the connection type items, so showConnectionType passes the item
 * index straight through. applyEnabling switches single controls by name, and whole groups through
 * the two group pointers the constructor fills.
 */
#include "gui/SettingsPage.h"

#include "config/ConfigRecords.h"
#include "gui/ComPortChooser.h"
#include "gui/RecordBinding.h"
#include "server/InstrumentEnabling.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {
// Sets the object name and hands back the same pointer with its own type, so a control can be
// named where it is created.
template <typename Control> Control* named(const char* name, Control* control) {
    control->setObjectName(QString::fromLatin1(name));
    return control;
}

QSpinBox* spin(const char* name, int low, int high) {
    auto* box = named(name, new QSpinBox);
    box->setRange(low, high);
    return box;
}

QComboBox* choices(const char* name, const QStringList& items) {
    auto* box = named(name, new QComboBox);
    box->addItems(items);
    return box;
}
} // namespace

SettingsPage::SettingsPage(QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(serverGroup());
    layout->addWidget(connectionGroup());
    layout->addWidget(instrumentGroup());
    layout->addWidget(noiseFloorGroup());
    layout->addStretch();
}

// A line edit reports textEdited, which fires on typing but not on setText. The other kinds report
// every value change, including changes made in code. Controls of any other kind, such as the tool
// button, are not watched.
void SettingsPage::watch(QWidget* control) {
    if (auto* edit = qobject_cast<QLineEdit*>(control))
        connect(edit, &QLineEdit::textEdited, this, &SettingsPage::edited);
    else if (auto* box = qobject_cast<QSpinBox*>(control))
        connect(box, &QSpinBox::valueChanged, this, &SettingsPage::edited);
    else if (auto* box = qobject_cast<QDoubleSpinBox*>(control))
        connect(box, &QDoubleSpinBox::valueChanged, this, &SettingsPage::edited);
    else if (auto* box = qobject_cast<QComboBox*>(control))
        connect(box, &QComboBox::currentIndexChanged, this, &SettingsPage::edited);
    else if (auto* box = qobject_cast<QCheckBox*>(control))
        connect(box, &QCheckBox::toggled, this, &SettingsPage::edited);
}

QWidget* SettingsPage::serverGroup() {
    auto* group = new QGroupBox(QStringLiteral("Server settings"));
    auto* form = new QFormLayout(group);
    // The controls are made without a parent, and addRow reparents each one into the group.
    const std::pair<const char*, QWidget*> rows[] = {
        {"Name", named("eName", new QLineEdit)},
        {"IP Port", spin("eIP_Port", TInstrumentConfig::minIpPort, TInstrumentConfig::maxIpPort)},
        {"Client timeout (minutes)", spin("eClientTimeout", 1, 1000)},
        {"Retry attempts", spin("eDefaultRetries", 1, 20)},
        {"Connection type",
         choices("cbConnectionType", {QStringLiteral("COM Port"), QStringLiteral("TCPIP"),
                                      QStringLiteral("Virtual instrument")})},
    };
    for (const auto& [label, control] : rows) {
        form->addRow(QString::fromLatin1(label), control);
        watch(control);
    }
    return group;
}

QWidget* SettingsPage::connectionGroup() {
    connectionPages = named("pcConnection", new QStackedWidget);

    auto* serial = new QWidget;
    auto* serialForm = new QFormLayout(serial);
    auto* port = named("eCOM_Port", new QLineEdit);
    // Read-only, so the port changes only through chooseComPort, which emits edited itself.
    port->setReadOnly(true);
    auto* chooser = named("sbCOMPort", new QToolButton);
    chooser->setText(QStringLiteral("..."));
    connect(chooser, &QToolButton::clicked, this, &SettingsPage::chooseComPort);
    auto* portRow = new QHBoxLayout;
    portRow->addWidget(port);
    portRow->addWidget(chooser);
    serialForm->addRow(QStringLiteral("COM Port"), portRow);
    auto* speed = choices("cbBaudRate", TInstrumentConfig::baudRates);
    serialForm->addRow(QStringLiteral("Baud rate"), speed);
    watch(speed);

    auto* network = new QWidget;
    auto* networkForm = new QFormLayout(network);
    auto* host = named("eInstrumentHost", new QLineEdit);
    auto* headPort = spin("eInstrumentPort", 1, 99999);
    networkForm->addRow(QStringLiteral("Instrument host"), host);
    networkForm->addRow(QStringLiteral("Instrument port"), headPort);
    watch(host);
    watch(headPort);

    auto* simulated = new QLabel(QStringLiteral("A virtual instrument needs no connection."));
    connectionPages->addWidget(serial);
    connectionPages->addWidget(network);
    connectionPages->addWidget(simulated);

    auto* group = new QGroupBox(QStringLiteral("Connection"));
    auto* layout = new QVBoxLayout(group);
    layout->addWidget(connectionPages);
    return group;
}

QWidget* SettingsPage::instrumentGroup() {
    instrumentSettings = named("gbInstrumentSettings", new QGroupBox("Instrument settings"));
    auto* form = new QFormLayout(instrumentSettings);
    auto* emission = spin("eEmissionTimeout", 1, 1000);
    // Named with the "cb" prefix, this check box fits a flag field in the binding because it is a
    // QAbstractButton.
    auto* compensation = named("cbTemperatureCompensation",
                               new QCheckBox(QStringLiteral("Use RF temperature compensation")));
    form->addRow(QStringLiteral("Emission timeout (minutes)"), emission);
    form->addRow(compensation);
    watch(emission);
    watch(compensation);
    return instrumentSettings;
}

QWidget* SettingsPage::noiseFloorGroup() {
    noiseFloorSettings = named("gbNoiseFloorSettings", new QGroupBox("Noise floor settings"));
    auto* form = new QFormLayout(noiseFloorSettings);
    // Range 1 to 1000 with two decimals, so a value shows as, for example, 12.50.
    auto* mass = named("eNoiseMass", new QDoubleSpinBox);
    mass->setRange(1, 1000);
    mass->setDecimals(2);
    auto* type =
        choices("cbNoiseType", {QStringLiteral("No floors"), QStringLiteral("Minimal reading"),
                                QStringLiteral("Average reading"), QStringLiteral("Max reading")});
    auto* readings = spin("eNoiseReadings", 1, 1000);
    form->addRow(QStringLiteral("Noise mass (amu)"), mass);
    form->addRow(QStringLiteral("Noise floors"), type);
    form->addRow(QStringLiteral("Readings per floor"), readings);
    for (QWidget* control : {static_cast<QWidget*>(mass), static_cast<QWidget*>(type),
                             static_cast<QWidget*>(readings)})
        watch(control);
    return noiseFloorSettings;
}

void SettingsPage::chooseComPort() {
    auto* port = findChild<QLineEdit*>(QStringLiteral("eCOM_Port"));
    const QString chosen = ComPortChooser::choose(port->text(), this);
    // An empty result or the same port changes nothing and emits nothing. setText does not fire
    // textEdited, so edited is emitted by hand.
    if (chosen.isEmpty() || chosen == port->text()) return;
    port->setText(chosen);
    emit edited();
}

void SettingsPage::showConnectionType(int type) {
    // An index outside the three pages, such as -1 when the combo box has no current item, leaves
    // the shown page as it was.
    if (type >= 0 && type < connectionPages->count()) connectionPages->setCurrentIndex(type);
}

void SettingsPage::applyEnabling(const InstrumentEnabling& on) {
    const auto enable = [this](const char* name, bool enabled) {
        RecordBinding::enableByName(*this, name, enabled);
    };
    enable("eIP_Port", on.ipPort);
    enable("cbConnectionType", on.connectionType);
    // The instrument host and port follow the connection type flag, as the combo box does.
    enable("eInstrumentHost", on.connectionType);
    enable("eInstrumentPort", on.connectionType);
    enable("eCOM_Port", on.comPort);
    enable("sbCOMPort", on.comPort);
    // Disabling a group box disables every control inside it.
    instrumentSettings->setEnabled(on.instrumentSettings);
    noiseFloorSettings->setEnabled(on.instrumentSettings);
}
