// The release notes shipped inside the application, shown when no update source can be reached
// and no list was ever stored.
#pragma once

#include <vector>

#include "app/update/release_entry.hpp"

namespace tw::app {

// Newest first, in the same form as entries read from an update source.
const std::vector<ReleaseEntry>& bundledReleaseHistory();

}  // namespace tw::app
