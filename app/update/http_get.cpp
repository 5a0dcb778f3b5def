// The update steps' HTTP GET on QNetworkAccessManager.
#include "app/update/http_get.hpp"

#include <qcoro/qcoronetworkreply.h>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <QTimer>

namespace tw::app {

void CancelToken::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    Q_EMIT cancelled();
}

std::shared_ptr<CancelToken> CancelToken::tiedTo(QObject* owner) {
    auto token = std::make_shared<CancelToken>();
    // The cancellation is posted rather than made at once: a widget announces its destruction
    // while it is still half there, and code waiting on the token must only resume once it has
    // gone (so that its guards see it gone). The token may outlive the owner, as coroutines
    // hold it, and a posted call to a token that went first is dropped.
    QObject::connect(owner, &QObject::destroyed, token.get(), [t = token.get()] {
        QMetaObject::invokeMethod(t, &CancelToken::cancel, Qt::QueuedConnection);
    });
    return token;
}

QByteArray HttpGetResponse::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return {};
}

namespace {

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Qt reports an HTTP error status as a reply error too; those replies still arrived whole.
// Transport, proxy and protocol failures did not.
bool arrivedWhole(QNetworkReply::NetworkError error) {
    if (error == QNetworkReply::NoError) return true;
    if (error < QNetworkReply::ContentAccessDenied) return false;
    return error != QNetworkReply::ContentReSendError && error != QNetworkReply::ProtocolFailure;
}

void armSingleShot(QTimer& timer, std::chrono::milliseconds limit) {
    timer.setSingleShot(true);
    if (limit.count() > 0) timer.start(limit);
}

bool isWebScheme(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

}  // namespace

std::optional<QUrl> followableRedirect(const QUrl& from, const QByteArray& location) {
    if (location.trimmed().isEmpty()) return std::nullopt;
    const QUrl next = from.resolved(QUrl::fromEncoded(location.trimmed()));
    if (!next.isValid() || !isWebScheme(next) || next.host().isEmpty()) return std::nullopt;
    if (from.scheme().toLower() == QLatin1String("https") &&
        next.scheme().toLower() != QLatin1String("https"))
        return std::nullopt;
    return next;
}

QCoro::Task<HttpGetResponse> httpGet(HttpGetRequest request) {
    HttpGetResponse failed;
    if (request.cancel && request.cancel->isCancelled()) co_return failed;

    // A new manager per request: nothing is kept open afterwards. It is deleted later because
    // this coroutine resumes inside the signals of its replies.
    auto* manager = new QNetworkAccessManager;
    const auto dropManager = qScopeGuard([manager] { manager->deleteLater(); });

    QUrl url = request.url;
    for (int redirects = 0;; ++redirects) {
        if (!url.isValid() || !isWebScheme(url)) co_return failed;

        QNetworkRequest r(url);
        r.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
        for (const auto& [name, value] : request.headers) r.setRawHeader(name, value);
        QNetworkReply* reply = manager->get(r);

        struct {
            bool aborted = false;  // time limit, cancellation, sink or memory failure
            bool headersSeen = false;
            bool toSink = false;
            int status = 0;
            qint64 total = -1;
            qint64 received = 0;
            QByteArray body;
        } st;
        // The timers (and the reply) may be the very senders this coroutine resumes from, so
        // they go later; the links into this frame are cut when the round ends.
        auto* round = new QObject;
        auto* connectTimer = new QTimer(round);
        auto* startTimer = new QTimer(round);
        auto* idleTimer = new QTimer(round);
        std::vector<QMetaObject::Connection> links;
        const auto endRound = qScopeGuard([&] {
            for (const auto& link : links) QObject::disconnect(link);
            for (QTimer* t : {connectTimer, startTimer, idleTimer}) t->stop();
            round->deleteLater();
            reply->deleteLater();
        });

        const auto abortRound = [&] {
            st.aborted = true;
            reply->abort();
        };
        for (QTimer* t : {connectTimer, startTimer, idleTimer})
            links.push_back(QObject::connect(t, &QTimer::timeout, round, abortRound));
        if (request.cancel)
            links.push_back(
                QObject::connect(request.cancel.get(), &CancelToken::cancelled, round, abortRound));
        armSingleShot(*connectTimer, request.limits.connect);
        armSingleShot(*startTimer, request.limits.responseStart);
        idleTimer->setSingleShot(true);

        const auto onHeaders = [&] {
            if (st.headersSeen) return;
            st.headersSeen = true;
            connectTimer->stop();
            startTimer->stop();
            st.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            st.toSink = request.sink && st.status >= 200 && st.status <= 299;
            // A coded body arrives decoded, so its announced length says nothing.
            const QByteArray coding = reply->rawHeader("Content-Encoding").trimmed().toLower();
            if (st.toSink && (coding.isEmpty() || coding == "identity")) {
                bool known = false;
                const qint64 length =
                    reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
                st.total = known ? length : -1;
            }
            if (st.toSink && request.progress) request.progress(0, st.total);
            if (request.limits.betweenChunks.count() > 0)
                idleTimer->start(request.limits.betweenChunks);
        };
        const auto consume = [&] {
            if (st.aborted) return;
            onHeaders();
            const QByteArray chunk = reply->readAll();
            if (chunk.isEmpty()) return;
            if (idleTimer->isActive()) idleTimer->start();
            st.received += chunk.size();
            if (st.toSink) {
                if (request.sink->write(chunk) != chunk.size()) return abortRound();
                if (request.progress) request.progress(st.received, st.total);
            } else {
                if (st.body.size() + chunk.size() > request.maxMemoryBody) return abortRound();
                st.body += chunk;
            }
        };
        links.push_back(QObject::connect(reply, &QNetworkReply::requestSent, round,
                                         [&] { connectTimer->stop(); }));
        links.push_back(QObject::connect(reply, &QNetworkReply::metaDataChanged, round, onHeaders));
        links.push_back(QObject::connect(reply, &QIODevice::readyRead, round, consume));
        if (request.cancel && request.cancel->isCancelled()) abortRound();

        co_await reply;
        consume();
        if (st.aborted) co_return failed;
        if (!arrivedWhole(reply->error()) || st.status <= 0) co_return failed;
        // A body shorter than announced was cut off, whatever the transport said.
        if (st.toSink && st.total >= 0 && st.received != st.total) co_return failed;

        if (isRedirect(st.status)) {
            const auto next = followableRedirect(url, reply->rawHeader("Location"));
            if (!next || redirects >= request.maxRedirects) co_return failed;
            url = *next;
            continue;
        }

        HttpGetResponse response;
        response.complete = true;
        response.status = st.status;
        response.body = std::move(st.body);
        for (const auto& pair : reply->rawHeaderPairs())
            response.headers.emplace_back(pair.first, pair.second);
        response.finalUrl = url;
        co_return response;
    }
}

}  // namespace tw::app
