#pragma once

#include <QByteArray>
#include <QList>

// Cuts the request payloads out of what a server wrote to a head (frames are decoded and their
// checksum checked; bytes of a frame not yet complete stay in `pending`).
QList<QByteArray> takeRequests(QByteArray& pending);
