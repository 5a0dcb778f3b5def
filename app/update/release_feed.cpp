// Release lists from the update sources, their cache and their fallbacks.
#include "app/update/release_feed.hpp"

#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include "app/content/release_history.hpp"
#include "app/update/http_get.hpp"
#include "app/update/release_fetch.hpp"

namespace tw::app {

namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

int pageSizeOf(UpdateSource source) {
    return source == UpdateSource::github ? githubPageSize : giteaPageSize;
}

// Turns a configured endpoint into the address of one list page. For GitHub, page 2 and size 30, a
// path ending in "/releases/latest" becomes "/releases" with "per_page=30&page=2". The path is
// read and set back in encoded form, so its percent escapes survive.
std::string releaseListUri(std::string_view endpoint, int page, int pageSize, UpdateSource source) {
    QUrl url(qs(endpoint).trimmed());
    QString path = url.path(QUrl::FullyEncoded);
    if (path.endsWith(QLatin1String("/latest"))) {
        path.chop(int(sizeof("/latest") - 1));
        url.setPath(path, QUrl::TolerantMode);
    }
    const QString sizeKey =
        source == UpdateSource::github ? QStringLiteral("per_page") : QStringLiteral("limit");
    QUrlQuery query(url);
    // Both size keys go, whichever source is asked, so a value already in the endpoint cannot
    // compete with the ones added below. Other query items are kept.
    for (const char* managed : {"per_page", "limit", "page"})
        query.removeAllQueryItems(QLatin1String(managed));
    query.addQueryItem(sizeKey, QString::number(pageSize));
    query.addQueryItem(QStringLiteral("page"), QString::number(page));
    url.setQuery(query);
    return url.toString(QUrl::FullyEncoded).toStdString();
}

// Reads pages in order until one reports itself as the last. The outcome depends on where a
// failure falls: on page 1 it gives nothing, so the caller can try another source, while later it
// keeps the pages already read and marks them incomplete. The parameters are taken by value
// because they must outlive each suspension.
QCoro::Task<std::optional<SourceRead>> readSource(std::string endpoint, int pageSize,
                                                  UpdateSource source,
                                                  std::shared_ptr<CancelToken> cancel) {
    const std::string label = displayLabel(source);
    SourceRead read;
    for (int page = 1; page <= maxReleasePages; ++page) {
        std::optional<std::string> text;
        if (page == 1) {
            // A rate limit on the first page is the source's answer and goes to the caller.
            try {
                text = co_await fetchReleaseText(releaseListUri(endpoint, page, pageSize, source),
                                                 cancel);
            } catch (const UpdateFetchException&) {
                throw;
            } catch (...) {
                co_return std::nullopt;
            }
        } else {
            try {
                text = co_await fetchReleaseText(releaseListUri(endpoint, page, pageSize, source),
                                                 cancel);
            } catch (...) {
                // Even a rate limit ends up here on later pages: if page 3 fails, pages 1 and 2
                // are still returned.
                text.reset();
            }
        }
        const auto parsed =
            text ? parseReleasePage(*text, pageSize, label) : std::optional<ReleasePage>();
        if (!parsed) {
            if (page == 1) co_return std::nullopt;
            read.incomplete = true;
            co_return read;
        }
        read.entries.insert(read.entries.end(), parsed->entries.begin(), parsed->entries.end());
        if (parsed->last) co_return read;
    }
    // The page limit was reached without a last page, so more releases may exist.
    read.incomplete = true;
    co_return read;
}

// Maps the key stored in the cache to a display name. An unknown key gives nothing, and
// staleHistoryNote then leaves the source out of its sentence.
std::optional<std::string> cacheSourceLabel(std::string_view stored) {
    if (stored == "github") return displayLabel(UpdateSource::github);
    if (stored == "gitea") return displayLabel(UpdateSource::gitea);
    return std::nullopt;
}

// Joins one sentence on the source with one on the list. The rate limit matters only after a
// fallback, and an empty list outranks an incomplete one.
std::string freshHistoryNote(bool empty, bool fellBack, bool incomplete, bool preferredRateLimited,
                             std::string_view label) {
    std::string first;
    if (!fellBack) {
        first = "已从 " + std::string(label) + " 同步。";
    } else if (preferredRateLimited) {
        first = "所选更新源暂时限制了请求次数，这次改用了 " + std::string(label) + "。";
    } else {
        first = "所选更新源连不上，这次改用了 " + std::string(label) + "。";
    }
    const char* second = empty        ? "这个更新源目前没有已发布的版本。"
                         : incomplete ? "后面的页没有取完，可能不是全部。"
                                      : "比当前安装更新的发布也会列在这里。";
    return first + second;
}

std::string staleHistoryNote(bool hasCache, bool rateLimited,
                             const std::optional<std::string>& label) {
    const std::string reason = rateLimited ? "更新源暂时限制了请求次数" : "网络暂时连不上";
    if (!hasCache) return reason + "，也没有保存过在线列表。下面是安装包里的说明，可能不是最新。";
    return reason + "。下面是上次" + (label ? "从 " + *label + " " : std::string()) +
           "保存的列表，可能不是最新。";
}

// Asks the sources in order and returns the first answer; an empty list counts as an answer too.
// The stored text is used only when every source has failed.
QCoro::Task<ReleaseSync> syncReleaseHistory(std::optional<std::string> storedText,
                                            UpdateEndpoints endpoints, UpdateSource preferred,
                                            std::shared_ptr<CancelToken> cancel) {
    bool rateLimited = false;
    bool preferredRateLimited = false;
    const auto order = sourceOrder(preferred);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const UpdateSource source = order[i];
        std::optional<SourceRead> read;
        try {
            read = co_await readSource(endpoints.of(source), pageSizeOf(source), source, cancel);
        } catch (const UpdateFetchException&) {
            // Remembered across the loop: if one source is rate limited and the other unreachable,
            // the offline note still gives the rate limit as the reason.
            rateLimited = true;
            if (i == 0) preferredRateLimited = true;
            continue;
        }
        if (!read) continue;
        ReleaseSync sync;
        // Sorting comes before encoding, so the cache holds the same list as the one shown.
        sync.entries = sortedUnique(std::move(read->entries));
        sync.cacheText = encodeReleaseCache(sync.entries, cacheLabel(source));
        sync.note = freshHistoryNote(sync.entries.empty(), i > 0, read->incomplete,
                                     i > 0 && preferredRateLimited, displayLabel(source));
        sync.origin = HistoryOrigin::remote;
        co_return sync;
    }
    co_return offline(storedText, rateLimited);
}

