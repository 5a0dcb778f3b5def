// Reading the latest release and choosing its package for this machine.
#include "app/update/release_offer.hpp"

#include <QRegularExpression>
#include <QString>
#include <QSysInfo>

#include "app/models/json.hpp"
#include "app/update/semver.hpp"

namespace tw::app {

namespace {

// Turns the text of a latest release into an UpdateCheck for one architecture and system.
// interpretRelease parses the text, compares its tag with appVersion, collects the usable assets
// and lets pickClientAsset choose among them; a step that fails returns early with its own
// message. File names are matched in lower case, while the offer keeps the name as published. With
// an offer the message stays empty, as withSource words it from the offer.
std::string lower(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
        .toLower()
        .toStdString();
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Only packages the installer can unpack: a ".exe" on Windows would be downloaded and then
// refused, so Windows takes ZIP archives alone.
bool installableOn(std::string_view lowerName, std::string_view os) {
    if (os == "windows") return endsWith(lowerName, ".zip");
    if (os == "linux") return endsWith(lowerName, ".tar.gz") || endsWith(lowerName, ".tgz");
    return false;
}

}  // namespace

std::string machineArch() {
    const QString arch = QSysInfo::buildCpuArchitecture();
    if (arch == QLatin1String("x86_64")) return "amd64";
    if (arch == QLatin1String("arm64")) return "arm64";
    // An empty name has to be stopped before pickClientAsset, because desktopArchMatches finds an
    // empty string in every name.
    return "";
}

std::string machineOs() {
#if defined(Q_OS_ANDROID)
    return "android";
#elif defined(Q_OS_WIN)
    return "windows";
#elif defined(Q_OS_LINUX)
    return "linux";
#else
    return QSysInfo::productType().toLower().toStdString();
#endif
}

bool desktopArchMatches(std::string_view lowerName, std::string_view arch) {
    // The literal name comes first, which also serves architectures without aliases below:
    // "riscv64" matches "tidewell-riscv64.tar.gz".
    if (contains(lowerName, arch)) return true;
    if (arch == "amd64" || arch == "x86_64" || arch == "x64") {
        // The x64 must stand between non-alphanumerics or at an end: "tidewell-windows-x64.zip"
        // matches, "tidewell-x64b.zip" does not. The character class has no capitals, so the name
        // must already be in lower case.
        static const QRegularExpression x64(QStringLiteral("(^|[^a-z0-9])x64([^a-z0-9]|$)"));
        return contains(lowerName, "amd64") || contains(lowerName, "x86_64") ||
               x64.match(
                      QString::fromUtf8(lowerName.data(), static_cast<qsizetype>(lowerName.size())))
                   .hasMatch();
    }
    if (arch == "arm64" || arch == "aarch64") {
        return contains(lowerName, "arm64") || contains(lowerName, "aarch64");
    }
    return false;
}

std::optional<std::string> pickClientAsset(const std::vector<ReleaseFile>& files,
                                           std::string_view arch, std::string_view os) {
    for (const ReleaseFile& file : files) {
        const std::string name = lower(file.name);
        // Goes first because a server archive such as "tidewell-server-windows-x64.zip" would pass
        // the tests below.
        if (contains(name, "server") || contains(name, "reflector")) continue;
        if (os == "android") {
            // Here the architecture has to appear literally; the aliases of desktopArchMatches do
            // not apply.
            if (endsWith(name, ".apk") && contains(name, arch)) return file.name;
            continue;
        }
        // The system has to be named too: "tidewell-x86_64.tar.gz" is passed over on Linux.
        if (desktopArchMatches(name, arch) && contains(name, os) && installableOn(name, os))
            return file.name;
    }
    return std::nullopt;
}

UpdateCheck interpretRelease(std::string_view arch, std::string_view text, std::string_view os) {
    UpdateCheck check;
    // Blank text becomes a null value, so it fails the object test just as malformed JSON does.
    const Json release =
        QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().isEmpty()
            ? Json()
            : parseJson(text);
    if (!release.is_object()) {
        check.message = "检查更新失败";
        return check;
    }
    // From here on the source counts as having answered, so findUpdate stops at it even when the
    // version cannot be compared or no package fits.
    check.reached = true;
    const Json& tagName = member(release, "tag_name");
    const auto latest =
        tagName.is_string() ? SemVer::parse(tagName.get<std::string>()) : std::nullopt;
    const auto current = SemVer::parse(appVersion);
    if (!latest || !current) {
        check.message = "发布说明里的版本号无法比较";
        return check;
    }
    if (!latest->isNewerThan(*current)) {
        check.message = std::string("当前已经是 ") + appVersion;
        return check;
    }
    std::vector<ReleaseFile> files;
    if (const Json& assets = member(release, "assets"); assets.is_array()) {
        for (const Json& asset : assets) {
            const Json& name = member(asset, "name");
            const Json& url = member(asset, "browser_download_url");
            // An asset without an address is left out before the choice, so a chosen name has an
            // address behind it.
            if (!name.is_string() || !url.is_string() || url.get<std::string>().empty()) continue;
            files.push_back({name.get<std::string>(), url.get<std::string>()});
        }
    }
    const auto chosen = pickClientAsset(files, arch, os);
    if (!chosen) {
        check.message = "发现 " + latest->text() + "，但没有适合这台设备的安装包";
        return check;
    }
    UpdateOffer offer;
    offer.version = latest->text();
    offer.assetName = *chosen;
    // The first file of that name is the one pickClientAsset chose, since an earlier one with the
    // same name would have been taken instead.
    for (const ReleaseFile& file : files) {
        if (file.name == *chosen) {
            offer.url = file.browserDownloadUrl;
            break;
        }
    }
    for (const ReleaseFile& file : files) {
        const std::string name = lower(file.name);
        if (contains(name, "sha256") || contains(name, "checksum")) {
            offer.checksumUrl = file.browserDownloadUrl;
            break;
        }
    }
    check.offer = std::move(offer);
    return check;
}

}  // namespace tw::app
