// The release history: list addresses, release pages and entries, notes to points, order, the
// stored cache and the notes; then reads against caddy playing both sources, with fallbacks to
// the other source, the stored list and the shipped one.
#include "app/update/release_feed.hpp"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QTemporaryDir>

#include "app/content/release_history.hpp"
#include "app/storage/app_store.hpp"
#include "app/testing/update_test_peers.hpp"
#include "app/update/apply_update.hpp"
#include "app/update/http_get.hpp"
#include "app/update/release_fetch.hpp"
#include "app/update/semver.hpp"

namespace tw::app {
namespace {

using testpeers::CaddyFiles;
using testpeers::ScriptedHttp;

// Builds the release object a source's API would send. The defaults give a published release with
// one bullet point, so a test names just the fields it is about, and adds or overwrites others on
// the returned object.
Json release(const std::string& tag, const std::string& body = "- 改进",
             const std::string& published = "2025-06-01T08:00:00Z") {
    return Json{{"tag_name", tag}, {"name", "澜汐仪 " + tag}, {"body", body},
                {"draft", false},  {"prerelease", false},     {"published_at", published}};
}

// `count` releases v<major>.<i>.0 as one page.
QByteArray page(int major, int count) {
    // Counts down so that the newest release leads: page(3, 100) starts at v3.99.0 and ends at
    // v3.0.0. The count matters as much as the content, since a page with fewer elements than the
    // page size ends the read.
    Json list = Json::array();
    for (int i = count - 1; i >= 0; --i)
        list.push_back(release("v" + std::to_string(major) + "." + std::to_string(i) + ".0"));
    return QByteArray::fromStdString(list.dump());
}

TEST(ReleaseFeed, ListUri) {
    struct Case {
        const char* endpoint;
        int page;
        UpdateSource source;
        const char* expected;
    };
    // A final "latest" segment is cut from the path, and the query is rebuilt: old paging
    // parameters go, others stay. In the third case the outer spaces, limit=9 and page=7 vanish,
    // token=a survives, and per_page=100&page=2 is appended. The last case has "latest" inside
    // another segment and must keep its path whole.
    const Case cases[] = {
        {"https://api.example/repos/o/r/releases/latest", 1, UpdateSource::github,
         "https://api.example/repos/o/r/releases?per_page=100&page=1"},
        {"https://git.example/api/v1/repos/o/r/releases/latest", 1, UpdateSource::gitea,
         "https://git.example/api/v1/repos/o/r/releases?limit=50&page=1"},
        {"  https://h.example/x/releases/latest?token=a&limit=9&page=7  ", 2, UpdateSource::github,
         "https://h.example/x/releases?token=a&per_page=100&page=2"},
        {"https://h.example/x/releases/latest?per_page=9", 3, UpdateSource::gitea,
         "https://h.example/x/releases?limit=50&page=3"},
        {"https://h.example/api/v1/repos/o/r/releases", 4, UpdateSource::gitea,
         "https://h.example/api/v1/repos/o/r/releases?limit=50&page=4"},
        {"http://127.0.0.1:8080/latest-builds/list", 1, UpdateSource::github,
         "http://127.0.0.1:8080/latest-builds/list?per_page=100&page=1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(releaseListUri(c.endpoint, c.page, pageSizeOf(c.source), c.source), c.expected)
            << c.endpoint;
    }
}

TEST(ReleaseFeed, ParseReleasePage) {
    const Json draft = Json{{"tag_name", "v9.0.0"}, {"draft", true}};
    // The tag is text but holds no version, so the element is dropped without spoiling the page
    // around it.
    const Json noVersion = Json{{"tag_name", "nightly"}};
    const std::string list =
        Json::array({release("v1.2.0"), 7, "text", draft, noVersion, release("v1.1.0")}).dump();
    const auto full = parseReleasePage(list, 6, "GitHub");
    ASSERT_TRUE(full);
    ASSERT_EQ(full->entries.size(), 2u);
    EXPECT_EQ(full->entries[0].version, "1.2.0");
    EXPECT_EQ(full->entries[1].version, "1.1.0");
    EXPECT_FALSE(full->last);  // six elements on a page of six, whatever became of them
    // The same six elements fall short of a page of seven, so there is nothing further to ask for.
    // The test is on the raw element count; counting the two usable entries would end a read too
    // early whenever a full page held a draft.
    EXPECT_TRUE(parseReleasePage(list, 7, "GitHub")->last);

    const auto single = parseReleasePage(release("v1.3.0").dump(), 100, "GitHub");
    ASSERT_TRUE(single);
    EXPECT_EQ(single->entries.size(), 1u);
    EXPECT_TRUE(single->last);
    // A lone draft is a readable page with no entries. That differs from the failures below, which
    // give no page at all.
    const auto singleDraft = parseReleasePage(draft.dump(), 100, "GitHub");
    ASSERT_TRUE(singleDraft);
    EXPECT_TRUE(singleDraft->entries.empty());

    // These must fail rather than read as an empty page: a first page that fails sends the sync on
    // to the other source, while an empty one is accepted as the answer. An object counts as a
    // release only if its tag_name is text, which rules out the last two.
    for (const char* bad : {"", "not json", "<html>", "42", "\"v1.0.0\"", "null",
                            R"({"message":"Not Found"})", R"({"tag_name":5})"}) {
        EXPECT_FALSE(parseReleasePage(bad, 100, "GitHub")) << bad;
    }
}

TEST(ReleaseFeed, EntryFromRelease) {
    Json r = release("  v1.2.0-rc.1 ", "## 新功能\n- 更快", "2025-07-09T10:11:12Z");
    // A blank name counts as none, so the title is made from the product name and the version. The
    // version loses the "v" and the "-rc.1" suffix, while the tag is trimmed and otherwise kept as
    // sent.
    r["name"] = "   ";
    r["prerelease"] = true;
    const auto entry = entryFromRelease(r, "Morvex Git");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->version, "1.2.0");
    EXPECT_EQ(entry->title, "澜汐仪 1.2.0");
    EXPECT_EQ(entry->tag, "v1.2.0-rc.1");
    EXPECT_EQ(entry->source, "来自 Morvex Git · 标签 v1.2.0-rc.1 · 预发布");
    EXPECT_EQ(entry->published, "2025-07-09");
    EXPECT_EQ(entry->points, (std::vector<std::string>{"新功能", "更快"}));

    // A body of the wrong type is treated like a missing one and gets the placeholder point. With
    // no prerelease flag the source line ends after the tag, and with no published_at the date
    // stays unset.
    Json bare = Json{{"tag_name", "1.0.0"}, {"name", " 首个版本 "}, {"body", 12}};
    const auto plainEntry = entryFromRelease(bare, "GitHub");
    ASSERT_TRUE(plainEntry);
    EXPECT_EQ(plainEntry->title, "首个版本");
    EXPECT_EQ(plainEntry->source, "来自 GitHub · 标签 1.0.0");
    EXPECT_EQ(plainEntry->points, std::vector<std::string>{"这次发布没有正文。"});
    EXPECT_FALSE(plainEntry->published);

    // Only a JSON true hides a release as a draft; the text "yes" in the next line does not. The
    // last two need a three-part version in tag_name itself: "v1.0" is too short, and a version in
    // the name is no substitute.
    EXPECT_FALSE(entryFromRelease(Json{{"tag_name", "v1.0.0"}, {"draft", true}}, "GitHub"));
    EXPECT_TRUE(entryFromRelease(Json{{"tag_name", "v1.0.0"}, {"draft", "yes"}}, "GitHub"));
    EXPECT_FALSE(entryFromRelease(Json{{"tag_name", "v1.0"}}, "GitHub"));
    EXPECT_FALSE(entryFromRelease(Json{{"name", "v1.0.0"}}, "GitHub"));
}

TEST(ReleaseFeed, PublishedDay) {
    struct Case {
        Json value;
        std::optional<std::string> expected;
    };
    // A value must be text of at least 20 characters, the length of a timestamp in seconds with
    // its Z. The fourth and fifth cases have 23 and 21 characters, so they pass on length and are
    // refused for their shape.
    const Case cases[] = {
        {"2025-07-09T10:11:12Z", "2025-07-09"},
        {"2025-07-09T10:11:12.123+08:00", "2025-07-09"},
        {"2025-07-09T10:11:12", std::nullopt},  // 19 characters
        {"2025-7-09T10:11:12.000Z", std::nullopt},
        {"yesterday, about noon", std::nullopt},
        {nullptr, std::nullopt},
        {20250709, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(publishedDay(c.value), c.expected) << c.value.dump();
}

// Headings and bullets each become a point of their own, while neighbouring plain lines are joined
// with a space into one. Fence lines disappear but the text between them stays.
TEST(ReleaseFeed, NotesToPoints) {
    struct Case {
        const char* body;
        const char* title;
        std::vector<std::string> expected;
    };
    // A heading that repeats the title is dropped at the start, as the title is shown already, but
    // kept once other text has come before it. A marker counts only with a space and some text
    // after it, and a heading has at most six hashes. So "-   " and "#  " are plain text, trimmed
    // and joined to "- #".
    const Case cases[] = {
        {"## 新功能\r\n- 支持 [说明](https://example.com/doc) 链接\r\n第一行\n第二行",
         "澜汐仪 1.2.0",
         {"新功能", "支持 说明（https://example.com/doc） 链接", "第一行 第二行"}},
        {"# 澜汐仪 1.2.0\n\n正文", "澜汐仪 1.2.0", {"正文"}},
        {"正文\n# 澜汐仪 1.2.0", "澜汐仪 1.2.0", {"正文", "澜汐仪 1.2.0"}},
        {"```\nmake  build\n```\n* 星号项\n+ 加号项", "t", {"make build", "星号项", "加号项"}},
        {"####### 七个井号\n#没有空格\n-没有空格", "t", {"####### 七个井号 #没有空格 -没有空格"}},
        {"-   \n#  \n\n  ", "t", {"- #"}},
        {"", "t", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(notesToPoints(c.body, c.title), c.expected) << c.body;
}

TEST(ReleaseFeed, Plain) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // A link becomes its label followed by the address in full-width brackets. When the two are
    // equal, or one is empty, a single text remains without brackets. An unclosed link is left as
    // typed. Backticks go, and each run of spaces and tabs shrinks to one space.
    const Case cases[] = {
        {"见 [文档](https://a.example/d)", "见 文档（https://a.example/d）"},
        {"[ 文档 ]( https://a.example/d )", "文档（https://a.example/d）"},
        {"[https://a.example](https://a.example)", "https://a.example"},
        {"[仅标签]()", "仅标签"},
        {"[](https://a.example/only)", "https://a.example/only"},
        {"两个 [a](x) 和 [b](y)", "两个 a（x） 和 b（y）"},
        {"  `code`  and\t\ttabs  ", "code and tabs"},
        {"[未闭合](链接", "[未闭合](链接"},
    };
    for (const Case& c : cases) EXPECT_EQ(plain(c.text), c.expected) << c.text;
}

TEST(ReleaseFeed, SortedUnique) {
    const auto entry = [](std::string version, std::optional<std::string> tag,
                          std::optional<std::string> published) {
        ReleaseEntry e;
        e.version = std::move(version);
        e.title = "t";
        e.tag = std::move(tag);
        e.published = std::move(published);
        return e;
    };
    // The key is the tag, or the version when the tag is missing or empty; an entry with neither
    // is dropped. Seven inputs leave four: the two v1.10.0 entries merge, the two 1.2.0 entries
    // merge, and the one without a key goes. Versions compare by number, so 1.10.0 comes before
    // 1.9.0 in spite of its older text order.
    const std::vector<ReleaseEntry> input = {
        entry("1.9.0", "v1.9.0", "2025-01-01"),
        entry("1.10.0", "v1.10.0", "2024-01-01"),
        entry("1.10.0", "v1.10.0", "2025-02-01"),  // same tag: the later date is kept
        entry("1.10.0", "1.10.0", "2025-02-01"),   // same version, another tag
        entry("", std::nullopt, "2030-01-01"),     // no key at all
        entry("1.2.0", std::nullopt, std::nullopt),
        entry("1.2.0", "", "2020-01-01"),  // empty tag: keyed by version, a duplicate
    };
    std::vector<std::string> order;
    // A missing tag prints as "-" and an empty one as nothing, so "@2020-01-01" in the result
    // shows which of the two 1.2.0 entries survived: the dated one. The entries tagged 1.10.0 and
    // v1.10.0 tie on version and date, and come out in the reverse of their input order.
    for (const auto& e : sortedUnique(input))
        order.push_back(e.tag.value_or("-") + "@" + e.published.value_or("-"));
    EXPECT_EQ(order, (std::vector<std::string>{"1.10.0@2025-02-01", "v1.10.0@2025-02-01",
                                               "v1.9.0@2025-01-01", "@2020-01-01"}));

    // Versions that do not parse never break the sort, whatever their mix.
    std::vector<ReleaseEntry> odd;
    // Every third version is "x", mixed with 0.0.0 to 4.0.0. A comparator that is not a strict
    // weak ordering is undefined behaviour in the standard sorts, so such a mix needs a consistent
    // place. The tags run from t0 to t6, hence at most seven entries.
    for (int i = 0; i < 64; ++i) {
        odd.push_back(entry(i % 3 ? std::to_string(i % 5) + ".0.0" : "x",
                            "t" + std::to_string(i % 7), std::to_string(i % 11)));
    }
    EXPECT_LE(sortedUnique(odd).size(), 7u);
}

TEST(ReleaseFeed, CacheRoundTripAndCorruptCaches) {
    const std::vector<ReleaseEntry> entries = {
        {"1.2.0",
         "澜汐仪 1.2.0",
         "来自 GitHub · 标签 v1.2.0",
         "2025-07-09",
         "v1.2.0",
         {"快", "稳"}},
        {"1.1.0", "旧版", "来自 GitHub · 标签 v1.1.0", std::nullopt, std::nullopt, {}},
    };
    // The second entry has no date, no tag and no points, so the round trip also covers unset
    // optionals and an empty list.
    const std::string text = encodeReleaseCache(entries, "github");
    EXPECT_EQ(Json::parse(text)["entries"][1]["published"], nullptr);
    const auto back = decodeReleaseCache(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->source, "github");
    EXPECT_EQ(back->entries, entries);

    // The outer shape is strict: an object with a text source and an array of entries. Anything
    // else gives no cache, and offline() then falls back to the shipped list.
    for (const char* bad : {"", "   ", "{", "[]", "\"text\"", R"({"source":1,"entries":[]})",
                            R"({"entries":[]})", R"({"source":"github","entries":{}})"}) {
        EXPECT_FALSE(decodeReleaseCache(bad)) << bad;
    }

    // Inside the entries decoding is lenient, so one damaged field does not cost the user the
    // whole list. Elements that are no objects are skipped, as is the one with neither a text
    // version nor a title. Wrongly typed fields become empty or unset, and blank or non-text
    // points are dropped; the others keep their spaces.
    const auto lenient = decodeReleaseCache(
        R"({"source":"elsewhere","entries":[1,"x",{"version":3,"title":""},
            {"version":"1.0.0","title":7,"source":null,"published":20250101,"tag":"v1",
             "points":["  a ","",3,"   ",null,"b"]}]})");
    ASSERT_TRUE(lenient);
    ASSERT_EQ(lenient->entries.size(), 1u);
    const ReleaseEntry& e = lenient->entries[0];
    EXPECT_EQ(e.version, "1.0.0");
    EXPECT_EQ(e.title, "");
    EXPECT_EQ(e.source, "");
    EXPECT_FALSE(e.published);
    EXPECT_EQ(e.tag, "v1");
    EXPECT_EQ(e.points, (std::vector<std::string>{"  a ", "b"}));
    // The cache stores the short key, and the display name is looked up on reading. An unknown key
    // does not invalidate the list; it only leaves the note without a source name.
    EXPECT_EQ(cacheSourceLabel(lenient->source), std::nullopt);
    EXPECT_EQ(cacheSourceLabel("gitea"), "Morvex Git");
    EXPECT_EQ(cacheSourceLabel("github"), "GitHub");
}

TEST(ReleaseFeed, Notes) {
    // The flags are empty, fellBack, incomplete and preferredRateLimited, in that order. The first
    // sentence tells which source was read and why, the second what to make of the list. The label
    // is the source that answered, not the preferred one.
    EXPECT_EQ(freshHistoryNote(false, false, false, false, "GitHub"),
              "已从 GitHub 同步。比当前安装更新的发布也会列在这里。");
    EXPECT_EQ(freshHistoryNote(true, true, false, true, "GitHub"),
              "所选更新源暂时限制了请求次数，这次改用了 GitHub。这个更新源目前没有已发布的版本。");
    EXPECT_EQ(freshHistoryNote(false, true, true, false, "Morvex Git"),
              "所选更新源连不上，这次改用了 Morvex Git。后面的页没有取完，可能不是全部。");
    // With no cache the text announces the notes from the installer. With a cache it names the
    // source if the label is known, and otherwise just says the list was saved earlier.
    EXPECT_EQ(staleHistoryNote(false, false),
              "网络暂时连不上，也没有保存过在线列表。下面是安装包里的说明，可能不是最新。");
    EXPECT_EQ(staleHistoryNote(true, true, "GitHub"),
              "更新源暂时限制了请求次数。下面是上次从 GitHub 保存的列表，可能不是最新。");
    EXPECT_EQ(staleHistoryNote(true, false, std::nullopt),
              "网络暂时连不上。下面是上次保存的列表，可能不是最新。");
}

TEST(ReleaseFeed, OfflineFallsBackToStoredThenShipped) {
    const auto shipped = offline(std::nullopt, false);
    EXPECT_EQ(shipped.origin, HistoryOrigin::bundled);
    EXPECT_EQ(shipped.entries, bundledReleaseHistory());
    EXPECT_FALSE(shipped.cacheText);
    EXPECT_EQ(offline("{corrupt", true).origin, HistoryOrigin::bundled);
    // Stored text that cannot be decoded is reported as if nothing had been saved, while the
    // reason for being offline, here the rate limit, is still given.
    EXPECT_EQ(
        offline("{corrupt", true).note,
        "更新源暂时限制了请求次数，也没有保存过在线列表。下面是安装包里的说明，可能不是最新。");

    const std::vector<ReleaseEntry> stored = {{"1.2.0", "t", "s", std::nullopt, "v1.2.0", {"p"}}};
    const auto cached = offline(encodeReleaseCache(stored, "gitea"), false);
    EXPECT_EQ(cached.origin, HistoryOrigin::cache);
    EXPECT_EQ(cached.entries, stored);
    EXPECT_EQ(cached.note, "网络暂时连不上。下面是上次从 Morvex Git 保存的列表，可能不是最新。");
}

TEST(ReleaseFeed, ShippedListReadsLikeFetchedOnes) {
    const auto& shipped = bundledReleaseHistory();
    // The count and the check below tie the shipped list to the application version: a new version
    // needs its own entry in front, and this number raised with it.
    ASSERT_EQ(shipped.size(), 4u);
    EXPECT_EQ(shipped.front().version, appVersion);
    // Unchanged by sorting means the list is already in order and has no duplicate tags.
    EXPECT_EQ(sortedUnique(shipped), shipped);
    for (const ReleaseEntry& e : shipped) {
        EXPECT_EQ(e.tag, "v" + e.version);
        EXPECT_TRUE(SemVer::parse(e.version));
        // Shipped dates are bare days, too short for publishedDay. The added time brings them to
        // its 20 characters, so the same check of the day's shape applies.
        EXPECT_TRUE(e.published && publishedDay(*e.published + "T00:00:00Z"));
        EXPECT_FALSE(e.points.empty());
    }
    // Stored and read back unchanged, as a fetched list would be.
    EXPECT_EQ(decodeReleaseCache(encodeReleaseCache(shipped, "gitea"))->entries, shipped);
}

// Both sources played by caddy: /gh/... for GitHub and /gt/... for Gitea, each with its own
// folder of release list pages.
class ReleaseFeedOnline : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { caddy_ = new CaddyFiles; }
    static void TearDownTestSuite() {
        delete caddy_;
        caddy_ = nullptr;
    }
    void SetUp() override {
        // Static because gtest builds a new fixture object for each test, and a member would start
        // again from zero. The server is shared by the suite, so the prefixes /t1, /t2 and so on
        // keep the tests' pages apart.
        static int round = 0;
        prefix_ = "/t" + std::to_string(++round);
    }
    // The latest-release endpoint of a folder; its list pages are put with `putPage`.
    std::string endpoint(const std::string& folder) const {
        return caddy_->url(prefix_ + folder + "/releases/latest");
    }
    // The reader asks for pages from 1 upwards, so a test puts them without gaps. A page that was
    // not put counts as a failed one.
    void putPage(const std::string& folder, int page, const QByteArray& content) const {
        caddy_->put(prefix_ + folder + "/releases-page" + std::to_string(page) + ".json", content);
    }
    // A latest-release endpoint on a port where nothing listens.
    static std::string unreachable() {
        return "http://127.0.0.1:" + std::to_string(e2e::freePort()) + "/releases/latest";
    }
    // Endpoints are given as GitHub first, Gitea second, whichever is preferred. waitFor runs an
    // event loop until the coroutine ends, which lets the tests stay synchronous.
    ReleaseSync sync(const UpdateEndpoints& endpoints, UpdateSource preferred,
                     std::optional<std::string> stored = std::nullopt) {
        return QCoro::waitFor(syncReleaseHistory(stored, endpoints, preferred, nullptr));
    }

    static CaddyFiles* caddy_;
    std::string prefix_;
};
CaddyFiles* ReleaseFeedOnline::caddy_ = nullptr;

TEST_F(ReleaseFeedOnline, ReadsPagesUntilAShortOne) {
    // The first page is full, so a second is asked for; its 30 releases fall short of 100 and end
    // the read. No third page exists, so asking for one would have marked the read incomplete.
    putPage("/gh", 1, page(3, 100));
    putPage("/gh", 2, page(2, 30));
    const auto read =
        QCoro::waitFor(readSource(endpoint("/gh"), githubPageSize, UpdateSource::github, nullptr));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->entries.size(), 130u);
    EXPECT_FALSE(read->incomplete);

