// The one HTTP request step of the application's clients (nodes, centers, release feeds): a
// request that never follows redirects, must start answering within a time limit, and whose
// failures are sorted into the few kinds each caller turns into its own message.
#pragma once

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/probe/probe_errors.hpp"

class QNetworkReply;

namespace tw::app {

enum class HttpFailure {
    socket,     // the peer could not be reached (refused, unknown host, unreachable)
    tls,        // the TLS handshake failed, an untrusted certificate included
    redirect,   // the transport reported a redirect it was not allowed to follow
    protocol,   // the peer broke the exchange off or answered something that is not HTTP
    timeout,    // the answer did not start (or a short answer did not end) within its limit
    cancelled,  // the caller closed the call or its client
};

// A failed exchange. Callers map the kind to their own words; the message is a neutral
// Chinese sentence for callers that pass the failure on as it is.
class HttpCallError : public MessageError {
  public:
    HttpCallError(HttpFailure kind, std::string detail);
    HttpFailure kind() const { return kind_; }
    // The transport's own description, for diagnosis; never shown to the user.
    const std::string& detail() const { return detail_; }

  private:
    HttpFailure kind_;
    std::string detail_;
};

struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    // Sent as "authorization: Bearer <token>" when not empty; no header otherwise.
    std::string token;
    // Sent as UTF-8 with the JSON content type when present.
    std::optional<std::string> jsonBody;
    // The status line and headers must arrive within this time.
    std::chrono::milliseconds startWithin{15000};
    // When set, a body read whole with readAll must also be complete within this time, counted
    // from the request like startWithin: a peer that stalls after its headers cannot hang a call.
    std::optional<std::chrono::milliseconds> completeWithin;
};

// `base` with its path replaced by `path` (RFC 3986 resolution of an absolute path: query and
// fragment of the base go too). `path` always stays a path, whatever slashes it starts with.
QUrl resolvePath(const QUrl& base, std::string_view path);

// One exchange in progress: status and headers once open, then the body as it arrives.
class HttpCall {
  public:
    ~HttpCall();
    HttpCall(const HttpCall&) = delete;
    HttpCall& operator=(const HttpCall&) = delete;

    int status() const { return status_; }
    QByteArray header(const QByteArray& name) const;

    // The body bytes that arrived since the last call, waiting for some when there are none;
    // empty once the body has ended. Throws HttpCallError when the exchange broke off (the bytes
    // that arrived before the break are returned first).
    QCoro::Task<QByteArray> nextChunk();
    // The rest of the body. More than `maxBytes` is a protocol failure.
    QCoro::Task<QByteArray> readAll(qint64 maxBytes = 4 * 1024 * 1024);

    // Ends the exchange now; a pending or later read fails with HttpFailure::cancelled.
    void cancel();

  private:
    friend class HttpClient;
    HttpCall(QNetworkReply* reply, const HttpRequest& request);
    QCoro::Task<void> waitForStart();
    void wake();
    void onTimeLimit();
    std::optional<HttpCallError> failure() const;

    // Resumes the one waiting read. Resumption goes through the event loop, so a read never
    // continues inside the transport's own signal emission or destructor.
    struct Waiter {
        HttpCall* call;
        bool await_ready() const noexcept { return call->signalled_; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { call->waiting_ = handle; }
        void await_resume() const noexcept { call->signalled_ = false; }
    };

    QPointer<QNetworkReply> reply_;
    QObject context_;  // owns the connections and queued resumptions of this call
    QTimer limit_;
    QElapsedTimer sent_;
    std::optional<std::chrono::milliseconds> completeWithin_;
    std::coroutine_handle<> waiting_;
    bool signalled_ = false;
    bool started_ = false;
    bool finished_ = false;
    bool timedOut_ = false;
    bool cancelled_ = false;
    int status_ = 0;
};

// An HTTP client: one connection pool and the calls opened on it. Closing it aborts every
// open call and drops the kept connections.
class HttpClient {
  public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and waits until its status and headers have arrived. Throws
    // HttpCallError; a redirect answer is returned like any other status, never followed.
    // `request` is read before the first wait only. Pass a named request: GCC 12 destroys a
    // braced temporary twice when it sits inside a co_await expression.
    QCoro::Task<std::unique_ptr<HttpCall>> open(const HttpRequest& request);

    void close();

  private:
    std::unique_ptr<QNetworkAccessManager> manager_;
};

}  // namespace tw::app
