#pragma once

#include <QIcon>

// The program's icon for the windows and the tray, drawn rather than shipped as a file.
QIcon appIcon();