    const ReleaseSync s = sync({endpoint("/gh"), unreachable()}, UpdateSource::github);
    EXPECT_EQ(s.origin, HistoryOrigin::remote);
    ASSERT_EQ(s.entries.size(), 130u);
    EXPECT_EQ(s.entries.front().version, "3.99.0");
    EXPECT_EQ(s.entries.back().version, "2.0.0");
    EXPECT_EQ(s.note, "已从 GitHub 同步。比当前安装更新的发布也会列在这里。");
    ASSERT_TRUE(s.cacheText);
    EXPECT_EQ(decodeReleaseCache(*s.cacheText)->source, "github");
    EXPECT_EQ(decodeReleaseCache(*s.cacheText)->entries, s.entries);
}

TEST_F(ReleaseFeedOnline, FivePagesOrAFailedLaterPageAreIncomplete) {
    // Six full pages exist but the read stops at maxReleasePages, so 5 × 50 = 250 entries arrive
    // and the list is called incomplete. Each page has its own major version; repeated tags would
    // be merged and lower the count.
    for (int p = 1; p <= 6; ++p) putPage("/gt", p, page(p, giteaPageSize));
    const ReleaseSync five = sync({unreachable(), endpoint("/gt")}, UpdateSource::gitea);
    EXPECT_EQ(five.entries.size(), 250u);
    EXPECT_EQ(five.note, "已从 Morvex Git 同步。后面的页没有取完，可能不是全部。");

    putPage("/gh", 1, page(1, githubPageSize));
    // The full first page makes the reader go on, and the second is no release list. The first
    // hundred entries are kept and flagged, not thrown away.
    putPage("/gh", 2, "<html>oops</html>");
    const auto broken =
        QCoro::waitFor(readSource(endpoint("/gh"), githubPageSize, UpdateSource::github, nullptr));
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->entries.size(), 100u);
    EXPECT_TRUE(broken->incomplete);

