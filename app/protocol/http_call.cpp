// The shared HTTP request step: sending, the start time limit, reading bodies as they arrive,
// and sorting the transport's failures into kinds.
#include "app/protocol/http_call.hpp"

#include <QMetaObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <utility>

namespace tw::app {

namespace {

std::string neutralMessage(HttpFailure kind) {
    switch (kind) {
        case HttpFailure::socket:
            return "连不上对方";
        case HttpFailure::tls:
            return "TLS 握手失败";
        case HttpFailure::redirect:
            return "地址发生了跳转";
        case HttpFailure::protocol:
            return "连接中断";
        case HttpFailure::timeout:
            return "对方没有及时响应";
        case HttpFailure::cancelled:
            return "请求已取消";
    }
    return "连接中断";
}

// The kind of a transport error. Errors that only restate the HTTP status (404, 500...) are not
// failures: the caller reads the status.
std::optional<HttpFailure> kindOf(QNetworkReply::NetworkError error, bool statusSeen) {
    using E = QNetworkReply::NetworkError;
    switch (error) {
        case E::NoError:
            return std::nullopt;
        case E::ConnectionRefusedError:
        case E::HostNotFoundError:
        case E::TemporaryNetworkFailureError:
        case E::NetworkSessionFailedError:
        case E::BackgroundRequestNotAllowedError:
        case E::UnknownNetworkError:
        case E::ProxyConnectionRefusedError:
        case E::ProxyConnectionClosedError:
        case E::ProxyNotFoundError:
        case E::ProxyTimeoutError:
        case E::ProxyAuthenticationRequiredError:
        case E::UnknownProxyError:
            return HttpFailure::socket;
        case E::SslHandshakeFailedError:
            return HttpFailure::tls;
        case E::TooManyRedirectsError:
        case E::InsecureRedirectError:
            return HttpFailure::redirect;
        case E::TimeoutError:
            return HttpFailure::timeout;
        case E::OperationCanceledError:
            return HttpFailure::cancelled;
        case E::RemoteHostClosedError:
        case E::ProtocolUnknownError:
        case E::ProtocolFailure:
        case E::ContentReSendError:
            return HttpFailure::protocol;
        default:
            // Content, server and "invalid operation" errors restate a 4xx or 5xx status that
            // arrived; without one, the peer answered something that could not be read as HTTP.
            return statusSeen ? std::nullopt : std::optional(HttpFailure::protocol);
    }
}

// Aborting a reply that already failed (its finished signal still queued) makes Qt complain.
void abortUnlessEnded(QNetworkReply* reply) {
    if (reply && !reply->isFinished() && reply->error() == QNetworkReply::NoError) reply->abort();
}

}  // namespace

HttpCallError::HttpCallError(HttpFailure kind, std::string detail)
    : MessageError(neutralMessage(kind)), kind_(kind), detail_(std::move(detail)) {}

QUrl resolvePath(const QUrl& base, std::string_view path) {
    // Leading slashes collapse to one, so the reference can never name another host.
    size_t first = path.find_first_not_of('/');
    if (first == std::string_view::npos) first = path.size();
    const QString text =
        QLatin1Char('/') +
        QString::fromUtf8(path.data() + first, static_cast<qsizetype>(path.size() - first));
    return base.resolved(QUrl(text, QUrl::TolerantMode));
}

// ---- HttpCall -----------------------------------------------------------------------------

HttpCall::HttpCall(QNetworkReply* reply, const HttpRequest& request)
    : reply_(reply), completeWithin_(request.completeWithin) {
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &context_, [this] { wake(); });
    QObject::connect(reply, &QNetworkReply::readyRead, &context_, [this] { wake(); });
    QObject::connect(reply, &QNetworkReply::finished, &context_, [this] {
        finished_ = true;
        wake();
    });
    // The client closing deletes its replies; a read waiting on one must learn of it.
    QObject::connect(reply, &QObject::destroyed, &context_, [this] {
        finished_ = true;
        cancelled_ = true;
        wake();
    });
    limit_.setSingleShot(true);
    QObject::connect(&limit_, &QTimer::timeout, &context_, [this] { onTimeLimit(); });
    limit_.start(request.startWithin);
    sent_.start();
}

HttpCall::~HttpCall() {
    if (reply_) {
        QObject::disconnect(reply_, nullptr, &context_, nullptr);
        abortUnlessEnded(reply_);
        reply_->deleteLater();
    }
}

