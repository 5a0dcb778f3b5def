// One HTTP GET for the update steps: redirects followed by hand (never from HTTPS down to plain
// HTTP), explicit limits for connecting, for the response to start and between two chunks, the
// body kept in memory or streamed into a device as it arrives, progress, and cancellation.
#pragma once

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QObject>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QIODevice;
class QNetworkReply;

namespace tw::app {

// Stops the update steps that carry it: running requests are aborted and count as failed.
// Screens tie one to themselves so that leaving a screen ends its checks and downloads.
class CancelToken : public QObject {
    Q_OBJECT

  public:
    void cancel();
    bool isCancelled() const { return cancelled_; }

    // A token that is cancelled from the event loop once `owner` has been destroyed.
    static std::shared_ptr<CancelToken> tiedTo(QObject* owner);

  Q_SIGNALS:
    void cancelled();

  private:
    bool cancelled_ = false;
};

struct HttpGetLimits {
    using ms = std::chrono::milliseconds;
    ms connect{0};        // from the start until the request is sent; 0: none
    ms responseStart{0};  // from the start until the response headers; 0: none
    ms betweenChunks{0};  // silence allowed while the body arrives; 0: none
};

struct HttpGetRequest {
    QUrl url;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    HttpGetLimits limits;
    // A 2xx body goes here as it arrives; other bodies stay in memory. Without a sink every
    // body stays in memory.
    QIODevice* sink = nullptr;
    // Bodies kept in memory beyond this size fail the request.
    qint64 maxMemoryBody = 16 * 1024 * 1024;
    // Bytes of the final response's body received so far, and its announced length or -1.
    std::function<void(qint64 received, qint64 total)> progress;
    std::shared_ptr<CancelToken> cancel;
    int maxRedirects = 5;
};

struct HttpGetResponse {
    // A whole response arrived; status and body are meaningful only then.
    bool complete = false;
    int status = 0;
    QByteArray body;  // empty when a 2xx body went to the sink
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QUrl finalUrl;

    bool ok() const { return complete && status >= 200 && status <= 299; }
    // The value of a response header (name without regard to case), or empty.
    QByteArray header(const QByteArray& name) const;
};

// Where a redirect from `from` with this Location leads, when it may be followed: only to HTTP or
// HTTPS, and never from HTTPS down to plain HTTP.
std::optional<QUrl> followableRedirect(const QUrl& from, const QByteArray& location);

// Never throws; a failure of any kind gives a response that is not complete. Every connection
// is closed when it returns.
QCoro::Task<HttpGetResponse> httpGet(HttpGetRequest request);

}  // namespace tw::app
