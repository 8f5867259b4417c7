#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// A throw-away data folder for one test; removed with the object.
class TempDataDir {
public:
    TempDataDir();
    QString path() const { return dir.path(); }
    QString file(const QString& relative) const { return dir.filePath(relative); }
    void write(const QString& relative, const QByteArray& bytes) const;
    QByteArray read(const QString& relative) const;

private:
    QTemporaryDir dir;
};
