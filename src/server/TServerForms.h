#pragma once

#include "config/AdvancedList.h"

class TformServer;

// The ordered list of all instrument server objects: display, save and discovery order.
// The main window owns the instruments; the list only refers to them.
class TServerForms : public TAdvancedList {
    Q_OBJECT
public:
    explicit TServerForms(QObject* parent = nullptr);

    TformServer* server(int index) const;
    void add(TformServer* server);
    TformServer* findByPort(int port) const;
    TformServer* findBySerialText(const QString& serial) const;
    // The first port from 2601 upward that no instrument in the list uses.
    int firstFreePort() const;

    QString columnText(int index, int column) const override;
};
