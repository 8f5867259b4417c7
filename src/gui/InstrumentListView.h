#pragma once

#include <QList>
#include <QTreeWidget>

class TServerForms;
class TformServer;

// The instrument list of the main window (lvInstruments): one row per instrument in list order,
// six columns of the instrument's own texts. Names are edited in place; while that goes on the
// rows are left alone.
class InstrumentListView : public QTreeWidget {
    Q_OBJECT
public:
    explicit InstrumentListView(TServerForms& list, QWidget* parent = nullptr);

    // Titles from the active language, one row per instrument, texts from the instruments.
    void updateTitles();
    void updateRows();
    TformServer* selectedServer() const;
    void select(const TformServer* server);
    void startRename();
    bool isEditingName() const { return editingName; }

    void applyColumnWidths(QList<int> widths); // a copy: resizing reports back to the record
    QList<int> columnWidths() const;
    // Without stored widths every column is as wide as its widest text.
    void fitColumnsToTexts();

signals:
    void nameEdited(TformServer* server, const QString& name);
    void activated(TformServer* server); // double click or Enter

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    friend class NameEditing;
    void setEditingName(bool editing) { editingName = editing; }
    TformServer* serverAt(int row) const;

    TServerForms& list;
    bool editingName = false;
};
