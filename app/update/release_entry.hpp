// One release as the history shows it: version, title, where it came from, date, tag and the
// short points made from its notes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tw::app {

struct ReleaseEntry {
    std::string version;  // major.minor.patch
    std::string title;
    std::string source;                    // "来自 GitHub · 标签 v1.1.4"
    std::optional<std::string> published;  // YYYY-MM-DD
    std::optional<std::string> tag;
    std::vector<std::string> points;

    bool operator==(const ReleaseEntry&) const = default;
};

}  // namespace tw::app
