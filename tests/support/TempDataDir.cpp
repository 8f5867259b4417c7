/*
 * Wraps a temporary folder that must be valid at construction, or the constructor throws. write
 * creates any missing parent folders and throws on a short or failed write. read returns an empty
 * array when the file cannot be opened.
 */
#include "support/TempDataDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <stdexcept>

TempDataDir::TempDataDir() {
    if (!dir.isValid()) throw std::runtime_error("cannot create a temporary folder");
}

void TempDataDir::write(const QString& relative, const QByteArray& bytes) const {
    const QString target = file(relative);
    // Parent folders are created first, so nested paths such as "Logs/f1.tslog" work in a fresh
    // folder.
    QDir().mkpath(QFileInfo(target).path());
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + target.toStdString());
}

QByteArray TempDataDir::read(const QString& relative) const {
    QFile in(file(relative));
    // A missing or unreadable file reads as an empty array instead of throwing.
    if (!in.open(QIODevice::ReadOnly)) return {};
    return in.readAll();
}
