// The release history: release lists read page by page from the preferred update source or the
// other one, turned into entries with short points, kept in the preferences as the last good
// list, and otherwise the list shipped with the application; each result says where it came
// from in a note for the user.
#pragma once

#include <qcoro/qcorotask.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/json.hpp"
#include "app/update/release_page.hpp"
#include "app/update/update_source.hpp"

namespace tw::app {

class CancelToken;

inline constexpr char releaseHistoryKey[] = "tidewell.release-history.v1";

// Releases per page asked of each source.
inline constexpr int githubPageSize = 100;
inline constexpr int giteaPageSize = 50;
inline constexpr int maxReleasePages = 5;
int pageSizeOf(UpdateSource source);

struct SourceRead {
    std::vector<ReleaseEntry> entries;
    bool incomplete = false;  // pages may be missing
};

enum class HistoryOrigin { remote, cache, bundled };

struct ReleaseSync {
    std::vector<ReleaseEntry> entries;
    std::string note;
    HistoryOrigin origin = HistoryOrigin::bundled;
    std::optional<std::string> cacheText;  // what to store, after a successful read
};

// The list resource next to a latest-release endpoint, with the page and page size set the way
// the source names them.
std::string releaseListUri(std::string_view endpoint, int page, int pageSize, UpdateSource source);

// Up to five pages of one source. Nothing when the first page fails; a rate limit on the first
// page throws UpdateFetchException; a later failure ends the read as incomplete.
QCoro::Task<std::optional<SourceRead>> readSource(std::string endpoint, int pageSize,
                                                  UpdateSource source,
                                                  std::shared_ptr<CancelToken> cancel);

// "GitHub" or "Morvex Git" for a stored label, nothing for anything else.
std::optional<std::string> cacheSourceLabel(std::string_view stored);

std::string freshHistoryNote(bool empty, bool fellBack, bool incomplete, bool preferredRateLimited,
                             std::string_view label);
std::string staleHistoryNote(bool hasCache, bool rateLimited,
                             const std::optional<std::string>& label = std::nullopt);

// The preferred source, then the other; when both fail, the stored list or the shipped one.
QCoro::Task<ReleaseSync> syncReleaseHistory(std::optional<std::string> storedText,
                                            UpdateEndpoints endpoints, UpdateSource preferred,
                                            std::shared_ptr<CancelToken> cancel);
ReleaseSync offline(const std::optional<std::string>& storedText, bool rateLimited);

using ReadStoredText = std::function<std::optional<std::string>()>;
using WriteStoredText = std::function<void(const std::string&)>;

// Reads the stored text; online, syncs and stores a fresh list; offline, shows what is stored.
// A cancelled sync stores nothing.
QCoro::Task<ReleaseSync> syncAndStore(bool online, UpdateEndpoints endpoints,
                                      UpdateSource preferred, ReadStoredText read,
                                      WriteStoredText write, std::shared_ptr<CancelToken> cancel);

}  // namespace tw::app
