#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// What the link to one head is doing and what the engine has learnt of the head. Only the
// engine's parts change it; everyone else reads it through TPipeline::linkState().
struct LinkState {
    // An exchange is out: the one guard that keeps a second request from being sent.
    bool busy = false;
    bool packetInProgress = false; // a serial answer is being handled
    bool lastCommandFailed = false;
    bool connecting = false;
    bool resetIssued = false;       // whatever ends the RESET's exchange finishes it
    bool restartPending = false;    // a delayed restart holds this instrument's queue
    bool pendingDisconnect = false; // after a forced control shutdown, at the next tick
    bool portFailed = false;
    bool massSpecOn = false; // a "hal>" adapter powers the mass spectrometer
    QString cachedVersion;
    QByteArray cachedId;
    QString rfVersion;
    QString rfId;
    qint32 packetsReceived = 0;
    qint32 packetErrors = 0;
    qint32 packetTimeouts = 0;
};
