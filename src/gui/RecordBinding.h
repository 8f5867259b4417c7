#pragma once

#include "config/FieldList.h"

class QObject;

// Settings travel between a record and the like-named controls of a window: a field "iIP_Port"
// is shown in the control "eIP_Port", "lDetailedLog" in the menu item "miDetailedLog". Names are
// compared without regard to case; the prefixes are tried in the order the configuration file's
// binding gives, and a field without a control of a fitting kind is left alone.
namespace RecordBinding {
void display(const RecordFields& record, QObject& window);
void collect(const RecordFields& record, QObject& window);
// The control a field is bound to, or nullptr.
QObject* controlOf(const FieldEntry& field, QObject& window);
// Enables or disables the menu item or control of that name, when the window has one.
void enableByName(QObject& window, const char* name, bool enabled);
} // namespace RecordBinding
