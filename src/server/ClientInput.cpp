#include "server/ClientInput.h"

namespace {
const QChar STX(2);
const QChar ETX(3);
const QChar CR('\r');
const QChar LF('\n');

bool discardOverLong(QString& buffer) {
    if (buffer.size() <= ClientInput::maxPending) return false;
    buffer.clear();
    return true;
}
} // namespace

void ClientInput::reset() {
    clientType = Unknown;
    plainInput.clear();
    framedInput.clear();
}

ClientInput::Result ClientInput::receive(const QString& text, bool fromPrimary) {
    if (clientType == Unknown) {
        const qsizetype announcement =
            text.toUpper().indexOf(QLatin1String("SET CLIENT_TYPE ZORBEL"));
        clientType = announcement >= 2 && announcement <= 4 ? Framed : Plain;
    }
    Result result;
    if (clientType == Plain || !fromPrimary) {
        plainInput += text;
        cutPlain(result.messages);
        result.discarded = discardOverLong(plainInput);
    } else {
        framedInput += text;
        cutFramed(result.messages);
        result.discarded = discardOverLong(framedInput);
    }
    return result;
}

// A line ends at the first CR or LF; CR LF ends it together.
QString ClientInput::cutLine(QString& buffer) {
    qsizetype end = 0;
    while (end < buffer.size() && buffer.at(end) != CR && buffer.at(end) != LF)
        ++end;
    const QString line = buffer.left(end);
    const bool crlf = end + 1 < buffer.size() && buffer.at(end) == CR && buffer.at(end + 1) == LF;
    buffer.remove(0, std::min(buffer.size(), end + (crlf ? 2 : 1)));
    return line;
}

// Lines are handled only once a CR has arrived; a lone LF waits for one.
void ClientInput::cutPlain(QStringList& messages) {
    while (plainInput.contains(CR))
        messages << cutLine(plainInput);
}

void ClientInput::cutFramed(QStringList& messages) {
    while (!framedInput.isEmpty()) {
        if (framedInput.at(0) != STX) {
            if (!framedInput.contains(CR)) return;
            messages << cutLine(framedInput);
            continue;
        }
        const qsizetype end = framedInput.indexOf(ETX);
        if (end < 0) return;
        messages << framedInput.mid(1, end - 1);
        framedInput.remove(0, end + 1);
    }
}
