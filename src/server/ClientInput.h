#pragma once

#include <QString>
#include <QStringList>

// Cuts the text arriving from clients into messages, in the dialect the session settles on:
// plain lines ended by CR, or STX ... ETX frames from a primary client that announced itself.
class ClientInput {
public:
    enum Dialect { Unknown = 0, Plain = 1, Framed = 2 };
    // A message that has not ended after this many characters is thrown away.
    static constexpr int maxPending = 64 * 1024;

    struct Result {
        QStringList messages;
        bool discarded = false; // an over-long message without an end was dropped
    };

    Result receive(const QString& text, bool fromPrimary);
    void reset();
    Dialect dialect() const { return clientType; }

private:
    static QString cutLine(QString& buffer);
    void cutPlain(QStringList& messages);
    void cutFramed(QStringList& messages);

    Dialect clientType = Unknown;
    QString plainInput;
    QString framedInput;
};
