// The HTTP protocol of the relay: one POST per message, answered by the response body.
#include "base/TarnError.h"
#include "relay/RelayMessages.h"
#include "relay/TframeRelayClient.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace {
const char* const tooLongProperty = "relayReplyTooLong";
}

// The service is reachable when a connection to it can be made; the requests open their own.
void TframeRelayClient::openHttp() {
    httpProbe.abort();
    httpProbe.connectToHost(relayServiceHost, relayPort);
}

void TframeRelayClient::post(const QByteArray& message) {
    if (!http) {
        http = std::make_unique<QNetworkAccessManager>();
        // The service named in the settings and nothing else: no proxy from the environment,
        // no redirect to another host.
        http->setProxy(QNetworkProxy::NoProxy);
        http->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    }
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(relayServiceHost);
    url.setPort(relayPort);
    QNetworkRequest request(url);
    request.setRawHeader("Accept", "text/html, */*");
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QStringLiteral("Mozilla/3.0 (compatible; Indy Library)"));
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QStringLiteral("application/x-www-form-urlencoded"));
    request.setTransferTimeout(timings.replyLimitMs);
    QNetworkReply* reply = http->post(request, RelayMessages::httpBody(message));
    pendingPost = reply;
    connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64) {
        if (received <= RelayMessages::maxHttpReplyBytes) return;
        reply->setProperty(tooLongProperty, true);
        reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onPostFinished(reply); });
}

void TframeRelayClient::onPostFinished(QNetworkReply* reply) {
    reply->deleteLater();
    // A request of an earlier start, or one that Stop dropped: its reply goes nowhere.
    if (reply != pendingPost) return;
    pendingPost = nullptr;
    if (reply->property(tooLongProperty).toBool()) {
        note(QStringLiteral("Relay: refused a reply of more than %1 bytes")
                 .arg(RelayMessages::maxHttpReplyBytes),
             true);
    } else if (reply->error() != QNetworkReply::NoError) {
        setRemote(RelayState::Error, reply->errorString());
        return;
    } else if (const int status =
                   reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
               status < 200 || status > 299) {
        setRemote(RelayState::Error, QStringLiteral("HTTP status %1").arg(status));
        return;
    } else {
        const QByteArray body = reply->readAll();
        try {
            deliver(RelayMessages::httpReply(body));
        } catch (const TarnError& error) {
            note(QStringLiteral("Relay: refused a reply of %1 bytes: %2")
                     .arg(body.size())
                     .arg(error.message()),
                 true);
        }
    }
    setRemote(RelayState::Connected);
    countRequest();
}

void TframeRelayClient::dropPost() {
    QNetworkReply* reply = pendingPost;
    pendingPost = nullptr;
    if (!reply) return;
    reply->abort();
    reply->deleteLater();
}
