#pragma once

#include <QString>

// Whether a display named by the environment answers. A stale DISPLAY (a closed ssh session,
// an X server gone) must not keep the server from starting: the toolkit would abort on it.
bool displayReachable(const QString& x11Display, const QString& waylandDisplay,
                      const QString& runtimeFolder);