// Stored text that does not decode is treated like no cache at all, and the bundled history takes
// its place.
ReleaseSync offline(const std::optional<std::string>& storedText, bool rateLimited) {
    const auto cache = storedText ? decodeReleaseCache(*storedText) : std::nullopt;
    ReleaseSync sync;
    if (!cache) {
        sync.entries = bundledReleaseHistory();
        sync.note = staleHistoryNote(false, rateLimited);
        sync.origin = HistoryOrigin::bundled;
    } else {
        sync.entries = cache->entries;
        sync.note = staleHistoryNote(true, rateLimited, cacheSourceLabel(cache->source));
        sync.origin = HistoryOrigin::cache;
    }
    return sync;
}

QCoro::Task<ReleaseSync> syncAndStore(bool online, UpdateEndpoints endpoints,
                                      UpdateSource preferred, ReadStoredText read,
                                      WriteStoredText write, std::shared_ptr<CancelToken> cancel) {
    // Both callbacks may be empty. The old text is read before any request, as it is the fallback
    // if the sync fails.
    const std::optional<std::string> stored = read ? read() : std::nullopt;
    if (online) {
        ReleaseSync sync =
            co_await syncReleaseHistory(stored, std::move(endpoints), preferred, cancel);
        // A sync cut short by leaving the screen may hold part of a list: keep the old one.
        const bool cancelled = cancel && cancel->isCancelled();
        // offline() sets no cache text, so a failed sync never overwrites the stored list. A
        // cancelled sync is still returned, just not stored.
        if (sync.cacheText && write && !cancelled) write(*sync.cacheText);
        co_return sync;
    }
    // No request was made on this path, so the note gives no failure reason, unlike offline(), and
    // the bundled list gets no note here.
    const auto cache = stored ? decodeReleaseCache(*stored) : std::nullopt;
    ReleaseSync sync;
    if (!cache) {
        sync.entries = bundledReleaseHistory();
        sync.origin = HistoryOrigin::bundled;
    } else {
        sync.entries = cache->entries;
        sync.note = "下面是上次保存的列表。";
        sync.origin = HistoryOrigin::cache;
    }
    co_return sync;
}

}  // namespace tw::app
