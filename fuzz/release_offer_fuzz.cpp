// The latest release as a hostile update source may answer it: an offer is made only for a
// version newer than this one, names a package of the release that is no server package, fits
// the machine and is one the installer can unpack, and downloads from that package's own link.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/models/json.hpp"
#include "app/update/package_archive.hpp"
#include "app/update/release_offer.hpp"
#include "app/update/semver.hpp"
#include "fuzz/check.hpp"

using namespace tw::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Json release = parseJson(text);
    for (const char* os : {"linux", "windows", "android"}) {
        for (const char* arch : {"amd64", "arm64"}) {
            const UpdateCheck check = interpretRelease(arch, text, os);
            TW_FUZZ_CHECK(check.reached == release.is_object());
            if (!check.offer) {
                TW_FUZZ_CHECK(!check.message.empty());
                continue;
            }
            const UpdateOffer& offer = *check.offer;
            const auto version = SemVer::parse(offer.version);
            TW_FUZZ_CHECK(version && version->text() == offer.version);
            TW_FUZZ_CHECK(version->isNewerThan(*SemVer::parse(appVersion)));
            TW_FUZZ_CHECK(SemVer::parse(member(release, "tag_name").get<std::string>()) == version);

            // The package and its link come from one entry of the release's assets.
            bool found = false;
            for (const Json& asset : member(release, "assets")) {
                if (stringOr(member(asset, "name"), "") == offer.assetName &&
                    stringOr(member(asset, "browser_download_url"), "") == offer.url) {
                    found = true;
                }
            }
            TW_FUZZ_CHECK(found && !offer.url.empty());
            TW_FUZZ_CHECK(offer.assetName.find("server") == std::string::npos &&
                          offer.assetName.find("reflector") == std::string::npos);
            if (std::string_view(os) != "android") {
                // What the check offers, the installer can unpack.
                const ArchiveFormat format = archiveFormatOf(offer.assetName);
                TW_FUZZ_CHECK((format == ArchiveFormat::zip) ==
                              (std::string_view(os) == "windows"));
            }
            if (offer.checksumUrl) TW_FUZZ_CHECK(!offer.checksumUrl->empty());
        }
    }
    return 0;
}
