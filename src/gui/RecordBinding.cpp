/*
 * Moves values between a record's fields and the window's named controls. The record's field list
 * is parsed into entries that pair with record.fields by position. For each entry, the lowercased
 * name is tried under each prefix in a fixed order among all named descendants of the window, and
 * the first control whose kind fits the field's type letter is bound. display pushes each value
 * into its control with signals blocked, and collect reads it back, keeping the old value where
 * the control yields none.
 */
#include "gui/RecordBinding.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAction>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHash>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QWidget>

namespace {
using Controls = QHash<QString, QObject*>;

// findChildren searches recursively, so controls inside group boxes and stacked pages are found
// too. When two names match after lowercasing, the later insert replaces the earlier one.
Controls controlsOf(QObject& window) {
    Controls controls;
    for (QObject* child : window.findChildren<QObject*>())
        if (!child->objectName().isEmpty()) controls.insert(child->objectName().toLower(), child);
    return controls;
}

// Whether a control of this prefix can carry a field of this type letter.
bool fits(QChar type, const QString& prefix, QObject* control) {
    // Letters I, B and W count as numbers. L fits only buttons, radio buttons and checkable menu
    // items. S fits combo boxes, line edits and lists.
    const bool number = type == 'I' || type == 'B' || type == 'W';
    if (prefix == "ud" || prefix == "tb") return number && qobject_cast<QAbstractSlider*>(control);
    if (prefix == "e" || prefix == "edt") {
        // A line edit takes any type but L, because collect parses numbers and floating values
        // from its text.
        if (qobject_cast<QLineEdit*>(control)) return type != 'L';
        if (qobject_cast<QSpinBox*>(control)) return number;
        return type == 'D' && qobject_cast<QDoubleSpinBox*>(control);
    }
    if (prefix == "cb" || prefix == "cbx") {
        if (qobject_cast<QComboBox*>(control)) return number || type == 'S';
        return type == 'L' && qobject_cast<QAbstractButton*>(control);
    }
    if (prefix == "mi") {
        auto* action = qobject_cast<QAction*>(control);
        return type == 'L' && action && action->isCheckable();
    }
    if (prefix == "rb") return type == 'L' && qobject_cast<QRadioButton*>(control);
    if (prefix == "lb") return type == 'S' && qobject_cast<QListWidget*>(control);
    return false;
}

QObject* find(const FieldEntry& field, const Controls& controls) {
    static const QStringList prefixes = {"ud", "e", "edt", "cb", "cbx", "tb", "mi", "rb", "lb"};
    for (const QString& prefix : prefixes) {
        QObject* control = controls.value(prefix + field.name.toLower());
        if (control && fits(field.type, prefix, control)) return control;
    }
    return nullptr;
}

// Spin box value, slider value and combo box index are tried in turn, and then the line edit's
// trimmed text read as a whole number.
qint64 numberOf(QObject* control, qint64 keep) {
    if (auto* spin = qobject_cast<QSpinBox*>(control)) return spin->value();
    if (auto* slider = qobject_cast<QAbstractSlider*>(control)) return slider->value();
    if (auto* combo = qobject_cast<QComboBox*>(control)) return combo->currentIndex();
    if (auto* edit = qobject_cast<QLineEdit*>(control)) {
        bool ok = false;
        const qint64 value = edit->text().trimmed().toLongLong(&ok);
        return ok ? value : keep; // a bad entry leaves the field as it was
    }
    return keep;
}

void showNumber(QObject* control, qint64 value) {
    if (auto* spin = qobject_cast<QSpinBox*>(control))
        spin->setValue(int(value));
    else if (auto* slider = qobject_cast<QAbstractSlider*>(control))
        slider->setValue(int(value));
    else if (auto* combo = qobject_cast<QComboBox*>(control))
        combo->setCurrentIndex(int(value));
    else if (auto* edit = qobject_cast<QLineEdit*>(control))
        edit->setText(QString::number(value));
}

bool flagOf(QObject* control, bool keep) {
    if (auto* action = qobject_cast<QAction*>(control)) return action->isChecked();
    if (auto* button = qobject_cast<QAbstractButton*>(control)) return button->isChecked();
    return keep;
}

void showFlag(QObject* control, bool on) {
    if (auto* action = qobject_cast<QAction*>(control))
        action->setChecked(on);
    else if (auto* button = qobject_cast<QAbstractButton*>(control))
        button->setChecked(on);
}

QString textOf(QObject* control, const QString& keep) {
    if (auto* edit = qobject_cast<QLineEdit*>(control)) return edit->text();
    if (auto* combo = qobject_cast<QComboBox*>(control)) return combo->currentText();
    if (auto* list = qobject_cast<QListWidget*>(control)) {
        QStringList lines;
        for (int row = 0; row < list->count(); ++row)
            lines << list->item(row)->text();
        // Rows are joined with CR LF, the same separator showText splits on, so a list goes back
        // and forth row by row.
        return lines.join(QStringLiteral("\r\n"));
    }
    return keep;
}

void showText(QObject* control, const QString& text) {
    if (auto* edit = qobject_cast<QLineEdit*>(control)) {
        if (edit->text() != text) edit->setText(text);
    } else if (auto* combo = qobject_cast<QComboBox*>(control)) {
        // findText gives -1 for a text that is not among the items, which leaves the combo box
        // with no current item.
        combo->setCurrentIndex(combo->findText(text));
    } else if (auto* list = qobject_cast<QListWidget*>(control)) {
        list->clear();
        list->addItems(text.split(QStringLiteral("\r\n")));
    }
}

double floatOf(QObject* control, double keep) {
    if (auto* spin = qobject_cast<QDoubleSpinBox*>(control)) return spin->value();
    if (auto* edit = qobject_cast<QLineEdit*>(control)) {
        bool ok = false;
        // The whole trimmed text must parse: "1.5x" fails and keeps the field's value.
        const double value = edit->text().trimmed().toDouble(&ok);
        return ok ? value : keep;
    }
    return keep;
}

void showFloat(QObject* control, double value) {
    if (auto* spin = qobject_cast<QDoubleSpinBox*>(control))
        spin->setValue(value);
    else if (auto* edit = qobject_cast<QLineEdit*>(control))
        edit->setText(QString::number(value));
}

// Stops at the shorter of the entries and the fields, so any surplus on either side is skipped.
// The name map is built once per call.
template <typename Work> void forEachBound(const RecordFields& record, QObject& window, Work work) {
    const Controls controls = controlsOf(window);
    const std::vector<FieldEntry> entries = parseFieldList(record.fieldList);
    for (std::size_t i = 0; i < entries.size() && i < record.fields.size(); ++i)
        if (QObject* control = find(entries[i], controls)) work(record.fields[i], control);
}

// Merges the lambdas into one overload set for std::visit, with one call operator for each pointer
// type a field can hold.
template <typename... F> struct Visit : F... { using F::operator()...; };
template <typename... F> Visit(F...) -> Visit<F...>;
} // namespace

