// The update check: package choice, release interpretation and messages; then checks against
// caddy playing both sources, with fallbacks, rate limits and the history refresh alongside.
#include "app/update/update_check.hpp"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QTemporaryDir>

#include "app/storage/app_store.hpp"
#include "app/testing/update_test_peers.hpp"
#include "app/update/apply_update.hpp"

namespace tw::app {
namespace {

using testpeers::CaddyFiles;

// Tests the update check in two layers. The plain tests call the matching, choosing and wording
// functions directly with tables of names and texts. The UpdateCheckOnline fixture writes release
// files for a local server, points the endpoints of an UpdateContext at them and runs
// checkForUpdate to its end, so fetching, fallback and history storage are covered together. The
// expected texts rely on appVersion being 1.1.4, so a new version number means going through them
// again.
std::vector<ReleaseFile> files(std::initializer_list<const char*> names) {
    std::vector<ReleaseFile> out;
    for (const char* n : names) out.push_back({n, std::string("https://dl.example/") + n});
    return out;
}

TEST(UpdateCheck, DesktopArchMatches) {
    struct Case {
        const char* name;
        const char* arch;
        bool expected;
    };
    // The "ax64b" and "x64b" names hold x64 inside a longer word and must not match;
    // "tidewell-ax64b-x86_64.zip" matches through its x86_64 alone. "riscv64" has no aliases and
    // is found by its literal name.
    const Case cases[] = {
        {"tidewell-windows-x64.zip", "amd64", true},
        {"tidewell-windows-x86_64.zip", "amd64", true},
        {"tidewell_amd64.zip", "amd64", true},
        {"tidewell-x64", "amd64", true},
        {"x64.zip", "x86_64", true},
        {"tidewell-windows-arm64.zip", "amd64", false},
        {"tidewell-ax64b.zip", "amd64", false},
        {"tidewell-x64b.zip", "amd64", false},
        {"tidewell-ax64b-x86_64.zip", "amd64", true},
        {"tidewell-linux-aarch64.tar.gz", "arm64", true},
        {"tidewell-linux-arm64.tar.gz", "aarch64", true},
        {"tidewell-linux-x86_64.tar.gz", "arm64", false},
        {"tidewell-riscv64.tar.gz", "riscv64", true},
        {"tidewell-x86_64.tar.gz", "riscv64", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(desktopArchMatches(c.name, c.arch), c.expected) << c.name << " " << c.arch;
}

TEST(UpdateCheck, PickClientAsset) {
    struct Case {
        std::vector<ReleaseFile> files;
        const char* os;
        const char* arch;
        std::optional<std::string> expected;
    };
    // Each list is in release order, and where several names are given the wrong ones mostly come
    // first, so taking the first file would fail. "tidewell-x86_64.tar.gz" is refused on Linux
    // because it does not name the system. The case with capitals shows that matching ignores case
    // but the returned name keeps it.
    const Case cases[] = {
        {files({"SHA256SUMS", "tidewell-windows-x64.zip"}), "windows", "amd64",
         "tidewell-windows-x64.zip"},
        // The installer cannot unpack an .exe, so the .zip after it is the one.
        {files({"Tidewell-Setup-windows-x64.EXE", "Tidewell-windows-x64.ZIP"}), "windows", "amd64",
         "Tidewell-windows-x64.ZIP"},
        {files({"tidewell-windows-x64.exe"}), "windows", "amd64", std::nullopt},
        {files({"tidewell-server-windows-x64.zip", "tidewell-reflector-windows-amd64.zip"}),
         "windows", "amd64", std::nullopt},
        {files({"tidewell-linux-x86_64.zip", "tidewell-linux-x86_64.tar.gz"}), "linux", "amd64",
         "tidewell-linux-x86_64.tar.gz"},
        {files({"tidewell-windows-x64.zip", "tidewell-linux-amd64.tgz"}), "linux", "amd64",
         "tidewell-linux-amd64.tgz"},
        {files({"tidewell-linux-arm64.tar.gz"}), "linux", "amd64", std::nullopt},
        {files({"tidewell-x86_64.tar.gz"}), "linux", "amd64", std::nullopt},
        {files({"tidewell-arm64.apk", "tidewell-amd64.apk"}), "android", "amd64",
         "tidewell-amd64.apk"},
        {files({"tidewell-windows-x64.zip"}), "macos", "amd64", std::nullopt},
    };
    for (const Case& c : cases) {
        // The failure text reads the front file, so a case needs at least one.
        EXPECT_EQ(pickClientAsset(c.files, c.arch, c.os), c.expected)
            << c.files.front().name << " on " << c.os;
    }
}

TEST(UpdateCheck, InterpretRelease) {
    const auto text = [](Json release) { return release.dump(); };
    // One good package among odd neighbours: an .exe that is not installable, the same ZIP name
    // without an address, the real ZIP, its checksum, a name that is a number, and an element that
    // is no object. The offer has to carry the address of the third element, not the empty one of
    // the second.
    const Json assets = Json::array(
        {Json{{"name", "tidewell-windows-x64.exe"}, {"browser_download_url", "https://d/exe"}},
         Json{{"name", "tidewell-windows-x64.zip"}, {"browser_download_url", ""}},
         Json{{"name", "tidewell-windows-x64.zip"}, {"browser_download_url", "https://d/zip"}},
         Json{{"name", "tidewell-windows-x64.zip.sha256"},
              {"browser_download_url", "https://d/sum"}},
         Json{{"name", 5}, {"browser_download_url", "https://d/odd"}}, "junk"});

    const UpdateCheck offer =
        interpretRelease("amd64", text({{"tag_name", "v1.2.0"}, {"assets", assets}}), "windows");
    EXPECT_TRUE(offer.reached);
    // An offer comes without a message here; withSource adds the wording later.
    EXPECT_EQ(offer.message, "");
    ASSERT_TRUE(offer.offer);
    EXPECT_EQ(*offer.offer,
              (UpdateOffer{"1.2.0", "tidewell-windows-x64.zip", "https://d/zip", "https://d/sum"}));

    Json withoutSum = assets;
    // Index 3 is the .sha256 element, so changing the order of the assets above means changing
    // this number.
    withoutSum.erase(3);
    // A missing checksum file does not prevent the offer; it leaves checksumUrl without a value.
    const UpdateCheck unsummed =
        interpretRelease("amd64", text({{"tag_name", "1.1.5"}, {"assets", withoutSum}}), "windows");
    ASSERT_TRUE(unsummed.offer);
    EXPECT_FALSE(unsummed.offer->checksumUrl);

    struct Case {
        std::string text;
        bool reached;
        const char* message;
    };
    // The first four texts are not a release object and count as not reached, which sends
    // findUpdate to the other source. The others are answers, even with a tag that cannot be
    // compared, a missing tag or an "assets" field that is no array.
    const Case cases[] = {
        {"", false, "检查更新失败"},
        {"  \n", false, "检查更新失败"},
        {"<html>", false, "检查更新失败"},
        {"[]", false, "检查更新失败"},
        {text({{"tag_name", "nightly"}}), true, "发布说明里的版本号无法比较"},
        {text({{"name", "v2.0.0"}}), true, "发布说明里的版本号无法比较"},
        {text({{"tag_name", "v1.1.4"}}), true, "当前已经是 1.1.4"},
        {text({{"tag_name", "v1.1.3"}}), true, "当前已经是 1.1.4"},
        {text({{"tag_name", "v1.2.0"}, {"assets", "none"}}), true,
         "发现 1.2.0，但没有适合这台设备的安装包"},
    };
    for (const Case& c : cases) {
        const UpdateCheck check = interpretRelease("amd64", c.text, "windows");
        EXPECT_EQ(check.reached, c.reached) << c.text;
        EXPECT_EQ(check.message, c.message) << c.text;
        EXPECT_FALSE(check.offer) << c.text;
    }
}

TEST(UpdateCheck, SourceClauses) {
    EXPECT_EQ(sourceClause(false, SourceFailure::down, UpdateSource::gitea),
              "这次用的是 Morvex Git");
    EXPECT_EQ(sourceClause(true, SourceFailure::down, UpdateSource::github),
              "Morvex Git 连不上，这次用的是 GitHub");
    // The clause names the preferred source as the one that did not answer, so with Morvex Git
    // answering it must be GitHub.
    EXPECT_EQ(sourceClause(true, SourceFailure::rate, UpdateSource::gitea),
              "GitHub 暂时限制了请求次数，这次用的是 Morvex Git");

    // The same check passes through the three branches of withSource: empty, then with a message,
    // then with an offer. The message is still set in the last step, which shows that the offer
    // wins.
    UpdateCheck check;
    EXPECT_EQ(withSource(check, "子句"), "子句");
    check.message = "当前已经是 1.1.4";
    EXPECT_EQ(withSource(check, "子句"), "当前已经是 1.1.4（子句）");
    check.offer = UpdateOffer{"1.2.0", "a.zip", "u", std::nullopt};
    EXPECT_EQ(withSource(check, "子句"), "发现 1.2.0。可以下载并覆盖安装。（子句）");
}

// Both sources played by caddy, each latest-release endpoint a file in its own folder.
class UpdateCheckOnline : public ::testing::Test {
  public:
    // One server serves the whole suite, so files put by one test are still there for the next;
    // the prefix in SetUp keeps them apart.
    static void SetUpTestSuite() { caddy_ = new CaddyFiles; }
    static void TearDownTestSuite() {
        delete caddy_;
        caddy_ = nullptr;
    }
    void SetUp() override {
        static int round = 0;
        // The counter is static and grows with each test: the first one writes under "/c1", the
        // second under "/c2".
        prefix_ = "/c" + std::to_string(++round);
        // Settings go to a file in this test's temporary folder, so stored history does not carry
        // over between tests or touch the user's own.
        context_.store = std::make_shared<AppStore>(
            std::make_unique<QSettings>(dir_.filePath("prefs.ini"), QSettings::IniFormat));
        // Architecture and system are fixed here, so the expected package does not depend on the
        // machine that runs the tests.
        context_.arch = "amd64";
        context_.os = "linux";
        // Both sources start out unreachable, and a test opens just the ones it needs.
        context_.endpoints = {unreachable(), unreachable()};
    }
    // Writes the release before returning its address, so the endpoint is ready once it is
    // assigned. A second call with the same folder in one test replaces the first release.
    std::string latest(const std::string& folder, const Json& release) {
        caddy_->put(prefix_ + folder + "/releases/latest",
                    QByteArray::fromStdString(release.dump()));
        return caddy_->url(prefix_ + folder + "/releases/latest");
    }
    // Takes a free port on this machine, where the connection is expected to fail and the source
    // to count as down.
    static std::string unreachable() {
        return "http://127.0.0.1:" + std::to_string(e2e::freePort()) + "/releases/latest";
    }
    // Fits the fixture's machine: the name contains "linux", ends in .tar.gz, and its x86_64 is an
    // alias of amd64. SHA256SUMS is recognised as the checksum file once put in lower case.
    static Json newer() {
        return Json{
            {"tag_name", "v1.2.0"},
            {"assets",
             Json::array({Json{{"name", "tidewell-1.2.0-linux-x86_64.tar.gz"},
                               {"browser_download_url", "https://d.example/pkg.tar.gz"}},
                          Json{{"name", "SHA256SUMS"},
                               {"browser_download_url", "https://d.example/SHA256SUMS"}}})}};
    }
    UpdateResult check(UpdateSource source) {
        // Blocks until the coroutine has finished, running the event loop meanwhile, so the result
        // can be checked in straight order.
        return QCoro::waitFor(checkForUpdate(source, context_));
    }

    static CaddyFiles* caddy_;
    // Declared before context_ and therefore destroyed after it, so the folder outlives the
    // context whose store writes there.
    QTemporaryDir dir_;
    std::string prefix_;
    UpdateContext context_;
};
CaddyFiles* UpdateCheckOnline::caddy_ = nullptr;

TEST_F(UpdateCheckOnline, PreferredSourceDownFallsBackAndOffersThePackage) {
    // Gitea keeps its unreachable default, so the preferred source fails and the second attempt
    // supplies both the offer and the clause.
    context_.endpoints.github = latest("/gh", newer());
    const UpdateResult result = check(UpdateSource::gitea);
    EXPECT_EQ(result.message,
              "发现 1.2.0。可以下载并覆盖安装。（Morvex Git 连不上，这次用的是 GitHub）");
    ASSERT_TRUE(result.offer);
    EXPECT_EQ(result.offer->assetName, "tidewell-1.2.0-linux-x86_64.tar.gz");
    EXPECT_EQ(result.offer->url, "https://d.example/pkg.tar.gz");
    EXPECT_EQ(result.offer->checksumUrl, "https://d.example/SHA256SUMS");
}

TEST_F(UpdateCheckOnline, MessagesCarryTheSourceThatAnswered) {
    struct Case {
        const char* name;
        // A function rather than a value, because building the endpoints writes files. Built
        // together with the table, later cases would overwrite the "/gt" and "/gh" releases of
        // earlier ones.
        std::function<UpdateEndpoints(UpdateCheckOnline&)> endpoints;
        UpdateSource preferred;
        const char* message;
    };
    // This path lies outside the per-test prefix, and the expected messages need it to answer as
    // rate limited.
    const auto r429 = [] { return caddy_->url("/r429/releases/latest"); };
    // In UpdateEndpoints the GitHub address comes first and the Gitea one second. The server name
    // in a clause therefore shows whether the right address was asked.
    const Case cases[] = {
        {"current, preferred answers",
         [](UpdateCheckOnline& t) {
             return UpdateEndpoints{unreachable(), t.latest("/gt", Json{{"tag_name", "v1.1.4"}})};
         },
         UpdateSource::gitea, "当前已经是 1.1.4（这次用的是 Morvex Git）"},
        {"preferred rate limited",
         [&](UpdateCheckOnline& t) {
             // Version 1.0.0 is older than the running 1.1.4 and gives the same message as an
             // equal one; the message names the running version.
             return UpdateEndpoints{r429(), t.latest("/gt", Json{{"tag_name", "1.0.0"}})};
         },
         UpdateSource::github,
         "当前已经是 1.1.4（GitHub 暂时限制了请求次数，这次用的是 Morvex Git）"},
        {"unparsable tag is an answer",
         [](UpdateCheckOnline& t) {
             // GitHub holds the newer 1.2.0, but the preferred source did answer, so the check
             // stops there and offers nothing.
             return UpdateEndpoints{t.latest("/gh", newer()),
                                    t.latest("/gt", Json{{"tag_name", "latest"}})};
         },
         UpdateSource::gitea, "发布说明里的版本号无法比较（这次用的是 Morvex Git）"},
        {"non-object answer is down",
         [](UpdateCheckOnline& t) {
             // The array holds a valid release, yet a latest-release answer must be an object. It
             // is treated like a source that is down, and GitHub answers instead.
             return UpdateEndpoints{t.latest("/gh", Json{{"tag_name", "v1.1.4"}}),
                                    t.latest("/gt", Json::array({newer()}))};
         },
         UpdateSource::gitea, "当前已经是 1.1.4（Morvex Git 连不上，这次用的是 GitHub）"},
        {"no package for this machine",
         [](UpdateCheckOnline& t) {
             // The release has no "assets" field at all, which leaves pickClientAsset an empty
             // list.
             return UpdateEndpoints{t.latest("/gh", Json{{"tag_name", "v1.3.0"}}), unreachable()};
         },
         UpdateSource::github, "发现 1.3.0，但没有适合这台设备的安装包（这次用的是 GitHub）"},
        {"both rate limited",
         [&](UpdateCheckOnline&) {
             return UpdateEndpoints{r429(), r429()};
         },
         UpdateSource::github, "Morvex Git 和 GitHub 都暂时限制了请求次数，请稍后再试"},
        {"one rate limited, one down",
         [&](UpdateCheckOnline&) {
             return UpdateEndpoints{unreachable(), r429()};
         },
         UpdateSource::github, "所选更新源暂时限制了请求次数，另一个也连不上，没有检查到更新"},
        {"both down",
         [](UpdateCheckOnline&) {
             return UpdateEndpoints{unreachable(), unreachable()};
         },
         UpdateSource::github, "Morvex Git 和 GitHub 都连不上，没有检查到更新"},
    };
    for (const Case& c : cases) {
        // Runs right before the check, so the files on the server are those of this case.
        context_.endpoints = c.endpoints(*this);
        const UpdateResult result = check(c.preferred);
        EXPECT_EQ(result.message, c.message) << c.name;
        EXPECT_FALSE(result.offer) << c.name;
    }
}

TEST_F(UpdateCheckOnline, RefreshesTheReleaseHistoryAlongside) {
    // The history list lies next to the latest release in the same folder. Its second release has
    // neither name nor notes, and still has to become an entry.
    Json list = Json::array({newer(), Json{{"tag_name", "v1.1.4"}}});
    caddy_->put(prefix_ + "/gh/releases-page1.json", QByteArray::fromStdString(list.dump()));
    context_.endpoints.github = latest("/gh", newer());
    EXPECT_TRUE(check(UpdateSource::github).offer);
    // The check itself must have stored the history by the time it returns, since nothing here
    // waits for it any further.
    const auto stored = readStoredReleaseHistory(context_);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->entries.size(), 2u);
    EXPECT_EQ(stored->entries.front().version, "1.2.0");

    // A machine that cannot be named gets no package, but the history is still refreshed.
    ASSERT_TRUE(context_.store->writeText(releaseHistoryKey, ""));
    // The stored copy was just emptied, and an empty text decodes to no cache, so a history found
    // after this check must come from a new refresh.
    context_.arch = "";
    const UpdateResult unknown = check(UpdateSource::github);
    EXPECT_EQ(unknown.message, "认不出这台设备的系统或 CPU，没有下载安装包");
    EXPECT_FALSE(unknown.offer);
    EXPECT_TRUE(readStoredReleaseHistory(context_));
}

// Holds for an x86_64 Linux build only. The other tests that need a machine name pass one
// themselves and do not rely on these two functions.
TEST(UpdateCheck, ThisBuildNamesItsMachine) {
    EXPECT_EQ(machineArch(), "amd64");
    EXPECT_EQ(machineOs(), "linux");
}

}  // namespace
}  // namespace tw::app