    caddy_->remove(prefix_ + "/gh/releases-page2.json");
    EXPECT_TRUE(
        QCoro::waitFor(readSource(endpoint("/gh"), githubPageSize, UpdateSource::github, nullptr))
            ->incomplete);
}

TEST_F(ReleaseFeedOnline, RateLimitedPreferredSourceFallsBackToTheOther) {
    putPage("/gh", 1, page(1, 3));
    // The preferred Gitea endpoint answers 429. The sync catches the resulting exception, moves on
    // to GitHub and keeps the reason for the note; the refused connection further down gets a
    // different wording.
    const ReleaseSync s =
        sync({endpoint("/gh"), caddy_->url("/r429/releases/latest")}, UpdateSource::gitea);
    EXPECT_EQ(s.origin, HistoryOrigin::remote);
    EXPECT_EQ(s.entries.size(), 3u);
    EXPECT_EQ(
        s.note,
        "所选更新源暂时限制了请求次数，这次改用了 GitHub。比当前安装更新的发布也会列在这里。");

    const ReleaseSync down = sync({endpoint("/gh"), unreachable()}, UpdateSource::gitea);
    EXPECT_EQ(down.note, "所选更新源连不上，这次改用了 GitHub。比当前安装更新的发布也会列在这里。");

    // An empty list is a valid answer, so GitHub is not asked although it has three releases. It
    // also yields cache text, and so would replace an older stored list.
    putPage("/gt", 1, "[]");
    const ReleaseSync empty = sync({endpoint("/gh"), endpoint("/gt")}, UpdateSource::gitea);
    EXPECT_EQ(empty.note, "已从 Morvex Git 同步。这个更新源目前没有已发布的版本。");
    EXPECT_TRUE(empty.entries.empty());
    EXPECT_TRUE(empty.cacheText);
}

