// HTTP/1.1 and HTTP/2 requests through a fresh libcurl easy handle per request: the connection
// goes to the chosen address, TLS names the URL's host, and nothing is reused or followed.
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <mutex>

#include "core/text.hpp"
#include "server/httpprobe/round_trip.hpp"
#include "server/httpprobe/tls_trust.hpp"
#include "server/httpprobe/worker_pool.hpp"

namespace tw::server {

namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    Context ctx;
    BodyPolicy wantBody;
    X509_STORE* trust = nullptr;  // shared roots; null when the certificate is not checked
    bool onlyH2 = false;
    ResponseHead head;
    bool headersDone = false;
    bool readBody = false;
    bool stoppedByUs = false;  // the write callback ended the transfer on purpose
    Context::Clock::time_point headersAt{};
    size_t bodyBytes = 0;
};

// The status line of each response (1xx included) starts a new head; the blank line after
// a final head is the moment the response "arrived".
size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (t->headersDone) return len;  // trailers
    if (line.substr(0, 5) == "HTTP/") {
        t->head = ResponseHead{};
        const size_t sp = line.find(' ');
        t->head.proto = std::string(line.substr(0, sp));
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            int code = 0;
            for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
                code = code * 10 + (rest[i] - '0');
            }
            t->head.status = code;
        }
        return len;
    }
    if (line.empty()) {
        if (t->head.status >= 200 || t->head.status == 101 || t->head.status == 0) {
            t->headersDone = true;
            t->headersAt = Context::Clock::now();
            t->readBody = t->wantBody ? t->wantBody(t->head) : true;
        }
        return len;
    }
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && core::asciiLower(line.substr(0, colon)) == "location") {
        t->head.location = std::string(core::trimSpace(line.substr(colon + 1)));
    }
    return len;
}

size_t onBody(char*, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    if (!t->readBody) {
        t->stoppedByUs = true;
        return 0;  // CURL_WRITEFUNC_ERROR: ends the transfer, closes the connection
    }
    t->bodyBytes += len;
    if (t->bodyBytes >= maxBodyRead) {
        t->bodyBytes = maxBodyRead;
        t->stoppedByUs = true;
        return 0;
    }
    return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->ctx.done() ? 1 : 0;
}

// Runs before the handshake: the roots parsed once for the process replace a per-request load,
// and ALPN for a forced HTTP/2 offers h2 alone (curl itself would add http/1.1).
CURLcode prepareTLS(CURL*, void* sslctx, void* user) {
    auto* t = static_cast<Transfer*>(user);
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    if (t->trust) SSL_CTX_set1_cert_store(ctx, t->trust);
    if (t->onlyH2) {
        static const unsigned char h2[] = {2, 'h', '2'};
        SSL_CTX_set_alpn_protos(ctx, h2, sizeof h2);
    }
    return CURLE_OK;
}

std::string addressText(const IPAddress& ip) {
    const IPAddress a = unmap(ip);
    return a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
}

core::Error transferError(CURLcode code, long osErrno, const Context& ctx, const char* detail) {
    if (code == CURLE_ABORTED_BY_CALLBACK || ctx.done()) return contextError(ctx);
    std::string text = detail && *detail ? detail : curl_easy_strerror(code);
    switch (code) {
        case CURLE_COULDNT_CONNECT:
            if (osErrno == ECONNREFUSED) return core::Error::wrapping(errRefused, text);
            if (osErrno == ETIMEDOUT) return core::Error::wrapping(errNetTimeout, text);
            return core::Error(text);
        case CURLE_OPERATION_TIMEDOUT:
            // With a deadline, curl's only time limits are the ones taken from it: curl's clock
            // may run out a moment before the context's does, but it is the probe's own limit,
            // not a slow address worth leaving for the next one.
            if (ctx.deadline()) return core::Error::of(errDeadline);
            return core::Error::wrapping(errNetTimeout, text);
        default:
            return core::Error(text);
    }
}

struct Easy {
    CURL* h = curl_easy_init();
    CURLM* m = curl_multi_init();
    curl_slist* headers = nullptr;
    ~Easy() {
        if (m && h) curl_multi_remove_handle(m, h);
        if (h) curl_easy_cleanup(h);
        if (m) curl_multi_cleanup(m);
        curl_slist_free_all(headers);
    }
    void header(const std::string& line) { headers = curl_slist_append(headers, line.c_str()); }
};

