// The center's part of the server's start-up: the key file, then the center itself when a
// directory is configured.
#pragma once

#include <memory>

#include "core/result.hpp"
#include "server/center/center.hpp"
#include "server/config/config.hpp"

namespace tw::server {

// Without a configured key, takes it from "center.key" in the center directory (a missing file
// leaves it empty). A read error is returned.
core::Status settleCenterKey(Config& cfg);

// The center when a directory is configured and the mode is not "reflector", loaded once to
// check it (the error reads "中心配置无法读取: ..."); nullptr when there is none.
core::Result<std::unique_ptr<Center>> startCenter(const Config& cfg);

}  // namespace tw::server
