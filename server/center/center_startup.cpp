// Start-up steps of the center.
#include "server/center/center_startup.hpp"

#include "core/text.hpp"
#include "server/common/log.hpp"

namespace tw::server {

// Fills in a missing key from the key file, then builds the center and checks that its directory
// loads; the key has to be settled first, because the center copies it when it is built.
core::Status settleCenterKey(Config& cfg) {
    if (!cfg.CenterKey.empty() || cfg.CenterDir.empty()) return {};
    auto key = loadCenterKeyFile(cfg.CenterDir);
    if (!key) return key.error();
    cfg.CenterKey = *key;
    return {};
}

core::Result<std::unique_ptr<Center>> startCenter(const Config& cfg) {
    if (core::trimSpace(cfg.CenterDir).empty() || cfg.Mode == "reflector") {
        // An empty pointer counts as success, so callers check the result before the pointer.
        return std::unique_ptr<Center>();
    }
    auto center = std::make_unique<Center>(cfg.CenterDir, cfg.CenterKey);
    if (auto dir = center->load(); !dir) {
        return core::Error("中心配置无法读取: " + dir.error().message());
    }
    logLine("center directory " + cfg.CenterDir);
    return center;
}

}  // namespace tw::server
