#pragma once

#include <QString>

// Text from outside made safe for a log file or a terminal: control characters (below 0x20),
// DEL and the C1 controls (0x80 to 0x9F) become "\x" and two upper-case hexadecimal digits
// ("\x1B"); everything else is left as it is.
QString escapeControls(const QString& text);