void HttpCall::wake() {
    signalled_ = true;
    if (auto handle = std::exchange(waiting_, nullptr)) {
        QMetaObject::invokeMethod(
            &context_, [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
}

void HttpCall::onTimeLimit() {
    if (finished_) return;
    timedOut_ = true;
    abortUnlessEnded(reply_);
}

void HttpCall::cancel() {
    if (finished_) return;
    cancelled_ = true;
    limit_.stop();
    abortUnlessEnded(reply_);
}

std::optional<HttpCallError> HttpCall::failure() const {
    if (timedOut_) return HttpCallError(HttpFailure::timeout, "time limit reached");
    if (cancelled_) return HttpCallError(HttpFailure::cancelled, "cancelled");
    if (!reply_) return HttpCallError(HttpFailure::cancelled, "client closed");
    const auto kind = kindOf(reply_->error(), started_);
    if (!kind) return std::nullopt;
    return HttpCallError(*kind, reply_->errorString().toStdString());
}

QByteArray HttpCall::header(const QByteArray& name) const {
    return reply_ ? reply_->rawHeader(name) : QByteArray();
}

QCoro::Task<void> HttpCall::waitForStart() {
    while (true) {
        if (reply_ && !timedOut_ && !cancelled_) {
            const QVariant code = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (code.isValid()) {
                started_ = true;
                status_ = code.toInt();
                limit_.stop();
                // Short answers stay under a time limit until they are complete.
                if (completeWithin_) {
                    const auto left = *completeWithin_ - std::chrono::milliseconds(sent_.elapsed());
                    limit_.start(std::max(left, std::chrono::milliseconds(0)));
                }
                co_return;
            }
        }
        if (finished_) {
            if (auto f = failure()) throw *f;
            throw HttpCallError(HttpFailure::protocol, "no status");
        }
        co_await Waiter{this};
    }
}

QCoro::Task<QByteArray> HttpCall::nextChunk() {
    while (true) {
        if (reply_ && reply_->bytesAvailable() > 0) co_return reply_->readAll();
        if (finished_) {
            limit_.stop();
            if (auto f = failure()) throw *f;
            co_return QByteArray();
        }
        co_await Waiter{this};
    }
}

QCoro::Task<QByteArray> HttpCall::readAll(qint64 maxBytes) {
    QByteArray body;
    while (true) {
        QByteArray chunk = co_await nextChunk();
        if (chunk.isEmpty()) co_return body;
        body += chunk;
        if (body.size() > maxBytes) {
            cancel();
            throw HttpCallError(HttpFailure::protocol, "answer too large");
        }
    }
}

// ---- HttpClient ---------------------------------------------------------------------------

namespace {
constexpr qint64 readBufferBytes = 256 * 1024;
}

HttpClient::HttpClient() : manager_(std::make_unique<QNetworkAccessManager>()) {
    manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // Replies stay in memory only; nothing of a node's or center's answers is cached on disk.
    manager_->setCache(nullptr);
}

HttpClient::~HttpClient() {
    close();
}

void HttpClient::close() {
    if (!manager_) return;
    for (QNetworkReply* reply : manager_->findChildren<QNetworkReply*>()) abortUnlessEnded(reply);
    manager_->clearConnectionCache();
    // Deleting later keeps the manager alive for any signal emission still on the stack.
    manager_.release()->deleteLater();
}

QCoro::Task<std::unique_ptr<HttpCall>> HttpClient::open(const HttpRequest& request) {
    if (!manager_) throw HttpCallError(HttpFailure::cancelled, "client closed");
    for (const char c : request.token) {
        // A line break would split the request; no token legitimately holds one.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            throw HttpCallError(HttpFailure::protocol, "control character in token");
    }
    QNetworkRequest req(request.url);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                     QNetworkRequest::ManualRedirectPolicy);
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    if (!request.token.empty()) {
        req.setRawHeader("authorization", QByteArray("Bearer ") + request.token.c_str());
    }
    QByteArray body;
    if (request.jsonBody) {
        req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json; charset=utf-8");
        body = QByteArray::fromStdString(*request.jsonBody);
    }
    QNetworkReply* reply = request.jsonBody ? manager_->sendCustomRequest(req, request.method, body)
                                            : manager_->sendCustomRequest(req, request.method);
    // A node's stream may arrive faster than the page takes its samples (a backlog after a
    // stall, a node on the same machine): the reply holds at most this much, and the rest waits
    // in the connection instead of piling up in the application's memory.
    reply->setReadBufferSize(readBufferBytes);
    std::unique_ptr<HttpCall> call(new HttpCall(reply, request));
    co_await call->waitForStart();
    co_return call;
}

}  // namespace tw::app
