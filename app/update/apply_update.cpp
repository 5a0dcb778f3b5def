// The update operations bound to the environment and the preferences.
#include "app/update/apply_update.hpp"

#include "app/storage/app_store.hpp"
#include "app/update/http_get.hpp"

namespace tw::app {

namespace {

std::shared_ptr<AppStore> storeOf(const UpdateContext& context) {
    return context.store ? context.store : std::make_shared<AppStore>();
}

}  // namespace

std::optional<ReleaseCache> readStoredReleaseHistory(const UpdateContext& context) {
    return decodeReleaseCache(storeOf(context)->readText(releaseHistoryKey));
}

QCoro::Task<ReleaseSync> loadReleaseHistory(UpdateSource source, UpdateContext context) {
    const std::shared_ptr<AppStore> store = storeOf(context);
    // Named, not written inside the co_await: GCC 12 destroys a lambda temporary of an awaited
    // call twice.
    ReadStoredText read = [store]() -> std::optional<std::string> {
        return store->readText(releaseHistoryKey);
    };
    WriteStoredText write = [store](const std::string& text) {
        (void)store->writeText(releaseHistoryKey, text);
    };
    ReleaseSync sync = co_await syncAndStore(true, context.endpoints, source, std::move(read),
                                             std::move(write), context.cancel);
    co_return sync;
}

QCoro::Task<UpdateResult> checkForUpdate(UpdateSource source, UpdateContext context) {
    // The history is refreshed alongside; its outcome does not change the check's.
    QCoro::Task<ReleaseSync> history = loadReleaseHistory(source, context);
    const auto settle = [](QCoro::Task<ReleaseSync>& task) -> QCoro::Task<void> {
        try {
            co_await task;
        } catch (...) {
        }
    };
    if (context.arch.empty()) {
        co_await settle(history);
        co_return UpdateResult{"认不出这台设备的系统或 CPU，没有下载安装包", std::nullopt};
    }
    UpdateCheck check =
        co_await findUpdate(context.arch, context.os, context.endpoints, source, context.cancel);
    co_await settle(history);
    co_return UpdateResult{std::move(check.message), std::move(check.offer)};
}

QCoro::Task<std::string> installOffer(UpdateOffer offer, UpdateContext context,
                                      DownloadProgress progress) {
    co_return co_await installPackage(std::move(offer), context.installTarget, std::move(progress),
                                      context.cancel);
}

QCoro::Task<void> launchUpdate(QPointer<QObject> page, UpdateSource source,
                               std::function<bool()> autoUpdateOn, UpdateContext context) {
    if (!page) co_return;
    if (!context.cancel) context.cancel = CancelToken::tiedTo(page);
    const UpdateResult result = co_await checkForUpdate(source, context);
    if (!result.offer || !page || !autoUpdateOn || !autoUpdateOn()) co_return;
    try {
        co_await installOffer(*result.offer, context);
    } catch (const std::exception&) {
        // Nothing of the automatic update is shown; the settings page reports a manual one.
    }
}

}  // namespace tw::app
