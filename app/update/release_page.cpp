// Reading release lists and their notes, ordering the entries, and the stored copy.
#include "app/update/release_page.hpp"

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <set>

#include "app/main/app_name.hpp"
#include "app/update/semver.hpp"

namespace tw::app {

namespace {

// Reads release JSON into history entries, orders them, and converts them to and from a stored
// text. parseReleasePage passes each release object to entryFromRelease, which takes the date from
// publishedDay and the points from notesToPoints; that one splits the Markdown into blocks and
// cleans each with plain. sortedUnique orders the entries through SemVer and then drops repeated
// ones. encodeReleaseCache and decodeReleaseCache depend on the same field names, so a change to
// one needs the same change in the other.
QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// With Unicode properties on, \s also matches blanks such as the full-width space U+3000, which
// occurs in Chinese text.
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
    // Sorted runs of `width` items are merged in pairs and the width doubles: five items take
    // passes of width 1, 2 and 4.
    for (std::size_t width = 1; width < items.size(); width *= 2) {
        for (std::size_t lo = 0; lo < items.size(); lo += 2 * width) {
            // Both bounds are clipped to the end, so a last run without a partner has mid == hi.
            // It is still moved to the buffer, because the buffer replaces the items after the
            // pass.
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
        // The buffer now holds the whole pass and becomes the input of the next one; the old items
        // are moved-from and get overwritten.
        items.swap(buffer);
    }
}

}  // namespace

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
        // Counts the raw elements, not the kept entries: with a page size of 30, a full page
        // containing two drafts yields 28 entries and is still not the last.
        page.last = static_cast<long long>(json.size()) < pageSize;
        return page;
    }
    if (json.is_object() && member(json, "tag_name").is_string()) {
        ReleasePage page;
        // A draft or an unreadable version gives an empty page here, not a failed read.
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
    // Normalised, so "v1.02.3-beta" is shown as 1.2.3, while the tag below keeps its published
    // spelling.
    entry.version = version->text();
    const QString name = qs(stringOr(member(release, "name"), "")).trimmed();
    entry.title = name.isEmpty() ? std::string(appTitle) + " " + entry.version : name.toStdString();
    // Needs the final title, because notesToPoints drops a first point that repeats it.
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
    // A stamp with seconds and a zone, as in "YYYY-MM-DDThh:mm:ssZ", has at least 20 characters. A
    // bare date or a stamp without a zone is shorter and gives nothing.
    if (text.size() <= 19) return std::nullopt;
    static const QRegularExpression day(QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}"));
    if (!day.match(text.left(10)).hasMatch()) return std::nullopt;
    return text.left(10).toStdString();
}

std::vector<std::string> notesToPoints(std::string_view body, std::string_view title) {
    // The blank after the marker is required here and for list items, so "#12" and "**bold**"
    // remain paragraph text.
    static const QRegularExpression heading = unicodePattern(R"(^#{1,6}\s+(.*)$)");
    static const QRegularExpression item = unicodePattern(R"(^[-*+]\s+(.*)$)");
    std::vector<std::string> points;
    QString paragraph;
    // Closes the collected paragraph as one point. It runs before a heading or item is added,
    // which keeps the points in the order of the notes; an empty paragraph adds nothing.
    const auto endParagraph = [&] {
        std::string text = plain(paragraph.toStdString());
        if (!text.empty()) points.push_back(std::move(text));
        paragraph.clear();
    };
    QString text = qs(body);
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        // Trimming also removes indentation, so nested list items become points on the same level
        // as the others.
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
        // Wrapped lines are joined with one space: the lines "# Fixes", "Some", "text" and "- a"
        // give the points "Fixes", "Some text" and "a".
        if (!paragraph.isEmpty()) paragraph += QLatin1Char(' ');
        paragraph += line;
    }
    // Notes that end in running text still have a paragraph pending.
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
        // "[guide](guide.html)" gives "guide（guide.html）", "[a](a)" and "[a]()" both give "a", and
        // "[](b)" gives "b".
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
    // Backquotes go before the blanks are folded, since removing the one in "a ` b" leaves two
    // spaces side by side.
    out.remove(QLatin1Char('`'));
    out.replace(blanks, QStringLiteral(" "));
    return out.trimmed().toStdString();
}

std::vector<ReleaseEntry> sortedUnique(std::vector<ReleaseEntry> entries) {
    mergeSort(entries, [](const ReleaseEntry& a, const ReleaseEntry& b) {
        const auto va = SemVer::parse(a.version);
        const auto vb = SemVer::parse(b.version);
        // The higher version comes first. Equal versions, or a pair with one that cannot be read,
        // fall through to the date and then the tag.
        if (va && vb) {
            if (const int order = va->compareTo(*vb); order != 0) return order > 0;
        }
        // Days in the form publishedDay gives sort as text in calendar order. A missing date
        // becomes "" and so comes after the dated entries it is compared with here.
        const std::string pa = a.published.value_or("");
        const std::string pb = b.published.value_or("");
        if (pa != pb) return pa > pb;
        return a.tag.value_or("") < b.tag.value_or("");
    });
    std::vector<ReleaseEntry> unique;
    std::set<std::string> seen;
    for (auto& entry : entries) {
        // The entries are sorted by now, so the first one with a key wins. The tags "v1.2.0" and
        // "1.2.0" are different keys, and both entries stay although their versions are equal.
        const std::string key = entry.tag && !entry.tag->empty() ? *entry.tag : entry.version;
        if (key.empty() || !seen.insert(key).second) continue;
        unique.push_back(std::move(entry));
    }
    return unique;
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
    // A stored text that was cleared to "" reads as no cache.
    if (isBlank(text)) return std::nullopt;
    const Json json = parseJson(text);
    if (!json.is_object()) return std::nullopt;
    const Json& source = member(json, "source");
    const Json& entries = member(json, "entries");
    if (!source.is_string() || !entries.is_array()) return std::nullopt;
    ReleaseCache cache;
    cache.source = source.get<std::string>();
    // An element of the wrong type is skipped and a wrong field is left empty, so one odd entry
    // does not cost the rest of the list.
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

}  // namespace tw::app
