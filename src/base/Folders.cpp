/*
 * Keeps the program and data folders in file-local strings set by init, and builds every other
 * path by appending a name. Until init runs, the getters return bare names such as "Logs/".
 */
#include "base/Folders.h"

#include <QDir>

namespace {
QString program;
QString data;

QString withSlash(const QString& path) {
    // A slash is added only when it is missing: "/a" and "/a/" both give "/a/", and an empty path
    // gives "/".
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}
} // namespace

void Folders::init(const QString& programFolder, const QString& dataFolderOverride) {
    program = withSlash(QDir(programFolder).absolutePath());
    data = dataFolderOverride.isEmpty() ? defaultDataFolder()
                                        : withSlash(QDir(dataFolderOverride).absolutePath());
}

QString Folders::defaultDataFolder() {
    // When set, XDG_DATA_HOME takes the place of the home-based share folder.
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty()) {
        const QString home = QDir::homePath();
        // Without a usable home the maker and product folders go directly below the root.
        base = home.isEmpty() || home == QLatin1String("/") ? QString() : home + "/.local/share";
    }
    return withSlash(base) + QStringLiteral("Quorvane/Tarn Server/");
}

QString Folders::programFolder() {
    return program;
}
QString Folders::dataFolder() {
    return data;
}
QString Folders::logFolder() {
    return data + QStringLiteral("Logs/");
}
QString Folders::configFile() {
    return data + QStringLiteral("TarnServerConfig.xml");
}