TEST_F(ReleaseFeedOnline, BothSourcesFailingShowTheStoredOrTheShippedList) {
    const std::vector<ReleaseEntry> stored = {{"1.2.0", "t", "s", "2025-01-01", "v1.2.0", {"p"}}};
    const std::string storedText = encodeReleaseCache(stored, "github");

    const ReleaseSync cached =
        sync({unreachable(), unreachable()}, UpdateSource::gitea, storedText);
    EXPECT_EQ(cached.origin, HistoryOrigin::cache);
    EXPECT_EQ(cached.entries, stored);
    EXPECT_EQ(cached.note, "网络暂时连不上。下面是上次从 GitHub 保存的列表，可能不是最新。");
    // With no fresh read there is no text to store, so the saved list is left as it was.
    EXPECT_FALSE(cached.cacheText);

    const ReleaseSync shipped = sync({unreachable(), unreachable()}, UpdateSource::github);
    EXPECT_EQ(shipped.origin, HistoryOrigin::bundled);
    EXPECT_EQ(shipped.entries, bundledReleaseHistory());
    EXPECT_EQ(shipped.note,
              "网络暂时连不上，也没有保存过在线列表。下面是安装包里的说明，可能不是最新。");

    // Not JSON, an object that is no release, a plain 403: failures, not rate limits.
    putPage("/gh", 1, "<html>maintenance</html>");
    putPage("/gt", 1, R"({"message":"Not Found"})");
    EXPECT_EQ(sync({endpoint("/gh"), endpoint("/gt")}, UpdateSource::github, storedText).note,
              cached.note);
    EXPECT_EQ(sync({caddy_->url("/r403/releases/latest"), unreachable()}, UpdateSource::github,
                   storedText)
                  .note,
              cached.note);

    // Both sources refuse with a 403 that counts as a rate limit, each recognised in its own way.
    // The note then blames the limit and not the network.
    const ReleaseSync limited =
        sync({caddy_->url("/r403zero/releases/latest"), caddy_->url("/r403text/releases/latest")},
             UpdateSource::github, storedText);
    EXPECT_EQ(limited.origin, HistoryOrigin::cache);
    EXPECT_EQ(limited.note,
              "更新源暂时限制了请求次数。下面是上次从 GitHub 保存的列表，可能不是最新。");
}

