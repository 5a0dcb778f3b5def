// Download, verification and hand-over of an update package.
#include "app/update/installer.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <memory>

#include "app/platform/app_replacement.hpp"
#include "app/update/http_get.hpp"

namespace tw::app {

QCoro::Task<bool> getBytes(std::string uri, QIODevice* sink, DownloadProgress progress,
                           std::shared_ptr<CancelToken> cancel) {
    HttpGetRequest request;
    request.url = QUrl(QString::fromStdString(uri));
    // The bytes are checked against the published digest, so they must arrive unchanged.
    request.headers = {{"accept-encoding", "identity"}};
    request.limits.responseStart = std::chrono::seconds(120);
    // Not a limit on the whole download: only a transfer that stopped moving is given up.
    request.limits.betweenChunks = std::chrono::seconds(120);
    request.sink = sink;
    request.progress = std::move(progress);
    request.cancel = std::move(cancel);
    const HttpGetResponse response = co_await httpGet(std::move(request));
    co_return response.ok();
}

QCoro::Task<std::optional<std::string>> getText(std::string uri,
                                                std::shared_ptr<CancelToken> cancel) {
    HttpGetRequest request;
    request.url = QUrl(QString::fromStdString(uri));
    request.limits.responseStart = std::chrono::seconds(120);
    request.limits.betweenChunks = std::chrono::seconds(120);
    request.maxMemoryBody = 1024 * 1024;
    request.cancel = std::move(cancel);
    const HttpGetResponse response = co_await httpGet(std::move(request));
    if (!response.ok()) co_return std::nullopt;
    co_return QString::fromUtf8(response.body).toStdString();
}

InstallTarget InstallTarget::runningApplication() {
    return {QCoreApplication::applicationDirPath(), QCoreApplication::applicationFilePath(),
            QCoreApplication::applicationPid(), QDir::tempPath(),
            [] { QCoreApplication::exit(0); }};
}

QCoro::Task<std::string> installPackage(UpdateOffer offer, InstallTarget target,
                                        DownloadProgress progress,
                                        std::shared_ptr<CancelToken> cancel) {
    const QString temp = target.tempDir.isEmpty() ? QDir::tempPath() : target.tempDir;
    // The package goes to a file as it arrives, and the file goes when the installation ends.
    // Each wait stands in a statement of its own: GCC 12 miscompiles awaits inside conditions.
    QTemporaryFile package(QDir(temp).filePath(QStringLiteral("tw-update-package-XXXXXX")));
    if (!package.open()) co_return std::string("安装包没有下载下来");
    const bool downloaded = co_await getBytes(offer.url, &package, std::move(progress), cancel);
    if (!downloaded || !package.flush()) co_return std::string("安装包没有下载下来");

    std::optional<std::string> checksums;
    if (offer.checksumUrl) checksums = co_await getText(*offer.checksumUrl, cancel);
    const auto digest = sha256OfFile(package.fileName());
    if (!checksums || !digest || !checksumMatches(*checksums, offer.assetName, *digest))
        co_return std::string("校验和没有对上，已停止安装");
    if (cancel && cancel->isCancelled()) co_return std::string("安装已取消");

    QTemporaryDir work(QDir(temp).filePath(QStringLiteral("tw-update-XXXXXX")));
    if (!work.isValid()) throw ArchiveException("临时文件夹无法创建，已停止安装");
    // Left in place once the script takes over; removed when anything before that fails.
    extractArchive(package.fileName(), offer.assetName, work.path());

    if (!QFileInfo(target.installDir).isWritable())
        co_return std::string("安装目录不能写入，已停止安装");
    const ReplacementPlan plan{target.pid, work.path(), target.installDir, target.executable};
    if (!startReplacement(plan, temp)) co_return std::string("安装脚本没有启动，已停止安装");
    work.setAutoRemove(false);
    if (target.quit) target.quit();
    co_return "正在安装 " + offer.version + "，完成后应用会自动重新打开";
}

}  // namespace tw::app
