// The recently probed targets.
#include "app/storage/target_history.hpp"

#include <QString>

#include "core/text.hpp"

namespace tw::app {

namespace {

std::string trimmed(std::string_view s) {
    return std::string(core::trimSpace(s));
}

// Converts through QString for upper-casing that knows Unicode. The length is passed explicitly
// because a view need not end in a zero byte.
std::string upperTrimmed(std::string_view s) {
    const auto t = core::trimSpace(s);
    return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size())).toUpper().toStdString();
}

}  // namespace

// Joins profile, port, host, URL and method with a control character, so port 2 with host "h1"
// differs from port 12 with host "h". The URL and method stay empty for profiles other than
// "http", and the save time is left out, so probing a target again gives the same key.
std::string TargetEntry::key() const {
    const bool http = profileId == "http";
    const char separator = '\x01';
    std::string k = profileId;
    k += separator;
    k += std::to_string(port);
    k += separator;
    k += trimmed(host);
    k += separator;
    if (http) k += trimmed(httpUrl);
    k += separator;
    if (http) k += upperTrimmed(method);
    return k;
}

std::string TargetEntry::label() const {
    if (profileId == "http") {
        std::string url = trimmed(httpUrl);
        if (url.empty()) url = trimmed(host);
        std::string text = url + " · HTTP";
        // A blank method is left out together with its space, so the label ends in "HTTP".
        const std::string m = upperTrimmed(method);
        if (!m.empty()) text += " " + m;
        return text;
    }
    return trimmed(host) + ":" + std::to_string(port) + " · " + profileId;
}

Json TargetEntry::toJson() const {
    Json j = Json::object();
    j["host"] = host;
    j["port"] = port;
    j["profileId"] = profileId;
    j["httpUrl"] = httpUrl;
    j["method"] = method;
    j["savedAtMs"] = savedAtMs;
    return j;
}

// Tolerates missing or mistyped members by falling back to empty text or 0, so one bad field does
// not cost the whole entry.
TargetEntry TargetEntry::fromJson(const Json& o) {
    TargetEntry e;
    e.host = stringOr(member(o, "host"), "");
    const Json& port = member(o, "port");
    // Only a JSON integer counts: "80" as text or 80.5 gives port 0.
    e.port = port.is_number_integer() ? asInt(port, 0) : 0;
    e.profileId = stringOr(member(o, "profileId"), "");
    e.httpUrl = stringOr(member(o, "httpUrl"), "");
    e.method = stringOr(member(o, "method"), "");
    const Json& saved = member(o, "savedAtMs");
    // Unsigned values must be tested first, because they also count as integers in the next test.
    // Those above INT64_MAX are capped there; a plain conversion could turn them negative.
    if (saved.is_number_unsigned()) {
        const auto v = saved.get<std::uint64_t>();
        e.savedAtMs =
            v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
    } else if (saved.is_number_integer()) {
        // Negative values arrive here. A fraction such as 1.5 matches neither test and leaves 0.
        e.savedAtMs = saved.get<std::int64_t>();
    }
    return e;
}

// Takes the list as it is, without removing duplicates or cutting it. A longer decoded list
// therefore stays long until the next add.
TargetHistory::TargetHistory(std::vector<TargetEntry> entries) : entries_(std::move(entries)) {}

TargetHistory TargetHistory::decode(std::string_view text) {
    if (core::trimSpace(text).empty()) return {};
    const Json list = parseJson(text);
    if (!list.is_array()) return {};
    std::vector<TargetEntry> entries;
    for (const auto& element : list) {
        if (element.is_object()) entries.push_back(TargetEntry::fromJson(element));
    }
    return TargetHistory(std::move(entries));
}

std::string TargetHistory::encode() const {
    Json list = Json::array();
    for (const auto& e : entries_) list.push_back(e.toJson());
    return dumpJson(list);
}

TargetHistory TargetHistory::add(const TargetEntry& entry) const {
    std::vector<TargetEntry> out{entry};
    const std::string k = entry.key();
    for (const auto& e : entries_) {
        // Tested before each append, with the new entry already counted: of 40 older entries with
        // other keys, the first 39 are kept and the oldest is dropped.
        if (out.size() >= maxEntries) break;
        if (e.key() != k) out.push_back(e);
    }
    return TargetHistory(std::move(out));
}

TargetHistory TargetHistory::removeAt(std::size_t index) const {
    // Also keeps the iterator arithmetic below within the list.
    if (index >= entries_.size()) return *this;
    auto out = entries_;
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(index));
    return TargetHistory(std::move(out));
}

}  // namespace tw::app