TEST_F(ReleaseFeedOnline, RateLimitsAreRecognised) {
    struct Case {
        const char* path;
        bool limited;
        int status;
    };
    const Case cases[] = {{"/r429/releases/latest", true, 429},
                          {"/r403zero/releases/latest", true, 403},
                          {"/r403text/releases/latest", true, 403},
                          {"/r403/releases/latest", false, 403}};
    // The exception is caught inside a coroutine: waiting on a coroutine that throws would
    // never return.
    struct Outcome {
        bool text = false;
        std::optional<UpdateFetchException> error;
    };
    // The address is taken by value so that it lives in the coroutine's frame across the co_await.
    // The lambda has no captures, which would live in the lambda object instead of the frame.
    const auto fetch = [](std::string url) -> QCoro::Task<Outcome> {
        try {
            const auto text = co_await fetchReleaseText(url, nullptr);
            co_return Outcome{text.has_value(), {}};
        } catch (const UpdateFetchException& e) {
            co_return Outcome{false, e};
        }
    };
    for (const Case& c : cases) {
        const Outcome outcome = QCoro::waitFor(fetch(caddy_->url(c.path)));
        EXPECT_FALSE(outcome.text) << c.path;
        ASSERT_EQ(outcome.error.has_value(), c.limited) << c.path;
        // A plain 403 stops here: the fetch gave neither text nor an exception, which the callers
        // treat as an ordinary failure.
        if (!outcome.error) continue;
        EXPECT_TRUE(outcome.error->rateLimited());
        EXPECT_EQ(outcome.error->status(), c.status);
        EXPECT_EQ(outcome.error->toString(), "UpdateFetchException(rateLimited: true, status: " +
                                                 std::to_string(c.status) + ")");
    }
    // The status decides first: 429 is a limit with no further sign, and 500 is none whatever the
    // text says. A 403 needs support from the text or the second argument, and "forbidden" with
    // "1" offers neither.
    EXPECT_FALSE(isReleaseRateLimited("rate limit", "5", 500));
    EXPECT_TRUE(isReleaseRateLimited("", "", 429));
    EXPECT_FALSE(isReleaseRateLimited("forbidden", "1", 403));
}

