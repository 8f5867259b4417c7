#pragma once

#include <QList>
#include <optional>

class TxmlNode;

// Window and list-view placements as plain values: the core stores and restores them, the GUI
// applies them to real windows.
struct FormPlacement {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool maximized = false;
    int borderStyle = 0; // none 0, single 1, sizeable 2, dialog 3, tool window 4, sizeable tool 5
    bool showing = false;
};

struct ControlPosition {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    int align = 0; // none 0, top 1, bottom 2, left 3, right 4, client 5, custom 6
};

struct ListViewPlacement {
    std::optional<ControlPosition> position;
    QList<int> columnWidths;
};

void storeFormPlacement(TxmlNode& element, const FormPlacement& placement, const QString& name);
std::optional<FormPlacement> restoreFormPlacement(TxmlNode& element, const QString& name);

// path is "<window name>_<list view name>", e.g. "formMain_lvInstruments".
void storeListView(TxmlNode& element, const QString& path, const ListViewPlacement& placement);
std::optional<ListViewPlacement> restoreListView(TxmlNode& element, const QString& path);
