// Release lists from the update sources, their cache and their fallbacks.
#include "app/update/release_feed.hpp"

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>
#include <set>

#include "app/content/release_history.hpp"
#include "app/main/tidewell_app.hpp"
#include "app/update/http_get.hpp"
#include "app/update/release_fetch.hpp"
#include "app/update/semver.hpp"

namespace tw::app {

namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QRegularExpression unicodePattern(const char* pattern) {
    return QRegularExpression(QString::fromUtf8(pattern),
                              QRegularExpression::UseUnicodePropertiesOption);
}

bool isBlank(std::string_view text) {
    return qs(text).trimmed().isEmpty();
}

// A stable merge sort that stays within bounds for any comparison. The release order mixes
// versions with dates and need not be transitive for odd input, which the standard sorts are
// allowed to punish with reads past the ends.
template <class T, class Less>
void mergeSort(std::vector<T>& items, Less less) {
    std::vector<T> buffer(items.size());
    for (std::size_t width = 1; width < items.size(); width *= 2) {
        for (std::size_t lo = 0; lo < items.size(); lo += 2 * width) {
            const std::size_t mid = std::min(lo + width, items.size());
            const std::size_t hi = std::min(lo + 2 * width, items.size());
            std::size_t a = lo, b = mid, out = lo;
            while (a < mid && b < hi) {
                // Take from the right only when it is strictly first, so equal items keep order.
                if (less(items[b], items[a])) {
                    buffer[out++] = std::move(items[b++]);
                } else {
                    buffer[out++] = std::move(items[a++]);
                }
            }
            while (a < mid) buffer[out++] = std::move(items[a++]);
            while (b < hi) buffer[out++] = std::move(items[b++]);
        }
        items.swap(buffer);
    }
}

}  // namespace

int pageSizeOf(UpdateSource source) {
    return source == UpdateSource::github ? githubPageSize : giteaPageSize;
}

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
    for (const char* managed : {"per_page", "limit", "page"})
        query.removeAllQueryItems(QLatin1String(managed));
    query.addQueryItem(sizeKey, QString::number(pageSize));
    query.addQueryItem(QStringLiteral("page"), QString::number(page));
    url.setQuery(query);
    return url.toString(QUrl::FullyEncoded).toStdString();
}

std::optional<ReleasePage> parseReleasePage(std::string_view text, int pageSize,
                                            std::string_view label) {
    const Json json = parseJson(text);
    if (json.is_discarded()) return std::nullopt;
    if (json.is_array()) {
        ReleasePage page;
        for (const Json& element : json) {
            if (!element.is_object()) continue;
            if (auto entry = entryFromRelease(element, label)) page.entries.push_back(*entry);
        }
        page.last = static_cast<long long>(json.size()) < pageSize;
        return page;
    }
    if (json.is_object() && member(json, "tag_name").is_string()) {
        ReleasePage page;
        if (auto entry = entryFromRelease(json, label)) page.entries.push_back(*entry);
        page.last = true;
        return page;
    }
    return std::nullopt;
}

std::optional<ReleaseEntry> entryFromRelease(const Json& release, std::string_view label) {
    if (isTrue(member(release, "draft"))) return std::nullopt;
    const Json& tagName = member(release, "tag_name");
    if (!tagName.is_string()) return std::nullopt;
    const auto version = SemVer::parse(tagName.get<std::string>());
    if (!version) return std::nullopt;

    ReleaseEntry entry;
    entry.version = version->text();
    const QString name = qs(stringOr(member(release, "name"), "")).trimmed();
    entry.title = name.isEmpty() ? std::string(appTitle) + " " + entry.version : name.toStdString();
    entry.points = notesToPoints(stringOr(member(release, "body"), ""), entry.title);
    if (entry.points.empty()) entry.points = {"这次发布没有正文。"};
    entry.published = publishedDay(member(release, "published_at"));
    entry.tag = qs(tagName.get<std::string>()).trimmed().toStdString();
    entry.source = "来自 " + std::string(label) + " · 标签 " + *entry.tag;
    if (isTrue(member(release, "prerelease"))) entry.source += " · 预发布";
    return entry;
}

std::optional<std::string> publishedDay(const Json& publishedAt) {
    if (!publishedAt.is_string()) return std::nullopt;
    const QString text = qs(publishedAt.get<std::string>());
    if (text.size() <= 19) return std::nullopt;
    static const QRegularExpression day(QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}"));
    if (!day.match(text.left(10)).hasMatch()) return std::nullopt;
    return text.left(10).toStdString();
}

std::vector<std::string> notesToPoints(std::string_view body, std::string_view title) {
    static const QRegularExpression heading = unicodePattern(R"(^#{1,6}\s+(.*)$)");
    static const QRegularExpression item = unicodePattern(R"(^[-*+]\s+(.*)$)");
    std::vector<std::string> points;
    QString paragraph;
    const auto endParagraph = [&] {
        std::string text = plain(paragraph.toStdString());
        if (!text.empty()) points.push_back(std::move(text));
        paragraph.clear();
    };
    QString text = qs(body);
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty()) {
            endParagraph();
            continue;
        }
        if (line.startsWith(QLatin1String("```"))) {
            endParagraph();
            continue;
        }
        QRegularExpressionMatch marker = heading.match(line);
        if (!marker.hasMatch()) marker = item.match(line);
        if (marker.hasMatch()) {
            endParagraph();
            std::string point = plain(marker.captured(1).toStdString());
            if (!point.empty()) points.push_back(std::move(point));
            continue;
        }
        if (!paragraph.isEmpty()) paragraph += QLatin1Char(' ');
        paragraph += line;
    }
    endParagraph();
    if (!points.empty() && points.front() == title) points.erase(points.begin());
    return points;
}

