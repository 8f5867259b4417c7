/*
 * Keeps the instrument list's rows current and looks instruments up in it. The column titles come
 * from the message texts and are set again on each language change. Each added instrument's status
 * change re-emits the list's changed signal, but only while that instrument is still in the list.
 * Lookups scan the list in order and return the first match.
 */
#include "server/TServerForms.h"

#include "server/TformServer.h"
#include "texts/Messages.h"

TServerForms::TServerForms(QObject* parent)
    : TAdvancedList(false, parent) {
    setFieldTitles(Messages::text("strtc_FieldTitles"));
    connect(&Messages::notifier(), &MessagesNotifier::languageChanged, this, [this] {
        setFieldTitles(Messages::text("strtc_FieldTitles"));
        emit changed();
    });
}

TformServer* TServerForms::server(int index) const {
    return static_cast<TformServer*>(itemAt(index));
}

void TServerForms::add(TformServer* server) {
    if (!addItem(server)) return;
    connect(server, &TformServer::statusChanged, this, [this, server] {
        if (contains(server)) emit changed();
    });
}

TformServer* TServerForms::findByPort(int port) const {
    for (int i = 0; i < count(); ++i)
        if (server(i)->settings.IP_Port == port) return server(i);
    return nullptr;
}

TformServer* TServerForms::findBySerialText(const QString& serial) const {
    for (int i = 0; i < count(); ++i)
        if (server(i)->serialText() == serial) return server(i);
    return nullptr;
}

// Counts upward from 2601 and stops at the first port that findByPort does not find. With 2601 and
// 2602 taken, it returns 2603.
int TServerForms::firstFreePort() const {
    int port = 2601;
    while (findByPort(port))
        ++port;
    return port;
}

QString TServerForms::columnText(int index, int column) const {
    return server(index)->columnText(column);
}
