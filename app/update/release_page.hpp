// Release lists as the update sources answer them, read into history entries with short points
// made from their notes, and the stored copy of the last good list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/json.hpp"
#include "app/update/release_entry.hpp"

namespace tw::app {

struct ReleaseCache {
    std::string source;  // cacheLabel of the source it was read from
    std::vector<ReleaseEntry> entries;
};

struct ReleasePage {
    std::vector<ReleaseEntry> entries;
    bool last = false;  // no further page exists
};

// A page of the release list (an array), or a single release object. Nothing for other JSON.
std::optional<ReleasePage> parseReleasePage(std::string_view text, int pageSize,
                                            std::string_view label);
// Drafts and releases whose tag is no version give nothing.
std::optional<ReleaseEntry> entryFromRelease(const Json& release, std::string_view label);
// The date part of an ISO 8601 time stamp.
std::optional<std::string> publishedDay(const Json& publishedAt);
// Markdown release notes as short points: headings, list items and paragraphs.
std::vector<std::string> notesToPoints(std::string_view body, std::string_view title);
// Inline Markdown as plain text: links as label（target）, no backquotes, single spaces.
std::string plain(std::string_view text);
// Newest first, one entry per tag (or version when there is no tag).
std::vector<ReleaseEntry> sortedUnique(std::vector<ReleaseEntry> entries);

std::string encodeReleaseCache(const std::vector<ReleaseEntry>& entries, std::string_view source);
std::optional<ReleaseCache> decodeReleaseCache(std::string_view text);

}  // namespace tw::app