std::string plain(std::string_view text) {
    static const QRegularExpression link(QStringLiteral(R"(\[([^\]]*)\]\(([^)]*)\))"));
    static const QRegularExpression blanks = unicodePattern(R"(\s+)");
    const QString source = qs(text).trimmed();
    QString out;
    qsizetype from = 0;
    for (auto it = link.globalMatch(source); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out += source.mid(from, m.capturedStart() - from);
        const QString label = m.captured(1).trimmed();
        const QString target = m.captured(2).trimmed();
        if (target.isEmpty() || target == label) {
            out += label;
        } else if (label.isEmpty()) {
            out += target;
        } else {
            out += label + QStringLiteral("（") + target + QStringLiteral("）");
        }
        from = m.capturedEnd();
    }
    out += source.mid(from);
    out.remove(QLatin1Char('`'));
    out.replace(blanks, QStringLiteral(" "));
    return out.trimmed().toStdString();
}

std::vector<ReleaseEntry> sortedUnique(std::vector<ReleaseEntry> entries) {
    mergeSort(entries, [](const ReleaseEntry& a, const ReleaseEntry& b) {
        const auto va = SemVer::parse(a.version);
        const auto vb = SemVer::parse(b.version);
        if (va && vb) {
            if (const int order = va->compareTo(*vb); order != 0) return order > 0;
        }
        const std::string pa = a.published.value_or("");
        const std::string pb = b.published.value_or("");
        if (pa != pb) return pa > pb;
        return a.tag.value_or("") < b.tag.value_or("");
    });
    std::vector<ReleaseEntry> unique;
    std::set<std::string> seen;
    for (auto& entry : entries) {
        const std::string key = entry.tag && !entry.tag->empty() ? *entry.tag : entry.version;
        if (key.empty() || !seen.insert(key).second) continue;
        unique.push_back(std::move(entry));
    }
    return unique;
}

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
    read.incomplete = true;
    co_return read;
}

std::string encodeReleaseCache(const std::vector<ReleaseEntry>& entries, std::string_view source) {
    Json list = Json::array();
    for (const ReleaseEntry& e : entries) {
        Json points = Json::array();
        for (const auto& p : e.points) points.push_back(p);
        list.push_back(Json{{"version", e.version},
                            {"title", e.title},
                            {"source", e.source},
                            {"published", e.published ? Json(*e.published) : Json(nullptr)},
                            {"tag", e.tag ? Json(*e.tag) : Json(nullptr)},
                            {"points", std::move(points)}});
    }
    return dumpJson(Json{{"source", std::string(source)}, {"entries", std::move(list)}});
}

std::optional<ReleaseCache> decodeReleaseCache(std::string_view text) {
    if (isBlank(text)) return std::nullopt;
    const Json json = parseJson(text);
    if (!json.is_object()) return std::nullopt;
    const Json& source = member(json, "source");
    const Json& entries = member(json, "entries");
    if (!source.is_string() || !entries.is_array()) return std::nullopt;
    ReleaseCache cache;
    cache.source = source.get<std::string>();
    for (const Json& element : entries) {
        if (!element.is_object()) continue;
        ReleaseEntry e;
        e.version = stringOr(member(element, "version"), "");
        e.title = stringOr(member(element, "title"), "");
        e.source = stringOr(member(element, "source"), "");
        if (const Json& p = member(element, "published"); p.is_string()) e.published = p;
        if (const Json& t = member(element, "tag"); t.is_string()) e.tag = t;
        const Json& points = member(element, "points");
        if (points.is_array()) {
            for (const Json& point : points) {
                if (point.is_string() && !isBlank(point.get<std::string>()))
                    e.points.push_back(point.get<std::string>());
            }
        }
        if (e.version.empty() && e.title.empty()) continue;
        cache.entries.push_back(std::move(e));
    }
    return cache;
}

std::optional<std::string> cacheSourceLabel(std::string_view stored) {
    if (stored == "github") return displayLabel(UpdateSource::github);
    if (stored == "gitea") return displayLabel(UpdateSource::gitea);
    return std::nullopt;
}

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
            rateLimited = true;
            if (i == 0) preferredRateLimited = true;
            continue;
        }
        if (!read) continue;
        ReleaseSync sync;
        sync.entries = sortedUnique(std::move(read->entries));
        sync.cacheText = encodeReleaseCache(sync.entries, cacheLabel(source));
        sync.note = freshHistoryNote(sync.entries.empty(), i > 0, read->incomplete,
                                     i > 0 && preferredRateLimited, displayLabel(source));
        sync.origin = HistoryOrigin::remote;
        co_return sync;
    }
    co_return offline(storedText, rateLimited);
}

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
    const std::optional<std::string> stored = read ? read() : std::nullopt;
    if (online) {
        ReleaseSync sync =
            co_await syncReleaseHistory(stored, std::move(endpoints), preferred, cancel);
        // A sync cut short by leaving the screen may hold part of a list: keep the old one.
        const bool cancelled = cancel && cancel->isCancelled();
        if (sync.cacheText && write && !cancelled) write(*sync.cacheText);
        co_return sync;
    }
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
