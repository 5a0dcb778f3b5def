// The target history: identity, labels, ordering, the 40-entry cut and its stored text.
#include "app/storage/target_history.hpp"

#include <gtest/gtest.h>

namespace tw::app {
namespace {

// Builds an entry for a profile other than "http", leaving the URL and method empty.
TargetEntry entry(std::string host, int port, std::string profile, std::int64_t at = 0) {
    return TargetEntry{std::move(host), port, std::move(profile), "", "", at};
}

// The URL serves as both host and httpUrl, so it is copied rather than moved; moving it into the
// first field could leave the second one empty.
TargetEntry httpEntry(std::string url, std::string method, std::int64_t at = 0) {
    return TargetEntry{url, 443, "http", url, std::move(method), at};
}

TEST(TargetHistory, Labels) {
    EXPECT_EQ(entry("10.0.0.1", 19091, "tw-udp").label(), "10.0.0.1:19091 · tw-udp");
    // Blanks around the host are trimmed for display, although the entry itself keeps them.
    EXPECT_EQ(entry(" host ", 53, "dns").label(), "host:53 · dns");
    EXPECT_EQ(httpEntry("https://a.example/", "post").label(), "https://a.example/ · HTTP POST");
    EXPECT_EQ(httpEntry("https://a.example/", " ").label(), "https://a.example/ · HTTP");
    // A URL made only of blanks counts as missing, so the label falls back to the host.
    TargetEntry noUrl{"b.example", 80, "http", "  ", "GET", 0};
    EXPECT_EQ(noUrl.label(), "b.example · HTTP GET");
}

TEST(TargetHistory, KeysIgnoreBlanksAndMethodCase) {
    EXPECT_EQ(entry(" 10.0.0.1 ", 19090, "tw-tcp").key(), entry("10.0.0.1", 19090, "tw-tcp").key());
    // Case and surrounding blanks of the method don't matter, but the next line shows that a
    // different method is a different target.
    EXPECT_EQ(httpEntry("https://a/", "post").key(), httpEntry("https://a/", "POST ").key());
    EXPECT_NE(httpEntry("https://a/", "GET").key(), httpEntry("https://a/", "POST").key());
    EXPECT_NE(entry("h", 1, "tw-tcp").key(), entry("h", 1, "tw-udp").key());
    EXPECT_NE(entry("h", 1, "tw-tcp").key(), entry("h", 2, "tw-tcp").key());
    // The method and URL count only for http.
    TargetEntry a{"h", 1, "dns", "x", "GET", 0}, b{"h", 1, "dns", "y", "POST", 0};
    // The two entries differ in URL and method alone, which the key leaves out for "dns".
    EXPECT_EQ(a.key(), b.key());
    // Fields cannot run into each other.
    EXPECT_NE(entry("h1", 2, "p").key(), entry("h", 12, "p").key());
}

TEST(TargetHistory, AddMovesTheTargetToTheFront) {
    TargetHistory h;
    h = h.add(entry("a", 1, "tw-tcp", 1));
    h = h.add(entry("b", 1, "tw-tcp", 2));
    // The blanks don't change the key, so this replaces the first entry instead of becoming a
    // third.
    h = h.add(entry(" a ", 1, "tw-tcp", 3));
    ASSERT_EQ(h.entries().size(), 2u);
    // Time 3 shows that the newer entry was kept, not the older one moved forward.
    EXPECT_EQ(h.entries()[0].savedAtMs, 3);
    EXPECT_EQ(h.entries()[1].host, "b");
}

TEST(TargetHistory, KeepsFortyEntries) {
    TargetHistory h;
    // The 41st add pushes out host1, the oldest, leaving host41 down to host2.
    for (int i = 1; i <= 41; ++i) h = h.add(entry("host" + std::to_string(i), 1, "tw-tcp", i));
    ASSERT_EQ(h.entries().size(), 40u);
    EXPECT_EQ(h.entries().front().host, "host41");
    EXPECT_EQ(h.entries().back().host, "host2");
    // Re-adding an existing target at the cut keeps forty, without duplicates.
    h = h.add(entry("host2", 1, "tw-tcp", 42));
    EXPECT_EQ(h.entries().size(), 40u);
    // host2 was last and moved to the front, so its old place is gone and host3 is now last.
    // Nothing else had to be dropped.
    EXPECT_EQ(h.entries().back().host, "host3");
}

TEST(TargetHistory, RemoveAt) {
    const TargetHistory h({entry("a", 1, "dns"), entry("b", 1, "dns"), entry("c", 1, "dns")});
    const auto removed = h.removeAt(1);
    ASSERT_EQ(removed.entries().size(), 2u);
    EXPECT_EQ(removed.entries()[1].host, "c");
    // 3 equals the size and is therefore the first index outside the list.
    EXPECT_EQ(h.removeAt(3), h);
    EXPECT_EQ(h.entries().size(), 3u);  // the original is untouched
}

TEST(TargetHistory, EncodeAndDecode) {
    const TargetHistory h(
        {httpEntry("https://a/", "GET", 1700000000123), entry("10.0.0.1", 19091, "tw-udp", 5)});
    // Pins the stored member order: "httpUrl" follows "profileId" as toJson inserts them, which
    // sorting by name would reverse.
    EXPECT_EQ(h.encode().substr(0, 100),
              std::string(R"([{"host":"https://a/","port":443,"profileId":"http",)"
                          R"("httpUrl":"https://a/","method":"GET","savedAtMs":1700000000123},)")
                  .substr(0, 100));
    EXPECT_EQ(TargetHistory::decode(h.encode()), h);

    // The first two are blank and "{" is broken JSON. The others parse correctly but are not
    // arrays, and give the same empty history.
    for (const char* broken : {"", "  ", "{", "{}", "\"x\"", "42"}) {
        EXPECT_TRUE(TargetHistory::decode(broken).empty()) << broken;
    }
    // The number 1 is skipped because it is not an object. In the other element the numeric host
    // becomes empty, the textual port and the fractional time become 0, and only the profile
    // survives.
    const auto lenient =
        TargetHistory::decode(R"([1, {"host":7,"port":"80","savedAtMs":1.5,"profileId":"dns"}])");
    ASSERT_EQ(lenient.entries().size(), 1u);
    EXPECT_EQ(lenient.entries()[0], (TargetEntry{"", 0, "dns", "", "", 0}));
}

}  // namespace
}  // namespace tw::app
