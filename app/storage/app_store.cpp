// The configuration and the target history in the preference store.
#include "app/storage/app_store.hpp"

namespace tw::app {

AppStore::AppStore() : settings_(std::make_unique<QSettings>()) {}

AppStore::AppStore(std::unique_ptr<QSettings> settings) : settings_(std::move(settings)) {}

std::string AppStore::readText(const char* key) const {
    return settings_->value(QLatin1String(key)).toString().toStdString();
}

core::Status AppStore::writeText(const char* key, const std::string& text) {
    settings_->setValue(QLatin1String(key), QString::fromStdString(text));
    settings_->sync();
    if (settings_->status() != QSettings::NoError) {
        return core::Error(std::string("cannot store the preference ") + key);
    }
    return {};
}

QCoro::Task<LoadedConfig> AppStore::load() {
    const std::string current = readText(settingsKey);
    if (!current.empty()) {
        const Json decoded = parseJson(current);
        if (decoded.is_discarded()) co_return LoadedConfig{defaultConfig(), ""};
        if (decoded.is_object()) co_return LoadedConfig{SessionConfig::fromJson(decoded), ""};
        // Any other JSON value: look for the first form.
    }
    const std::string legacy = readText(legacySettingsKey);
    if (legacy.empty()) co_return LoadedConfig{defaultConfig(), ""};
    auto migrated = migrateV1(legacy);
    if (!migrated) co_return LoadedConfig{defaultConfig(), ""};
    // Only when the new form is stored may the old one go; otherwise try again next start.
    if (co_await save(migrated->config)) {
        settings_->remove(QLatin1String(legacySettingsKey));
        settings_->sync();
    }
    co_return LoadedConfig{std::move(migrated->config), std::move(migrated->legacyEcho)};
}

QCoro::Task<core::Status> AppStore::save(SessionConfig config) {
    co_return writeText(settingsKey, dumpJson(config.toJson()));
}

QCoro::Task<TargetHistory> AppStore::loadHistory() {
    co_return TargetHistory::decode(readText(targetHistoryKey));
}

QCoro::Task<core::Status> AppStore::saveHistory(TargetHistory history) {
    co_return writeText(targetHistoryKey, history.encode());
}

}  // namespace tw::app
