#pragma once

#include <QByteArray>
#include <QString>

// Two upper-case hexadecimal digits per byte separated by single spaces ("10 02 4F"),
// as every raw log line shows bytes.
QString hexForm(const QByteArray& bytes);
