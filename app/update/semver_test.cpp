// Release versions: lenient parsing of tags and their order.
#include "app/update/semver.hpp"

#include <gtest/gtest.h>

namespace tw::app {
namespace {

// Pins down which tags SemVer::parse accepts and how the results compare. The first test runs a
// table of texts, where nullopt marks a rejected tag; the second builds versions through parse and
// checks their order.
TEST(SemVer, Parse) {
    struct Case {
        const char* text;
        std::optional<SemVer> expected;
    };
    // The rejections have different causes: "-1.2.3" is cut to nothing at its dash, "1..3" has an
    // empty part, and "1.2. 3" keeps its inner blank because trimming touches only the ends.
    const Case cases[] = {
        {"1.2.3", SemVer{1, 2, 3}},
        {"v1.2.3", SemVer{1, 2, 3}},
        {"V1.2.3", SemVer{1, 2, 3}},
        {"  v1.2.3\n", SemVer{1, 2, 3}},
        {"1.2.3-beta.1+build.7", SemVer{1, 2, 3}},
        {"1.2.3+build-7", SemVer{1, 2, 3}},
        {"1.2.3.4", SemVer{1, 2, 3}},
        {"1.10.0", SemVer{1, 10, 0}},
        {"1.2", std::nullopt},
        {"vv1.2.3", std::nullopt},
        {"1.2.x", std::nullopt},
        {"1..3", std::nullopt},
        {"1.2. 3", std::nullopt},
        {"-1.2.3", std::nullopt},
        {"1.2.99999999999", std::nullopt},
        {"", std::nullopt},
        {"release", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(SemVer::parse(c.text), c.expected) << c.text;
}

TEST(SemVer, Order) {
    // Dereferences without a check, so it needs texts that parse accepts.
    const auto v = [](const char* t) { return *SemVer::parse(t); };
    EXPECT_TRUE(v("1.10.0").isNewerThan(v("1.9.9")));
    EXPECT_TRUE(v("2.0.0").isNewerThan(v("1.99.99")));
    EXPECT_TRUE(v("1.1.5").isNewerThan(v("1.1.4")));
    EXPECT_FALSE(v("1.1.4").isNewerThan(v("1.1.4")));
    EXPECT_FALSE(v("1.1.3").isNewerThan(v("1.1.4")));
    EXPECT_EQ(v("v1.1.4-rc1").compareTo(v("1.1.4")), 0);
    EXPECT_EQ(v("v1.02.3").text(), "1.2.3");
}

}  // namespace
}  // namespace tw::app
