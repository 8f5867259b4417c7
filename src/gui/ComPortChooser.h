#pragma once

#include <QDialog>
#include <QStringList>

class QListWidget;
class QPushButton;

// "Select COM Port": the serial ports of this computer to choose one from. OK needs a chosen
// entry; a double click on an entry chooses it at once.
class ComPortChooser : public QDialog {
    Q_OBJECT
public:
    ComPortChooser(const QStringList& ports, const QString& current, QWidget* parent = nullptr);
    QString chosenPort() const;
    QListWidget& portList() { return *list; }
    QPushButton& okButton() { return *ok; }

    // The ports found by the first look in this run; later looks list the same ones.
    static const QStringList& availablePorts();
    // Shows the chooser over the ports found; the chosen port, or empty when cancelled.
    static QString choose(const QString& current, QWidget* parent);

private:
    QListWidget* list;
    QPushButton* ok;
};