QObject* RecordBinding::controlOf(const FieldEntry& field, QObject& window) {
    return find(field, controlsOf(window));
}

void RecordBinding::display(const RecordFields& record, QObject& window) {
    forEachBound(record, window, [](const FieldPtr& field, QObject* control) {
        // The window learns the values; nothing of it is an edit by the operator.
        const QSignalBlocker quiet(control);
        std::visit(Visit{[&](QString* text) { showText(control, *text); },
                         [&](qint32* value) { showNumber(control, *value); },
                         [&](double* value) { showFloat(control, *value); },
                         [&](bool* value) { showFlag(control, *value); },
                         [&](quint8* value) { showNumber(control, *value); },
                         [&](quint16* value) { showNumber(control, *value); }},
                   field);
    });
}

void RecordBinding::collect(const RecordFields& record, QObject& window) {
    forEachBound(record, window, [](const FieldPtr& field, QObject* control) {
        // Each pointer is written in place. A control that yields nothing hands back the field's
        // own value.
        std::visit(Visit{[&](QString* text) { *text = textOf(control, *text); },
                         [&](qint32* value) { *value = qint32(numberOf(control, *value)); },
                         [&](double* value) { *value = floatOf(control, *value); },
                         [&](bool* value) { *value = flagOf(control, *value); },
                         [&](quint8* value) { *value = quint8(numberOf(control, *value)); },
                         [&](quint16* value) { *value = quint16(numberOf(control, *value)); }},
                   field);
    });
}

void RecordBinding::enableByName(QObject& window, const char* name, bool enabled) {
    // Unlike the binding, this matches the exact, case-sensitive object name, tries an action
    // before a widget, and does nothing when neither exists.
    const QString objectName = QString::fromLatin1(name);
    if (auto* action = window.findChild<QAction*>(objectName))
        action->setEnabled(enabled);
    else if (auto* control = window.findChild<QWidget*>(objectName))
        control->setEnabled(enabled);
}
