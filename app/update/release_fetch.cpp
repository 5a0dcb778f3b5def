// The update sources' JSON requests.
#include "app/update/release_fetch.hpp"

#include <QString>

#include "app/update/http_get.hpp"
#include "app/update/update_source.hpp"

namespace tw::app {

// Fetches one JSON text from an update source and sorts the result into three outcomes: the text,
// nothing, or an UpdateFetchException for a rate limit. fetchReleaseText sends the request through
// httpGet and hands status, header and body to isReleaseRateLimited before it looks at success, so
// a rate limit stays distinct from other failed answers.
UpdateFetchException::UpdateFetchException(bool rateLimited, int status)
    : rateLimited_(rateLimited),
      status_(status),
      text_("UpdateFetchException(rateLimited: " + std::string(rateLimited ? "true" : "false") +
            ", status: " + std::to_string(status) + ")") {}

bool isReleaseRateLimited(std::string_view body, std::string_view rateLimitRemaining, int status) {
    if (status == 429) return true;
    if (status != 403) return false;
    // A 403 can also be a plain refusal, so it needs a second sign: the header at "0", or the
    // phrase in the body in any letter case.
    if (rateLimitRemaining == "0") return true;
    return QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size()))
        .toLower()
        .contains(QLatin1String("rate limit"));
}

QCoro::Task<std::optional<std::string>> fetchReleaseText(std::string uri,
                                                         std::shared_ptr<CancelToken> cancel) {
    HttpGetRequest request;
    request.url = QUrl(QString::fromStdString(uri));
    request.headers = {{"user-agent", QByteArray("tidewell/") + appVersion},
                       {"accept", "application/json"}};
    request.limits.connect = std::chrono::seconds(15);
    request.limits.responseStart = std::chrono::seconds(20);
    request.limits.betweenChunks = std::chrono::seconds(20);
    request.cancel = std::move(cancel);
    const HttpGetResponse response = co_await httpGet(std::move(request));
    if (!response.complete) co_return std::nullopt;
    const std::string text = QString::fromUtf8(response.body).toStdString();
    // Must come before the ok() test: a 429 is no success, and there it would become an empty
    // result that readLatest reports as down.
    if (isReleaseRateLimited(text, response.header("x-ratelimit-remaining").toStdString(),
                             response.status)) {
        throw UpdateFetchException(true, response.status);
    }
    if (!response.ok()) co_return std::nullopt;
    co_return text;
}

}  // namespace tw::app