RoundTripResult perform(const Context& ctx, const RoundTripRequest& req, BodyPolicy wantBody) {
    globalInit();
    if (ctx.done()) return {contextError(ctx)};
    Easy e;
    if (!e.h || !e.m) return {core::Error("http client unavailable")};
    Transfer t{ctx, std::move(wantBody)};
    char errbuf[CURL_ERROR_SIZE] = {0};

    const std::string url = req.url.text();
    const std::string connectTo =
        "::" + addressText(req.address) + ":" + std::to_string(req.url.port());
    curl_slist* connectList = curl_slist_append(nullptr, connectTo.c_str());
    struct ListGuard {
        curl_slist* l;
        ~ListGuard() { curl_slist_free_all(l); }
    } guard{connectList};

    CURL* h = e.h;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectList);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);

    // TLS: at least 1.2, the URL's host as server name (curl takes it from the URL), the
    // certificate checked unless asked not to.
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, req.insecure ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, req.insecure ? 0L : 2L);
    if (!req.insecure && req.url.scheme() == "https") {
        auto trust = opensslTrustStore(req.roots);
        if (!trust) return {trust.error()};
        t.trust = *trust;
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (req.version == "1.1") {
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    } else {
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        t.onlyH2 = req.version == "2";
    }
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, prepareTLS);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);

    // The Host header keeps the URL's explicit port, as the request line's URL does.
    e.header("Host: " + req.url.hostPort());
    e.header("Expect:");
    e.header("User-Agent: " +
             (req.userAgent.empty() ? std::string(defaultUserAgent) : req.userAgent));
    if (!req.referer.empty()) e.header("Referer: " + req.referer);
    if (!req.cookies.empty()) e.header("Cookie: " + req.cookies);
    if (req.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
        e.header(req.body.empty() ? "Content-Type:" : "Content-Type: text/plain; charset=utf-8");
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, e.headers);

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    if (auto dl = ctx.deadline()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now());
        const long ms = std::max<long>(1, static_cast<long>(left.count()) + 1);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
    }

    // Our own multi loop instead of curl_easy_perform, so a cancellation wakes it at once.
    curl_multi_add_handle(e.m, h);
    CURLM* multi = e.m;
    const uint64_t sub = ctx.onCancel([multi] { curl_multi_wakeup(multi); });
    CURLcode result = CURLE_OK;
    int running = 1;
    while (running) {
        if (curl_multi_perform(e.m, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (!running) break;
        if (ctx.done()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int waitMs = 1000;
        if (auto dl = ctx.deadline()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now());
            waitMs = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 1, 1000));
        }
        curl_multi_poll(e.m, nullptr, 0, waitMs, nullptr);
    }
    ctx.unsubscribe(sub);
    if (!running) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(e.m, &left)) {
            if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
    }

    RoundTripResult res;
    RoundTripResponse& out = res.response;
    curl_off_t connectUs = 0, appUs = 0, lookupUs = 0;
    curl_easy_getinfo(h, CURLINFO_NAMELOOKUP_TIME_T, &lookupUs);
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectUs);
    curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &appUs);
    if (connectUs > 0)
        out.connect = std::chrono::microseconds(connectUs - std::min(lookupUs, connectUs));
    if (appUs > 0 && appUs >= connectUs) out.tls = std::chrono::microseconds(appUs - connectUs);

    // Once the head is in, a failure while reading the body does not undo the response.
    if (t.headersDone) {
        out.head = t.head;
        out.firstByte = true;
        out.headersAt = t.headersAt;
        out.bodyBytes = t.bodyBytes;
        return res;
    }
    long osErrno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    res.error = result == CURLE_OK ? core::Error("malformed HTTP response")
                                   : transferError(result, osErrno, ctx, errbuf);
    return res;
}

}  // namespace

awaitable<RoundTripResult> roundTripTCP(const Context& ctx, RoundTripRequest req,
                                        BodyPolicy wantBody) {
    // Not a coroutine itself: the request moves straight into the worker's closure.
    return WorkerPool::shared().run(
        [ctx, req = std::move(req), wantBody = std::move(wantBody)]() mutable {
            return perform(ctx, req, std::move(wantBody));
        });
}

}  // namespace tw::server
