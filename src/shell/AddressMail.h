#pragma once

#include "config/ConfigRecords.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <memory>
#include <vector>

// Mails the server's address through an SMTP server (libcurl's SMTP client). The transfer runs
// beside the event loop, so a slow mail server holds no instrument; a failure ends it silently
// apart from a log line.
class AddressMail : public QObject {
    Q_OBJECT
public:
    explicit AddressMail(QObject* parent = nullptr);
    ~AddressMail() override;

    // Subject "Server IP" (in the active language), body "Server IP: <address>".
    void send(const TMailConfig& mail, const QString& password, int port, const QString& address);
    bool isSending() const { return !transfers.empty(); }

    static QByteArray messageText(const TMailConfig& mail, const QString& address);

    // Mails in flight at once; more are refused.
    static constexpr int maxTransfers = 4;

signals:
    void logLine(const QString& text);
    void finished(bool delivered);

private:
    struct Transfer;
    void poll();

    void* multi = nullptr; // CURLM
    std::vector<std::unique_ptr<Transfer>> transfers;
    QTimer pollTimer;
};
