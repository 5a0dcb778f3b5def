// Release lists as a hostile update source may answer them: every entry read carries a version
// that is its own text, a day when it has one, and at least one point; the ordered list is
// newest first with each tag once; and the stored copy reads back as the entries it was made
// from.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "app/update/release_page.hpp"
#include "app/update/semver.hpp"
#include "fuzz/check.hpp"

using namespace tw::app;

namespace {

bool isDay(const std::string& day) {
    if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (day[i] < '0' || day[i] > '9') return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const int pageSize = size > 0 ? 1 + data[0] % 8 : 4;

    if (const auto page = parseReleasePage(text, pageSize, "GitHub")) {
        const Json json = parseJson(text);
        TW_FUZZ_CHECK(json.is_array() || json.is_object());
        if (json.is_array()) {
            TW_FUZZ_CHECK(page->last == (json.size() < static_cast<std::size_t>(pageSize)));
            TW_FUZZ_CHECK(page->entries.size() <= json.size());
        } else {
            TW_FUZZ_CHECK(page->last && page->entries.size() <= 1);
        }
        for (const ReleaseEntry& e : page->entries) {
            const auto v = SemVer::parse(e.version);
            TW_FUZZ_CHECK(v && v->text() == e.version);
            TW_FUZZ_CHECK(!e.points.empty() && !e.title.empty());
            TW_FUZZ_CHECK(e.tag && SemVer::parse(*e.tag) == v);
            if (e.published) TW_FUZZ_CHECK(isDay(*e.published));
        }

        const std::vector<ReleaseEntry> sorted = sortedUnique(page->entries);
        std::set<std::string> tags;
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            TW_FUZZ_CHECK(tags.insert(sorted[i].tag.value_or(sorted[i].version)).second);
            if (i > 0) {
                TW_FUZZ_CHECK(!SemVer::parse(sorted[i].version)
                                   ->isNewerThan(*SemVer::parse(sorted[i - 1].version)));
            }
        }
        TW_FUZZ_CHECK(sortedUnique(sorted) == sorted);

        const auto cache = decodeReleaseCache(encodeReleaseCache(sorted, "github"));
        TW_FUZZ_CHECK(cache && cache->source == "github" && cache->entries == sorted);
    }

    // A stored copy, read, written and read again, is the same.
    if (const auto stored = decodeReleaseCache(text)) {
        const auto again = decodeReleaseCache(encodeReleaseCache(stored->entries, stored->source));
        TW_FUZZ_CHECK(again && again->source == stored->source &&
                      again->entries == stored->entries);
    }
    return 0;
}
