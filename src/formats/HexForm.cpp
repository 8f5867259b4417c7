/*
 * Hex-encodes the bytes with a space between each pair, then upper-cases the result.
 */
#include "formats/HexForm.h"

QString hexForm(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}
