// The configuration and the target history in the platform's preference store, as JSON texts;
// also moves the first stored form of the configuration to the current one.
#pragma once

#include <qcoro/qcorotask.h>
#include <QSettings>
#include <memory>
#include <string>

#include "app/models/session_config.hpp"
#include "app/storage/target_history.hpp"
#include "core/result.hpp"

namespace tw::app {

inline constexpr char settingsKey[] = "tidewell.settings.v2";
inline constexpr char legacySettingsKey[] = "tidewell.settings.v1";
inline constexpr char targetHistoryKey[] = "tidewell.target-history.v1";

struct LoadedConfig {
    SessionConfig config;
    std::string legacyEcho;  // echo token of the first form, to be moved into the token vault
};

class AppStore {
  public:
    // The application's preferences (organisation and application names set at start-up).
    AppStore();
    // A given preference store, for example a file in a test directory.
    explicit AppStore(std::unique_ptr<QSettings> settings);

    // Never fails: unreadable text gives the defaults (and leaves a first-form text in place).
    QCoro::Task<LoadedConfig> load();
    QCoro::Task<core::Status> save(SessionConfig config);

    QCoro::Task<TargetHistory> loadHistory();
    QCoro::Task<core::Status> saveHistory(TargetHistory history);

    // A preference text, for other state kept as JSON (the release-history cache).
    std::string readText(const char* key) const;
    core::Status writeText(const char* key, const std::string& text);

  private:
    std::unique_ptr<QSettings> settings_;
};

}  // namespace tw::app
