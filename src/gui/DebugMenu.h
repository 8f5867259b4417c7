#pragma once

#include <QMenu>
#include <QString>
#include <vector>

// The Debug menu of service mode: one checkable entry per switch of the instrument's debug
// record, named "mi" and the field's name, so the window binds it to the record by name.
class DebugMenu : public QMenu {
    Q_OBJECT
public:
    struct Switch {
        const char* field;
        const char* caption;
    };
    // Every switch of the record but the degas flag, which only the record keeps.
    static const std::vector<Switch>& switches();

    explicit DebugMenu(QWidget* parent = nullptr);

signals:
    void switched();
};