TEST(ReleaseFetch, SendsTheProductHeadersAndDecodesLeniently) {
    QByteArray head;
    ScriptedHttp server([&](const QByteArray& request, QTcpSocket* socket) {
        head = request.toLower();
        // The body is exactly six bytes, matching Content-Length: bracket, quote, the byte 0xFF,
        // quote, bracket, newline.
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n[\"\xff\"]\n");
    });
    const auto text = QCoro::waitFor(fetchReleaseText(server.url("/latest"), nullptr));
    // The version is spelled out, so this line has to follow when the product version in the
    // header changes. The request was lowercased above because header names ignore case.
    EXPECT_TRUE(head.contains("\r\nuser-agent: tidewell/1.1.4"));
    EXPECT_TRUE(head.contains("\r\naccept: application/json"));
    ASSERT_TRUE(text);
    // 0xFF can never occur in UTF-8, so it becomes U+FFFD, three bytes long, and the rest of the
    // text is unharmed.
    EXPECT_EQ(*text, "[\"\xEF\xBF\xBD\"]\n");
}

TEST_F(ReleaseFeedOnline, StoresFreshListsAndNeverAPartOfOneOrACorruptOne) {
    QTemporaryDir dir;
    auto store = std::make_shared<AppStore>(
        std::make_unique<QSettings>(dir.filePath("prefs.ini"), QSettings::IniFormat));
    ASSERT_TRUE(store->writeText(releaseHistoryKey, "{corrupt"));
    // A neighbouring key in the same store, checked again after the sync to show that writing the
    // history leaves other preferences alone.
    ASSERT_TRUE(store->writeText(settingsKey, "{\"keep\":true}"));
    EXPECT_FALSE(readStoredReleaseHistory({.store = store}));

    putPage("/gh", 1, page(1, 2));
    UpdateContext context;
    context.endpoints = {endpoint("/gh"), unreachable()};
    context.store = store;
    const ReleaseSync fresh = QCoro::waitFor(loadReleaseHistory(UpdateSource::github, context));
    EXPECT_EQ(fresh.origin, HistoryOrigin::remote);
    const auto stored = readStoredReleaseHistory(context);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->source, "github");
    EXPECT_EQ(stored->entries, fresh.entries);
    EXPECT_EQ(store->readText(settingsKey), "{\"keep\":true}");

    // Offline reads show what is stored without touching it.
    const auto read = [&]() -> std::optional<std::string> {
        return store->readText(releaseHistoryKey);
    };
    int writes = 0;
    // Counts instead of storing, so the last check can show that neither the two offline calls nor
    // the cancelled one wrote anything.
    const auto write = [&](const std::string&) { ++writes; };
    const ReleaseSync off = QCoro::waitFor(
        syncAndStore(false, context.endpoints, UpdateSource::github, read, write, nullptr));
    EXPECT_EQ(off.origin, HistoryOrigin::cache);
    // Being offline from the start has its own short note, unlike a sync that tried and failed.
    // With the shipped list the note is empty.
    EXPECT_EQ(off.note, "下面是上次保存的列表。");
    const ReleaseSync none = QCoro::waitFor(syncAndStore(
        false, context.endpoints, UpdateSource::github, [] { return std::nullopt; }, write,
        nullptr));
    EXPECT_EQ(none.origin, HistoryOrigin::bundled);
    EXPECT_EQ(none.note, "");

    // A sync cut short (the screen went away) stores nothing.
    auto cancel = std::make_shared<CancelToken>();
    // Cancelled before the sync begins. The GitHub page is still being served, so without the
    // token this call would read it and write a fresh list.
    cancel->cancel();
    QCoro::waitFor(
        syncAndStore(true, context.endpoints, UpdateSource::github, read, write, cancel));
    EXPECT_EQ(writes, 0);
}

}  // namespace
}  // namespace tw::app
