#include "support/HeadRequests.h"

#include "link/Framing.h"

QList<QByteArray> takeRequests(QByteArray& pending) {
    QList<QByteArray> requests;
    for (;;) {
        const qsizetype start = pending.indexOf(QByteArray("\x10\x02", 2));
        if (start < 0) {
            pending.clear();
            return requests;
        }
        qsizetype end = start + 2;
        while ((end = pending.indexOf(QByteArray("\x10\x03", 2), end)) >= 0) {
            // A DLE that is the second of a doubled pair is data, not the start of the end marker.
            qsizetype run = 0;
            for (qsizetype i = end - 1; i >= start + 2 && pending.at(i) == '\x10'; --i)
                ++run;
            if (run % 2 == 0) break;
            end += 1;
        }
        if (end < 0) return requests;
        ProcessedPacket packet;
        packet.Raw = pending.mid(start + 2, end - start - 2);
        pending.remove(0, end + 2);
        if (Framing::decode(packet)) requests << Framing::unstuff(packet.Raw).chopped(2);
    }
}
