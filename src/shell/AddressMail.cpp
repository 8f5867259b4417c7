/*
 * Builds a plain-text mail carrying the server's address and sends it through libcurl's multi
 * interface, driven by a 10 ms Qt timer instead of a blocking call. send checks the in-flight
 * limit and prepares a Transfer that owns the easy handle, the recipient list and the buffers
 * libcurl reads. It then adds the handle to the shared multi handle and polls once. poll advances
 * all transfers; for each finished one it removes the handle, frees the Transfer, logs the outcome
 * and emits finished. The timer stops when none remain.
 */
#include "shell/AddressMail.h"

#include "texts/Messages.h"

#include <QDateTime>
#include <QLocale>
#include <algorithm>
#include <cstring>
#include <curl/curl.h>

namespace {
constexpr int pollMs = 10;
constexpr long connectTimeoutSeconds = 30;
// The mail client has no read time-out of its own; this bounds a server that never answers.
constexpr long transferTimeoutSeconds = 120;

// A header line may not be split or extended by what the settings hold.
QString oneLine(QString text) {
    // CR and LF become spaces, so 'a\r\nb' turns into 'a  b' and cannot start a new header line.
    return text.replace(QLatin1Char('\r'), QLatin1Char(' '))
        .replace(QLatin1Char('\n'), QLatin1Char(' '));
}

QByteArray headerText(const QString& text) {
    const QString line = oneLine(text);
    // Any character above 126 turns the whole value into a base64 UTF-8 encoded word; plain ASCII
    // goes out unchanged.
    for (const QChar c : line)
        if (c.unicode() > 126) return "=?UTF-8?B?" + line.toUtf8().toBase64() + "?=";
    return line.toLatin1();
}

QByteArray envelopeAddress(const QString& address) {
    const QString line = oneLine(address).trimmed();
    // A bare address gains angle brackets; one that already holds '<' is used as written.
    return (line.contains(QLatin1Char('<')) ? line : QLatin1Char('<') + line + QLatin1Char('>'))
        .toUtf8();
}

// RFC 5322: "Sun, 13 Dec 2026 06:01:02 +0100".
QByteArray mailDate() {
    const QDateTime now = QDateTime::currentDateTime();
    // offsetFromUtc is in seconds. In minutes, -330 gives '-0530' from 5 hours and 30 minutes.
    const int offset = now.offsetFromUtc() / 60;
    const QString zone = QStringLiteral("%1%2%3")
                             .arg(offset < 0 ? '-' : '+')
                             .arg(qAbs(offset) / 60, 2, 10, QLatin1Char('0'))
                             .arg(qAbs(offset) % 60, 2, 10, QLatin1Char('0'));
    // The C locale keeps day and month names in English whatever the system language.
    return (QLocale::c().toString(now, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss ")) + zone)
        .toLatin1();
}
} // namespace

// Holds everything one mail needs until libcurl reports it done. The error buffer and the object
// itself, registered as read data and private pointer, must outlive the easy handle.
struct AddressMail::Transfer {
    CURL* easy = nullptr;
    curl_slist* recipients = nullptr;
    QByteArray message;
    qsizetype sent = 0;
    QByteArray url, from, to, user, password;
    char error[CURL_ERROR_SIZE] = {};

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        // curl_slist_free_all accepts a null list, so a Transfer given up before its recipients
        // were set is freed the same way.
        curl_slist_free_all(recipients);
    }

    // libcurl's upload callback copies up to size*count bytes from where the last call stopped. A
    // 300-byte message with 256 bytes of room yields 256, then 44, then 0, and the 0 ends the
    // upload.
    static size_t read(char* buffer, size_t size, size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        const size_t room = size * count;
        const size_t left = size_t(transfer->message.size() - transfer->sent);
        const size_t taken = qMin(room, left);
        std::memcpy(buffer, transfer->message.constData() + transfer->sent, taken);
        transfer->sent += qsizetype(taken);
        return taken;
    }
};

AddressMail::AddressMail(QObject* parent)
    : QObject(parent) {
    pollTimer.setInterval(pollMs);
    connect(&pollTimer, &QTimer::timeout, this, &AddressMail::poll);
}

AddressMail::~AddressMail() {
    // Easy handles are detached from the multi handle before their Transfers free them; the multi
    // handle goes last.
    for (const auto& transfer : transfers)
        curl_multi_remove_handle(static_cast<CURLM*>(multi), transfer->easy);
    transfers.clear();
    if (multi) curl_multi_cleanup(static_cast<CURLM*>(multi));
}

QByteArray AddressMail::messageText(const TMailConfig& mail, const QString& address) {
    const QString subject = Messages::text("strtc_TARNServerIP");
    return "Date: " + mailDate() + "\r\n" + "From: " + headerText(mail.FromAddress) + "\r\n" +
           "To: " + headerText(mail.ToAddress) + "\r\n" + "Subject: " + headerText(subject) +
           "\r\n" + "MIME-Version: 1.0\r\n" + "Content-Type: text/plain; charset=UTF-8\r\n" +
           "\r\n" + (subject + QStringLiteral(": ") + address).toUtf8() + "\r\n";
}

void AddressMail::send(const TMailConfig& mail, const QString& password, int port,
                       const QString& address) {
    // With 4 mails in flight, a fifth is refused at once with finished(false).
    if (int(transfers.size()) >= maxTransfers) {
        emit logLine(QStringLiteral("Address mail not sent: %1 mails are still on their way")
                         .arg(transfers.size()));
        emit finished(false);
        return;
    }
    // The multi handle is made on first use and kept for later mails.
    if (!multi) multi = curl_multi_init();
    auto transfer = std::make_unique<Transfer>();
    transfer->easy = curl_easy_init();
    // On this return the unique_ptr frees the Transfer, so nothing is left queued.
    if (!multi || !transfer->easy) {
        emit logLine(QStringLiteral("Address mail not sent: the mail client could not start"));
        emit finished(false);
        return;
    }
    transfer->message = messageText(mail, address);
    transfer->url =
        QStringLiteral("smtp://%1:%2").arg(oneLine(mail.SMTP_Host).trimmed()).arg(port).toUtf8();
    transfer->from = envelopeAddress(mail.FromAddress);
    transfer->to = envelopeAddress(mail.ToAddress);
    transfer->user = mail.SMTP_Username.toUtf8();
    transfer->password = password.toUtf8();
    transfer->recipients = curl_slist_append(nullptr, transfer->to.constData());

    CURL* easy = transfer->easy;
    curl_easy_setopt(easy, CURLOPT_URL, transfer->url.constData());
    curl_easy_setopt(easy, CURLOPT_MAIL_FROM, transfer->from.constData());
    curl_easy_setopt(easy, CURLOPT_MAIL_RCPT, transfer->recipients);
    // Without a user name the mail goes out without authentication.
    if (!transfer->user.isEmpty()) {
        curl_easy_setopt(easy, CURLOPT_USERNAME, transfer->user.constData());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, transfer->password.constData());
    }
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::read);
    curl_easy_setopt(easy, CURLOPT_READDATA, transfer.get());
    // NOSIGNAL keeps libcurl from using signals for its time-outs.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, transferTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error);
    // PRIVATE is set, but poll finds the Transfer by comparing easy handles.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    if (curl_multi_add_handle(static_cast<CURLM*>(multi), easy) != CURLM_OK) {
        emit logLine(QStringLiteral("Address mail not sent: the mail client could not start"));
        emit finished(false);
        return;
    }
    // Ownership moves into transfers only after every setup step has succeeded.
    transfers.push_back(std::move(transfer));
    pollTimer.start();
    // An immediate poll starts the connection without waiting for the first tick.
    poll();
}

void AddressMail::poll() {
    auto* handle = static_cast<CURLM*>(multi);
    int running = 0;
    // perform advances each transfer without blocking; finished ones are collected from libcurl's
    // message queue below.
    curl_multi_perform(handle, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(handle, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        // The handle leaves the multi handle before done frees its Transfer at the end of this
        // iteration.
        curl_multi_remove_handle(handle, easy);
        const auto found = std::find_if(transfers.begin(), transfers.end(),
                                        [easy](const auto& t) { return t->easy == easy; });
        if (found == transfers.end()) continue;
        const std::unique_ptr<Transfer> done = std::move(*found);
        transfers.erase(found);
        const bool delivered = result == CURLE_OK;
        if (delivered)
            emit logLine(
                QStringLiteral("Address mail sent to %1").arg(QString::fromUtf8(done->to)));
        else
            emit logLine(QStringLiteral("Address mail not sent: %1")
                             .arg(QString::fromUtf8(*done->error ? done->error
                                                                 : curl_easy_strerror(result))));
        emit finished(delivered);
    }
    // With nothing in flight the timer stops; the next send restarts it.
    if (transfers.empty()) pollTimer.stop();
}
